// The TWS wire: 4-byte big-endian length framing and the TCP socket under it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tws/error.hpp"

namespace tessmoor::tws {

// Every client refuses frames longer than this (16 MiB - 1).
inline constexpr std::uint32_t MAX_FRAME_LENGTH = 0xFFFFFF;

// The length prefix followed by the payload.
std::string encode_frame(std::string_view payload);

// Collects bytes as they arrive and cuts them into frames. A length prefix over the limit is a
// protocol error after which the stream cannot be resynchronised: the connection must close.
class FrameDecoder {
public:
    void feed(const char* data, std::size_t size);
    // The next whole payload, nullopt when more bytes are needed, or the oversize error.
    Result<std::optional<std::string>> next();
    std::size_t buffered() const { return buffer_.size() - start_; }

private:
    std::string buffer_;
    std::size_t start_ = 0;
};

// Splits "host:port" ("[::1]:4002" for IPv6).
Result<std::pair<std::string, std::uint16_t>> split_address(std::string_view address);

// A connected TCP socket. Reads and writes are whole-or-error; shutdown() may be called from
// another thread to end a blocked read. The operating-system side lives in socket_posix.cpp and
// socket_windows.cpp.
class Socket {
public:
    // The operating system's handle: a file descriptor, or a Winsock SOCKET (whose "none",
    // INVALID_SOCKET, is -1 as well).
    using Handle = std::intptr_t;
    static constexpr Handle NO_HANDLE = -1;

    Socket() = default;
    explicit Socket(Handle handle) : handle_(handle) {}
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& other) noexcept : handle_(other.handle_), shut_(other.shut_.load()) { other.handle_ = NO_HANDLE; }
    Socket& operator=(Socket&& other) noexcept;

    // Resolves `host` and tries each address in turn, each bounded by `timeout`.
    static Result<Socket> connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

    // Writes every byte or fails; Timeout when the peer has not taken them all by `deadline`
    // (part of them may have gone out).
    Result<void> send_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline);
    // Waits up to `timeout` (forever when nullopt) for bytes; returns the count read, 0 at the end
    // of the stream, or an error (Timeout when nothing came in time).
    Result<std::size_t> receive(char* buffer, std::size_t size, std::optional<std::chrono::milliseconds> timeout);
    void shutdown();
    bool valid() const { return handle_ != NO_HANDLE; }

private:
    Handle handle_ = NO_HANDLE;
    // Set by shutdown(). Where the system does not promise that shutting a socket down wakes a
    // thread waiting on it, the waits look at this between short slices, so that closing a
    // connection never leaves its reader hanging.
    std::atomic<bool> shut_{false};
};

}  // namespace tessmoor::tws
