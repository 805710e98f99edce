// The TWS wire: framing and the TCP socket.
#include "tws/wire.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace tessmoor::tws {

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
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(data, size);
}

Result<std::optional<std::string>> FrameDecoder::next() {
    if (buffered() < 4) return std::optional<std::string>{};
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
    std::uint32_t len =
        (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    if (len > MAX_FRAME_LENGTH)
        return fail(ErrorKind::Protocol, "TWS sent a message length of " + std::to_string(len) +
                                             " bytes, over the 16 MiB limit; connection closed");
    if (buffered() < 4 + std::size_t{len}) return std::optional<std::string>{};
    std::string payload = buffer_.substr(start_ + 4, len);
    start_ += 4 + len;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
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
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        auto colon = address.rfind(':');
        if (colon == std::string_view::npos) return bad();
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (host.empty() || port.empty() || ec != std::errc{} || end != port.data() + port.size() || value == 0 ||
        value > 65535)
        return bad();
    return std::pair<std::string, std::uint16_t>{std::string(host), static_cast<std::uint16_t>(value)};
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

namespace {

std::string os_error(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// One non-blocking connect bounded by `timeout`; the fd, or the errno.
std::expected<int, int> connect_one(const addrinfo* ai, std::chrono::milliseconds timeout) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) return std::unexpected(errno);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
        int err = errno;
        ::close(fd);
        return std::unexpected(err);
    }
    if (rc != 0) {
        pollfd pfd{fd, POLLOUT, 0};
        int n = 0;
        do {
            n = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            ::close(fd);
            return std::unexpected(n == 0 ? ETIMEDOUT : errno);
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            ::close(fd);
            return std::unexpected(err);
        }
    }
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

Result<Socket> Socket::connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) return fail(ErrorKind::Io, "cannot resolve " + host + ": " + ::gai_strerror(rc));
    int last_error = ECONNREFUSED;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        auto fd = connect_one(ai, timeout);
        if (fd) {
            ::freeaddrinfo(list);
            return Socket(*fd);
        }
        last_error = fd.error();
    }
    ::freeaddrinfo(list);
    if (last_error == ETIMEDOUT)
        return timed_out(
            "connect to " + host + ":" + service + " timed out after " + std::to_string(timeout.count() / 1000) + " s",
            timeout);
    return fail(ErrorKind::Io, "connect to " + host + ":" + service + " failed: " + os_error(last_error));
}

Result<void> Socket::send_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0) return fail(ErrorKind::NotConnected, "not connected");
    while (!bytes.empty()) {
        // Never blocks in the kernel: a peer that stops reading must not hold the sender (the
        // screen) past its deadline, however slowly it takes the bytes.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return fail(ErrorKind::Timeout, "TWS is not reading");
                pollfd pfd{fd_, POLLOUT, 0};
                if (::poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
                    return fail(ErrorKind::Io, "poll failed: " + os_error(errno));
                continue;
            }
            if (err == EPIPE || err == ECONNRESET)
                return fail(ErrorKind::ConnectionReset, "connection reset while sending (" + os_error(err) + ")");
            return fail(ErrorKind::Io, "send failed: " + os_error(err));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::size_t> Socket::receive(char* buffer, std::size_t size, std::optional<std::chrono::milliseconds> timeout) {
    if (fd_ < 0) return fail(ErrorKind::NotConnected, "not connected");
    if (timeout) {
        pollfd pfd{fd_, POLLIN, 0};
        int n = 0;
        do {
            n = ::poll(&pfd, 1, static_cast<int>(timeout->count()));
        } while (n < 0 && errno == EINTR);
        if (n == 0) return fail(ErrorKind::Timeout, "timed out");
        if (n < 0) return fail(ErrorKind::Io, "poll failed: " + os_error(errno));
    }
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        int err = errno;
        if (err == ECONNRESET)
            return fail(ErrorKind::ConnectionReset, "connection reset by TWS (" + os_error(err) + ")");
        return fail(ErrorKind::Io, "receive failed: " + os_error(err));
    }
}

void Socket::shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace tessmoor::tws
