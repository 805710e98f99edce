// Decoded keys as one line of text, for the decoders' tables.
#pragma once

#include <string>
#include <vector>

#include "term/keys.hpp"

namespace tessmoor::tui::term {

inline std::string names(const std::vector<KeyEvent>& keys) {
    std::string out;
    for (const auto& k : keys) out += (out.empty() ? "" : " ") + to_string(k);
    return out;
}

}  // namespace tessmoor::tui::term
