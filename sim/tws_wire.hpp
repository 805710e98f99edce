// The TWS API socket protocol as the simulated gateway speaks it: the version handshake, the
// 4-byte big-endian length framing, and the text fields (each ending in NUL) with the value forms
// TWS writes (Java-style "unset" sentinels) and reads (empty text, sentinels, booleans as 0/1).
// Pure functions and small value types; no sockets here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tessmoor::sim::tws {

// The message layouts this gateway writes and reads cover these server versions.
inline constexpr int kOldestServerVersion = 176;
inline constexpr int kNewestServerVersion = 193;
// Frames above this length are refused and the connection closed: no request of the protocol
// comes near it, and the length prefix is outside input.
inline constexpr std::size_t kMaxFrameLength = 0xFFFFFF;

inline constexpr std::string_view kHandshakePrefix{"API\0", 4};
inline constexpr std::string_view kUnsetDouble = "1.7976931348623157E308";
inline constexpr std::string_view kUnsetInt = "2147483647";

// The client's offer, "vMIN..MAX" (optionally followed by a space and connect options), or "vN".
struct VersionRange {
    int min = 0;
    int max = 0;
};
std::optional<VersionRange> parse_version_range(std::string_view text);

// The version the gateway answers with, and whether it can serve the session at all. The version
// is min(client's max, gateway's max), held to the newest layouts the gateway knows; the session is
// refused when that is below the client's minimum or below the oldest layouts the gateway knows.
struct Negotiation {
    int version = 0;
    bool accepted = false;
};
Negotiation negotiate(VersionRange client, int gateway_max);

// Frames: 4-byte big-endian length, then the payload.
std::string frame(std::string_view payload);
std::uint32_t read_frame_length(const unsigned char bytes[4]);

// Splits a payload into its fields. Every field ends in NUL; text after the last NUL (a payload
// that does not end in NUL) counts as one more field, so nothing sent is lost.
std::vector<std::string> split_fields(std::string_view payload);

// Builds one outgoing message field by field.
class FieldWriter {
public:
    FieldWriter& str(std::string_view text);
    FieldWriter& num(std::int64_t value);
    // Shortest text that reads back as the same double ("150.25", "0", "1e+21").
    FieldWriter& dbl(double value);
    // An absent value as empty text.
    FieldWriter& dbl_or_empty(std::optional<double> value);
    FieldWriter& unset_double() { return str(kUnsetDouble); }
    FieldWriter& unset_int() { return str(kUnsetInt); }
    FieldWriter& boolean(bool value) { return str(value ? "1" : "0"); }
    // Quantities (decimals): same text form as doubles.
    FieldWriter& decimal(double value) { return dbl(value); }
    // Money as TWS writes account-summary values: two decimals.
    FieldWriter& money(double value);
    FieldWriter& empties(int count);

    const std::string& payload() const { return payload_; }
    std::size_t count() const { return count_; }
    std::string framed() const { return frame(payload_); }

private:
    std::string payload_;
    std::size_t count_ = 0;
};

std::string format_double(double value);
std::string format_money(double value);
// Fixed-point text with `decimals` digits after the point.
std::string format_fixed(double value, int decimals);

// Joins texts and integers into one string (the toolchain has no std::format).
template <class... Parts>
std::string cat(const Parts&... parts) {
    std::string out;
    auto add = [&out](const auto& part) {
        using T = std::decay_t<decltype(part)>;
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>)
            out += std::to_string(part);
        else
            out += part;
    };
    (add(parts), ...);
    return out;
}

// A request field that does not read as what it must be.
class FieldError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads one incoming message field by field, with the reading rules TWS applies. Reading past the
// end or a malformed number throws FieldError naming the field.
class FieldReader {
public:
    explicit FieldReader(const std::vector<std::string>& fields, std::size_t start = 1)
        : fields_(fields), pos_(start) {}

    std::string_view str(std::string_view name);
    // Empty text reads as 0.
    std::int64_t integer(std::string_view name);
    // Empty text and 2147483647 read as unset.
    std::optional<std::int64_t> int_or_unset(std::string_view name);
    // Empty text reads as 0.
    double dbl(std::string_view name);
    // Empty text and Double.MAX (any spelling that reads as it) read as unset.
    std::optional<double> dbl_or_unset(std::string_view name);
    // Empty text reads as false, anything else by its integer value.
    bool boolean(std::string_view name);
    void skip(std::size_t count, std::string_view name);

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return pos_ < fields_.size() ? fields_.size() - pos_ : 0; }

private:
    const std::string& take(std::string_view name);
    const std::vector<std::string>& fields_;
    std::size_t pos_;
};

// Parses a whole decimal integer / double text; nullopt when it is not one.
std::optional<std::int64_t> parse_int(std::string_view text);
std::optional<double> parse_double(std::string_view text);

}  // namespace tessmoor::sim::tws
