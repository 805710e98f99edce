// The one App value of the program and the terminal loop that drives it: connection attempts on a
// worker thread, the broker's event stream into the TradingState, the orders table, the active
// symbol, the order journal, and the tear-down on disconnect and quit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessmoor/broker.hpp"
#include "tessmoor/channel.hpp"
#include "tessmoor/config.hpp"
#include "tessmoor/journal.hpp"
#include "tessmoor/order_desk.hpp"
#include "tessmoor/state.hpp"
#include "tessmoor/trading_rules.hpp"

#include "latest.hpp"
#include "config_form_state.hpp"
#include "confirmation_state.hpp"
#include "known_orders.hpp"
#include "messages_scroll.hpp"
#include "order_form_state.hpp"
#include "order_path.hpp"
#include "order_preview.hpp"
#include "reconnect.hpp"
#include "requests.hpp"
#include "screen_jobs.hpp"
#include "selection.hpp"
#include "sparkline.hpp"
#include "status_follow.hpp"
#include "status_line.hpp"
#include "symbol_search.hpp"
#include "tessmoor/risk.hpp"
#include "workers.hpp"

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

// What the trader looks at and where: the mode, the selections, the forms and popups, the status.
// Drawing reads it; keys and outcomes write it.
struct View {
    TableView positions_view;
    TableView orders_view;
    TableView watchlist_view;
    Focus focus = Focus::PositionsTable;
    std::optional<std::string> active_symbol;
    // The status at the foot of the screen, and the alert drawn over it in red.
    StatusLine line;
    // Where the messages view (m) stands in the line's message log.
    MessagesScroll messages;
    Mode mode = Mode::Main;
    OrderForm order_form;
    // The order form's preview and the y/n's: kept across forms, so that an answer to a form
    // since closed is never taken for the next one's.
    OrderPreviewState preview;
    ConfigForm config_form;
    std::size_t switcher_index = 0;
    std::optional<Confirmation> confirmation;
    SymbolSearch search;
    // q or d pressed once while requests were waiting: pressed again, it acts at once.
    std::optional<char32_t> leave_pressed;

    // What belonged to the dropped connection goes: selections, the form, a popup, the active
    // symbol. The focus and the configuration form stay.
    void connection_dropped();
};

// The guards that outlive connections: arming, and the per-minute brake over every order sent.
struct Guards {
    // Disarmed, a hotkey sends nothing and shows the order it would have sent.
    bool armed = true;
    risk::SendCounter sends;
    // The last ticket the order form sent, and when: the form stays open after a send, so a second
    // Enter would send the same order again.
    struct SentTicket {
        OrderTicket ticket;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<SentTicket> last_form_ticket;
};

struct App {
    App(Config config, Connectors connectors, CredentialStore credentials,
        std::optional<std::filesystem::path> config_file = std::nullopt, std::shared_ptr<Workers> workers = nullptr);
    App(App&&) = default;
    App& operator=(App&&) = default;

    Config config;
    // The file the configuration was loaded from; the editor saves there.
    std::optional<std::filesystem::path> config_file;
    std::uint64_t refresh_ms = 100;
    Session session;
    View view;
    Guards guards;
    // The threads of every session's requests; main's, which it waits for at exit (a fresh one
    // when none is given).
    std::shared_ptr<Workers> workers;
    // Rung by every message for the screen (a connection result, a broker event, a request's
    // answer) to end the loop's wait for a key at once; empty when the terminal has none.
    std::function<void()> wake;
    // The file writes and credential store calls the screen hands off, with their answers.
    ScreenJobs jobs;

    Connectors connectors;
    CredentialStore credentials;
};

// "dxTrade" or "IBKR".
const char* broker_display_name(BrokerType type);
// The trader's name for a connected broker, from its `broker_name` ("dxtrade" reads "dxTrade").
std::string broker_display_name(std::string_view broker_name);

// The status text of a failed operation: "{prefix}: {message}", except for a time-out, whose text
// stands alone ("Order outcome unknown after 30 s — check the orders table", "cancel_order timed
// out after 30 s"): it is neither an error nor a rejection, the outcome is simply not known yet.
std::string failure_status(std::string_view prefix, const CoreError& error);

// Whether an order of `quantity` at `price` may be sent at all: a quantity or a price that is not
// a finite number above zero is never a valid order (a hotkey offset can push a price below zero;
// a number that is not finite would reach the broker as null). Checked where each order is made
// and once more by the order path itself, so that no path can send one.
bool sendable_order(double quantity, const std::optional<double>& price);

// How long ago the symbol's quote last moved; nullopt without one.
std::optional<std::chrono::steady_clock::duration> quote_age(const App& app, const std::string& symbol);
// A quote older than this shows its age, on a live connection and on one being re-established.
inline constexpr auto kQuoteStaleAfter = std::chrono::seconds(5);
// The age of the symbol's quote when the screen must mark it (past kQuoteStaleAfter), else nullopt.
std::optional<std::chrono::steady_clock::duration> stale_quote_age(const App& app, const std::string& symbol);

// The day's realised plus open P&L has reached the configured daily loss limit.
bool loss_limit_active(const App& app);

// Starts a connection attempt; `account`, when given, is the account to land on instead of the
// configured one (a reconnect returns to the account the trader was on).
void start_connect(App& app, const std::optional<std::string>& account = std::nullopt);
void drop_connection(App& app);
void merge_known_orders(App& app);
// The orders table's rows and realised P&L, recomputed only when known_orders changed.
const OrdersDerived& derived_orders(const App& app);
// The orders table's rows, newest first; pointers into app.session.known_orders, valid until it changes.
std::vector<const Order*> visible_orders(const App& app);
// Rows [first, first + count) of visible_orders (fewer at the end), found without sorting the
// whole list: drawing needs only the rows on screen, and the loop only the selected one.
std::vector<const Order*> visible_orders_window(const App& app, std::size_t first, std::size_t count);

// Steps of one loop pass before drawing: the connection result, the events, the orders table,
// the selections and the active symbol.
void take_connection_result(App& app);
void drain_events(App& app);
// Brings both tables' selections to where their selected rows stand now; a selected row that has
// left its table leaves nothing selected.
void clamp_selections(App& app);

// The key a position is selected by: its uid, else its position code, else its symbol.
std::string position_row_key(const Position& position);
// Selects row `index` of the focused table's rows, by that row's key.
void select_position(App& app, std::size_t index);
void select_order(App& app, std::size_t index);
// The selected row as the trader last saw it, or nothing when no row is selected or it has gone.
const Position* selected_position(const App& app);
const Order* selected_order(const App& app);
void follow_active_symbol(App& app);
// Asks the broker, in the background, for a symbol's quotes (with the watched symbols') and
// remembers it; the newest symbol asked for wins. A timeout's message is shown where the trader is looking; any other
// failure goes to the debug log only (the quote line says what is missing).
void ask_quotes(App& app, const std::string& symbol);
void update_before_draw(App& app);

// Starts a new order journal at journal_path(); on failure keeps the old one.
void start_journal(App& app);
// Takes the journal's trouble in: a new or changed one is the status line and a debug line at
// once, its end likewise; called before each draw.
void watch_journal(App& app);

// The terminal loop: returns when the trader quits, or with the first console error.
std::expected<void, std::string> run(App& app);

}  // namespace tessmoor::tui
