// Number and text helpers shared by the screens.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessmoor::tui {

namespace detail {
inline std::string to_text(std::string_view text) {
    return std::string(text);
}
template <std::integral T>
std::string to_text(T value) {
    return std::to_string(value);
}
std::string fill_pattern(std::string_view pattern, const std::string* args, std::size_t count);
}  // namespace detail

// `pattern` with each "{}" replaced by the next argument (texts, or integers in decimal).
template <typename... Args>
std::string fmt(std::string_view pattern, const Args&... args) {
    const std::string texts[] = {std::string(), detail::to_text(args)...};
    return detail::fill_pattern(pattern, texts + 1, sizeof...(Args));
}

// Money and prices: two decimals ("187.30"); quantities: one decimal. Negative zero prints as zero.
std::string fmt2(double value);
std::string fmt1(double value);
// Two decimals, or "--" when absent.
std::string fmt2_or_dash(const std::optional<double>& value);
// The whole-number part, fraction cut off: 2.7 -> "2", -1.5 -> "-1".
std::string whole_number(double value);
// The shortest text that reads back as the same number: "100", "0.5", "2.7".
std::string plain_number(double value);

// Full Unicode upper-casing where the C library knows the mapping; ASCII always.
std::string to_upper(std::string_view text);
// The text as one line for the screen: every control character (line breaks, tabs, escapes) is a
// space, runs of spaces are one, and the ends are trimmed. A broker's answer may hold any of them.
std::string one_line(std::string_view text);
// Surrounding white space removed.
std::string_view trim(std::string_view text);
// Digits with at most one decimal point ("12", "0.5", ".5", "3."), and nothing else.
bool plain_decimal(std::string_view text);
// A plain decimal number (above), the whole text, finite; nullopt otherwise.
std::optional<double> parse_decimal(std::string_view text);
// A signed 32-bit integer in decimal, the whole text; nullopt otherwise.
std::optional<std::int32_t> parse_i32(std::string_view text);
// The UTF-8 encoding of one code point.
std::string utf8_encode(char32_t ch);
// Removes the last character (a whole UTF-8 sequence) of `text`.
void pop_last_char(std::string& text);

}  // namespace tessmoor::tui
