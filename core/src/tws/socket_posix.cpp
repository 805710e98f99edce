// The TWS socket on POSIX systems: a blocking TCP socket whose writes never wait in the kernel.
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
#include <cstring>

namespace tessmoor::tws {

namespace {

// The handle type is shared with the Windows build, which casts it to SOCKET; here it holds a file
// descriptor.
int fd_of(Socket::Handle handle) {
    return static_cast<int>(handle);
}

}  // namespace

Socket::~Socket() {
    if (valid()) ::close(fd_of(handle_));
}

// Closes the descriptor held so far, then takes over the other's. The source is left with
// NO_HANDLE, so its destructor does not close the same descriptor a second time.
Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this check a self-move would close the descriptor and drop it.
    if (this != &other) {
        if (valid()) ::close(fd_of(handle_));
        handle_ = other.handle_;
        shut_ = other.shut_.load();
        other.handle_ = NO_HANDLE;
    }
    return *this;
}

namespace {

std::string os_error(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// One non-blocking connect bounded by `timeout`; the fd, or the errno.
std::expected<int, int> connect_one(const addrinfo* ai, std::chrono::milliseconds timeout) {
    // Non-blocking, so that connect returns at once and the wait can be bounded by poll;
    // close-on-exec keeps the descriptor out of programs started by this process.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) return std::unexpected(errno);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
        // Saved first, as close may overwrite errno.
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
        // Writable only means that the attempt has ended. SO_ERROR tells how: 0 when connected,
        // otherwise an errno such as ECONNREFUSED.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            ::close(fd);
            return std::unexpected(err);
        }
    }
    // Back to blocking mode: receive without a timeout relies on recv to wait, while send_all asks
    // for no waiting on each call.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

// Tries the resolved addresses in order and keeps the first that connects. Each attempt gets the
// full timeout, so three silent addresses at 5 s can take 15 s, and name resolution comes on top.
Result<Socket> Socket::connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) return fail(ErrorKind::Io, "cannot resolve " + host + ": " + ::gai_strerror(rc));
    // Only the last address's error is reported; this value stands if the list holds none.
    int last_error = ECONNREFUSED;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        auto fd = connect_one(ai, timeout);
        if (fd) {
            ::freeaddrinfo(list);
            return Socket(Handle{*fd});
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

// The deadline is looked at only when the kernel's buffer is full, so bytes that fit at once go
// out even after it. A failure may leave part of the bytes already sent.
Result<void> Socket::send_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
    if (!valid()) return fail(ErrorKind::NotConnected, "not connected");
    const int fd = fd_of(handle_);
    while (!bytes.empty()) {
        // Never blocks in the kernel: a peer that stops reading must not hold the sender (the
        // screen) past its deadline, however slowly it takes the bytes.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                // Rounded up, so that 0.4 ms left still waits 1 ms instead of counting as expired.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return fail(ErrorKind::Timeout, "TWS is not reading");
                pollfd pfd{fd, POLLOUT, 0};
                if (::poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
                    return fail(ErrorKind::Io, "poll failed: " + os_error(errno));
                // Ready, timed out or interrupted, the next send decides; if the buffer is still
                // full, the deadline is checked again.
                continue;
            }
            // MSG_NOSIGNAL makes a closed connection show up here as EPIPE instead of a SIGPIPE
            // that would end the process.
            if (err == EPIPE || err == ECONNRESET)
                return fail(ErrorKind::ConnectionReset, "connection reset while sending (" + os_error(err) + ")");
            return fail(ErrorKind::Io, "send failed: " + os_error(err));
        }
        // send may take only a part: with 600 of 1000 bytes accepted, the loop goes on with the
        // other 400.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Returns as soon as some bytes are there, not when the buffer is full. Without a timeout it waits
// in recv for as long as it takes.
Result<std::size_t> Socket::receive(char* buffer, std::size_t size, std::optional<std::chrono::milliseconds> timeout) {
    if (!valid()) return fail(ErrorKind::NotConnected, "not connected");
    const int fd = fd_of(handle_);
    if (timeout) {
        pollfd pfd{fd, POLLIN, 0};
        int n = 0;
        do {
            n = ::poll(&pfd, 1, static_cast<int>(timeout->count()));
        } while (n < 0 && errno == EINTR);
        if (n == 0) return fail(ErrorKind::Timeout, "timed out");
        if (n < 0) return fail(ErrorKind::Io, "poll failed: " + os_error(errno));
    }
    for (;;) {
        ssize_t n = ::recv(fd, buffer, size, 0);
        // 0 for a non-empty buffer is the end of the stream, not an error, so callers must check
        // for it.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        int err = errno;
        if (err == ECONNRESET)
            return fail(ErrorKind::ConnectionReset, "connection reset by TWS (" + os_error(err) + ")");
        return fail(ErrorKind::Io, "receive failed: " + os_error(err));
    }
}

// The descriptor stays open until the destructor or a move assignment closes it, so its number
// cannot be reused under a thread still blocked in receive.
void Socket::shutdown() {
    if (!valid()) return;
    // Shutting the socket down wakes a read or poll blocked on it here; the flag is for the
    // systems where it does not.
    shut_ = true;
    ::shutdown(fd_of(handle_), SHUT_RDWR);
}

}  // namespace tessmoor::tws
