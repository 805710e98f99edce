// One connection's whole lifetime, from the connect attempt to the drop: the broker and what it
// reported, the requests waiting for it, the journal of its orders, and the reconnect after a lost
// stream.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tessmoor/broker.hpp"
#include "tessmoor/channel.hpp"
#include "tessmoor/config.hpp"
#include "tessmoor/journal.hpp"
#include "tessmoor/order_desk.hpp"
#include "tessmoor/state.hpp"

#include "known_orders.hpp"
#include "latest.hpp"
#include "reconnect.hpp"
#include "requests.hpp"
#include "sparkline.hpp"
#include "status_follow.hpp"
#include "status_line.hpp"

namespace tessmoor::tui {

class Batch;

using ConnectFn = std::function<Result<BrokerConnection>(const Config&)>;
using ConnectionResult = Result<BrokerConnection>;

// The two connect functions, by broker type; injected so that tests can use fakes.
struct Connectors {
    ConnectFn dxtrade;
    ConnectFn ibkr;
};

// A switch of account the trader started, from Enter in the switcher until the broker has answered
// and the screen names the new account. Order keys are refused meanwhile.
struct AccountSwitch {
    std::uint64_t number = 0;
    std::string account_id;
    // The broker's switch succeeded; the screen may still wait for its stream to say so.
    bool answered = false;
    // The status saying the broker took the switch, until the screen names the new account.
    StatusLine::Token said = 0;
};

// One connection's whole lifetime, from the connect attempt to the drop: the broker and what it
// reported, the requests waiting for it, the journal of its orders, and the reconnect after a lost
// stream. Dropping the connection replaces this one object; nothing of it outlives the drop.
struct Session {
    explicit Session(Requests::Runner runner = Requests::Runner::Threads) : requests(runner) {}

    TradingState state;
    BrokerHandle broker;
    std::string broker_label;
    bool connecting = false;
    std::optional<Receiver<ConnectionResult>> connection;
    std::optional<Receiver<BrokerEvent>> events;
    std::optional<OrderJournal> journal;
    // What the journal last said it cannot do (watch_journal): the header shows it while it lasts.
    std::optional<OrderJournal::Trouble> journal_trouble;
    KnownOrders known_orders;
    // The state's order list may hold orders not yet merged into known_orders.
    bool orders_stale = true;
    mutable OrdersDerived orders_derived;
    // The symbol whose quotes the broker was last asked for. The order form may ask for another
    // symbol's; back on the main view the active symbol's quotes are asked for again.
    std::optional<std::string> quoted_symbol;
    // The quote subscription: what the last one asked for (the quoted symbol first, then the
    // watched ones) and whether it waits for the broker. One at a time, so that the newest symbol
    // is the one asked for last: when it answers, a selection that moved meanwhile is asked for
    // then. A lost stream stops it: its answer then changes nothing.
    Latest<std::vector<std::string>> subscription;
    // Broker operations started by the keys and still waiting for their answers.
    Requests requests;
    // Every order sent, from its key to its end: the closes the broker's positions do not show
    // yet, and what may still fill beyond the positions shown (the risk gate's view of the orders).
    OrderDesk desk;
    // The actions whose end the status still waits for, and how many were started.
    std::vector<Followed> followed;
    std::uint64_t follows_started = 0;
    // Cancel-all and flatten batches with items still waiting their turn or their answer.
    std::vector<std::shared_ptr<Batch>> batches;
    // The minimum price step of each symbol the broker was asked for, for moves by a tick.
    std::map<std::string, double> ticks;
    // The size step each symbol's orders keep to, where the broker states one (IBKR's contract
    // details): close-half sends multiples of it.
    std::map<std::string, double> size_steps;
    // The recent path of each quoted symbol's price, for the sparklines.
    std::map<std::string, PriceTrail> trails;
    // Why a symbol the broker was asked for has no quote, by symbol: the line limit, an unknown
    // symbol, or the broker's refusal. Gone with the symbol's next price.
    std::map<std::string, event::QuoteUnavailable> quote_gaps;
    // The line limit was reported since the last subscription started.
    bool line_limit_told = false;
    // Watched symbols the broker was asked about (get_instrument), where its quotes do not say which
    // symbols it does not know; and the check under way, by the symbols it asks about.
    std::set<std::string> instruments_checked;
    Latest<std::vector<std::string>> instrument_check;
    // The account switch under way, and how many were started (an answer names its number).
    std::optional<AccountSwitch> switching;
    std::uint64_t switches_started = 0;
    // Set while the connection is being tried again after it was lost.
    std::optional<Reconnecting> reconnecting;
    std::optional<LastReconnect> last_reconnect;
    // The event stream ended (every sender gone) while connected; reported once.
    bool stream_closed = false;
    // While TWS has lost its own link to IB: the broker's notice. Orders are refused meanwhile.
    std::optional<std::string> broker_link_lost;
};

}  // namespace tessmoor::tui
