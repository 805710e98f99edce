// The dxTrade push stream: the Atmosphere WebSocket at "/client/connector" (plain or TLS), its
// framing (split_frame), the two initial windows that fill the login's TradingState snapshot
// (connect_stream), and the stream thread that turns frames into BrokerEvent values (run_stream).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dxtrade/decode.hpp"
#include "tessmoor/broker.hpp"
#include "tessmoor/channel.hpp"
#include "tessmoor/error.hpp"
#include "tessmoor/state.hpp"

namespace tessmoor::dxtrade {

class OrderFollowing;  // dxtrade/follow.hpp

// How long the stream waits for what. The defaults are the platform's; tests shorten the windows
// where the timing is not what they examine.
struct StreamTimings {
    std::chrono::milliseconds first_window{12'000};  // ends early on the first ACCOUNTS
    std::chrono::milliseconds second_window{3'000};  // always read in full
    std::chrono::milliseconds window_read{15'000};   // one read during the windows
    std::chrono::milliseconds idle_read{5'000};      // one read on the stream thread -> StreamIdle
    std::chrono::milliseconds handshake{30'000};     // resolve + connect + TLS + upgrade, per attempt
    std::chrono::milliseconds close{2'000};          // waiting for the peer's answer to our close
};

// One text frame split into the tracking id (the first 36-character piece of hex digits and "-")
// and its messages, in frame order.
struct SplitFrame {
    std::optional<std::string> tracking_id;
    std::vector<WsMessage> messages;
};

// Atmosphere's TrackMessageSize framing: "<length>|<message>" repeated, where the length counts
// UTF-16 code units. A JSON message announced by a length that fits the frame is taken whole (so a
// "|" inside it, or the next length right after it, splits nothing); everything else is split at
// every "|", empty and all-digit pieces skipped.
SplitFrame split_frame(std::string_view frame);

// A ws:// or wss:// URL taken apart for the connection and its upgrade request.
struct StreamUrl {
    bool tls = false;
    std::string host;  // without brackets for IPv6
    std::string port;
    std::string authority;
    std::string target;
};

// Parses a ws:// or wss:// URL; the error text is the reason the request cannot be built.
Result<StreamUrl> parse_ws_url(std::string_view url);

// A Location header against the URL it answered: absolute (ws, wss, http, https) or path-absolute.
std::optional<std::string> redirect_target(const StreamUrl& from, std::string_view location);

// "ws(s)://host/client/connector?X-Atmosphere-tracking-id=0&..." for `base_url`.
std::string stream_url(std::string_view base_url);

// The authority of `base_url`: after the first "://" (or from the start) up to the first "/".
std::string url_authority(std::string_view base_url);

// An open stream socket. Used by one thread at a time: the connecting thread, then the stream thread.
class WsConnection {
public:
    enum class Status { Text, Other, Timeout, Closed };
    struct Read {
        Status status;
        std::string text;  // the message for Text; the reason for Closed
    };

    virtual ~WsConnection() = default;
    // Waits up to `timeout` for one message. A read that times out stays pending: the next call goes
    // on waiting for the same message, so nothing is lost and the socket stays usable.
    virtual Read read(std::chrono::milliseconds timeout) = 0;
    // A normal close without payload, waiting at most `timeout` for the peer, then the socket is
    // released. Safe to call more than once.
    virtual void close(std::chrono::milliseconds timeout) = 0;
};

struct OpenStream {
    TradingState state;       // what the initial windows delivered
    std::string tracking_id;  // empty when none arrived
    std::unique_ptr<WsConnection> socket;
};

// Opens the stream with `cookie_header` and reads the initial windows into a fresh TradingState.
Result<OpenStream> connect_stream(std::string_view base_url, const std::string& cookie_header,
                                  const StreamTimings& timings = {});

// The body of the stream thread: frames -> events on `sender` until the socket closes, fails, or
// the receiver is gone; then a close is sent and the socket released.
void run_stream(std::unique_ptr<WsConnection> socket, Sender<BrokerEvent> sender,
                std::chrono::milliseconds idle_read = StreamTimings{}.idle_read,
                std::chrono::milliseconds close_wait = StreamTimings{}.close);
// run_stream for a session whose orders are followed in the accounts it leaves: every event is
// shown to `following` first, the reports of the accounts it follows go out after each read, and
// it is ended when the stream ends.
void run_followed_stream(std::unique_ptr<WsConnection> socket, Sender<BrokerEvent> sender,
                         std::chrono::milliseconds idle_read, std::chrono::milliseconds close_wait,
                         std::shared_ptr<OrderFollowing> following);

// Owns the open stream until start() hands it to a detached stream thread; dropping it unstarted
// closes the socket.
class DxTradeStreamStarter final : public StreamStarter {
public:
    DxTradeStreamStarter(std::unique_ptr<WsConnection> socket, StreamTimings timings = {},
                         std::shared_ptr<OrderFollowing> following = nullptr);
    ~DxTradeStreamStarter() override;
    Result<Receiver<BrokerEvent>> start() override;

private:
    std::unique_ptr<WsConnection> socket_;
    StreamTimings timings_;
    std::shared_ptr<OrderFollowing> following_;
};

}  // namespace tessmoor::dxtrade
