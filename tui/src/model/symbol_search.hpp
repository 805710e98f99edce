// The symbol search popup's state: the text typed, the broker's matches and the one chosen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessmoor/records.hpp"

namespace tessmoor::tui {

struct SymbolSearch {
    std::string text;
    // The matches for `searched`, the text they were found for; Enter adds the chosen one.
    std::vector<DxTradeSuggest> found;
    std::string searched;
    std::size_t chosen = 0;
    // The search waiting for the broker, by number: an answer for an older one changes nothing.
    std::optional<std::uint64_t> waiting;
    std::uint64_t started = 0;
    std::string message;
};

}  // namespace tessmoor::tui
