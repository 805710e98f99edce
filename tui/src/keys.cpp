// The trading view's key dispatch, table navigation, and the broker actions behind the keys.
#include "keys.hpp"

#include <array>
#include <chrono>
#include <string_view>
#include <utility>

#include "account_switcher.hpp"
#include "app.hpp"
#include "config_screen.hpp"
#include "debug_log.hpp"
#include "format.hpp"
#include "history_window.hpp"
#include "hotkeys.hpp"
#include "order_form.hpp"
#include "order_gate.hpp"
#include "order_moves.hpp"
#include "order_path.hpp"
#include "requests.hpp"
#include "status_follow.hpp"
#include "watchlist.hpp"

namespace tessmoor::tui {

namespace {

// Orders are counted in session.known_orders, not in the state as positions are. move_selection
// and switch_focus pick row indexes from this count, so it has to describe the same list that
// select_focused goes on to index.
std::size_t focused_rows(const App& app) {
    switch (app.view.focus) {
        case Focus::PositionsTable: return app.session.state.positions().size();
        case Focus::OrdersTable: return app.session.known_orders.size();
        case Focus::Watchlist: return watched_symbols(app).size();
    }
    // Reached only for a focus value outside the three cases; zero rows makes both callers leave
    // the selection alone.
    return 0;
}

// Hands back a reference into app.view, so callers see the live selection of the table with the
// focus. A reference must name something, hence the positions view after the switch.
TableView& focused_view(App& app) {
    switch (app.view.focus) {
        case Focus::PositionsTable: return app.view.positions_view;
        case Focus::OrdersTable: return app.view.orders_view;
        case Focus::Watchlist: return app.view.watchlist_view;
    }
    return app.view.positions_view;
}

void select_focused(App& app, std::size_t index) {
    switch (app.view.focus) {
        case Focus::PositionsTable: select_position(app, index); return;
        case Focus::OrdersTable: select_order(app, index); return;
        case Focus::Watchlist: select_watched(app, index); return;
    }
}

// With nothing selected the selection stands before the first row and after the last: down
// selects the first row, up the last, as the wrap at either end does.
void move_selection(App& app, bool up) {
    const std::size_t rows = focused_rows(app);
    if (rows == 0) return;
    const std::optional<std::size_t> current = focused_view(app).selected;
    if (!current || *current >= rows)
        select_focused(app, up ? rows - 1 : 0);
    else if (up)
        select_focused(app, *current == 0 ? rows - 1 : *current - 1);
    else
        select_focused(app, (*current + 1) % rows);
}

// Positions, orders, then the watchlist when there is one. A table that takes the focus with
// nothing selected selects its first row, which it then highlights: what is highlighted is what x
// acts on.
void switch_focus(App& app) {
    switch (app.view.focus) {
        case Focus::PositionsTable: app.view.focus = Focus::OrdersTable; break;
        case Focus::OrdersTable:
            app.view.focus = watched_symbols(app).empty() ? Focus::PositionsTable : Focus::Watchlist;
            break;
        case Focus::Watchlist: app.view.focus = Focus::PositionsTable; break;
    }
    // A table that already has a selection keeps it when the focus returns; only one with rows and
    // no selection starts at its first row.
    if (focused_rows(app) > 0 && !focused_view(app).selected) select_focused(app, 0);
}

void open_account_switcher(App& app) {
    if (!app.session.broker()) {
        app.view.line.say("Not connected");
        return;
    }
    const auto& accounts = app.session.state.accounts();
    if (accounts.empty()) {
        app.view.line.say("No accounts available");
        return;
    }
    if (const auto current = app.session.state.current_account_id()) {
        app.view.switcher_index = 0;
        for (std::size_t i = 0; i < accounts.size(); ++i) {
            if (accounts[i].id == *current) {
                app.view.switcher_index = i;
                break;
            }
        }
    }
    app.view.mode = Mode::AccountSwitcher;
}

void show_refreshed(App& app, const std::string& account_id, RefreshAnswer answer) {
    if (answer.positions && !*answer.positions) {
        app.view.line.say(failure_status("Refresh error", answer.positions->error()));
        return;
    }
    // Lists asked for one account never land on another's screen.
    const bool same_account = app.session.state.current_account_id().value_or("") == account_id;
    if (answer.positions && same_account)
        app.session.state.apply(BrokerEvent(event::Positions{account_id, std::move(**answer.positions)}));
    if (answer.orders && !*answer.orders) {
        app.view.line.say(failure_status("Refresh error", answer.orders->error()));
        return;
    }
    if (answer.orders && same_account) apply_fetched_orders(app, account_id, std::move(**answer.orders));
    if (!answer.history) {
        debug_line(fmt("request_order_history failed: {}", answer.history.error().message()));
        if (answer.history.error().is_timeout()) {
            app.view.line.say(answer.history.error().message());
            return;
        }
    }
    app.view.line.say("Refreshed");
}

// The broker's answers of a refresh, in order; a failed list ends it (the status says which).
RefreshAnswer ask_refresh(const Broker& broker, bool fetch_lists, const HistoryWindow& window) {
    RefreshAnswer answer{std::nullopt, std::nullopt, {}};
    if (fetch_lists) {
        answer.positions = broker.fetch_positions();
        if (!*answer.positions) return answer;
        answer.orders = broker.fetch_orders();
        if (!*answer.orders) return answer;
    }
    answer.history = broker.request_order_history(window.from_ms, window.to_ms);
    return answer;
}

void refresh(App& app) {
    if (!app.session.broker()) {
        app.view.line.say("Not connected");
        return;
    }
    const BrokerHandle broker = app.session.broker();
    const std::string account_id = app.session.state.current_account_id().value_or("");
    // A broker whose lists arrive on its stream answers these with nothing: applying that would
    // empty the positions table until the next fill. Its order history is asked for below.
    const bool fetch_lists = !broker->lists_arrive_on_stream();
    app.view.line.say("Refreshing…");
    // The day's window is found on the screen thread, where the time-zone library loads its
    // database: a worker still inside that load at the program's end would meet its teardown.
    const HistoryWindow window = order_history_window();
    const bool started = start_request(
        app, {}, [broker, fetch_lists, window]() { return ask_refresh(*broker, fetch_lists, window); },
        [account_id](App& done, RefreshAnswer answer) { show_refreshed(done, account_id, std::move(answer)); });
    if (!started) app.view.line.say("Refresh error: the request could not be started");
    // The "press r" advice of a missing quote: the active symbol's prices are asked for again.
    if (app.view.active_symbol) ask_quotes(app, *app.view.active_symbol);
}

// Both act on the row the trader saw selected, found by its key: never on whatever row now
// stands at the same place, and never on a row the trader did not select.
void cancel_selected_order(App& app) {
    const Order* selected = selected_order(app);
    if (selected == nullptr) {
        app.view.line.say("No order selected — use ↑↓ to select");
        return;
    }
    const Order& order = *selected;
    if (order.status && is_final_status(*order.status)) {
        app.view.line.say(fmt("Order already {}", *order.status));
        return;
    }
    const std::optional<std::string> key = order_key(order);
    if (!key || key->empty()) {
        app.view.line.say("No order ID");
        return;
    }
    const std::string order_id = *key;
    const BrokerHandle broker = app.session.broker();
    const std::string account = app.session.state.current_account_id().value_or("");
    // The status names the order as the table shows it, and follows the cancel to its end.
    Followed follow;
    follow.kind = Followed::Kind::Cancel;
    follow.key = order_id;
    follow.label = order_named(app, order_id);
    app.view.line.say(cancel_started_text(follow.label));
    const std::uint64_t followed = follow_start(app, std::move(follow));
    SendRecord record = cancel_record(app, "x", order_id);
    const bool started = start_request(
        app, {RequestKind::Cancel, record},
        [broker, account, order_id]() { return broker->cancel_order(account, order_id); },
        [record, followed](App& done, const Result<std::string>& result) {
            finish_cancel_record(done, record, result);
            follow_answered(done, followed, result);
            if (!result) done.view.line.say(failure_status("Cancel error", result.error()));
        });
    if (!started) {
        follow_answered(app, followed, fail(CoreError::io("the request could not be started")));
        app.view.line.say("Cancel error: the request could not be started");
    }
}

void close_selected_position(App& app) {
    const Position* selected = selected_position(app);
    if (selected == nullptr) {
        app.view.line.say("No position selected — use ↑↓ to select");
        return;
    }
    const Position& position = *selected;
    const std::optional<std::string> symbol = position_display_symbol(position);
    if (!symbol || symbol->empty()) {
        app.view.line.say("No symbol for position");
        return;
    }
    const std::string symbol_text = *symbol;
    // A close the broker took is said, and followed to its fill, by the order path.
    submit_close(app, "close", position, [](App& done, const Result<std::string>& result) {
        if (!result) done.view.line.say(failure_status("Close error", result.error()));
    });
}

void cancel_or_close(App& app) {
    if (!app.session.broker()) {
        app.view.line.say("Not connected");
        return;
    }
    if (refuse_while_switching(app)) return;
    if (app.view.focus == Focus::OrdersTable)
        cancel_selected_order(app);
    else if (app.view.focus == Focus::Watchlist)
        app.view.line.say("Nothing to close on the watchlist — Tab to a position or an order");
    else
        close_selected_position(app);
}

// With requests still waiting for the broker, the first q (or d) says how many, and the second one
// acts at once: their send rows are written as unknown before the connection goes.
bool leave_needs_second_press(App& app, char32_t key, const std::optional<char32_t>& pressed_before) {
    // Answers that came since the last pass count as answered.
    apply_outcomes(app);
    const std::size_t waiting = app.session.requests.waiting();
    if (waiting == 0 || pressed_before == key) return false;
    app.view.leave_pressed = key;
    app.view.line.say(key == U'q'
                          ? fmt("{} requests still waiting for the broker — q again to quit now", waiting)
                          : fmt("{} requests still waiting for the broker — d again to disconnect now", waiting));
    return true;
}

}  // namespace

bool handle_main_key(App& app, const term::KeyEvent& key) {
    // Only a q or d straight after the first one counts as the second press.
    const std::optional<char32_t> pressed_before = std::exchange(app.view.leave_pressed, std::nullopt);
    switch (key.code) {
        case term::KeyCode::Up: move_selection(app, true); return false;
        case term::KeyCode::Down: move_selection(app, false); return false;
        case term::KeyCode::Tab: switch_focus(app); return false;
        case term::KeyCode::Delete:
            if (app.view.focus != Focus::Watchlist) break;
            remove_selected_watched(app);
            return false;
        case term::KeyCode::Esc: open_config_screen(app); return false;
        case term::KeyCode::Char:
            // Ctrl+C quits as Ctrl+Q and q do (twice with requests waiting); no other Ctrl chord is
            // taken for its plain letter's action: it goes to the hotkeys.
            if (key.mods.ctrl) {
                if ((key.ch == U'c' || key.ch == U'q') && !key.mods.alt)
                    return !leave_needs_second_press(app, U'q', pressed_before);
                break;
            }
            switch (key.ch) {
                case U'k': move_selection(app, true); return false;
                case U'j': move_selection(app, false); return false;
                case U'a': open_account_switcher(app); return false;
                case U'b': open_order_form(app, OrderSide::Buy); return false;
                case U's': open_order_form(app, OrderSide::Sell); return false;
                case U'c':
                    if (app.session.reconnecting()) {
                        // Try now rather than at the end of the wait; an attempt under way goes on.
                        if (!app.session.connecting()) app.session.plan_attempt(std::chrono::steady_clock::now());
                    } else if (app.session.broker() || app.session.connecting())
                        app.view.line.say("Already connected — press d to disconnect");
                    else
                        start_connect(app);
                    return false;
                case U'd':
                    if (leave_needs_second_press(app, U'd', pressed_before)) return false;
                    if (app.session.reconnecting()) {
                        stop_reconnect(app);
                        drop_connection(app);
                        app.view.line.say("Reconnect stopped");
                    } else if (!app.session.broker() && !app.session.connecting())
                        app.view.line.say("Not connected");
                    else
                        drop_connection(app);
                    return false;
                case U'q': return !leave_needs_second_press(app, U'q', pressed_before);
                case U'r': refresh(app); return false;
                case U'/': open_symbol_search(app); return false;
                case U'm':
                    // Opened at the newest message.
                    app.view.messages.end();
                    app.view.mode = Mode::Messages;
                    return false;
                case U'x': cancel_or_close(app); return false;
                // On the orders table: the selected working order a tick up or down, or edited.
                case U'+':
                case U'-':
                    if (app.view.focus != Focus::OrdersTable) break;
                    move_selected_order(app, key.ch == U'+' ? 1 : -1);
                    return false;
                case U'e':
                    if (app.view.focus != Focus::OrdersTable) break;
                    open_replace_form(app);
                    return false;
                default: break;
            }
            break;
        default: break;
    }
    run_hotkey(app, key);
    return false;
}

void apply_fetched_orders(App& app, const std::string& account_id, std::vector<Order> orders) {
    if (orders.empty() || app.session.state.current_account_id().value_or("") != account_id) return;
    if (app.session.journal()) app.session.journal()->log_orders(account_id, orders);
    app.session.state.apply(BrokerEvent(event::Orders{account_id, std::move(orders)}));
    merge_known_orders(app);
}

void request_orders_again(App& app, std::string why) {
    if (!app.session.broker()) return;
    const BrokerHandle broker = app.session.broker();
    const std::string account_id = app.session.state.current_account_id().value_or("");
    const HistoryWindow window = order_history_window();
    (void)start_request(
        app, {},
        [broker, window]() {
            OrdersAnswer answer;
            answer.history = broker->request_order_history(window.from_ms, window.to_ms);
            answer.orders = broker->fetch_orders();
            return answer;
        },
        [account_id, why = std::move(why)](App& done, OrdersAnswer answer) {
            if (!answer.history)
                debug_line(fmt("request_order_history {} failed: {}", why, answer.history.error().message()));
            if (!answer.orders)
                debug_line(fmt("orders {} failed: {}", why, answer.orders.error().message()));
            else
                apply_fetched_orders(done, account_id, std::move(*answer.orders));
        });
}

}  // namespace tessmoor::tui
