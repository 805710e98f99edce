// The simulated dxTrade platform: an HTTP + WebSocket server on 127.0.0.1 (plain, or TLS with a
// certificate and key from files) that behaves as the real platform does towards its browser
// front end — start page with a csrf meta element, login with session cookies, account switch,
// the REST endpoints under /api/, and the Atmosphere push stream at /client/connector — over the
// shared market model. Test hooks live under /__sim/ (request record, misbehaviour knobs, the
// cookies it has set).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace CLI {
class App;
}

namespace tessmoor::sim {

class Market;

// How the platform answers one request path instead of its own answer. The request is still
// handled when it arrives (an order is placed, a login creates its session), so a client that
// never hears the answer, or hears it late, cannot tell whether or when it took effect.
struct AnswerOverride {
    bool hang = false;                // never answer; the connection stays open until the client goes
    int status = 0;                   // this status instead of the platform's own (0: keep it)
    std::optional<std::string> body;  // this body, byte for byte, instead of the platform's own
    // Answer this long after the request arrived (other requests and connections go on meanwhile);
    // when given, it replaces rest_delay_ms for this path (0: this path is answered at once).
    std::optional<std::int64_t> delay_ms;
};

// Ways the platform can be told to misbehave (POST /__sim/control, or the command-line flag of
// the same name in kebab case). Zero / false / unset mean "behave".
struct DxTradeKnobs {
    std::int64_t accounts_delay_ms = 0;             // send ACCOUNTS this long after the stream opens
    bool accounts_never = false;                    // never send ACCOUNTS
    std::int64_t close_in_window_ms = 0;            // close the stream socket this long after it opens
    int precheck_status = 0;                        // answer the pre-check with this status
    int switch_status = 0;                          // answer the account switch with this status
    bool switch_unannounced = false;                // a switch says nothing on the stream (a lagging stream)
    int rest_status = 0;                            // answer every other /api/ call (not the login) with this status
    std::int64_t rest_delay_ms = 0;                 // answer every /api/ call (the login too) this much later
    bool login_fail = false;                        // the login answers successful: false
    bool gzip = false;                              // gzip every non-empty response body
    std::int64_t drop_stream_after = -1;            // close the stream after this many more messages; -1: never
    std::optional<std::string> csrf;                // the start page's token (a random one otherwise)
    bool csrf_missing = false;                      // a start page without the csrf meta element
    std::int64_t heartbeat_ms = 3000;               // padding message after this long without sending; 0: none
    std::map<std::string, AnswerOverride> answers;  // by request path, e.g. "/api/orders/single"
};

// Applies the members of a control object that name knobs; others are ignored. `answers` maps a
// path to {"hang": bool, "status": int, "body": text, "body_hex": bytes in hex, "delay_ms": int};
// a path mapped to null drops its override, and `answers: null` drops them all.
void apply_knobs(DxTradeKnobs& knobs, const nlohmann::json& control);

// Besides knobs, a control object can act on the open streams once, now:
//   "stream_send": [bytes, ...]   each element (see control_bytes) goes out as one text message as
//                                 it is: no length prefix is added, the test writes the framing;
//   "stream_close": {"code": 1011, "reason": "..."}   a close frame after what is queued.
// GET /__sim/cookies lists every cookie value the platform has set: [{"name": .., "value": ..}].
// GET /__sim/requests lists the requests in arrival order (DELETE empties the list), each recorded
// the moment it has been read, before any delay or hang:
//   {"seq": n (1, 2, ... since the start; kept across DELETE), "method", "target",
//    "headers": [[name, value], ...] in arrival order, "body",
//    "arrival_steady_ns": std::chrono::steady_clock at arrival in ns since its epoch (on Linux
//    CLOCK_MONOTONIC, comparable with the clock of another process on the same machine)}.
// GET /__sim/tws_requests (DELETE empties it) is the TWS gateway's own list, see TwsGateway.

// Bytes given in a control object: {"text": UTF-8 text} or {"hex": "ff00..."}, repeated "repeat"
// times (default 1), or {"parts": [such objects]} concatenated. Hex is how a test sends bytes that
// JSON text cannot carry (invalid UTF-8). Nullopt when the object is none of these.
std::optional<std::string> control_bytes(const nlohmann::json& spec);

struct DxTradeOptions {
    std::string user = "demo";
    std::string password = "demo";
    std::string tls_cert;  // both set: HTTPS and WSS
    std::string tls_key;
    DxTradeKnobs knobs;
    // Called on the server's thread with every control object after the platform's own knobs are
    // applied, so that one control endpoint steers the whole simulator (the TWS gateway too).
    std::function<void(const nlohmann::json&)> on_control;
    // GET / DELETE /__sim/tws_requests: the TWS gateway's request list (`clear`: emptied after
    // it is read); unset or returning nullopt when no gateway runs (the hook answers 404).
    std::function<std::optional<nlohmann::json>(bool clear)> tws_requests;
};

// Registers --user, --password, --tls-cert, --tls-key and one flag per knob.
void add_dxtrade_options(CLI::App& app, DxTradeOptions& options);

class DxTradeServer {
public:
    virtual ~DxTradeServer() = default;
    virtual std::uint16_t port() const = 0;
    virtual bool tls() const = 0;
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    virtual std::string url() const = 0;
    virtual void stop() = 0;
};

// Binds 127.0.0.1:port (0 picks a free port) and serves on a thread of its own. On failure
// (port taken, unreadable certificate or key) returns nullptr with the reason in `error`.
std::unique_ptr<DxTradeServer> start_dxtrade_server(Market& market, const DxTradeOptions& options, std::uint16_t port,
                                                    std::string& error);

}  // namespace tessmoor::sim
