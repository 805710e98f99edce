// The symbol search popup's state: the text typed, the broker's matches and the one chosen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "latest.hpp"
#include "tessmoor/records.hpp"

namespace tessmoor::tui {

struct SymbolSearch {
    std::string text;
    // The matches for `searched`, the text they were found for; Enter adds the chosen one.
    std::vector<DxTradeSuggest> found;
    std::string searched;
    std::size_t chosen = 0;
    // The searches asked for, by the text: only the newest one's answer is shown.
    Latest<std::string> asked;
    std::string message;
};

}  // namespace tessmoor::tui
