// Handshake, framing and field codec of the simulated gateway.
#include "tws_wire.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tessmoor::sim::tws {

// Turns values into NUL-ended text and back. On the way out, FieldWriter passes each value through
// a formatter into str, the one place that appends to the payload, and frame puts the length in
// front. On the way in, split_fields cuts a payload into strings, and FieldReader walks such a
// list by one position that take advances, so reads must follow the field order. The parsers
// report bad text as nullopt, which the reader turns into a FieldError.
std::optional<std::int64_t> parse_int(std::string_view text) {
    // std::from_chars takes no leading plus, so it is dropped first; a lone "+" is then empty and
    // refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text such as "12x"; ec refuses values that do not fit 64
    // bits.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parse_double(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    double value = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // std::from_chars also accepts "nan", so NaN is refused here and callers need not test for it.
    if (ec != std::errc{} || end != text.data() + text.size() || std::isnan(value)) return std::nullopt;
    return value;
}

std::optional<VersionRange> parse_version_range(std::string_view text) {
    // Connect options follow the range after a space.
    if (auto space = text.find(' '); space != std::string_view::npos) text = text.substr(0, space);
    if (text.size() < 2 || text.front() != 'v') return std::nullopt;
    text.remove_prefix(1);
    auto dots = text.find("..");
    auto read = [](std::string_view part) -> std::optional<int> {
        // Digits only, and at most six of them, means the value fits an int and parse_int below
        // cannot return nullopt.
        if (part.empty() || part.size() > 6 || !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        return static_cast<int>(*parse_int(part));
    };
    // A single version is a range of one: "v180" gives {180, 180}.
    if (dots == std::string_view::npos) {
        auto only = read(text);
        if (!only) return std::nullopt;
        return VersionRange{*only, *only};
    }
    auto low = read(text.substr(0, dots));
    auto high = read(text.substr(dots + 2));
    if (!low || !high || *low > *high) return std::nullopt;
    return VersionRange{*low, *high};
}

Negotiation negotiate(VersionRange client, int gateway_max) {
    int version = std::min({client.max, gateway_max, kNewestServerVersion});
    // A client offering 176..200 to a gateway at 190 gets 190; one offering 191..200 also computes
    // 190, which is below its minimum, so it is refused.
    return {version, version >= client.min && version >= kOldestServerVersion};
}

// The length counts the payload alone, not its own four bytes: 300 bytes are preceded by 00 00 01
// 2C.
std::string frame(std::string_view payload) {
    auto n = static_cast<std::uint32_t>(payload.size());
    std::string out;
    out.reserve(payload.size() + 4);
    out.push_back(static_cast<char>((n >> 24) & 0xff));
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    out.push_back(static_cast<char>(n & 0xff));
    out.append(payload);
    return out;
}

std::uint32_t read_frame_length(const unsigned char bytes[4]) {
    // Each byte is widened to unsigned before the shift, so a first byte of 0x80 or more does not
    // reach a sign bit.
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

// Empty fields keep their place: "a", NUL, NUL, "b" gives "a", "", "b". A final NUL adds no extra
// field, and an empty payload gives none.
std::vector<std::string> split_fields(std::string_view payload) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (start < payload.size()) {
        auto nul = payload.find('\0', start);
        if (nul == std::string_view::npos) {
            fields.emplace_back(payload.substr(start));
            break;
        }
        fields.emplace_back(payload.substr(start, nul - start));
        start = nul + 1;
    }
    return fields;
}

std::string format_double(double value) {
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    if (std::isnan(value)) return "0";
    // std::to_chars would spell the exponent "e+308", so the sentinel is written from its
    // constant.
    if (value == std::numeric_limits<double>::max()) return std::string(kUnsetDouble);
    if (value == 0.0) return "0";  // never "-0"
    std::array<char, 64> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    return std::string(buf.data(), ec == std::errc{} ? end : buf.data());
}

std::string format_money(double value) {
    if (!std::isfinite(value)) return "0.00";
    auto text = format_fixed(value, 2);
    // A small negative amount such as -0.004 rounds to "-0.00"; the sign is dropped.
    return text == "-0.00" ? "0.00" : text;
}

std::string format_fixed(double value, int decimals) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    // std::snprintf returns the length it needed, so a result of 64 or more means the text was
    // cut, and "0" is returned instead.
    return n > 0 && n < static_cast<int>(sizeof buf) ? std::string(buf, static_cast<std::size_t>(n)) : std::string("0");
}

FieldWriter& FieldWriter::str(std::string_view text) {
    // A NUL inside a field would split it on the wire; the gateway never has one to send.
    for (char c : text) payload_.push_back(c == '\0' ? ' ' : c);
    payload_.push_back('\0');
    ++count_;
    return *this;
}

FieldWriter& FieldWriter::num(std::int64_t value) {
    return str(std::to_string(value));
}
FieldWriter& FieldWriter::dbl(double value) {
    return str(format_double(value));
}
FieldWriter& FieldWriter::dbl_or_empty(std::optional<double> value) {
    return value ? dbl(*value) : str("");
}
FieldWriter& FieldWriter::money(double value) {
    return str(format_money(value));
}
FieldWriter& FieldWriter::empties(int count) {
    for (int i = 0; i < count; ++i) str("");
    return *this;
}

// The returned reference points into the caller's vector, which must outlive the reader and the
// views str hands out. The position has already moved on, hence pos_ - 1 in the callers' messages.
const std::string& FieldReader::take(std::string_view name) {
    if (pos_ >= fields_.size()) throw FieldError(cat("message ends before field ", pos_, " (", name, ")"));
    return fields_[pos_++];
}

std::string_view FieldReader::str(std::string_view name) {
    return take(name);
}

std::int64_t FieldReader::integer(std::string_view name) {
    const auto& text = take(name);
    if (text.empty()) return 0;
    auto value = parse_int(text);
    if (!value) throw FieldError(cat("field ", pos_ - 1, " (", name, ") is not an integer: \"", text, "\""));
    return *value;
}

std::optional<std::int64_t> FieldReader::int_or_unset(std::string_view name) {
    const auto& text = take(name);
    // The sentinel is matched as text, so "+2147483647" reads as a number.
    if (text.empty() || text == kUnsetInt) return std::nullopt;
    auto value = parse_int(text);
    if (!value) throw FieldError(cat("field ", pos_ - 1, " (", name, ") is not an integer: \"", text, "\""));
    return *value;
}

double FieldReader::dbl(std::string_view name) {
    // The unset sentinel also becomes 0 here; malformed text still throws.
    return dbl_or_unset(name).value_or(0.0);
}

std::optional<double> FieldReader::dbl_or_unset(std::string_view name) {
    const auto& text = take(name);
    if (text.empty()) return std::nullopt;
    auto value = parse_double(text);
    if (!value) throw FieldError(cat("field ", pos_ - 1, " (", name, ") is not a number: \"", text, "\""));
    // Compared by value after parsing, so the "E308" and "e+308" spellings both count as unset.
    if (*value == std::numeric_limits<double>::max()) return std::nullopt;
    return *value;
}

bool FieldReader::boolean(std::string_view name) {
    const auto& text = take(name);
    if (text.empty()) return false;
    auto value = parse_int(text);
    if (!value) throw FieldError(cat("field ", pos_ - 1, " (", name, ") is not a boolean: \"", text, "\""));
    return *value != 0;
}

void FieldReader::skip(std::size_t count, std::string_view name) {
    // Going through take makes a message that ends too early throw here.
    for (std::size_t i = 0; i < count; ++i) take(name);
}

}  // namespace tessmoor::sim::tws
