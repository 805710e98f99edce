// The TWS field codec.
#include "tws/codec.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace tessmoor::tws {

std::string format_double(double value) {
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back as the same double,
    // whatever the locale: 0.1 becomes "0.1".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc{}) return {};
    return std::string(buf, end);
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits after "\u" at `pos`, or -1.
long read_escape(std::string_view text, std::size_t pos) {
    // The length test comes first, so probing at or near the end of the text is a plain "no
    // escape" and reads nothing out of bounds.
    if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
    long value = 0;
    for (std::size_t i = pos + 2; i < pos + 6; ++i) {
        int d = hex_digit(text[i]);
        if (d < 0) return -1;
        // "00e9" runs 0, 0, 14, 233.
        value = value * 16 + d;
    }
    return value;
}

// The lead byte holds the top bits and each following byte six more: 0xE9 becomes C3 A9, 0x20AC
// becomes E2 82 AC.
void append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Compared as exact text, before any parsing, so "2147483647.0" still counts as a number.
bool is_unset_decimal_text(std::string_view t) {
    return t == "2147483647" || t == "9223372036854775807" || t == "-9223372036854775808";
}

}  // namespace

std::string unescape_unicode(std::string_view text) {
    if (text.find("\\u") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        long cp = read_escape(text, i);
        if (cp < 0) {
            out.push_back(text[i++]);
            continue;
        }
        i += 6;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            long low = read_escape(text, i);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 6;
                append_utf8(out, 0x10000 + ((static_cast<unsigned long>(cp) - 0xD800) << 10) +
                                     (static_cast<unsigned long>(low) - 0xDC00));
                continue;
            }
            append_utf8(out, 0xFFFD);  // a lone surrogate is not a character
            // Only the first half has been consumed, so an escape right after it is decoded on its
            // own in the next pass.
            continue;
        }
        // A second half with no first half before it is replaced too.
        if (cp >= 0xDC00 && cp <= 0xDFFF) cp = 0xFFFD;
        append_utf8(out, static_cast<unsigned long>(cp));
    }
    return out;
}

// --- FieldWriter -------------------------------------------------------------------------------

void FieldWriter::reject(std::string text) {
    // Keeps the first error, so later rejections cannot hide the one that came first.
    if (!error_) error_ = Error{ErrorKind::Encode, std::move(text)};
}

FieldWriter& FieldWriter::text(std::string_view value, std::string_view what) {
    // A NUL would end the field early and shift every later field; TWS itself refuses other
    // control characters and non-ASCII bytes in request texts. Tab, CR and LF are allowed.
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        bool ok = (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\r' || c == '\n';
        if (!ok) {
            reject("invalid character in " + std::string(what) + " (only printable ASCII is accepted)");
            break;
        }
    }
    // Appended even after a rejection, which lets call chains run on; take() then yields the error
    // and not this buffer.
    out_.append(value);
    out_.push_back('\0');
    return *this;
}

FieldWriter& FieldWriter::empty() {
    out_.push_back('\0');
    return *this;
}

FieldWriter& FieldWriter::integer(std::int64_t value) {
    char buf[24];
    // The longest value, "-9223372036854775808", has 20 characters, so 24 bytes always suffice.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    out_.append(buf, end);
    out_.push_back('\0');
    return *this;
}

FieldWriter& FieldWriter::integer_or_empty(std::optional<std::int64_t> value) {
    return value ? integer(*value) : empty();
}

FieldWriter& FieldWriter::number(double value, std::string_view what) {
    if (!std::isfinite(value)) {
        reject(std::string(what) + " is not a finite number");
        // Still writes a field, so the number of fields stays the same.
        return empty();
    }
    out_.append(format_double(value));
    out_.push_back('\0');
    return *this;
}

FieldWriter& FieldWriter::number_or_empty(std::optional<double> value, std::string_view what) {
    return value ? number(*value, what) : empty();
}

FieldWriter& FieldWriter::boolean(bool value) {
    out_.append(value ? "1" : "0");
    out_.push_back('\0');
    return *this;
}

// Moves the buffer out, so call it once, after the last field.
Result<std::string> FieldWriter::take() {
    if (error_) return fail(*error_);
    return std::move(out_);
}

// --- FieldReader -------------------------------------------------------------------------------

void FieldReader::bad(std::string_view field, std::string_view kind) const {
    // Quotes at most 40 bytes, with control characters masked, to keep the error text short and on
    // one line.
    std::string shown(field.substr(0, 40));
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20) c = '?';
    throw DecodeFailure("field " + std::to_string(index_) + " \"" + shown + "\" is not " + std::string(kind));
}

// Returns a view into the message, not a copy, so it lasts only as long as those bytes. An empty
// field differs from the end: "A\0\0" gives "A", then "", then throws.
std::string_view FieldReader::raw() {
    if (rest_.empty()) throw DecodeFailure("message ended after " + std::to_string(index_) + " fields");
    const void* nul = std::memchr(rest_.data(), '\0', rest_.size());
    std::string_view field;
    if (nul == nullptr) {
        // A last field without its terminator: take what is there.
        field = rest_;
        rest_ = {};
    } else {
        auto len = static_cast<std::size_t>(static_cast<const char*>(nul) - rest_.data());
        field = rest_.substr(0, len);
        // The extra one drops the terminator.
        rest_.remove_prefix(len + 1);
    }
    ++index_;
    return field;
}

std::int64_t FieldReader::int64() {
    std::string_view f = raw();
    if (f.empty()) return 0;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), value);
    // Checking the end as well refuses trailing text: "12x" parses as 12 but stops early.
    if (ec != std::errc{} || end != f.data() + f.size()) {
        // raw() has already counted this field; stepping back makes the error name the right one.
        --index_;
        bad(f, "an integer");
    }
    return value;
}

std::int32_t FieldReader::int32() {
    std::int64_t v = int64();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        throw DecodeFailure("field " + std::to_string(index_ - 1) + " is out of the 32-bit range");
    return static_cast<std::int32_t>(v);
}

std::optional<std::int32_t> FieldReader::int32_or_unset() {
    std::string_view f = raw();
    if (f.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), value);
    if (ec != std::errc{} || end != f.data() + f.size()) {
        --index_;
        bad(f, "an integer");
    }
    // Tested before the range, so a marker too wide for 32 bits reads as unset and does not throw.
    if (value == UNSET_INTEGER || value == UNSET_LONG) return std::nullopt;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        throw DecodeFailure("field " + std::to_string(index_ - 1) + " is out of the 32-bit range");
    return static_cast<std::int32_t>(value);
}

namespace {
bool parse_double(std::string_view f, double& out) {
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), out, std::chars_format::general);
    return ec == std::errc{} && end == f.data() + f.size();
}
}  // namespace

double FieldReader::number() {
    std::string_view f = raw();
    // Empty reads as zero here; number_or_unset() keeps the two apart.
    if (f.empty()) return 0.0;
    double value = 0.0;
    if (!parse_double(f, value)) {
        --index_;
        bad(f, "a number");
    }
    return value;
}

std::optional<double> FieldReader::number_or_unset() {
    std::string_view f = raw();
    if (f.empty()) return std::nullopt;
    double value = 0.0;
    if (!parse_double(f, value)) {
        --index_;
        bad(f, "a number");
    }
    // An exact comparison: only text that parses to this very double means unset.
    if (value == UNSET_DOUBLE) return std::nullopt;
    return value;
}

std::optional<double> FieldReader::decimal() {
    std::string_view f = raw();
    // An unset decimal may arrive as empty, as one of the integer limits, or as the double marker
    // checked below.
    if (f.empty() || is_unset_decimal_text(f)) return std::nullopt;
    double value = 0.0;
    if (!parse_double(f, value)) {
        --index_;
        bad(f, "a decimal");
    }
    if (value == UNSET_DOUBLE) return std::nullopt;
    return value;
}

bool FieldReader::boolean() {
    std::string_view f = raw();
    if (f.empty() || f == "false") return false;
    if (f == "true") return true;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), value);
    if (ec != std::errc{} || end != f.data() + f.size()) {
        --index_;
        bad(f, "a boolean");
    }
    // Any nonzero integer is true, so "2" and "-1" are too.
    return value != 0;
}

void FieldReader::skip(std::size_t count) {
    // Goes through raw(), so skipped fields are counted and skipping past the end throws.
    for (std::size_t i = 0; i < count; ++i) raw();
}

}  // namespace tessmoor::tws
