// One connection's whole lifetime, from the connect attempt to the drop: the broker and what it
// reported, the requests waiting for it, the journal of its orders, and the reconnect after a lost
// stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessmoor/broker.hpp"
#include "tessmoor/channel.hpp"
#include "tessmoor/config.hpp"
#include "tessmoor/error.hpp"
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

// What the connection's lifetime tells the screen, for the app to put into words: the session
// changes its own state, the app says what happened and does what the screen does about it.
namespace notice {
// The attempt connected and its event stream runs. `note`: what the broker said of the account
// it landed on, if anything.
struct Connected {
    std::string broker_label;
    std::optional<std::string> note;
};
// The attempt failed; `thread_died`: its worker ended without a result.
struct ConnectFailed {
    CoreError error;
    bool thread_died = false;
};
// The broker connected but its event stream could not start: the session holds no broker.
struct StreamFailed {
    CoreError error;
};
// The journal cannot write (a new or changed problem), and the end of it.
struct JournalTrouble {
    std::size_t held = 0;
    std::string problem;
};
struct JournalWriting {};
}  // namespace notice

using SessionNotice = std::variant<notice::Connected, notice::ConnectFailed, notice::StreamFailed,
                                   notice::JournalTrouble, notice::JournalWriting>;

// One connection's whole lifetime, from the connect attempt to the drop: the broker and what it
// reported, the requests waiting for it, the journal of its orders, and the reconnect after a lost
// stream. Dropping the connection replaces this one object; nothing of it outlives the drop: an
// answer of a request the dropped one started never reaches the new one.
//
// The connection itself — the attempt, the broker handle, its event stream, the journal, the
// reconnect's plan, the account switch under way — is the session's own, changed only by its
// commands. Each pass of the loop (pump, in the app layer) takes in, in this order:
//   1. the connection result (take_connection): a new broker is in place before anything else
//      of the pass looks at it;
//   2. the answers of the requests (apply_outcomes), then the screen's jobs and the journal's
//      trouble (watch_journal);
//   3. the broker's events (take_events, through drain_events), then the batches' next items and
//      the reconnect's tick.
// An answer applied in 2 thus sees the connection that 1 brought, and an event in 3 comes after
// every answer that arrived before it.
class Session {
public:
    explicit Session(Requests::Runner runner = Requests::Runner::Threads) : requests(runner) {}
    Session(Session&&) = default;
    Session& operator=(Session&&) = default;

    // Starts a connection attempt on a thread of its own, with its own copy of `config`; `wake`
    // rings when the result comes. An attempt under way is forgotten.
    void connect(ConnectFn connector, Config config, const std::function<void()>& wake);
    // Whether an attempt runs: from connect until take_connection takes its result.
    bool connecting() const { return connecting_; }
    // Takes the attempt's result in, when it has come: the broker, its state and stream, and a
    // fresh journal. Nothing while the attempt runs.
    std::optional<SessionNotice> take_connection(const std::function<void()>& wake);

    // Gives up on every request still waiting (the connection is lost or dropped, or the program
    // ends): their answers change nothing when they come, and the send row of each order among them
    // goes to the journal with the outcome "unknown" and `why`.
    void give_up_requests(std::string_view why);
    // The connection is dropped (d, or the program ends): the requests are given up with `why`,
    // the broker is told to stop, the journal is stopped. What is left goes with the object.
    void drop(std::string_view why);

    // A broker made elsewhere is the session's (tests script a broker so): no stream, no journal.
    void attach(BrokerHandle broker, std::string label);
    // The broker's events come from `events` from now on.
    void listen(Receiver<BrokerEvent> events, const std::function<void()>& wake = {});
    // The attempt's result and the events ring `wake` (the loop sets it once its terminal is up).
    void wake_on_messages(const std::function<void()>& wake);
    // Every event that came since the last call, and whether the stream still runs (Closed when its
    // senders have all gone); Empty without a stream.
    RecvStatus take_events(std::vector<BrokerEvent>& batch);
    bool listening() const { return events_.has_value(); }

    // The stream ended and no reconnect follows: the broker is told to stop (nothing that has not
    // left may leave now) and the handle stays for d.
    void close_stream();
    bool stream_closed() const { return stream_closed_; }
    // The stream ended and a reconnect follows: the broker goes (told to stop), with its stream.
    void let_broker_go();

    const BrokerHandle& broker() const { return broker_; }
    // The connected broker's broker_name ("dxtrade", "ibkr"); kept after the broker goes.
    const std::string& broker_label() const { return broker_label_; }

    // The order journal: started afresh at journal_path() (on failure the old one stays), or one
    // made elsewhere (tests), stopped and gone. Null while there is none.
    void start_journal();
    void use_journal(OrderJournal journal);
    void stop_journal();
    std::optional<OrderJournal> take_journal();
    OrderJournal* journal() { return journal_ ? &*journal_ : nullptr; }
    const OrderJournal* journal() const { return journal_ ? &*journal_ : nullptr; }
    // Takes the journal's trouble in: a new or changed one, or its end, is a notice.
    std::optional<SessionNotice> watch_journal();
    // What the journal last said it cannot do: the header shows it while it lasts.
    const std::optional<OrderJournal::Trouble>& journal_trouble() const { return journal_trouble_; }

    // The connection tried again after its stream was lost, until it is back or the trying stops.
    // The stream was lost at `now`: every attempt asks to land on `account` (the screen names it
    // `shown`); `switch_cut`, the account of a switch that was still waiting. A connection lost
    // again before it stayed up for kReconnectStable goes on counting from the last reconnect's
    // attempt. The first attempt is planned for `now` until plan_attempt says otherwise.
    const Reconnecting& lose_stream(std::chrono::steady_clock::time_point now, std::optional<std::string> account,
                                    std::string shown, std::optional<std::string> switch_cut);
    // The next attempt is due at `at`: the wait after a failure, or at once.
    void plan_attempt(std::chrono::steady_clock::time_point at);
    // The attempt failed and the trying goes on: the next one counts one more.
    void attempt_failed();
    // The attempt succeeded at `now`: the trying ends, kept as the last reconnect. Returns it.
    Reconnecting reconnected(std::chrono::steady_clock::time_point now);
    // No more attempts: d, or a refusal that knocking again cannot change.
    void stop_reconnecting() { reconnecting_.reset(); }
    // Set while the connection is being tried again after it was lost.
    const std::optional<Reconnecting>& reconnecting() const { return reconnecting_; }
    const std::optional<LastReconnect>& last_reconnect() const { return last_reconnect_; }

    // The account switch the trader started, one at a time: begun at Enter with a number of its
    // own (its answer names it); taken by the broker once it answered, with the status that says
    // so; ended when the screen names the new account, or when it failed or was given up.
    const AccountSwitch& begin_switch(std::string account_id);
    void switch_taken(StatusLine::Token said);
    void end_switch() { switching_.reset(); }
    const std::optional<AccountSwitch>& switching() const { return switching_; }

    // What the broker reported and what the screen keeps of it: the session layer's modules (the
    // requests, the order path, the desk, the quote subscription) work on these directly.
    TradingState state;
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
    // While TWS has lost its own link to IB: the broker's notice. Orders are refused meanwhile.
    std::optional<std::string> broker_link_lost;

private:
    BrokerHandle broker_;
    std::string broker_label_;
    bool connecting_ = false;
    std::optional<Receiver<ConnectionResult>> connection_;
    std::optional<Receiver<BrokerEvent>> events_;
    std::optional<OrderJournal> journal_;
    std::optional<OrderJournal::Trouble> journal_trouble_;
    // The event stream ended (every sender gone) while connected; reported once.
    bool stream_closed_ = false;
    std::optional<Reconnecting> reconnecting_;
    std::optional<LastReconnect> last_reconnect_;
    std::optional<AccountSwitch> switching_;
    // How many switches were started: an answer names its switch's number.
    std::uint64_t switches_started_ = 0;
};

}  // namespace tessmoor::tui
