// The core's diagnostic lines on standard error, the renderings used inside them, and the
// live-account guard shared by both connectors and the account switcher.
#include "tessmoor/diag.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include "tessmoor/platform.hpp"

namespace tessmoor {

namespace {

// Length of the UTF-8 sequence starting at text[i], or 0 when the bytes there are not valid
// UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& code_point) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80) return 0;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    code_point = value;
    return length;
}

}  // namespace

bool valid_utf8(std::string_view text) {
    char32_t ignored = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence(text, i, ignored);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

namespace {

bool debug_variable_present() {
    const auto value = platform::env("TESSMOOR_DEBUG");
    return value && valid_utf8(*value);
}

void append_hex(std::string& out, unsigned value) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value, 16);
    out.append(digits, result.ptr);
}

}  // namespace

bool diag_enabled(DiagModule module) {
    // One function-local static per module: initialised once, at the first use, and safely when
    // several threads get there together.
    switch (module) {
        case DiagModule::State: {
            static const bool enabled = debug_variable_present();
            return enabled;
        }
        case DiagModule::Rest: {
            static const bool enabled = debug_variable_present();
            return enabled;
        }
        case DiagModule::Stream: {
            static const bool enabled = debug_variable_present();
            return enabled;
        }
    }
    return false;
}

bool is_format_character(char32_t c) {
    // Unicode 15 general category Cf.
    struct Range {
        char32_t first, last;
    };
    static constexpr Range kFormat[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
        {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
        {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    };
    for (const Range& r : kFormat)
        if (c >= r.first && c <= r.last) return true;
    return false;
}

void diag_line(std::string_view line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');

    // One write normally carries the whole line. The lock keeps a line whole even when the kernel
    // takes it in parts (a full pipe, a signal), since the remainder goes out before anyone else's.
    static std::mutex stderr_lock;
    std::lock_guard lock(stderr_lock);
    platform::write_stderr(whole);
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        char32_t code_point = 0;
        const std::size_t length = utf8_sequence(text, i, code_point);
        if (length == 0) {
            // A byte that is not part of valid UTF-8 is shown by its value rather than passed to
            // the terminal raw.
            out += "\\x";
            const auto byte = static_cast<unsigned char>(text[i]);
            if (byte < 0x10) out.push_back('0');
            append_hex(out, byte);
            ++i;
            continue;
        }
        switch (code_point) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F) ||
                    is_format_character(code_point)) {
                    out += "\\u{";
                    append_hex(out, static_cast<unsigned>(code_point));
                    out.push_back('}');
                } else {
                    out.append(text.substr(i, length));
                }
        }
        i += length;
    }
    out.push_back('"');
    return out;
}

std::string render_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    char buffer[64];
    const double magnitude = std::fabs(value);
    if (magnitude != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
        // Very small and very large figures in exponent form, without "+" or padding: 1e16, 1.5e-5.
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
        std::string text(buffer, result.ptr);
        const auto e = text.find('e');
        std::string mantissa = text.substr(0, e);
        std::string exponent = text.substr(e + 1);
        std::string sign;
        if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
            if (exponent[0] == '-') sign = "-";
            exponent.erase(0, 1);
        }
        const auto first_digit = exponent.find_first_not_of('0');
        exponent = first_digit == std::string::npos ? "0" : exponent.substr(first_digit);
        return mantissa + "e" + sign + exponent;
    }
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

std::string render_opt(const std::optional<std::string>& value) {
    if (!value) return "None";
    return "Some(" + quoted(*value) + ")";
}

std::string render_opt(const std::optional<double>& value) {
    if (!value) return "None";
    return "Some(" + render_number(*value) + ")";
}

std::string render_opt(const std::optional<bool>& value) {
    if (!value) return "None";
    return *value ? "Some(true)" : "Some(false)";
}

std::string render_list(const std::vector<std::string>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted(values[i]);
    }
    out += "]";
    return out;
}

Result<void> check_live_guard(bool allow_live, const std::optional<DxTradeAccount>& current) {
    if (allow_live) return {};
    if (!current) return fail(CoreError::live_account_guard("unknown", std::nullopt));
    if (current->paperMoney == true) return {};
    return fail(CoreError::live_account_guard(current->id, current->paperMoney));
}

bool switch_allowed(bool allow_live, const DxTradeAccount& account) {
    return allow_live || account.paperMoney == true;
}

}  // namespace tessmoor
