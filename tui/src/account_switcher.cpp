// The account switcher popup: its keys and its drawing.
#include "account_switcher.hpp"

#include <algorithm>

#include "app.hpp"
#include "debug_log.hpp"
#include "format.hpp"
#include "history_window.hpp"
#include "keys.hpp"
#include "layout.hpp"
#include "order_gate.hpp"
#include "requests.hpp"
#include "term/widgets.hpp"

namespace tessmoor::tui {

using term::Color;

namespace {

void show_switch(App& app, std::uint64_t number, const std::string& account_id, SwitchAnswer answer) {
    // Only the switch the trader is waiting for: one the connection gave up on changes nothing.
    if (!app.session.switching() || app.session.switching()->number != number) return;
    if (!answer.switched) {
        app.session.end_switch();
        app.view.line.say(failure_status("Switch error", answer.switched.error()));
        return;
    }
    app.session.switch_taken(app.view.line.say(fmt("Switching to {}", account_id)));
    // The previous account's orders leave the table now, unless the switch is on screen already
    // (its confirmation came first and the table holds the new account's orders).
    if (app.session.state.current_account_id() != account_id) app.session.known_orders.clear();
    // A connector whose switch is in force when the call returns (IBKR) has already put it on the
    // channel: taken in now, the header, the figures and the journal name the account the next
    // order goes to, and the orders fetched are filed under it. One whose platform confirms later
    // (dxTrade) switches the screen when that comes.
    drain_events(app);
    settle_switch(app);
    if (app.session.state.current_account_id() == account_id) app.view.line.say(fmt("Switched to {}", account_id));
    if (!answer.history) {
        debug_line(fmt("request_order_history after switch failed: {}", answer.history.error().message()));
        if (answer.history.error().is_timeout()) app.view.line.say(answer.history.error().message());
    }
    // A connector without an order history on its stream (IBKR) answers with the open orders here;
    // without them the table would stay empty until the trader refreshes.
    if (!answer.orders) {
        debug_line(fmt("orders after switch failed: {}", answer.orders.error().message()));
        app.view.line.say(failure_status("Orders after switch", answer.orders.error()));
        return;
    }
    apply_fetched_orders(app, account_id, std::move(*answer.orders));
}

// The switch, the order history and the open orders, one after the other in the background.
void start_switch(App& app, const std::string& account_id) {
    const BrokerHandle broker = app.session.broker();
    const std::uint64_t number = app.session.begin_switch(account_id).number;
    app.view.line.say(fmt("Switching to {}…", account_id));
    // The day's window is found here, on the screen thread (see recall_journalled_orders), up to
    // the moment of the key.
    const HistoryWindow window = order_history_window();
    const bool started = start_request(
        app, {},
        [broker, account_id, window]() {
            SwitchAnswer answer{broker->switch_account(account_id), {}, std::vector<Order>{}};
            if (answer.switched) {
                answer.history = broker->request_order_history(window.from_ms, window.to_ms);
                answer.orders = broker->fetch_orders();
            }
            return answer;
        },
        [number, account_id](App& done, SwitchAnswer answer) {
            show_switch(done, number, account_id, std::move(answer));
        });
    if (!started) {
        app.session.end_switch();
        app.view.line.say("Switch error: the request could not be started");
    }
}

}  // namespace

void handle_switcher_key(App& app, const term::KeyEvent& key) {
    const std::size_t n = app.session.state.accounts().size();
    const bool is_char = key.code == term::KeyCode::Char;
    if (key.code == term::KeyCode::Esc || (is_char && key.ch == U'q')) {
        app.view.mode = Mode::Main;
    } else if (key.code == term::KeyCode::Up || (is_char && key.ch == U'k')) {
        if (n > 0) app.view.switcher_index = app.view.switcher_index == 0 ? n - 1 : (app.view.switcher_index - 1) % n;
    } else if (key.code == term::KeyCode::Down || (is_char && key.ch == U'j')) {
        if (n > 0) app.view.switcher_index = (app.view.switcher_index + 1) % n;
    } else if (key.code == term::KeyCode::Enter) {
        if (!app.session.broker() || app.view.switcher_index >= n) return;
        // One switch at a time: a second one before the first is answered would leave the broker
        // on whichever answer came last.
        if (app.session.switching() && !app.session.switching()->answered) {
            app.view.line.say(
                fmt("Switching to {} — nothing sent", account_shown(app, app.session.switching()->account_id)));
            return;
        }
        const DxTradeAccount account = app.session.state.accounts()[app.view.switcher_index];
        if (!app.config.account.allow_live && !account.paperMoney.value_or(false)) {
            app.view.line.say(fmt("Blocked: {} is a live account (enable allow_live to trade live)", account.id));
            return;
        }
        start_switch(app, account.id);
        app.view.mode = Mode::Main;
    }
}

std::string account_shown(const App& app, const std::string& account_id) {
    for (const DxTradeAccount& account : app.session.state.accounts())
        if (account.id == account_id) return account.accountCode.value_or(account.id);
    if (const auto& current = app.session.state.current_account(); current && current->id == account_id)
        return current->accountCode.value_or(current->id);
    return account_id;
}

bool refuse_while_switching(App& app) {
    if (!app.session.switching()) return false;
    const std::string shown = account_shown(app, app.session.switching()->account_id);
    debug_line(fmt("order key refused: switching to {}", app.session.switching()->account_id));
    tell(app, fmt("Switching to {} — nothing sent", shown));
    return true;
}

void settle_switch(App& app) {
    const auto& switching = app.session.switching();
    if (!switching || !switching->answered || app.session.state.current_account_id() != switching->account_id) return;
    const std::string id = switching->account_id;
    StatusLine::Token said = switching->said;
    app.session.end_switch();
    // The platform's word came after the switch's answer: the screen is on the new account now.
    app.view.line.say_if_current(said, fmt("Switched to {}", id));
}

void draw_account_switcher(term::Frame& frame, const App& app) {
    const auto& accounts = app.session.state.accounts();
    const term::Rect screen = frame.area();
    const int wanted_height = static_cast<int>(std::min<std::size_t>(accounts.size() + 4, 1 << 20));
    const term::Rect area = center_rect(std::min(screen.width, 50), std::min(screen.height, wanted_height), screen);
    term::render_clear(frame, area);
    term::Block block;
    block.title = {{" Switch Account ", {}}};
    block.border_style = term::fg(Color::Cyan);
    block.render(frame, area);

    const term::Rect inner = term::Block::inner(area);
    if (inner.empty()) return;
    term::render_line(frame, term::Rect{inner.x, inner.bottom() - 1, inner.width, 1},
                      term::Line{{" ↑↓:select  Enter:switch  Esc:cancel", term::fg(Color::Gray)}});

    const auto current = app.session.state.current_account_id();
    const std::size_t fit = static_cast<std::size_t>(inner.height - 1);
    // When more accounts exist than fit, the list scrolls so that the highlighted one (the one
    // Enter switches to) is always in sight.
    const std::size_t first = fit > 0 && app.view.switcher_index >= fit ? app.view.switcher_index - fit + 1 : 0;
    for (std::size_t i = first; i < accounts.size() && i < first + fit; ++i) {
        const DxTradeAccount& account = accounts[i];
        const bool is_current = current && account.id == *current;
        const bool chosen = i == app.view.switcher_index;
        // The mark of the account Enter switches to, in a gutter blank on the other rows.
        const std::string text = fmt("{}{}{} · {} · {}", chosen ? term::kSelectionMark : std::string_view(" "),
                                     is_current ? "● " : "  ", account.id, account.accountCode.value_or(account.id),
                                     account.paperMoney.value_or(false) ? "PAPER" : "LIVE");
        term::Style style = term::fg(Color::White);
        if (chosen)
            style = term::fg(Color::Black).with_bg(Color::Cyan).bolded();
        else if (is_current)
            style = term::fg(Color::White).bolded();
        term::render_line(frame, term::Rect{inner.x, inner.y + static_cast<int>(i - first), inner.width, 1},
                          term::Line{{text, style}});
    }
}

}  // namespace tessmoor::tui
