// The sockets under the simulated TWS gateway: a listener on 127.0.0.1 and the connections it
// accepts. The system side lives in net_posix.cpp and net_windows.cpp; the gateway sees only this.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessmoor::sim::net {

// The system's handle: a file descriptor, or a Winsock SOCKET (whose "none" is -1 as well).
using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

// One accepted TCP connection. receive() and send_all() are each called by one thread at a time;
// shutdown() may be called from any thread and makes both return.
class Connection {
public:
    Connection() = default;
    explicit Connection(Handle handle) : handle_(handle) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept
        : handle_(other.handle_), shut_(other.shut_.load()), send_timeout_(other.send_timeout_) {
        other.handle_ = kNoHandle;
    }
    Connection& operator=(Connection&& other) noexcept {
        if (this != &other) {
            Connection old(std::move(*this));  // closes what this held
            handle_ = other.handle_;
            shut_ = other.shut_.load();
            send_timeout_ = other.send_timeout_;
            other.handle_ = kNoHandle;
        }
        return *this;
    }

    bool valid() const { return handle_ != kNoHandle; }

    // Sends small messages at once rather than gathering them (TCP_NODELAY).
    void set_no_delay();
    // A write that makes no progress for this long fails: a client that stops reading cannot
    // hold the writer forever.
    void set_send_timeout(std::chrono::milliseconds timeout);

    // Waits for bytes: the count read, 0 at the end of the stream (or once shut down), -1 when
    // the connection failed.
    std::ptrdiff_t receive(char* data, std::size_t size);
    // Writes every byte; false when the connection failed, was shut down or stalled past the
    // send timeout.
    bool send_all(std::string_view data);
    // Ends both directions; a receive or send blocked in another thread returns.
    void shutdown();

private:
    Handle handle_ = kNoHandle;
    std::atomic<bool> shut_{false};
    std::chrono::milliseconds send_timeout_{0};  // 0: none
};

// A TCP listener on 127.0.0.1 whose wait for the next connection another thread can end.
class Listener {
public:
    Listener() = default;
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds 127.0.0.1:port (0 picks a free port) and listens. On failure returns false and sets
    // `error` to the step that failed and the system's reason ("bind: Address already in use").
    bool listen(std::uint16_t port, std::string& error);
    // The bound port.
    std::uint16_t port() const { return port_; }
    // Waits for the next connection. nullopt once wake() has been called (or when the wait itself
    // fails): the accepting thread then ends.
    std::optional<Connection> accept();
    // Ends the current and every later wait of accept(). Any thread, any number of times.
    void wake();
    // Closes the listener; accept() must have returned for good first.
    void close();

private:
    Handle handle_ = kNoHandle;
    // What wake() signals: a pipe's two ends on POSIX, a pair of event handles on Windows.
    Handle wake_[2] = {kNoHandle, kNoHandle};
    std::uint16_t port_ = 0;
};

}  // namespace tessmoor::sim::net
