// The simulated TWS / IB Gateway: speaks the TWS API socket protocol on 127.0.0.1 over the shared
// market model. tessmoor-sim's main starts it when --tws-port is given.
//
// Orders it serves: LMT, MKT, STP and STP LMT (auxPrice is the stop price), DAY / GTC / IOC. An
// order sent with transmit 0 is kept, unannounced and out of the market, until an order of its
// group arrives with transmit 1 (a bracket goes out on its last child); a cancel drops it. Bracket
// children (parentId) are PreSubmitted while their parent works, Submitted once it fills, and a
// fill of one cancels its siblings; cancelling the parent cancels them. OCA groups (ocaGroup,
// ocaType 1..3) link orders without a parent. placeOrder under the id of this client's working
// order replaces its quantity, price and stop price; for a filled order it answers 104, a
// cancelled one 161, another contract, side or order type 105, and the order stays as it was.
// reqExecutions lists the day's fills of the login (or of the account its filter names), with
// their times in UTC ("20270104 21:05:09 UTC").
#pragma once

#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

namespace CLI {
class App;
}

namespace tessmoor::sim {

class Market;

struct TwsGatewayOptions;  // defined by the gateway implementation

class TwsGateway {
public:
    virtual ~TwsGateway() = default;
    // The bound port (the requested one, or the free port picked for 0).
    virtual std::uint16_t port() const = 0;
    virtual void stop() = 0;
    // Misbehaviour on demand, for every connection whose API session has started, after what is
    // already queued for it (tessmoor-sim routes its /__sim/control objects here):
    //   "tws_send": [item, ...]  each item goes out as it is, with no framing added:
    //       {"text": ..} / {"hex": ..} / {"parts": [..]} (bytes, see control_bytes),
    //       {"fields": ["3", "12", ...]} one well-formed frame of these fields,
    //       {"open_order": {"order_id", "symbol", "status", "account", "action", "quantity",
    //                       "limit", "order_type" (LMT), "stop"}} an openOrder and its
    //       orderStatus at the connection's version;
    //       {"tick": {"symbol", "field", "price"}} a tickPrice of that tick type with the price
    //       text as given ("-1", "1e308", "inf") on every running ticker of the symbol;
    //   "tws_close": true  then close the connection (both directions) once that is written;
    //   "tws_quotes_frozen": true / false  stop / resume sending the market's moves to tickers
    //       (a new ticker still gets its first quote), so that what a test sent stays in force;
    //   "tws_hold_orders": true / false  placeOrder requests are taken (and listed by requests())
    //       but not acted on: nothing reaches the market and nothing is answered until it is set
    //       false again, when the held orders are processed in arrival order;
    //   "tws_answer_delay_ms": N  each placeOrder, cancelOrder and reqExecutions arriving from now
    //       on is processed N ms after its arrival (0: at once); the connection's other messages are served
    //       meanwhile, and the order messages of one connection keep their order per order id
    //       (a cancel never overtakes the placeOrder of its order).
    //   "market_quote": {"symbol", "bid", "ask", "last" (optional)}  puts the market's touch of
    //       the symbol there at once (prices on the tick, 0 < bid < ask; "last" adds a trade print):
    //       resting limits, stops and stop-limits react as to a tick, tickers hear the quote. With
    //       --tick-ms 0 the market then stays put, so a test decides when a stop triggers or a
    //       target fills. A quote the market refuses is named on standard error and changes nothing.
    //   "tws_reject": {"order_type" (optional: "LMT", "STP", ...), "code", "text"}  the next new
    //       placeOrder of that type (of any type without one) is refused with this error notice
    //       alone, as TWS refuses a price off the tick (110): no openOrder, no status. A refused
    //       bracket child that was to transmit its group sends the rest of the group without it.
    //       Each object refuses one order; several queue up.
    //   "tws_notice": {"id" (default -1), "code", "text"}  an error message to every connection,
    //       e.g. 1100 / 1101 / 1102 / 2110 (TWS's link to IB) or 100 (message rate exceeded).
    // The command-line flags --tws-hold-orders and --tws-answer-delay-ms set the same at start;
    // --tws-open-orders-delay-ms answers every reqAllOpenOrders that many ms late.
    virtual void control(const nlohmann::json& control) = 0;

    // Every message received from API clients after their handshake, in arrival order, each
    // recorded the moment its frame was read (before any hold or delay):
    //   {"seq": n (1, 2, ... since the start, kept across clearing), "conn": connection number,
    //    "client_id": the session's client id (-1 before startApi), "msg_id": the message id,
    //    "message": its name ("placeOrder", "cancelOrder", "reqMktData", ...; "msg N" when the
    //    gateway has no name for it), "order_id": for placeOrder / cancelOrder (absent when the
    //    message cannot be read), "arrival_steady_ns": std::chrono::steady_clock at arrival in ns
    //    since its epoch (CLOCK_MONOTONIC on Linux: comparable across processes on one machine)}.
    // `clear`: the list is emptied after it is read. tessmoor-sim serves it at GET
    // /__sim/tws_requests (DELETE empties it) on the dxTrade listener.
    virtual nlohmann::json requests(bool clear) = 0;
};

// Registers the gateway's own command-line options (its misbehaviour switches) and returns the
// options object they fill; `--tws-port` itself is registered by main.
std::shared_ptr<TwsGatewayOptions> add_tws_gateway_options(CLI::App& app);

// Starts listening on 127.0.0.1:port (0 picks a free port) and serves on threads of its own.
// Returns nullptr and writes a message to standard error when the port cannot be bound.
std::unique_ptr<TwsGateway> start_tws_gateway(Market& market, const TwsGatewayOptions& options, std::uint16_t port);

}  // namespace tessmoor::sim
