// The TWS wire: framing and addresses. The socket itself is in socket_posix.cpp and
// socket_windows.cpp.
#include "tws/wire.hpp"

#include <charconv>

namespace tessmoor::tws {

// The prefix counts the payload alone, not its own four bytes, as next() expects: 258 bytes of
// payload start with 00 00 01 02.
std::string encode_frame(std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 4);
    auto n = static_cast<std::uint32_t>(payload.size());
    out.push_back(static_cast<char>((n >> 24) & 0xFF));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
    out.append(payload);
    return out;
}

void FrameDecoder::feed(const char* data, std::size_t size) {
    // Reclaim consumed bytes before growing.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        // Waiting until half the buffer is consumed means an erase never moves more bytes than it
        // drops: with start_ at 6 of 10, four bytes move.
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(data, size);
}

Result<std::optional<std::string>> FrameDecoder::next() {
    if (buffered() < 4) return std::optional<std::string>{};
    // Read as unsigned, since a plain char of 0x80 or more could be negative and spoil the length.
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
    std::uint32_t len =
        (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    // Tested before waiting for the payload, so an oversized frame is never collected. start_
    // stays on the bad prefix, and later calls fail the same way.
    if (len > MAX_FRAME_LENGTH)
        return fail(ErrorKind::Protocol, "TWS sent a message length of " + std::to_string(len) +
                                             " bytes, over the 16 MiB limit; connection closed");
    // Nothing is consumed yet; the next call reads the same prefix again.
    if (buffered() < 4 + std::size_t{len}) return std::optional<std::string>{};
    std::string payload = buffer_.substr(start_ + 4, len);
    start_ += 4 + len;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    // A zero length gives an empty string here, which is distinct from nullopt.
    return std::optional<std::string>(std::move(payload));
}

Result<std::pair<std::string, std::uint16_t>> split_address(std::string_view address) {
    auto bad = [&] {
        return fail(ErrorKind::Io, "invalid address \"" + std::string(address) + "\" (expected host:port)");
    };
    std::string_view host;
    std::string_view port;
    if (!address.empty() && address.front() == '[') {
        auto close = address.find(']');
        if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return bad();
        // For "[::1]:4002" close is 4, so the host is the three characters from 1 and the port
        // starts at 6.
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        // The last colon splits, so an unbracketed "::1:4002" gives host "::1" and port 4002.
        auto colon = address.rfind(':');
        if (colon == std::string_view::npos) return bad();
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so the end test rejects "4002x". The range test
    // must precede the narrowing cast, which would turn 65537 into 1.
    if (host.empty() || port.empty() || ec != std::errc{} || end != port.data() + port.size() || value == 0 ||
        value > 65535)
        return bad();
    return std::pair<std::string, std::uint16_t>{std::string(host), static_cast<std::uint16_t>(value)};
}

}  // namespace tessmoor::tws
