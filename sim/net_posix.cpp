// The gateway's sockets on POSIX systems: blocking sockets, a pipe to wake the accepting thread.
#include "net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessmoor::sim::net {

namespace {

int fd_of(Handle handle) {
    return static_cast<int>(handle);
}

void close_handle(Handle& handle) {
    if (handle != kNoHandle) ::close(fd_of(handle));
    handle = kNoHandle;
}

// How long the accepting thread waits before trying again when the system has no descriptor or
// memory for a new connection (the pending connection keeps the listener readable, so trying at
// once would spin).
constexpr int kAcceptBackoffMs = 100;

}  // namespace

// --- Connection ---------------------------------------------------------------------------------

Connection::~Connection() {
    close_handle(handle_);
}

void Connection::set_no_delay() {
    int one = 1;
    ::setsockopt(fd_of(handle_), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Connection::set_send_timeout(std::chrono::milliseconds timeout) {
    send_timeout_ = timeout;
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_of(handle_), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::ptrdiff_t Connection::receive(char* data, std::size_t size) {
    for (;;) {
        auto n = ::recv(fd_of(handle_), data, size, 0);
        if (n >= 0) return n;
        if (errno != EINTR) return -1;
    }
}

bool Connection::send_all(std::string_view data) {
    while (!data.empty()) {
        // SO_SNDTIMEO ends a send that stalls; MSG_NOSIGNAL keeps a vanished client from
        // raising SIGPIPE.
        auto n = ::send(fd_of(handle_), data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Connection::shutdown() {
    if (!valid()) return;
    // Wakes a recv or send blocked on the socket in another thread.
    shut_ = true;
    ::shutdown(fd_of(handle_), SHUT_RDWR);
}

// --- Listener -----------------------------------------------------------------------------------

Listener::~Listener() {
    close();
}

bool Listener::listen(std::uint16_t port, std::string& error) {
    auto failed = [&](const char* what) {
        error = std::string(what) + ": " + std::strerror(errno);
        return false;
    };
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed("socket");
    handle_ = fd;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed("bind");
    if (::listen(fd, 64) != 0) return failed("listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return failed("pipe");
    wake_[0] = pipe_fds[0];
    wake_[1] = pipe_fds[1];
    return true;
}

std::optional<Connection> Listener::accept() {
    if (handle_ == kNoHandle || wake_[0] == kNoHandle) return std::nullopt;
    bool back_off = false;
    while (true) {
        if (back_off) {
            // Only the wake pipe: the listener stays readable while the connection waits.
            pollfd wake{fd_of(wake_[0]), POLLIN, 0};
            int n = ::poll(&wake, 1, kAcceptBackoffMs);
            if (n > 0) return std::nullopt;
            if (n < 0 && errno != EINTR) return std::nullopt;
            back_off = false;
            continue;
        }
        pollfd fds[2] = {{fd_of(handle_), POLLIN, 0}, {fd_of(wake_[0]), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (fds[1].revents != 0) return std::nullopt;
        int fd = ::accept4(fd_of(handle_), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return Connection(Handle{fd});
        // A connection that went away before it was taken is no reason to wait; running out of
        // descriptors or memory is.
        back_off = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
    }
}

void Listener::wake() {
    if (wake_[1] == kNoHandle) return;
    char c = 1;
    [[maybe_unused]] auto n = ::write(fd_of(wake_[1]), &c, 1);
}

void Listener::close() {
    close_handle(handle_);
    close_handle(wake_[0]);
    close_handle(wake_[1]);
}

}  // namespace tessmoor::sim::net
