// App construction, the connection worker, the event pump, the orders table and the tear-down.
#include "app.hpp"
#include "format.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <variant>

#include "account_switcher.hpp"
#include "batch.hpp"
#include "broker_notes.hpp"
#include "config_screen.hpp"
#include "debug_log.hpp"
#include "history_window.hpp"
#include "journal_path.hpp"
#include "keys.hpp"
#include "order_gate.hpp"
#include "tessmoor/journal_read.hpp"
#include "tessmoor/order_status.hpp"
#include "tessmoor/platform.hpp"
#include "watchlist.hpp"

namespace tessmoor::tui {

App::App(Config config_in, Connectors connectors_in, CredentialStore credentials_in,
         std::optional<std::filesystem::path> config_file_in, std::shared_ptr<Workers> workers_in)
    : config(std::move(config_in)),
      config_file(std::move(config_file_in)),
      refresh_ms(config.tui.refresh_ms),
      workers(workers_in ? std::move(workers_in) : std::make_shared<Workers>()),
      connectors(std::move(connectors_in)),
      credentials(std::move(credentials_in)) {
    // The stored login is read when the screen opens, off the screen thread.
    view.config_form = load_config_form(config, CredentialStore{});
    guards.armed = !config.tui.start_disarmed;
}

std::optional<std::chrono::steady_clock::duration> quote_age(const App& app, const std::string& symbol) {
    const auto received = app.session.state.quote_received(symbol);
    if (!received) return std::nullopt;
    return std::chrono::steady_clock::now() - *received;
}

std::optional<std::chrono::steady_clock::duration> stale_quote_age(const App& app, const std::string& symbol) {
    // While reconnecting the quotes on screen are the lost connection's: they age like any other.
    if (!app.session.broker() && !app.session.reconnecting()) return std::nullopt;
    const auto age = quote_age(app, symbol);
    if (!age || *age <= kQuoteStaleAfter) return std::nullopt;
    return age;
}

bool loss_limit_active(const App& app) {
    const auto pl = day_pl(app.session.state.metrics());
    return pl && risk::loss_limit_reached(app.config.risk, *pl);
}

const char* broker_display_name(BrokerType type) {
    return type == BrokerType::Ibkr ? "IBKR" : "dxTrade";
}

std::string broker_display_name(std::string_view broker_name) {
    if (broker_name == "ibkr") return broker_display_name(BrokerType::Ibkr);
    if (broker_name == "dxtrade") return broker_display_name(BrokerType::DxTrade);
    return std::string(broker_name);
}

void start_connect(App& app, const std::optional<std::string>& account) {
    app.view.line.say(fmt("Connecting to {}…", broker_display_name(app.config.broker.broker_type)));
    ConnectFn connect =
        app.config.broker.broker_type == BrokerType::Ibkr ? app.connectors.ibkr : app.connectors.dxtrade;
    Config config = app.config;
    if (account) config.account.id = *account;
    app.session.connect(std::move(connect), std::move(config), app.wake);
}

void start_journal(App& app) {
    app.session.start_journal();
}

void watch_journal(App& app) {
    if (auto said = app.session.watch_journal()) tell_session(app, *said);
}

namespace {

// The orders of the day this terminal journalled, handed to the new connection by account: a
// broker whose lists hold only the open orders (IBKR) shows the finished ones again after a
// restart. The journal is read on a worker, however long it is; the broker takes the orders in
// whenever they come (what its stream gave meanwhile stands). A journal that cannot be read leaves
// only a debug line.
void recall_journalled_orders(App& app) {
    if (!app.session.broker()) return;
    // The day's start is found here, on the screen thread: the time-zone library loads its
    // database on first use, and a worker still inside that load when the program ends would run
    // into the library's own teardown.
    const std::int64_t day_start_ms = order_history_window().from_ms;
    app.jobs.start(
        app,
        [broker = app.session.broker(), path = journal_path(), day_start_ms]() -> JournalRecall {
            auto reader = JournalReader::open(path);
            if (!reader) return std::unexpected(reader.error());
            auto recalled = recall_orders_since(*reader, day_start_ms);
            if (!recalled) return std::unexpected(recalled.error());
            std::map<std::string, std::vector<Order>> by_account;
            for (RecalledOrder& entry : *recalled) by_account[entry.account].push_back(std::move(entry.order));
            for (const auto& [account, orders] : by_account) broker->recall_orders(account, orders);
            return {};
        },
        [](App&, const JournalRecall& recalled) {
            if (!recalled) debug_line(fmt("journalled orders not recalled: {}", recalled.error()));
        },
        [](App&) { debug_line("journalled orders not recalled: no worker"); });
}

}  // namespace

void tell_session(App& app, const SessionNotice& said) {
    std::visit(
        [&app](const auto& n) {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, notice::Connected>) {
                std::string connected = fmt("Connected to {}", broker_display_name(n.broker_label));
                if (n.note) connected += fmt(" \u2014 {}", *n.note);
                app.view.line.say(std::move(connected));
                recall_journalled_orders(app);
                if (app.session.reconnecting() && app.session.broker()) reconnect_succeeded(app);
            } else if constexpr (std::is_same_v<N, notice::ConnectFailed>) {
                app.view.line.say(n.thread_died ? std::string("Connection thread died")
                                                : fmt("Connection failed: {}", n.error.message()));
                if (app.session.reconnecting()) reconnect_failed(app, n.error);
            } else if constexpr (std::is_same_v<N, notice::StreamFailed>) {
                app.view.line.say(fmt("Stream failed: {}", n.error.message()));
                if (app.session.reconnecting()) reconnect_failed(app, n.error);
            } else if constexpr (std::is_same_v<N, notice::JournalTrouble>) {
                app.view.line.say(
                    fmt("Journal failing ({} rows kept in memory until it can write): {}", n.held, n.problem));
            } else if constexpr (std::is_same_v<N, notice::JournalWriting>) {
                app.view.line.say("Journal writing again: every row kept in memory is on disk");
            }
        },
        said);
}

void take_connection_result(App& app) {
    if (auto said = app.session.take_connection(app.wake)) tell_session(app, *said);
}

namespace {

// A broker can report one order on two paths that reach the screen in either order: TWS answers
// an open-orders list asked for before a fill after the fill has come in on the order stream. A
// report that shows a filled, cancelled or expired order live again is that older one: it would
// put a filled close back in the table as WORKING and in the journal as the order's last state.
void drop_stale_reports(const KnownOrders& known, std::vector<Order>& orders) {
    std::erase_if(orders, [&](const Order& order) {
        const auto key = order_key(order);
        if (!key) return false;
        const Order* seen = known.find(*key);
        const auto seen_status = seen != nullptr ? order_status_of(*seen) : std::nullopt;
        return seen_status && !may_follow(*seen_status, order_status_of(order));
    });
}

}  // namespace

void drain_events(App& app, std::chrono::steady_clock::time_point now) {
    if (!app.session.listening()) return;
    std::vector<BrokerEvent> batch;
    const RecvStatus status = app.session.take_events(batch);
    const auto received = std::chrono::steady_clock::now();
    for (BrokerEvent& event : batch) {
        const bool is_orders = std::holds_alternative<event::Orders>(event);
        const bool is_positions = std::holds_alternative<event::Positions>(event);
        // Account changes empty the list or bring in orders held back for the new account.
        if (std::holds_alternative<event::Accounts>(event) || std::holds_alternative<event::AccountSwitched>(event)) {
            app.session.orders_stale = true;
        }
        if (is_orders) {
            auto& orders = std::get<event::Orders>(event);
            if (app.session.state.matches_current(orders.account_id))
                drop_stale_reports(app.session.known_orders, orders.orders);
        }
        if (is_orders && app.session.journal()) {
            const auto& orders = std::get<event::Orders>(event);
            app.session.journal()->log_orders(orders.account_id, orders.orders);
        }
        if (auto* fills = std::get_if<event::Executions>(&event); fills != nullptr && app.session.journal())
            app.session.journal()->log_executions(std::move(fills->executions));
        if (const auto* unavailable = std::get_if<event::QuoteUnavailable>(&event))
            note_quote_unavailable(app, *unavailable);
        if (const auto* rejected = std::get_if<event::OrderRejected>(&event)) note_rejection(app, *rejected);
        if (const auto* notice = std::get_if<event::BrokerNotice>(&event)) note_broker_notice(app, *notice);
        std::optional<std::string> priced;
        if (const auto* update = std::get_if<event::PriceUpdate>(&event);
            update != nullptr && (update->bid || update->ask || update->last))
            priced = update->symbol;
        const bool is_switch = std::holds_alternative<event::AccountSwitched>(event);
        if (is_switch) app.session.desk.clear_counts();
        const auto account_before = is_switch ? app.session.state.current_account_id() : std::nullopt;
        // The desk's orders take their statuses; a close whose order ended unfilled stops counting.
        if (is_orders) app.session.desk.orders_reported(std::get<event::Orders>(event).orders);
        app.session.state.apply(std::move(event));
        // The table holds the orders of the account on screen: another account's start afresh.
        if (is_switch && app.session.state.current_account_id() != account_before) {
            app.session.known_orders.clear();
            // The new account's session is asked for the quotes again.
            app.session.subscription.forget();
            app.session.quoted_symbol.reset();
        }
        if (priced) note_price(app, *priced, received);
        // Each Orders event replaces the state's order list, and a connector may send one order
        // per event: merging only after the whole batch would drop from the table every order
        // whose event was followed by another in the same pass.
        if (is_orders) merge_known_orders(app);
        // In the order the broker reported them: a fill, then the position that shows it.
        if (is_orders || is_switch) exposure_orders(app, app.session.state.orders());
        if (is_positions) exposure_positions(app);
    }
    settle_switch(app);
    // Every sender gone: the stream ended and no more quotes or orders will come. Say so once,
    // rather than showing a live connection over frozen data.
    if (status == RecvStatus::Closed && app.session.broker() && !app.session.stream_closed() &&
        app.config.broker.auto_reconnect) {
        begin_reconnect(app, now);
    } else if (status == RecvStatus::Closed && app.session.broker() && !app.session.stream_closed()) {
        // The connection is lost: what has not left yet must not leave (an order held by a slow
        // pre-check would otherwise go out at a price of before), and the gate sends nothing new
        // over frozen quotes. The handle stays for d, which the trader presses next.
        app.session.close_stream();
        app.view.line.say("Stream closed — press d, then c to reconnect");
        debug_line("stream closed");
    }
}

void merge_known_orders(App& app) {
    for (const Order& order : app.session.state.orders()) {
        const std::optional<std::string> key = order_key(order);
        if (!key || key->empty()) continue;
        app.session.known_orders.upsert(*key, order);
    }
    app.session.orders_stale = false;
}

namespace {

// The table's rows, newest first (shown_before): a stable order of their own, whatever order the
// map holds them in, so that a row never jumps between two draws of the same orders.
std::vector<const Order*> rows_of(const App& app) {
    std::vector<const Order*> rows;
    rows.reserve(app.session.known_orders.size());
    for (const auto& entry : app.session.known_orders) rows.push_back(&entry.second);
    std::sort(rows.begin(), rows.end(), [](const Order* a, const Order* b) { return shown_before(*a, *b); });
    return rows;
}

}  // namespace

namespace {

// The net position held in `symbol` now; none where the broker's figure is not a number.
std::optional<double> held_now(const App& app, const std::string& symbol) {
    const double held = position_in(app, symbol);
    return std::isnan(held) ? std::nullopt : std::optional(held);
}

// The realised P&L of the table's rows, judged from the positions held now, noting which it used.
void judge_pnl(const App& app, OrdersDerived& derived) {
    derived.held.clear();
    derived.pnl = realised_pnl_held(derived.rows, [&app, &derived](const std::string& symbol) {
        return derived.held[symbol] = held_now(app, symbol);
    });
}

bool held_moved(const App& app, const OrdersDerived& derived) {
    return std::any_of(derived.held.begin(), derived.held.end(),
                       [&app](const auto& used) { return held_now(app, used.first) != used.second; });
}

}  // namespace

const OrdersDerived& derived_orders(const App& app) {
    OrdersDerived& derived = app.session.orders_derived;
    if (derived.version == app.session.known_orders.version()) {
        if (held_moved(app, derived)) judge_pnl(app, derived);
        return derived;
    }
    const std::vector<const Order*> rows = rows_of(app);
    // A bracket's children stand right under their parent; a child whose parent the table does not
    // hold stands in its own place.
    std::unordered_map<std::string_view, std::vector<const Order*>> children;
    for (const Order* row : rows) {
        const Order& order = *row;
        if (order.parentId && !order.parentId->empty() && app.session.known_orders.find(*order.parentId) != nullptr)
            children[*order.parentId].push_back(&order);
    }
    // Among themselves in the order they were placed: the broker numbers a bracket's target
    // before its stop.
    for (auto& [parent, group] : children)
        std::stable_sort(group.begin(), group.end(), [](const Order* a, const Order* b) {
            const std::string& x = a->orderId.value_or("");
            const std::string& y = b->orderId.value_or("");
            return x.size() != y.size() ? x.size() < y.size() : x < y;
        });
    derived.rows.clear();
    derived.rows.reserve(rows.size());
    derived.row_of_key.clear();
    const auto add = [&](const Order* order) {
        if (auto key = order_key(*order)) derived.row_of_key.emplace(std::move(*key), derived.rows.size());
        derived.rows.push_back(order);
    };
    for (const Order* row : rows) {
        const Order& order = *row;
        if (order.parentId && children.contains(*order.parentId)) continue;
        add(&order);
        if (const auto key = order_key(order); key && !children.empty())
            if (const auto it = children.find(*key); it != children.end())
                for (const Order* child : it->second) add(child);
    }
    judge_pnl(app, derived);
    derived.version = app.session.known_orders.version();
    return derived;
}

std::vector<const Order*> visible_orders(const App& app) {
    return derived_orders(app).rows;
}

std::vector<const Order*> visible_orders_window(const App& app, std::size_t first, std::size_t count) {
    const auto& rows = derived_orders(app).rows;
    if (first >= rows.size()) return {};
    const std::size_t last = std::min(rows.size(), first + std::min(count, rows.size()));
    return std::vector<const Order*>(rows.begin() + static_cast<std::ptrdiff_t>(first),
                                     rows.begin() + static_cast<std::ptrdiff_t>(last));
}

std::string position_row_key(const Position& position) {
    if (position.uid && !position.uid->empty()) return "uid:" + *position.uid;
    if (position.positionKey && position.positionKey->positionCode && !position.positionKey->positionCode->empty())
        return "code:" + *position.positionKey->positionCode;
    return "symbol:" + position.symbol.value_or("");
}

namespace {

std::optional<std::size_t> position_index(const App& app, const std::string& key) {
    const auto& positions = app.session.state.positions();
    for (std::size_t i = 0; i < positions.size(); ++i)
        if (position_row_key(positions[i]) == key) return i;
    return std::nullopt;
}

std::optional<std::size_t> order_index(const App& app, const std::string& key) {
    const auto& derived = derived_orders(app);
    const auto it = derived.row_of_key.find(key);
    if (it == derived.row_of_key.end()) return std::nullopt;
    return it->second;
}

// The selected row keeps its key; a row that left the table leaves nothing selected (the scroll
// offset stays, so the rows on screen do not jump). A selection made by row number alone (nothing
// has chosen a key for it yet) takes the key of the row it points at.
template <typename IndexOf, typename KeyAt>
void follow_view(TableView& view, std::size_t rows, IndexOf index_of, KeyAt key_at) {
    if (view.key) {
        view.selected = index_of(*view.key);
        if (!view.selected) view.key.reset();
    } else if (view.selected) {
        if (*view.selected < rows)
            view.key = key_at(*view.selected);
        else
            view.selected.reset();
    }
    if (rows == 0) view.offset = 0;
}

std::optional<std::string> order_key_at(const App& app, std::size_t index) {
    const auto& rows = derived_orders(app).rows;
    if (index >= rows.size()) return std::nullopt;
    return order_key(*rows[index]);
}

}  // namespace

void select_position(App& app, std::size_t index) {
    const auto& positions = app.session.state.positions();
    if (index >= positions.size()) return;
    app.view.positions_view.selected = index;
    app.view.positions_view.key = position_row_key(positions[index]);
}

void select_order(App& app, std::size_t index) {
    if (index >= app.session.known_orders.size()) return;
    app.view.orders_view.selected = index;
    app.view.orders_view.key = order_key_at(app, index);
}

const Position* selected_position(const App& app) {
    const TableView& view = app.view.positions_view;
    std::optional<std::size_t> index = view.key ? position_index(app, *view.key) : view.selected;
    if (!index || *index >= app.session.state.positions().size()) return nullptr;
    return &app.session.state.positions()[*index];
}

const Order* selected_order(const App& app) {
    const TableView& view = app.view.orders_view;
    if (view.key) return app.session.known_orders.find(*view.key);
    if (!view.selected) return nullptr;
    const auto& rows = derived_orders(app).rows;
    return *view.selected < rows.size() ? rows[*view.selected] : nullptr;
}

void clamp_selections(App& app) {
    follow_view(
        app.view.positions_view, app.session.state.positions().size(),
        [&](const std::string& key) { return position_index(app, key); },
        [&](std::size_t index) {
            return std::optional<std::string>(position_row_key(app.session.state.positions()[index]));
        });
    follow_view(
        app.view.orders_view, app.session.known_orders.size(),
        [&](const std::string& key) { return order_index(app, key); },
        [&](std::size_t index) { return order_key_at(app, index); });
    const auto& watched = watched_symbols(app);
    follow_view(
        app.view.watchlist_view, watched.size(),
        [&](const std::string& key) -> std::optional<std::size_t> {
            const auto it = std::find(watched.begin(), watched.end(), key);
            if (it == watched.end()) return std::nullopt;
            return static_cast<std::size_t>(it - watched.begin());
        },
        [&](std::size_t index) { return std::optional<std::string>(watched[index]); });
    if (app.view.focus == Focus::Watchlist && watched.empty()) app.view.focus = Focus::PositionsTable;
    const std::size_t accounts = app.session.state.accounts().size();
    if (accounts > 0 && app.view.switcher_index >= accounts) app.view.switcher_index = accounts - 1;
}

bool sendable_order(double quantity, const std::optional<double>& price) {
    return std::isfinite(quantity) && quantity > 0 && (!price || (std::isfinite(*price) && *price > 0));
}

std::string failure_status(std::string_view prefix, const CoreError& error) {
    // Said in short (an HTTP error's URL and body), the whole is in the messages.
    std::string text = error.brief();
    if (text != error.message()) text += " — m:messages";
    if (error.is_timeout() || error.is_rejected()) return text;
    return std::string(prefix) + ": " + text;
}

namespace {

void start_subscription(App& app) {
    app.session.line_limit_told = false;
    std::vector<std::string> symbols = quote_list(app, app.session.quoted_symbol);
    const std::uint64_t number = app.session.subscription.ask(symbols);
    const BrokerHandle broker = app.session.broker();
    const bool started = start_request(
        app, {RequestKind::Quotes, std::nullopt}, [broker, symbols]() { return broker->subscribe_quotes(symbols); },
        [symbols, number](App& done, Result<void> subscribed) {
            switch (done.session.subscription.answered(number, quote_list(done, done.session.quoted_symbol))) {
                case Latest<std::vector<std::string>>::Verdict::Stale: return;
                case Latest<std::vector<std::string>>::Verdict::Moved:
                    // The selection or the watchlist moved on while this one was waiting: the newest
                    // list is asked for now, and this answer changes nothing.
                    if (!done.session.broker()) break;
                    start_subscription(done);
                    return;
                case Latest<std::vector<std::string>>::Verdict::Current: break;
            }
            if (subscribed) {
                check_watched_instruments(done);
                return;
            }
            const std::string named = symbols.empty() ? std::string("(none)") : symbols.front();
            debug_line(fmt("subscribe_quotes {} failed: {}", named, subscribed.error().message()));
            if (subscribed.error().is_timeout()) tell(done, subscribed.error().message());
        });
    if (!started) app.session.subscription.stop();
}

}  // namespace

void ask_quotes(App& app, const std::string& symbol) {
    if (!app.session.broker()) return;
    app.session.quoted_symbol = symbol;
    if (!app.session.subscription.waiting()) start_subscription(app);
}

void follow_active_symbol(App& app) {
    std::optional<std::string> symbol;
    if (app.view.focus == Focus::OrdersTable) {
        if (const Order* order = selected_order(app)) symbol = order->instrument;
    } else if (app.view.focus == Focus::Watchlist) {
        if (const std::string* watched = selected_watched(app)) symbol = *watched;
    } else if (const Position* position = selected_position(app)) {
        symbol = position->symbol;
    }
    if (symbol && (!app.view.active_symbol || *app.view.active_symbol != *symbol)) {
        debug_line(fmt("active symbol → {}", *symbol));
        app.view.active_symbol = std::move(symbol);
    }
    // Back from an order form that streamed another symbol, the active one streams again.
    if (app.view.mode == Mode::Main && app.view.active_symbol && app.session.quoted_symbol != app.view.active_symbol)
        ask_quotes(app, *app.view.active_symbol);
    // The watched symbols are quoted from the start, before any symbol is active.
    else if (app.session.broker() && app.session.subscription.due(quote_list(app, app.session.quoted_symbol)))
        start_subscription(app);
}

void pump(App& app, std::chrono::steady_clock::time_point now) {
    take_connection_result(app);
    apply_outcomes(app);
    app.jobs.apply(app);
    watch_config_screen(app);
    watch_journal(app);
    drain_events(app, now);
    Batch::pump_all(app);
    tick_reconnect(app, now);
}

void update_before_draw(App& app) {
    pump(app, std::chrono::steady_clock::now());
    // Merging compares every order of the state with the table; when no event could have
    // changed the state's order list since the last merge, it would find nothing to do.
    if (app.session.orders_stale) merge_known_orders(app);
    // The positions as the broker now reports them settle the closes they show done; a send whose
    // answer never came by twice the broker's own deadline is taken as unknown.
    const auto position_of = [&app](const std::string& symbol) { return position_in(app, symbol); };
    app.session.desk.settle_closes(position_of);
    app.session.desk.expire(now_ms(), std::chrono::seconds(2 * app.config.broker.request_timeout_s), position_of);
    follow_statuses(app);
    (void)app.view.preview.expire(std::chrono::steady_clock::now());
    clamp_selections(app);
    follow_active_symbol(app);
}

void drop_connection(App& app) {
    debug_line("disconnecting");
    app.session.drop("no answer before the connection was dropped");
    // Everything of the connection goes at once; the requests still running answer into a
    // channel nobody reads.
    app.session = Session(app.session.requests.runner());
    app.session.requests.wake_on_answer(app.wake);
    app.view.connection_dropped();
}

}  // namespace tessmoor::tui
