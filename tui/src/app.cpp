// App construction, the connection worker, the event pump, the orders table and the tear-down.
#include "app.hpp"
#include "format.hpp"
#include "render.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <variant>

#include "debug_log.hpp"
#include "journal_path.hpp"
#include "order_gate.hpp"
#include "tessmoor/platform.hpp"

namespace tessmoor::tui {

App::App(Config config_in, Connectors connectors_in, CredentialStore credentials_in,
         std::optional<std::filesystem::path> config_file_in)
    : config(std::move(config_in)),
      config_file(std::move(config_file_in)),
      refresh_ms(config.tui.refresh_ms),
      connectors(std::move(connectors_in)),
      credentials(std::move(credentials_in)) {
    config_form = load_config_form(config, credentials);
    armed = !config.tui.start_disarmed;
}

std::optional<std::chrono::steady_clock::duration> quote_age(const App& app, const std::string& symbol) {
    const auto received = app.state.quote_received(symbol);
    if (!received) return std::nullopt;
    return std::chrono::steady_clock::now() - *received;
}

bool loss_limit_active(const App& app) {
    const auto& metrics = app.state.metrics();
    if (!metrics || (!metrics->dayClosedPl && !metrics->openPl)) return false;
    return risk::loss_limit_reached(app.config.risk,
                                    metrics->dayClosedPl.value_or(0.0) + metrics->openPl.value_or(0.0));
}

bool is_final_status(std::string_view status) {
    static constexpr std::string_view final_statuses[] = {"FILLED",   "COMPLETED", "CANCELLED",
                                                          "CANCELED", "REJECTED",  "EXPIRED"};
    for (std::string_view final_status : final_statuses) {
        if (status == final_status) return true;
    }
    return false;
}

const char* broker_display_name(BrokerType type) {
    return type == BrokerType::Ibkr ? "IBKR" : "dxTrade";
}

void start_connect(App& app) {
    app.connecting = true;
    app.status = fmt("Connecting to {}…", broker_display_name(app.config.broker.broker_type));

    auto [sender, receiver] = make_channel<ConnectionResult>();
    app.connection.emplace(std::move(receiver));

    ConnectFn connect =
        app.config.broker.broker_type == BrokerType::Ibkr ? app.connectors.ibkr : app.connectors.dxtrade;
    try {
        // The worker owns its copy of the configuration and the sending end; nothing else is shared.
        std::thread worker([config = app.config, connect = std::move(connect), sender = std::move(sender)]() {
            try {
                if (!connect) return;
                sender.send(connect(config));
            } catch (...) {
                // Ending without a result is reported by the loop as a dead worker.
            }
        });
        worker.detach();
    } catch (const std::system_error&) {
        // The thread could not start: the sending end is gone with the lambda, so the loop's next
        // pass sees the closed channel and reports the attempt as dead.
    }
}

void start_journal(App& app) {
    const auto path = journal_path();
    debug_line(fmt("order journal: {}", platform::path_to_utf8(path)));
    auto started = OrderJournal::start(path);
    if (started) {
        if (app.journal) app.journal->stop();
        app.journal.emplace(std::move(*started));
    } else {
        debug_line(fmt("order logger failed: {}", started.error()));
    }
}

void take_connection_result(App& app) {
    if (!app.connection) return;
    ConnectionResult result = fail(CoreError::io(""));
    switch (app.connection->try_recv(result)) {
        case RecvStatus::Empty: return;
        case RecvStatus::Closed:
            app.status = "Connection thread died";
            if (app.reconnecting) {
                app.connecting = false;
                app.connection.reset();
                reconnect_failed(app, CoreError::io("Connection thread died"));
                return;
            }
            break;
        case RecvStatus::Value:
            if (!result) {
                const std::string text = result.error().message();
                app.status = fmt("Connection failed: {}", text);
                debug_line(fmt("connection failed: {}", text));
                if (app.reconnecting) {
                    app.connecting = false;
                    app.connection.reset();
                    reconnect_failed(app, result.error());
                    return;
                }
                break;
            }
            {
                BrokerConnection& conn = *result;
                app.broker_label = conn.broker ? conn.broker->broker_name() : std::string();
                app.state = std::move(conn.state);
                app.orders_stale = true;
                app.stream_closed = false;
                auto stream = conn.stream_starter ? conn.stream_starter->start()
                                                  : Result<Receiver<BrokerEvent>>(fail(CoreError::io("no stream")));
                if (!stream) {
                    const std::string text = stream.error().message();
                    app.status = fmt("Stream failed: {}", text);
                    debug_line(fmt("stream failed: {}", text));
                    app.broker.reset();
                    app.events.reset();
                    if (app.reconnecting) {
                        start_journal(app);
                        app.connecting = false;
                        app.connection.reset();
                        reconnect_failed(app, stream.error());
                        return;
                    }
                } else {
                    app.events.emplace(std::move(*stream));
                    app.broker = std::move(conn.broker);
                    app.status = fmt("Connected to {}", app.broker_label);
                    debug_line(fmt("connected to {}", app.broker_label));
                }
                start_journal(app);
                // The orders the connect snapshot brought are on screen before any event comes:
                // they are journalled like every order the broker reports (a broker that sends
                // only changes afterwards, IBKR, would otherwise never write them).
                if (app.journal && !app.state.orders().empty())
                    app.journal->log_orders(app.state.current_account_id().value_or(""), app.state.orders());
                if (app.reconnecting && app.broker) reconnect_succeeded(app);
            }
            break;
    }
    app.connecting = false;
    app.connection.reset();
}

namespace {

// A close whose order ended without filling never changes the position: it stops counting.
void settle_unfilled_closes(App& app, const std::vector<Order>& orders) {
    if (app.closes.empty()) return;
    for (const Order& order : orders) {
        if (!order.status || !is_final_status(*order.status) || *order.status == "FILLED") continue;
        if (order.orderId) app.closes.order_ended(*order.orderId);
        if (const auto key = order_key(order)) app.closes.order_ended(*key);
    }
}

}  // namespace

void drain_events(App& app) {
    if (!app.events) return;
    std::vector<BrokerEvent> batch;
    const RecvStatus status = app.events->drain(batch);
    for (BrokerEvent& event : batch) {
        const bool is_orders = std::holds_alternative<event::Orders>(event);
        // Account changes empty the list or bring in orders held back for the new account.
        if (std::holds_alternative<event::Accounts>(event) || std::holds_alternative<event::AccountSwitched>(event)) {
            app.orders_stale = true;
        }
        if (is_orders && app.journal) {
            const auto& orders = std::get<event::Orders>(event);
            app.journal->log_orders(orders.account_id, orders.orders);
        }
        // The broker refused the symbol's prices: the trader reads why, in the broker's words.
        if (const auto* unavailable = std::get_if<event::QuoteUnavailable>(&event);
            unavailable != nullptr && !unavailable->reason.empty())
            app.status = fmt("No market data for {}: {}", unavailable->symbol, unavailable->reason);
        const bool is_switch = std::holds_alternative<event::AccountSwitched>(event);
        if (is_switch) app.closes.clear();
        const auto account_before = is_switch ? app.state.current_account_id() : std::nullopt;
        if (is_orders) settle_unfilled_closes(app, std::get<event::Orders>(event).orders);
        app.state.apply(std::move(event));
        // The table holds the orders of the account on screen: another account's start afresh.
        if (is_switch && app.state.current_account_id() != account_before) app.known_orders.clear();
        // Each Orders event replaces the state's order list, and a connector may send one order
        // per event: merging only after the whole batch would drop from the table every order
        // whose event was followed by another in the same pass.
        if (is_orders) merge_known_orders(app);
    }
    // Every sender gone: the stream ended and no more quotes or orders will come. Say so once,
    // rather than showing a live connection over frozen data.
    if (status == RecvStatus::Closed && app.broker && !app.stream_closed && app.config.broker.auto_reconnect) {
        begin_reconnect(app);
    } else if (status == RecvStatus::Closed && app.broker && !app.stream_closed) {
        app.stream_closed = true;
        app.status = "Stream closed — press d, then c to reconnect";
        debug_line("stream closed");
    }
}

bool KnownOrders::upsert(const std::string& key, const Order& order) {
    auto [it, inserted] = map_.try_emplace(key, order);
    if (!inserted) {
        if (it->second == order) return false;
        it->second = order;
    }
    ++version_;
    return true;
}

void KnownOrders::clear() {
    map_.clear();
    ++version_;
}

const Order* KnownOrders::find(const std::string& key) const {
    const auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
}

void merge_known_orders(App& app) {
    for (const Order& order : app.state.orders()) {
        const std::optional<std::string> key = order_key(order);
        if (!key || key->empty()) continue;
        app.known_orders.upsert(*key, order);
    }
    app.orders_stale = false;
}

namespace {

// An order with its sort key and its place in the map's iteration order. Ordering by (time text,
// newest first; then place) gives exactly the stable sort of the rows, whatever algorithm runs it.
struct Row {
    std::string_view time;
    std::size_t place;
    const Order* order;
};

bool newer_first(const Row& a, const Row& b) {
    const int c = a.time.compare(b.time);
    return c != 0 ? c > 0 : a.place < b.place;
}

std::vector<Row> rows_of(const App& app) {
    std::vector<Row> rows;
    rows.reserve(app.known_orders.size());
    std::size_t place = 0;
    for (const auto& entry : app.known_orders)
        rows.push_back(Row{order_time_text(entry.second), place++, &entry.second});
    return rows;
}

}  // namespace

const OrdersDerived& derived_orders(const App& app) {
    OrdersDerived& derived = app.orders_derived;
    if (derived.version == app.known_orders.version()) return derived;
    std::vector<Row> rows = rows_of(app);
    std::sort(rows.begin(), rows.end(), newer_first);
    derived.rows.clear();
    derived.rows.reserve(rows.size());
    derived.row_of_key.clear();
    for (const Row& row : rows) {
        if (auto key = order_key(*row.order)) derived.row_of_key.emplace(std::move(*key), derived.rows.size());
        derived.rows.push_back(row.order);
    }
    derived.pnl = realized_pnl(derived.rows);
    derived.version = app.known_orders.version();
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
    const auto& positions = app.state.positions();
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
    const auto& positions = app.state.positions();
    if (index >= positions.size()) return;
    app.positions_view.selected = index;
    app.positions_view.key = position_row_key(positions[index]);
}

void select_order(App& app, std::size_t index) {
    if (index >= app.known_orders.size()) return;
    app.orders_view.selected = index;
    app.orders_view.key = order_key_at(app, index);
}

const Position* selected_position(const App& app) {
    const TableView& view = app.positions_view;
    std::optional<std::size_t> index = view.key ? position_index(app, *view.key) : view.selected;
    if (!index || *index >= app.state.positions().size()) return nullptr;
    return &app.state.positions()[*index];
}

const Order* selected_order(const App& app) {
    const TableView& view = app.orders_view;
    if (view.key) return app.known_orders.find(*view.key);
    if (!view.selected) return nullptr;
    const auto& rows = derived_orders(app).rows;
    return *view.selected < rows.size() ? rows[*view.selected] : nullptr;
}

void clamp_selections(App& app) {
    follow_view(
        app.positions_view, app.state.positions().size(),
        [&](const std::string& key) { return position_index(app, key); },
        [&](std::size_t index) { return std::optional<std::string>(position_row_key(app.state.positions()[index])); });
    follow_view(
        app.orders_view, app.known_orders.size(), [&](const std::string& key) { return order_index(app, key); },
        [&](std::size_t index) { return order_key_at(app, index); });
    const std::size_t accounts = app.state.accounts().size();
    if (accounts > 0 && app.switcher_index >= accounts) app.switcher_index = accounts - 1;
}

bool sendable_order(double quantity, const std::optional<double>& price) {
    return std::isfinite(quantity) && quantity > 0 && (!price || (std::isfinite(*price) && *price > 0));
}

std::string failure_status(std::string_view prefix, const CoreError& error) {
    if (error.is_timeout()) return error.message();
    return std::string(prefix) + ": " + error.message();
}

namespace {

void start_subscription(App& app, const std::string& symbol) {
    const std::uint64_t number = ++app.subscriptions_started;
    app.subscribing = number;
    const BrokerHandle broker = app.broker;
    const bool started = start_request(app, {RequestKind::Quotes, std::nullopt, std::nullopt}, [broker, symbol, number]() -> Outcome {
        auto subscribed = broker->subscribe_quotes({symbol});
        return [symbol, number, subscribed = std::move(subscribed)](App& done) {
            if (done.subscribing != number) return;
            done.subscribing.reset();
            // The selection moved on while this one was waiting: the newest symbol is asked for now,
            // and this answer changes nothing.
            if (done.broker && done.quoted_symbol && *done.quoted_symbol != symbol) {
                start_subscription(done, *done.quoted_symbol);
                return;
            }
            if (subscribed) return;
            debug_line(fmt("subscribe_quotes {} failed: {}", symbol, subscribed.error().message()));
            if (subscribed.error().is_timeout()) tell(done, subscribed.error().message());
        };
    });
    if (!started) app.subscribing.reset();
}

}  // namespace

void ask_quotes(App& app, const std::string& symbol) {
    if (!app.broker) return;
    app.quoted_symbol = symbol;
    if (!app.subscribing) start_subscription(app, symbol);
}

void follow_active_symbol(App& app) {
    std::optional<std::string> symbol;
    if (app.focus == Focus::OrdersTable) {
        if (const Order* order = selected_order(app)) symbol = order->instrument;
    } else if (const Position* position = selected_position(app)) {
        symbol = position->symbol;
    }
    if (symbol && (!app.active_symbol || *app.active_symbol != *symbol)) {
        debug_line(fmt("active symbol → {}", *symbol));
        app.active_symbol = std::move(symbol);
    }
    // Back from an order form that streamed another symbol, the active one streams again.
    if (app.mode == Mode::Main && app.active_symbol && app.quoted_symbol != app.active_symbol)
        ask_quotes(app, *app.active_symbol);
}

void update_before_draw(App& app) {
    take_connection_result(app);
    apply_outcomes(app);
    drain_events(app);
    tick_reconnect(app);
    // Merging compares every order of the state with the table; when no event could have
    // changed the state's order list since the last merge, it would find nothing to do.
    if (app.orders_stale) merge_known_orders(app);
    // The positions as the broker now reports them settle the closes they show done.
    if (!app.closes.empty())
        app.closes.positions_reported([&app](const std::string& symbol) { return position_in(app, symbol); });
    clamp_selections(app);
    follow_active_symbol(app);
}

void drop_connection(App& app) {
    debug_line("disconnecting");
    if (app.requests.waiting() > 0) debug_line(fmt("giving up {} requests still waiting", app.requests.waiting()));
    log_abandoned(app, "no answer before the connection was dropped");
    if (BrokerHandle broker = std::exchange(app.broker, nullptr)) broker->disconnect();
    if (app.journal) {
        app.journal->stop();
        app.journal.reset();
    }
    app.events.reset();
    app.connection.reset();
    app.connecting = false;
    app.stream_closed = false;
    app.broker_label.clear();
    app.state = TradingState();
    app.known_orders.clear();
    app.closes.clear();
    app.positions_view = TableView{};
    app.orders_view = TableView{};
    app.order_form = OrderForm{};
    app.confirmation.reset();
    app.reconnecting.reset();
    app.last_reconnect.reset();
    app.active_symbol.reset();
    app.quoted_symbol.reset();
    app.subscribing.reset();
    app.leave_pressed.reset();
    app.mode = Mode::Main;
    app.status = "Disconnected";
}

}  // namespace tessmoor::tui
