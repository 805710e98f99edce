// The TWS field codec: how ints, doubles, decimals, booleans, texts and "unset" values are written
// to and read from the NUL-terminated fields of one message payload.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tws/error.hpp"

namespace tessmoor::tws {

// Sentinels TWS uses for "no value".
inline constexpr double UNSET_DOUBLE = std::numeric_limits<double>::max();
inline constexpr std::int32_t UNSET_INTEGER = std::numeric_limits<std::int32_t>::max();
inline constexpr std::int64_t UNSET_LONG = std::numeric_limits<std::int64_t>::max();

// Shortest text that reads back to the same double ("150.25", "100", "0.5").
std::string format_double(double value);

// Replaces the \uXXXX escapes TWS writes for non-ASCII characters by their UTF-8 bytes.
std::string unescape_unicode(std::string_view text);

// Builds one payload. Invalid values (a control character in a text, a number that is not finite)
// are remembered and reported by take(), so a request is refused whole rather than sent mangled.
class FieldWriter {
public:
    FieldWriter& text(std::string_view value, std::string_view what = "text field");
    FieldWriter& empty();
    FieldWriter& integer(std::int64_t value);
    // Unset is written as an empty field.
    FieldWriter& integer_or_empty(std::optional<std::int64_t> value);
    FieldWriter& number(double value, std::string_view what = "number");
    // Unset is written as an empty field.
    FieldWriter& number_or_empty(std::optional<double> value, std::string_view what = "number");
    FieldWriter& boolean(bool value);

    // The payload (every field NUL-terminated), or the first invalid value met.
    Result<std::string> take();

private:
    void reject(std::string text);

    std::string out_;
    std::optional<Error> error_;
};

// Thrown by FieldReader while decoding one message; the message decoder turns it into an Error
// value before it leaves the codec.
class DecodeFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the fields of one payload in order.
class FieldReader {
public:
    explicit FieldReader(std::string_view payload) : rest_(payload) {}

    bool at_end() const { return rest_.empty(); }
    // Number of fields read so far.
    std::size_t index() const { return index_; }

    std::string_view raw();
    std::string text() { return std::string(raw()); }
    // Empty reads as 0, as the official readers do.
    std::int32_t int32();
    std::int64_t int64();
    // Empty or 2147483647 read as unset.
    std::optional<std::int32_t> int32_or_unset();
    // Empty reads as 0.
    double number();
    // Empty or 1.7976931348623157E308 read as unset.
    std::optional<double> number_or_unset();
    // Quantities: empty and the integer/double maxima read as unset.
    std::optional<double> decimal();
    // Non-zero is true; empty is false.
    bool boolean();
    void skip(std::size_t count);

private:
    [[noreturn]] void bad(std::string_view field, std::string_view kind) const;

    std::string_view rest_;
    std::size_t index_ = 0;
};

}  // namespace tessmoor::tws
