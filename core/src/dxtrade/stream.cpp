// The dxTrade push stream over Boost.Beast. Every wait is an asynchronous operation run on the
// connection's own io_context up to a deadline: a blocking socket option would not time out
// Asio's synchronous reads, and a read that times out stays pending so that no frame is lost.
#include "dxtrade/stream.hpp"
#include "dxtrade/follow.hpp"
#include "dxtrade/trust.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <thread>
#include <utility>

#include <openssl/ssl.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tessmoor/diag.hpp"

namespace tessmoor::dxtrade {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// stream_url appends this to the base URL, so it carries the path as well as the query. It asks
// for X-Atmosphere-TrackMessageSize=true, and split_frame depends on the message lengths that this
// puts in front of messages.
constexpr std::string_view kConnectorQuery =
    "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
    "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new"
    "&guest-mode=false";

// connect_stream counts from 0, so four attempts are possible. A redirect in answer to the fourth
// is an error.
constexpr int kMaxRedirects = 3;

// Empty text is not a number here. length_prefix relies on that to turn down the empty piece
// between two separators.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only the length and the alphabet are checked, not where the hyphens stand. The cast matters
// because std::isxdigit is undefined for the negative values a plain char may hold.
bool is_tracking_id(std::string_view text) {
    return text.size() == 36 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == '-';
           });
}

// The byte index just after `units` UTF-16 code units from `start`, or nullopt when the frame ends
// first or the count ends inside a character.
std::optional<std::size_t> advance_utf16(std::string_view text, std::size_t start, std::size_t units) {
    // Walks the bytes character by character, taking off the UTF-16 units each one stands for.
    // With 4 units, "a€😀" uses 1 + 1 + 2 units and moves 1 + 3 + 4 = 8 bytes.
    std::size_t i = start;
    while (units > 0) {
        if (i >= text.size()) return std::nullopt;
        auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the sequence. A stray continuation byte counts as one
        // byte and one unit, so the loop moves forward on malformed text too.
        std::size_t bytes = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        std::size_t width = bytes == 4 ? 2 : 1;  // outside the BMP: a surrogate pair
        // Refuses a count that would split a surrogate pair, and a character whose bytes run past
        // the end of the frame.
        if (width > units || i + bytes > text.size()) return std::nullopt;
        units -= width;
        i += bytes;
    }
    return i;
}

// Parses a message length, or returns nullopt so that split_frame treats the piece as ordinary
// text. The limit of ten digits keeps the sum below from overflowing a 64-bit size_t.
std::optional<std::size_t> length_prefix(std::string_view piece, std::size_t frame_size) {
    if (!all_digits(piece) || piece.size() > 10) return std::nullopt;
    std::size_t value = 0;
    for (char c : piece) value = value * 10 + static_cast<std::size_t>(c - '0');
    // Each UTF-16 unit takes at least one byte of UTF-8, so a count larger than the frame's byte
    // size cannot be a length within it.
    if (value > frame_size) return std::nullopt;
    return value;
}

// Only an object counts as JSON here, after optional white space. Empty or blank text does not.
bool looks_like_json(std::string_view message) {
    auto first = message.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && message[first] == '{';
}

}  // namespace

Result<StreamUrl> parse_ws_url(std::string_view url) {
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            return fail(CoreError::websocket("Failed to build WS request: invalid character in URL"));
    StreamUrl out;
    std::string_view rest;
    if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else if (url.starts_with("wss://")) {
        out.tls = true;
        rest = url.substr(6);
    } else {
        return fail(CoreError::websocket("Failed to build WS request: unsupported URL scheme in " + std::string(url)));
    }
    auto slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    std::string_view target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    // User information before the last "@" is dropped, so it reaches neither the authority nor the
    // host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.empty()) return fail(CoreError::websocket("Failed to build WS request: empty host"));
    out.authority = std::string(authority);
    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 host loses its brackets for name resolution, while the authority keeps
    // them: "[::1]:8443" gives host "::1" and port "8443".
    if (host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos)
            return fail(CoreError::websocket("Failed to build WS request: invalid IPv6 host"));
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') return fail(CoreError::websocket("Failed to build WS request: invalid port"));
            port = host.substr(close + 2);
        }
        host = host.substr(1, close - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.empty()) return fail(CoreError::websocket("Failed to build WS request: empty host"));
    // The tests run in this order so that std::stoul sees only one to five digits and cannot
    // throw. "70000" passes the length test and fails the range test.
    if (!port.empty() && (!all_digits(port) || port.size() > 5 || std::stoul(std::string(port)) > 65535))
        return fail(CoreError::websocket("Failed to build WS request: invalid port"));
    out.host = std::string(host);
    // An empty port, as in "h:" or plain "h", takes the default of the scheme.
    out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
    out.target = target.front() == '/' ? std::string(target) : "/" + std::string(target);
    return out;
}

// Turns a Location into a URL that parse_ws_url can take. An absolute http(s) or ws(s) URL is used
// with its WebSocket scheme, and a path starting with one "/" stays on the scheme and authority of
// `from`. Relative paths, "//host" forms and other schemes give nullopt, which open() reports as
// unusable.
std::optional<std::string> redirect_target(const StreamUrl& from, std::string_view location) {
    std::string loc(location);
    auto swap_scheme = [&](std::string_view a, std::string_view b) {
        if (loc.starts_with(a)) loc = std::string(b) + loc.substr(a.size());
    };
    swap_scheme("https://", "wss://");
    swap_scheme("http://", "ws://");
    if (loc.starts_with("ws://") || loc.starts_with("wss://")) return loc;
    if (loc.starts_with("/") && !loc.starts_with("//"))
        return std::string(from.tls ? "wss://" : "ws://") + from.authority + loc;
    return std::nullopt;
}

namespace {

// make_address only parses the text and does no lookup, so a host name simply yields an error
// code.
bool is_ip_literal(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// What one connection attempt produced: an open socket, a redirect, or a failure text.
struct Attempt {
    // open() leaves this null. open_attempt fills it in when there is neither an error nor a
    // redirect.
    std::unique_ptr<WsConnection> socket;
    std::optional<std::string> redirect;
    std::string error;
};

// One implementation for both schemes, where `Next` is the layer directly below the WebSocket.
// There is no background thread and no lock: handlers run only while a method is running ioc_, so
// one thread at a time may use a connection.
template <bool Tls>
class BeastConnection final : public WsConnection {
    using Lowest = beast::tcp_stream;
    using Next = std::conditional_t<Tls, asio::ssl::stream<Lowest>, Lowest>;

public:
    BeastConnection() : ssl_(asio::ssl::context::tls_client), ws_(make_stream()) {}

    // A zero timeout skips the closing handshake but still drains the handlers, which hold `this`,
    // while the members exist.
    ~BeastConnection() override { close(std::chrono::milliseconds(0)); }

    // Resolve, connect, TLS, upgrade: all before one deadline.
    Attempt open(const StreamUrl& url, const std::string& host_header, const std::string& cookie,
                 const std::string& origin, std::chrono::milliseconds timeout) {
        // The deadline is fixed once, so each step gets only the time the earlier ones left. The
        // first failure ends the attempt with its text in `error`.
        Attempt attempt;
        auto deadline = Clock::now() + timeout;
        tcp::resolver resolver(ioc_);
        tcp::resolver::results_type endpoints;
        // The lookup needs its own cancel, because the default one closes the socket, which has no
        // part in a name lookup.
        error_code ec = run_op(
            deadline,
            [&](auto done) {
                resolver.async_resolve(url.host, url.port, [&endpoints, done](error_code e, auto results) {
                    endpoints = results;
                    done(e);
                });
            },
            [&] { resolver.cancel(); });
        if (!ec)
            ec = run_op(deadline, [&](auto done) {
                // The endpoints are tried in turn until one connects, all within the same
                // deadline.
                beast::get_lowest_layer(ws_).async_connect(endpoints, [done](error_code e, auto) { done(e); });
            });
        if constexpr (Tls) {
            if (!ec) {
                auto& tls = ws_.next_layer();
                // The server name must be set before the handshake that sends it. The SNI
                // extension does not allow IP addresses, so it is left out for them.
                if (!is_ip_literal(url.host)) SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str());
                tls.set_verify_mode(asio::ssl::verify_peer);
                // The certificate must match the host being connected to. After a redirect that is
                // the new host, not the one of the base URL.
                tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
                ec = run_op(deadline, [&](auto done) {
                    tls.async_handshake(asio::ssl::stream_base::client, [done](error_code e) { done(e); });
                });
            }
        }
        if (ec) {
            attempt.error = ec.message();
            return attempt;
        }

        // The upgrade request carries exactly these headers, in this order, and nothing else.
        ws_.set_option(websocket::stream_base::decorator([host_header, cookie, origin](websocket::request_type& req) {
            // Beast checks the server's Sec-WebSocket-Accept against the key it generated, so that
            // key has to be saved before clear() removes it and put back afterwards. clear()
            // removes the header fields but leaves the request line as it is.
            std::string key(req[http::field::sec_websocket_key]);
            req.clear();
            req.insert("Host", host_header);
            req.insert("Cookie", cookie);
            req.insert("Origin", origin);
            req.insert("Connection", "Upgrade");
            req.insert("Upgrade", "websocket");
            req.insert("Sec-WebSocket-Version", "13");
            req.insert("Sec-WebSocket-Key", key);
        }));
        websocket::response_type response;
        ec = run_op(deadline, [&](auto done) {
            ws_.async_handshake(response, url.authority, url.target, [done](error_code e) { done(e); });
        });
        if (ec) {
            // A redirect reaches this point as a failed handshake, so the status and Location are
            // read from `response` rather than from the error code.
            unsigned status = response.result_int();
            if (status >= 300 && status < 400) {
                auto location = response.find(http::field::location);
                if (location == response.end()) {
                    attempt.error = "HTTP error: " + std::to_string(status) + " redirect without Location";
                } else if (auto next = redirect_target(
                               url, std::string_view(location->value().data(), location->value().size()))) {
                    // `error` stays empty here, and open_attempt relies on this pair to tell a
                    // redirect from a failure. Following it is left to connect_stream, which opens
                    // a new connection.
                    attempt.redirect = *next;
                } else {
                    attempt.error = "HTTP error: " + std::to_string(status) + " redirect to an unusable Location";
                }
            } else if (status != 0) {
                attempt.error = "HTTP error: " + std::to_string(status) + " " + std::string(response.reason());
            } else {
                attempt.error = ec.message();
            }
            return attempt;
        }
        // Set only after the whole sequence has succeeded. Until then read() and close() return
        // without touching the socket.
        open_ = true;
        return attempt;
    }

    Read read(std::chrono::milliseconds timeout) override {
        // Reading after the end is allowed and gives the same reason again.
        if (!open_) return {Status::Closed, closed_reason_};
        // A read left over from an earlier timeout is taken up again instead of starting a second
        // one, which Beast does not allow. The buffer is cleared only for a new read, since a
        // pending one may already have put part of a message in it.
        if (!read_pending_) {
            buffer_.clear();
            read_done_ = false;
            read_pending_ = true;
            ws_.async_read(buffer_, [this](error_code e, std::size_t) {
                read_done_ = true;
                read_error_ = e;
            });
        }
        auto deadline = Clock::now() + timeout;
        // An io_context that has run out of work counts as stopped and would return at once, so it
        // is restarted before each run. Every turn of the loop runs at most one handler and then
        // checks the conditions again.
        ioc_.restart();
        while (!read_done_ && ws_.is_open() && Clock::now() < deadline) ioc_.run_one_until(deadline);
        if (!read_done_ && !ws_.is_open()) {
            // A frame the WebSocket layer refused (invalid UTF-8 in a text frame, a bad opcode, a
            // message over the size limit) fails the connection: the layer sends its close frame
            // and would then wait for the platform to close TCP before the read completes. Nothing
            // more will be applied from this stream, so it ends now, not when the platform
            // decides to hang up.
            closed_reason_ = "the stream sent a frame that could not be read";
            shut_down();
            return {Status::Closed, closed_reason_};
        }
        // read_pending_ stays true, so the next call waits for this same read.
        if (!read_done_) return {Status::Timeout, {}};
        read_pending_ = false;
        if (read_error_) {
            // This covers an orderly close by the platform as well as a network error. The text is
            // kept for later calls.
            closed_reason_ = read_error_.message();
            shut_down();
            return {Status::Closed, closed_reason_};
        }
        if (!ws_.got_text()) return {Status::Other, {}};
        // The text is copied out, so the result stays valid when the next read clears the buffer.
        return {Status::Text, beast::buffers_to_string(buffer_.data())};
    }

    // With a positive timeout the closing handshake is tried first, and its outcome is ignored
    // because the socket is dropped either way. On a connection that is not open this does
    // nothing, so it may be called twice and leaves an earlier closed_reason_ in place.
    void close(std::chrono::milliseconds timeout) override {
        if (!open_) return;
        if (timeout.count() > 0) {
            auto deadline = Clock::now() + timeout;
            run_op(
                deadline,
                [&](auto done) { ws_.async_close(websocket::close_reason(websocket::close_code::none), done); },
                [this] { abort(); });
        }
        closed_reason_ = "closed";
        shut_down();
    }

private:
    websocket::stream<Next> make_stream() {
        if constexpr (Tls) {
            // The roots and the verify mode go into the context before the stream is built,
            // because an SSL object takes its settings from the context when it is created.
            trust_system_roots(ssl_.native_handle());
            ssl_.set_verify_mode(asio::ssl::verify_peer);
            return websocket::stream<Next>(ioc_, ssl_);
        } else {
            return websocket::stream<Next>(ioc_);
        }
    }

    // Closing the socket makes the operations pending on it complete with an error. Errors here
    // are ignored, as the socket may already be closed.
    void abort() {
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    // Releases the socket and lets every pending handler finish before the stream goes away.
    void shut_down() {
        // abort() has to come before run(), which returns only when no work is left: with a live
        // socket, a pending read could hold it indefinitely.
        open_ = false;
        abort();
        ioc_.restart();
        ioc_.run();
        read_pending_ = false;
    }

    // Starts an operation and runs the io_context until it completes or the deadline passes; past
    // the deadline `cancel` (by default: closing the socket) makes it complete, and the wait is
    // reported as timed out.
    template <typename Start>
    error_code run_op(Clock::time_point deadline, Start start, std::function<void()> cancel = {}) {
        // The completion handler writes to this local through a reference, so the function must
        // not return while the operation is still outstanding.
        std::optional<error_code> result;
        start([&result](error_code e) { result = e; });
        ioc_.restart();
        while (!result && Clock::now() < deadline) ioc_.run_one_until(deadline);
        // A result that has arrived counts even if the deadline has passed by now.
        if (result) return *result;
        if (cancel)
            cancel();
        else
            abort();
        ioc_.restart();
        // Waits for the cancelled operation to report. It may also run the handler of a pending
        // read, which only sets read_done_ and read_error_. Whatever the operation reports now,
        // the caller gets timed_out.
        while (!result && ioc_.run_one() > 0) {
        }
        return asio::error::timed_out;
    }

    // The order of these three matters: make_stream() uses ioc_ and ssl_ to build ws_, and
    // destruction in reverse order removes the stream before the contexts it refers to.
    asio::io_context ioc_;
    asio::ssl::context ssl_;
    websocket::stream<Next> ws_;
    beast::flat_buffer buffer_;
    bool open_ = false;
    bool read_pending_ = false;
    bool read_done_ = false;
    error_code read_error_;
    // What read() returns while open_ is false.
    std::string closed_reason_ = "not connected";
};

Attempt open_attempt(const StreamUrl& url, const std::string& cookie, const std::string& origin,
                     std::chrono::milliseconds timeout) {
    // The two branches differ only in the connection type. A connection that failed or was
    // redirected is destroyed here and not reused.
    Attempt attempt;
    if (url.tls) {
        auto conn = std::make_unique<BeastConnection<true>>();
        attempt = conn->open(url, url.authority, cookie, origin, timeout);
        if (attempt.error.empty() && !attempt.redirect) attempt.socket = std::move(conn);
    } else {
        auto conn = std::make_unique<BeastConnection<false>>();
        attempt = conn->open(url, url.authority, cookie, origin, timeout);
        if (attempt.error.empty() && !attempt.redirect) attempt.socket = std::move(conn);
    }
    return attempt;
}

// Reads one window into `state`. Returns false when the socket closed or failed (reading stops).
// `replace_id` says whether a tracking id found now replaces the one held.
bool read_window(WsConnection& socket, std::chrono::milliseconds length, std::chrono::milliseconds read_timeout,
                 bool ends_on_accounts, bool replace_id, TradingState& state, std::string& tracking_id) {
    auto deadline = Clock::now() + length;
    while (Clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Waits no longer than the window has left, so 250 ms left with a read timeout of 100 ms
        // gives 100 ms. The lower bound covers a remainder under 1 ms, which the cast turns into
        // 0. std::clamp requires read_timeout to be at least 1 ms.
        auto read = socket.read(std::clamp(left, std::chrono::milliseconds(1), read_timeout));
        switch (read.status) {
            case WsConnection::Status::Text: {
                SplitFrame frame = split_frame(read.text);
                // In the first window the latest id wins. In the second, an id is taken only if
                // none has been found yet.
                if (frame.tracking_id && (replace_id || tracking_id.empty())) tracking_id = *frame.tracking_id;
                bool accounts = false;
                for (WsMessage& message : frame.messages) {
                    // The message has to be examined before to_events moves from it.
                    accounts = accounts || is_accounts_message(message);
                    for (BrokerEvent& event : to_events(std::move(message))) state.apply(std::move(event));
                }
                // Checked only after the whole frame has been applied, so messages that follow the
                // accounts in the same frame still reach `state`.
                if (accounts && ends_on_accounts) return true;
                break;
            }
            case WsConnection::Status::Timeout:
            case WsConnection::Status::Other: break;
            case WsConnection::Status::Closed: return false;
        }
    }
    return true;
}

}  // namespace

// Separates a frame into messages and a tracking id. In `9|{"k":"|"}4|abcd` the 9 covers the whole
// object, including its inner "|", and scanning goes on at the 4. Text without a usable length is
// cut at each "|" instead.
SplitFrame split_frame(std::string_view frame) {
    SplitFrame out;
    auto handle = [&out](std::string_view piece) {
        // Bare numbers, such as a heartbeat interval or a length that did not fit, carry no
        // message and are dropped.
        if (piece.empty() || all_digits(piece)) return;
        if (!out.tracking_id && is_tracking_id(piece)) {
            out.tracking_id = std::string(piece);
            return;
        }
        // A piece that decode_envelope does not recognise is skipped without failing the frame.
        if (auto message = decode_envelope(piece)) out.messages.push_back(std::move(*message));
    };
    auto plain = [&handle](std::string_view text) {
        std::size_t pos = 0;
        for (;;) {
            auto bar = text.find('|', pos);
            handle(text.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos));
            if (bar == std::string_view::npos) return;
            pos = bar + 1;
        }
    };

    std::size_t pos = 0;
    // `pos` may equal the size after a final separator or message. substr() allows that and gives
    // an empty piece, which `handle` ignores.
    while (pos <= frame.size()) {
        auto bar = frame.find('|', pos);
        if (bar == std::string_view::npos) {
            handle(frame.substr(pos));
            break;
        }
        std::string_view piece = frame.substr(pos, bar - pos);
        if (auto length = length_prefix(piece, frame.size())) {
            // If the count does not fit the text after it, control falls through to the ordinary
            // handling below, which drops the number and resumes after the bar.
            if (auto end = advance_utf16(frame, bar + 1, *length)) {
                std::string_view message = frame.substr(bar + 1, *end - (bar + 1));
                // A JSON message is whole; Atmosphere's own messages (the handshake: tracking id,
                // heartbeat interval, padding) keep their inner "|" separators.
                if (looks_like_json(message))
                    handle(message);
                else
                    plain(message);
                // No separator is expected after a counted message. If there is one, it only
                // yields an empty piece.
                pos = *end;
                continue;
            }
        }
        handle(piece);
        pos = bar + 1;
    }
    return out;
}

// Only the scheme is exchanged, and the rest of the base URL is kept as it is. Another scheme
// passes through unchanged for parse_ws_url to judge.
std::string stream_url(std::string_view base_url) {
    std::string url(base_url);
    if (url.starts_with("https://"))
        url.replace(0, 8, "wss://");
    else if (url.starts_with("http://"))
        url.replace(0, 7, "ws://");
    url.append(kConnectorQuery);
    return url;
}

// Keeps the port, and also any user information, which parse_ws_url would drop. Without a "://"
// the text is taken to start with the authority.
std::string url_authority(std::string_view base_url) {
    auto scheme = base_url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? base_url : base_url.substr(scheme + 3);
    return std::string(rest.substr(0, rest.find('/')));
}

Result<OpenStream> connect_stream(std::string_view base_url, const std::string& cookie_header,
                                  const StreamTimings& timings) {
    std::string url = stream_url(base_url);
    // The Origin stays the base URL on every attempt, redirected ones included.
    std::string origin(base_url);
    auto parsed = parse_ws_url(url);
    if (!parsed) return fail(parsed.error());
    // The Host header is the base URL's own authority, whatever the URL parser makes of it.
    std::string host_header = url_authority(base_url);
    // This affects the first attempt only. A redirect replaces `parsed`, and the Host header then
    // comes from the new URL.
    parsed->authority = host_header;

    std::unique_ptr<WsConnection> socket;
    // Each attempt gets the full handshake timeout, so with three redirects the call may take up
    // to four times that long.
    for (int redirects = 0;; ++redirects) {
        Attempt attempt = open_attempt(*parsed, cookie_header, origin, timings.handshake);
        if (attempt.socket) {
            socket = std::move(attempt.socket);
            break;
        }
        if (!attempt.redirect) return fail(CoreError::websocket(attempt.error));
        if (redirects == kMaxRedirects) return fail(CoreError::websocket("too many redirects"));
        auto next = parse_ws_url(*attempt.redirect);
        if (!next) return fail(next.error());
        parsed = std::move(next);
    }

    OpenStream out;
    out.socket = std::move(socket);
    // The first window ends early once accounts have arrived, and the second runs its full length.
    // If the socket closes in either, the call still succeeds with the state gathered so far, and
    // the next read() on the socket reports the closure.
    if (read_window(*out.socket, timings.first_window, timings.window_read, true, true, out.state, out.tracking_id))
        read_window(*out.socket, timings.second_window, timings.window_read, false, false, out.state, out.tracking_id);
    return out;
}

void run_stream(std::unique_ptr<WsConnection> socket, Sender<BrokerEvent> sender, std::chrono::milliseconds idle_read,
                std::chrono::milliseconds close_wait) {
    // Without an OrderFollowing, events are passed on but not observed, and no reports are added.
    run_followed_stream(std::move(socket), std::move(sender), idle_read, close_wait, nullptr);
}

// Owns the socket until the stream ends, and blocks its thread for that long. It stops when the
// socket closes or when the sender refuses an event.
void run_followed_stream(std::unique_ptr<WsConnection> socket, Sender<BrokerEvent> sender,
                         std::chrono::milliseconds idle_read, std::chrono::milliseconds close_wait,
                         std::shared_ptr<OrderFollowing> following) {
    for (bool running = true; running;) {
        auto read = socket->read(idle_read);
        switch (read.status) {
            case WsConnection::Status::Text: {
                SplitFrame frame = split_frame(read.text);  // a tracking id now is of no use
                for (WsMessage& message : frame.messages) {
                    for (BrokerEvent& event : to_events(std::move(message))) {
                        // Observed before sending, because send() moves the event away.
                        if (following) following->observe(event);
                        if (!sender.send(std::move(event))) {
                            running = false;
                            break;
                        }
                    }
                    if (!running) break;
                }
                break;
            }
            case WsConnection::Status::Timeout: running = sender.send(event::StreamIdle{}); break;
            case WsConnection::Status::Other: break;
            case WsConnection::Status::Closed: running = false; break;
        }
        // Reports go out after the events of the frame just read, and also after an idle timeout,
        // so they do not have to wait for the next frame.
        if (following && running)
            for (BrokerEvent& report : following->take_reports())
                if (!sender.send(std::move(report))) running = false;
    }
    // Reached on both ways out of the loop, and before close(), which may wait up to close_wait
    // for the platform's answer.
    if (following) following->end();
    socket->close(close_wait);
}

DxTradeStreamStarter::DxTradeStreamStarter(std::unique_ptr<WsConnection> socket, StreamTimings timings,
                                           std::shared_ptr<OrderFollowing> following)
    : socket_(std::move(socket)), timings_(timings), following_(std::move(following)) {}

// Closes a stream that was not started. After start() the pointer has been moved from and is null,
// so there is nothing left to close here.
DxTradeStreamStarter::~DxTradeStreamStarter() {
    if (socket_) socket_->close(timings_.close);
}

Result<Receiver<BrokerEvent>> DxTradeStreamStarter::start() {
    // A starter works once, since the socket moves into the thread below.
    if (!socket_) return fail(CoreError::websocket("the stream was already started"));
    auto [sender, receiver] = make_channel<BrokerEvent>();
    try {
        // The socket and the sender are moved into the thread, while following_ is copied and so
        // stays shared. Being detached, the thread needs nothing from this object, which may be
        // destroyed while the stream runs.
        std::thread(run_followed_stream, std::move(socket_), std::move(sender), timings_.idle_read, timings_.close,
                    following_)
            .detach();
    } catch (const std::system_error& e) {
        return fail(CoreError::websocket(std::string("cannot start the stream thread: ") + e.what()));
    }
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(receiver);
}

}  // namespace tessmoor::dxtrade
