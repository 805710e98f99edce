// The TWS wire client's own error type: what went wrong, told apart by kind, with a text that
// callers show unchanged.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <utility>

namespace tessmoor::tws {

enum class ErrorKind {
    Io,               // the socket could not be opened, read or written
    ConnectionReset,  // the peer dropped the connection, or TWS lost its link during a request
    Handshake,        // the session could not be started (version range, no answer, ...)
    Timeout,          // an answer did not come within its bound
    NotConnected,     // the connection is closed (by us or by TWS)
    Unsupported,      // the negotiated server version cannot serve the request
    Notice,           // TWS answered the request with an error notice (code + text)
    Protocol,         // TWS sent bytes that do not form a valid message
    Encode,           // a request value cannot be written on the wire
};

struct Error {
    ErrorKind kind = ErrorKind::Io;
    std::string text;
    int code = 0;                        // the TWS error code for Notice, else 0
    std::chrono::milliseconds bound{0};  // for Timeout: the bound that ran out

    static Error make(ErrorKind kind, std::string text, int code = 0) { return Error{kind, std::move(text), code}; }
    const std::string& message() const { return text; }
    bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string text, int code = 0) {
    return std::unexpected<Error>(Error{kind, std::move(text), code});
}
inline std::unexpected<Error> fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}
// A Timeout that names the bound it ran out of, so callers can quote it.
inline std::unexpected<Error> timed_out(std::string text, std::chrono::milliseconds bound) {
    return std::unexpected<Error>(Error{ErrorKind::Timeout, std::move(text), 0, bound});
}

}  // namespace tessmoor::tws
