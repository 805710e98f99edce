// UTF-8 reading and writing shared by the drawing layer and the console (internal).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessmoor::tui::term::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Reads the code point at text[pos] and advances pos past it. A byte that does not start a
// well-formed sequence (stray continuation, overlong form, surrogate, beyond U+10FFFF, cut off
// at the end) yields U+FFFD and advances by one byte.
char32_t decode(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `cp` (U+FFFD for a surrogate or a value beyond U+10FFFF).
void append(std::string& out, char32_t cp);

// Control characters (C0, DEL, C1) must never reach the terminal as they are.
constexpr bool is_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
}

}  // namespace tessmoor::tui::term::utf8
