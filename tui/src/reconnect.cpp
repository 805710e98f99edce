#include "reconnect.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

#include "account_switcher.hpp"
#include "app.hpp"
#include "debug_log.hpp"
#include "format.hpp"
#include "keys.hpp"
#include "order_gate.hpp"

namespace tessmoor::tui {

namespace {

using Clock = std::chrono::steady_clock;

double random_jitter() {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(-1.0, 1.0)(engine);
}

void plan(App& app, Clock::time_point now) {
    app.session.plan_attempt(now + reconnect_delay(app.session.reconnecting()->attempt, random_jitter()));
}

long long seconds_left(const App& app, Clock::time_point now) {
    const auto left = std::chrono::duration<double>(app.session.reconnecting()->next_try - now).count();
    return std::max(0LL, static_cast<long long>(std::ceil(left)));
}

void count_down(App& app, Clock::time_point now) {
    app.view.line.say_again(fmt("Connection lost — reconnecting in {} s (attempt {}); d stops", seconds_left(app, now),
                                app.session.reconnecting()->attempt));
}

}  // namespace

std::chrono::milliseconds reconnect_delay(int attempt, double jitter) {
    const int doublings = std::clamp(attempt - 1, 0, 5);
    const double base = std::min(30.0, static_cast<double>(1 << doublings));
    const double seconds = base * (1.0 + 0.2 * std::clamp(jitter, -1.0, 1.0));
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

void begin_reconnect(App& app, Clock::time_point now) {
    debug_line("stream closed — reconnecting");
    app.session.let_broker_go();
    // What the lost connection was still waiting for is given up: an answer that comes after the
    // next connection is up would act on a screen that is no longer its own (a late switch would
    // empty the orders table of the account the trader is on). The orders among them are journalled
    // as unknown; the broker's next report of its orders settles them.
    log_abandoned(app, "no answer before the connection was lost");
    app.session.desk.give_up([&app](const std::string& symbol) { return position_in(app, symbol); });
    app.session.subscription.stop();
    app.session.instrument_check.stop();
    std::optional<std::string> switch_cut;
    if (app.session.switching()) switch_cut = account_shown(app, app.session.switching()->account_id);
    app.session.end_switch();
    // The journal goes on: orders the next connection reports land in the same file.
    const auto account_id = app.session.state.current_account_id();
    app.session.lose_stream(now, account_id, account_id ? account_shown(app, *account_id) : std::string(),
                            std::move(switch_cut));
    plan(app, now);
    count_down(app, now);
}

void tick_reconnect(App& app, std::chrono::steady_clock::time_point now) {
    if (!app.session.reconnecting() || app.session.connecting()) return;
    if (now < app.session.reconnecting()->next_try) {
        count_down(app, now);
        return;
    }
    debug_line(fmt("reconnect attempt {}", app.session.reconnecting()->attempt));
    start_connect(app, app.session.reconnecting()->account_id);
    app.view.line.say(fmt("Reconnecting (attempt {})…", app.session.reconnecting()->attempt));
}

void reconnect_failed(App& app, const CoreError& error) {
    const auto kind = error.kind();
    // Knocking again cannot change a refused login, a missing one, or a live account.
    if (kind == CoreError::Kind::LoginFailed || kind == CoreError::Kind::LiveAccountGuard ||
        kind == CoreError::Kind::ConfigError) {
        debug_line(fmt("reconnect stopped: {}", error.message()));
        app.session.stop_reconnecting();
        app.view.line.say(fmt("Reconnect stopped: {}", error.message()));
        return;
    }
    app.session.attempt_failed();
    const auto now = Clock::now();
    plan(app, now);
    count_down(app, now);
}

void reconnect_succeeded(App& app) {
    const auto now = Clock::now();
    const Reconnecting was = app.session.reconnected(now);
    const auto took = std::chrono::duration<double>(now - was.lost_at).count();
    debug_line(fmt("reconnected after {} s", fmt1(took)));
    const auto landed = app.session.state.current_account_id();
    const bool elsewhere = was.account_id && landed != was.account_id;
    if (elsewhere) {
        // The table held the orders of the account the trader was on; the screen now names another.
        debug_line(fmt("reconnected on {} instead of {}", landed.value_or("no account"), *was.account_id));
        app.session.known_orders.clear();
        app.session.desk.clear_closes();
    }
    // The active and watched symbols' quotes again, on the next pass.
    app.session.quoted_symbol.reset();
    app.session.subscription.forget();
    app.session.quote_gaps.clear();
    // The orders again: dxTrade's history comes on its stream, IBKR answers with its open orders.
    request_orders_again(app, "after reconnect");
    std::string status = fmt("Reconnected after {} s", fmt1(took));
    if (elsewhere)
        status += fmt(" — on {}, not {}: the broker did not return to it",
                      landed ? account_shown(app, *landed) : std::string("no account"), was.account_shown);
    else if (was.switch_cut)
        status += fmt(" — the switch to {} did not finish; press a to switch again", *was.switch_cut);
    app.view.line.say(std::move(status));
}

void stop_reconnect(App& app) {
    debug_line("reconnect stopped by the trader");
    app.session.stop_reconnecting();
}

}  // namespace tessmoor::tui
