// Number and text helpers shared by the screens.
#include "format.hpp"
#include "term/utf8.hpp"
#include "upper_case.hpp"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cwctype>

namespace tessmoor::tui {

namespace {
// -0.0 compares equal to 0.0, so both zeros come back as the positive one; other values, NaN
// included, pass through unchanged.
double no_negative_zero(double value) {
    return value == 0.0 ? 0.0 : value;
}
}  // namespace

namespace {
std::string fixed(double value, int decimals) {
    // The largest double has 309 digits before the point, so with the few decimals used here every
    // value fits.
    char buffer[512];
    const int written = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, no_negative_zero(value));
    if (written < 0) return {};
    // snprintf returns the length the full text would need, not what it stored, so the length is
    // capped to stay inside the buffer.
    return std::string(buffer, static_cast<std::size_t>(std::min<int>(written, sizeof buffer - 1)));
}
}  // namespace

std::string fmt2(double value) {
    return fixed(value, 2);
}
std::string fmt1(double value) {
    return fixed(value, 1);
}
std::string fmt2_or_dash(const std::optional<double>& value) {
    return value ? fmt2(*value) : std::string("--");
}
std::string whole_number(double value) {
    // Cut before formatting, because "%.0f" alone would round 2.7 to "3". -0.5 truncates to -0.0,
    // which fixed prints as "0".
    return fixed(std::trunc(value), 0);
}
std::string plain_number(double value) {
    char buffer[64];
    // The shortest digits that read back to the value, never in exponent form: 100000 reads
    // "100000", not "1e+05".
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, no_negative_zero(value), std::chars_format::fixed);
    // to_chars fails when the digits do not fit: 1e100 needs 101 characters, so it is printed by
    // fixed instead.
    return ec == std::errc() ? std::string(buffer, end) : fixed(value, 6);
}

namespace detail {
// Fills the holes from left to right in one pass. Inserted text is not searched again, so a "{}"
// inside an argument stays as it is. Holes left over once the arguments run out are kept
// literally, and surplus arguments are ignored.
std::string fill_pattern(std::string_view pattern, const std::string* args, std::size_t count) {
    std::string out;
    std::size_t next = 0;
    std::size_t pos = 0;
    while (pos < pattern.size()) {
        const std::size_t hole = pattern.find("{}", pos);
        if (hole == std::string_view::npos || next >= count) {
            out.append(pattern.substr(pos));
            break;
        }
        out.append(pattern.substr(pos, hole - pos));
        out.append(args[next++]);
        pos = hole + 2;
    }
    return out;
}
}  // namespace detail

// The lead byte carries the length and the top bits, and each following byte carries six more.
// U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, which is C3 A9.
std::string utf8_encode(char32_t ch) {
    std::string out;
    if (ch < 0x80) {
        out.push_back(static_cast<char>(ch));
    } else if (ch < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
        out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    } else if (ch < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (ch >> 12)));
        out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    } else if (ch < 0x110000) {
        out.push_back(static_cast<char>(0xF0 | (ch >> 18)));
        out.push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    } else {
        out = "\xEF\xBF\xBD";  // U+FFFD
    }
    return out;
}

void pop_last_char(std::string& text) {
    if (text.empty()) return;
    std::size_t end = text.size() - 1;
    // Step back over continuation bytes, at most three, to the lead byte.
    std::size_t steps = 0;
    // For "a€" (61 E2 82 AC) this steps from index 3 back to 1, the lead byte E2, and the erase
    // leaves "a". The limit of three keeps a long run of stray continuation bytes from being
    // removed at once.
    while (end > 0 && steps < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
        ++steps;
    }
    text.erase(end);
}

namespace {

// Decodes one code point at `pos`; invalid bytes decode as themselves (one byte each).
char32_t decode_at(std::string_view text, std::size_t& pos, bool& valid) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    // Zero marks a byte that cannot start a sequence: a continuation byte, or one from 0xF8 up.
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    // The length is checked before any following byte is read, so a sequence cut off at the end of
    // the text is never read past it.
    valid = length > 0 && pos + length <= text.size();
    for (std::size_t i = 1; valid && i < length; ++i) valid = (byte(pos + i) & 0xC0) == 0x80;
    if (!valid) {
        // Moves on by one byte, so the caller's loop always advances and can pick up again at the
        // next valid lead byte.
        ++pos;
        return lead;
    }
    // The mask strips the length bits from the lead byte. For C3 A9 that leaves 3, and (3 << 6) |
    // 0x29 gives back 0xE9.
    char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (byte(pos + i) & 0x3F);
    pos += length;
    return cp;
}

}  // namespace

std::string to_upper(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        bool valid = true;
        const char32_t cp = decode_at(text, pos, valid);
        if (!valid) {
            // Invalid bytes are copied as they were; encoding the returned value would turn a
            // stray 0xE9 into two bytes.
            out.append(text.substr(start, pos - start));
        } else if (cp < 0x80) {
            // ASCII is mapped here by arithmetic, so it does not depend on the lookup below.
            out.push_back(cp >= 'a' && cp <= 'z' ? static_cast<char>(cp - 'a' + 'A') : static_cast<char>(cp));
        } else if (cp == 0xDF) {
            out += "SS";  // ß has no single upper-case letter
        } else if (const auto upper = upper_case(cp)) {
            out += utf8_encode(*upper);
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    return out;
}

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool space = true;  // no leading space
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t cp = term::utf8::decode(text, pos);
        const bool blank = cp == U' ' || term::utf8::is_control(cp);
        if (blank) {
            // Only the first blank of a run writes a space: "a\t\n b " becomes "a b " here, and
            // the end is trimmed below.
            if (!space) out.push_back(' ');
            space = true;
        } else {
            out.append(text.substr(start, pos - start));
            space = false;
        }
    }
    // Runs are already collapsed, so at most one space can be left at the end.
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The result is a view into the caller's characters and must not outlive them.
std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    // Needs no check of its own: a character that is not white space was found above, so this
    // search finds one too.
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

bool plain_decimal(std::string_view text) {
    bool digit = false;
    bool point = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    // Requiring a digit refuses the empty text and a lone ".".
    return digit;
}

std::optional<double> parse_decimal(std::string_view text) {
    // Only digits and one point: an exponent, a hexadecimal prefix, a sign, "inf" or "nan" would
    // be read as a different number than the trader meant to type, or none at all.
    if (!plain_decimal(text)) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Text of digits alone can still fail: a number of 400 digits is out of range for a double and
    // gives nullopt.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
    // from_chars accepts a leading minus but no plus, so one plus is dropped first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing characters, as in "12a", where parsing stops after the 2.
    // 2147483648 is one past the largest value and fails through ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace tessmoor::tui
