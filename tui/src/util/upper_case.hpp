// The upper-case form of one Unicode character, by the system's own case tables (symbols and
// account names may be any text).
#pragma once

#include <optional>

namespace tessmoor::tui {

// The single-character upper case of `cp` (itself when it has none); nullopt when the system
// offers no Unicode case table, in which case the caller keeps the character.
std::optional<char32_t> upper_case(char32_t cp);

}  // namespace tessmoor::tui
