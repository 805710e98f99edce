// The gateway's sockets on Windows (Winsock). Connections stay non-blocking and wait in short
// polls that look at the shut-down flag in between, because Windows does not promise that
// shutting a socket down wakes another thread's wait on it; the accepting thread waits on an
// event that wake() sets, next to the listener's own.
#include "net.hpp"

// Winsock before the rest of the Windows headers, which would otherwise bring in its old version.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <climits>

namespace tessmoor::sim::net {

namespace {

using Clock = std::chrono::steady_clock;

// The longest a connection's wait goes without looking at the shut-down flag.
constexpr std::chrono::milliseconds kWaitSlice{100};
// How long the accepting thread waits before trying again when the system has no socket or
// buffer space for a new connection.
constexpr DWORD kAcceptBackoffMs = 100;

SOCKET socket_of(Handle handle) {
    return static_cast<SOCKET>(handle);
}

HANDLE event_of(Handle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// Winsock is started once for the whole process and stays up until the process ends.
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
        case WSAENOBUFS: return "No buffer space available";
        case WSANOTINITIALISED: return "Windows sockets not started";
        default: return "unknown error";
    }
}

// The system's text for an error code, in UTF-8, without the closing period and line break,
// followed by the code.
std::string os_error(int code) {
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
    return out + " (os error " + std::to_string(code) + ")";
}

// Waits until `s` can be read (or written), at most `timeout`: >0 ready, 0 not yet, <0 failed.
// A socket in error or closed by the peer counts as ready: the next call tells what happened.
int wait_ready(SOCKET s, bool for_write, std::chrono::milliseconds timeout) {
    WSAPOLLFD pfd{};
    pfd.fd = s;
    pfd.events = for_write ? POLLWRNORM : POLLRDNORM;
    return ::WSAPoll(&pfd, 1, static_cast<INT>(std::max<std::int64_t>(timeout.count(), 0)));
}

}  // namespace

// --- Connection ---------------------------------------------------------------------------------

Connection::~Connection() {
    if (valid()) ::closesocket(socket_of(handle_));
}

void Connection::set_no_delay() {
    BOOL one = TRUE;
    ::setsockopt(socket_of(handle_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void Connection::set_send_timeout(std::chrono::milliseconds timeout) {
    send_timeout_ = timeout;
}

std::ptrdiff_t Connection::receive(char* data, std::size_t size) {
    const SOCKET s = socket_of(handle_);
    const int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    for (;;) {
        // Shut down on this side: the stream has ended, as a POSIX read after shutdown tells.
        if (shut_) return 0;
        int n = ::recv(s, data, chunk, 0);
        if (n >= 0) return n;
        int err = ::WSAGetLastError();
        if (err == WSAESHUTDOWN) return 0;
        if (err != WSAEWOULDBLOCK) return -1;
        if (wait_ready(s, false, kWaitSlice) < 0) return -1;
    }
}

bool Connection::send_all(std::string_view data) {
    const SOCKET s = socket_of(handle_);
    auto stalled_at = [&] { return Clock::now() + send_timeout_; };
    auto give_up = stalled_at();
    while (!data.empty()) {
        if (shut_) return false;
        const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
        int n = ::send(s, data.data(), chunk, 0);
        if (n >= 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            give_up = stalled_at();
            continue;
        }
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
        auto slice = kWaitSlice;
        if (send_timeout_.count() > 0) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - Clock::now());
            if (left.count() <= 0) return false;
            slice = std::min(slice, left);
        }
        if (wait_ready(s, true, slice) < 0) return false;
    }
    return true;
}

void Connection::shutdown() {
    if (!valid()) return;
    shut_ = true;
    ::shutdown(socket_of(handle_), SD_BOTH);
}

// --- Listener -----------------------------------------------------------------------------------

Listener::~Listener() {
    close();
}

bool Listener::listen(std::uint16_t port, std::string& error) {
    auto failed = [&](const char* what, int code) {
        error = std::string(what) + ": " + os_error(code);
        return false;
    };
    if (int err = winsock_startup_error(); err != 0) return failed("startup", err);
    SOCKET s =
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return failed("socket", ::WSAGetLastError());
    handle_ = static_cast<Handle>(s);
    // Windows lets a second listener share a port bound with SO_REUSEADDR; a port in use must
    // fail here as it does elsewhere. (A port left in TIME_WAIT does not block a bind on Windows.)
    BOOL one = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed("bind", ::WSAGetLastError());
    if (::listen(s, 64) != 0) return failed("listen", ::WSAGetLastError());
    int len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Manual reset: once woken, every later wait ends at once too.
    HANDLE wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (wake == nullptr) return failed("event", static_cast<int>(::GetLastError()));
    wake_[0] = reinterpret_cast<Handle>(wake);
    WSAEVENT ready = ::WSACreateEvent();
    if (ready == WSA_INVALID_EVENT) return failed("event", ::WSAGetLastError());
    wake_[1] = reinterpret_cast<Handle>(ready);
    if (::WSAEventSelect(s, ready, FD_ACCEPT) != 0) return failed("event", ::WSAGetLastError());
    return true;
}

std::optional<Connection> Listener::accept() {
    if (handle_ == kNoHandle || wake_[0] == kNoHandle || wake_[1] == kNoHandle) return std::nullopt;
    const SOCKET listener = socket_of(handle_);
    // The wake event first: when both are set, stopping wins.
    const HANDLE events[2] = {event_of(wake_[0]), event_of(wake_[1])};
    while (true) {
        DWORD r = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (r != WAIT_OBJECT_0 + 1) return std::nullopt;  // woken, or the wait failed
        WSANETWORKEVENTS seen{};
        ::WSAEnumNetworkEvents(listener, events[1], &seen);  // resets the event
        SOCKET s = ::accept(listener, nullptr, nullptr);
        if (s == INVALID_SOCKET) {
            int err = ::WSAGetLastError();
            // A connection that went away before it was taken is no reason to wait; running out
            // of sockets or buffer space is (accept re-arms the event, so waiting at once would
            // spin).
            if (err == WSAEMFILE || err == WSAENOBUFS) {
                if (::WaitForSingleObject(events[0], kAcceptBackoffMs) != WAIT_TIMEOUT) return std::nullopt;
            }
            continue;
        }
        // The accepted socket inherits the listener's event selection; the connection waits by
        // polling, so drop it. The socket stays non-blocking.
        ::WSAEventSelect(s, nullptr, 0);
        u_long non_blocking = 1;
        ::ioctlsocket(s, FIONBIO, &non_blocking);
        ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        return Connection(static_cast<Handle>(s));
    }
}

void Listener::wake() {
    if (wake_[0] != kNoHandle) ::SetEvent(event_of(wake_[0]));
}

void Listener::close() {
    if (handle_ != kNoHandle) ::closesocket(socket_of(handle_));
    if (wake_[0] != kNoHandle) ::CloseHandle(event_of(wake_[0]));
    if (wake_[1] != kNoHandle) ::WSACloseEvent(event_of(wake_[1]));
    handle_ = wake_[0] = wake_[1] = kNoHandle;
}

}  // namespace tessmoor::sim::net
