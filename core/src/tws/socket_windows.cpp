// The TWS socket on Windows (Winsock). The socket stays non-blocking from connect to close: every
// wait is a poll bounded by its deadline, so a send never waits in the kernel and a thread that
// shuts the socket down is never left behind a blocked call. Windows does not promise that
// shutting a socket down wakes another thread's wait on it, so waits run in short slices and look
// at the shut-down flag between them.
#include "tws/wire.hpp"

// Winsock before the rest of the Windows headers, which would otherwise bring in its old version.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <climits>
#include <expected>

namespace tessmoor::tws {

namespace {

using Clock = std::chrono::steady_clock;

// The longest a wait goes without looking at the shut-down flag.
constexpr std::chrono::milliseconds WAIT_SLICE{100};

SOCKET socket_of(Socket::Handle handle) {
    return static_cast<SOCKET>(handle);
}

// Winsock is started once for the whole process, by whichever thread connects first, and stays
// up until the process ends (other connections may still be open on other threads).
int winsock_startup_error() {
    static const int error = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return error;
}

// What a Winsock error means, for a system that has no text of its own for it (Wine, for one,
// lacks most).
const char* known_meaning(int code) {
    switch (code) {
        case WSAEACCES: return "Permission denied";
        case WSAEMFILE: return "Too many open sockets";
        case WSAEADDRINUSE: return "Address already in use";
        case WSAEADDRNOTAVAIL: return "Cannot assign requested address";
        case WSAENETDOWN: return "Network is down";
        case WSAENETUNREACH: return "Network is unreachable";
        case WSAECONNABORTED: return "Software caused connection abort";
        case WSAECONNRESET: return "Connection reset by peer";
        case WSAENOBUFS: return "No buffer space available";
        case WSAENOTCONN: return "Socket is not connected";
        case WSAESHUTDOWN: return "Cannot send after socket shutdown";
        case WSAETIMEDOUT: return "Connection timed out";
        case WSAECONNREFUSED: return "Connection refused";
        case WSAEHOSTUNREACH: return "No route to host";
        case WSANOTINITIALISED: return "Windows sockets not started";
        case WSAHOST_NOT_FOUND: return "No such host is known";
        case WSATRY_AGAIN: return "Temporary failure in name resolution";
        case WSANO_DATA: return "No address associated with the name";
        default: return "unknown error";
    }
}

// The system's text for an error code, in UTF-8, without the closing period and line break.
std::string system_message(int code) {
    wchar_t* text = nullptr;
    DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (length > 0 && text != nullptr) {
        int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        if (bytes > 0) {
            out.resize(static_cast<std::size_t>(bytes));
            ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), bytes, nullptr, nullptr);
        }
    }
    if (text != nullptr) ::LocalFree(text);
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    if (out.empty()) out = known_meaning(code);
    return out;
}

std::string os_error(int err) {
    return system_message(err) + " (os error " + std::to_string(err) + ")";
}

void close_socket(SOCKET s) {
    ::closesocket(s);
}

// Waits until `s` can be read (or written), at most `timeout`: >0 ready, 0 not yet, <0 failed
// (WSAGetLastError). A socket in error or closed by the peer counts as ready: the next call
// tells what happened.
int wait_ready(SOCKET s, bool for_write, std::chrono::milliseconds timeout) {
    WSAPOLLFD pfd{};
    pfd.fd = s;
    pfd.events = for_write ? POLLWRNORM : POLLRDNORM;
    return ::WSAPoll(&pfd, 1, static_cast<INT>(std::max<std::int64_t>(timeout.count(), 0)));
}

// One non-blocking connect bounded by `timeout`; the socket, or the Winsock error. select()
// rather than WSAPoll: older Windows versions never report a refused connect to WSAPoll.
std::expected<SOCKET, int> connect_one(const addrinfo* ai, std::chrono::milliseconds timeout) {
    SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return std::unexpected(::WSAGetLastError());
    u_long non_blocking = 1;
    if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
        int err = ::WSAGetLastError();
        close_socket(s);
        return std::unexpected(err);
    }
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
        int err = ::WSAGetLastError();
        if (err != WSAEWOULDBLOCK) {
            close_socket(s);
            return std::unexpected(err);
        }
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        const auto ms = std::max<std::int64_t>(timeout.count(), 0);
        timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
        int n = ::select(0, nullptr, &writable, &failed, &tv);
        if (n <= 0) {
            err = n == 0 ? WSAETIMEDOUT : ::WSAGetLastError();
            close_socket(s);
            return std::unexpected(err);
        }
        int so_error = 0;
        int len = sizeof so_error;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
        if (so_error == 0 && FD_ISSET(s, &failed)) so_error = WSAECONNREFUSED;
        if (so_error != 0) {
            close_socket(s);
            return std::unexpected(so_error);
        }
    }
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return s;
}

}  // namespace

Socket::~Socket() {
    if (valid()) close_socket(socket_of(handle_));
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (valid()) close_socket(socket_of(handle_));
        handle_ = other.handle_;
        shut_ = other.shut_.load();
        other.handle_ = NO_HANDLE;
    }
    return *this;
}

Result<Socket> Socket::connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    std::string service = std::to_string(port);
    if (int err = winsock_startup_error(); err != 0)
        return fail(ErrorKind::Io,
                    "connect to " + host + ":" + service + " failed: Windows sockets unavailable: " + os_error(err));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) return fail(ErrorKind::Io, "cannot resolve " + host + ": " + system_message(rc));
    int last_error = WSAECONNREFUSED;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        auto s = connect_one(ai, timeout);
        if (s) {
            ::freeaddrinfo(list);
            return Socket(static_cast<Handle>(*s));
        }
        last_error = s.error();
    }
    ::freeaddrinfo(list);
    if (last_error == WSAETIMEDOUT)
        return timed_out(
            "connect to " + host + ":" + service + " timed out after " + std::to_string(timeout.count() / 1000) + " s",
            timeout);
    return fail(ErrorKind::Io, "connect to " + host + ":" + service + " failed: " + os_error(last_error));
}

Result<void> Socket::send_all(std::string_view bytes, Clock::time_point deadline) {
    if (!valid()) return fail(ErrorKind::NotConnected, "not connected");
    const SOCKET s = socket_of(handle_);
    while (!bytes.empty()) {
        // The socket is non-blocking: a peer that stops reading must not hold the sender (the
        // screen) past its deadline, however slowly it takes the bytes.
        const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
        int n = ::send(s, bytes.data(), chunk, 0);
        if (n == SOCKET_ERROR) {
            int err = ::WSAGetLastError();
            if (err == WSAEWOULDBLOCK) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0) return fail(ErrorKind::Timeout, "TWS is not reading");
                // After a shutdown the next send fails with WSAESHUTDOWN: a slice is the longest
                // a shut-down socket keeps the sender here.
                if (wait_ready(s, true, std::min(left, WAIT_SLICE)) < 0)
                    return fail(ErrorKind::Io, "poll failed: " + os_error(::WSAGetLastError()));
                continue;
            }
            if (err == WSAECONNRESET || err == WSAECONNABORTED || err == WSAESHUTDOWN)
                return fail(ErrorKind::ConnectionReset, "connection reset while sending (" + os_error(err) + ")");
            return fail(ErrorKind::Io, "send failed: " + os_error(err));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::size_t> Socket::receive(char* buffer, std::size_t size, std::optional<std::chrono::milliseconds> timeout) {
    if (!valid()) return fail(ErrorKind::NotConnected, "not connected");
    const SOCKET s = socket_of(handle_);
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + *timeout;
    const int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    for (;;) {
        // A socket shut down on this side has ended its stream, as a POSIX read after shutdown
        // tells.
        if (shut_) return 0;
        int n = ::recv(s, buffer, chunk, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        int err = ::WSAGetLastError();
        if (err == WSAEWOULDBLOCK) {
            auto slice = WAIT_SLICE;
            if (deadline) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                if (left.count() <= 0) return fail(ErrorKind::Timeout, "timed out");
                slice = std::min(left, slice);
            }
            if (wait_ready(s, false, slice) < 0)
                return fail(ErrorKind::Io, "poll failed: " + os_error(::WSAGetLastError()));
            continue;
        }
        if (err == WSAESHUTDOWN) return 0;
        if (err == WSAECONNRESET || err == WSAECONNABORTED)
            return fail(ErrorKind::ConnectionReset, "connection reset by TWS (" + os_error(err) + ")");
        return fail(ErrorKind::Io, "receive failed: " + os_error(err));
    }
}

void Socket::shutdown() {
    if (!valid()) return;
    shut_ = true;
    ::shutdown(socket_of(handle_), SD_BOTH);
}

}  // namespace tessmoor::tws
