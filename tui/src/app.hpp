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

#include "guards.hpp"
#include "known_orders.hpp"
#include "order_path.hpp"
#include "order_preview.hpp"
#include "reconnect.hpp"
#include "requests.hpp"
#include "screen_jobs.hpp"
#include "selection.hpp"
#include "session.hpp"
#include "status_follow.hpp"
#include "view.hpp"
#include "workers.hpp"

namespace tessmoor::tui {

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
// Puts what the session told into words on the status line, and does what the screen does about
// it: a new connection recalls the day's journalled orders and ends a reconnect; a failure plans
// the reconnect's next attempt.
void tell_session(App& app, const SessionNotice& said);
// `now`: the pass's time, when a closed stream starts the reconnect.
void drain_events(App& app, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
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
// What came in since the last pass, taken in the order the Session documents: the connection
// result, the requests' answers, the screen's jobs and the configuration screen's save, the
// journal's trouble, the broker's events, the batches' next items, the reconnect's tick (`now`
// decides whether its attempt is due). What the session tells on the way is said as it comes, so
// that a later step's words stand over an earlier one's.
void pump(App& app, std::chrono::steady_clock::time_point now);
// One pass before drawing: the pump, then the orders table, the desk's closes and expiries, the
// statuses followed, the selections and the active symbol.
void update_before_draw(App& app);

// Starts a new order journal at journal_path(); on failure keeps the old one.
void start_journal(App& app);
// Takes the journal's trouble in: a new or changed one is the status line and a debug line at
// once, its end likewise; called before each draw.
void watch_journal(App& app);

// The terminal loop: returns when the trader quits, or with the first console error.
std::expected<void, std::string> run(App& app);

}  // namespace tessmoor::tui
