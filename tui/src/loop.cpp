// The terminal loop: one pass per key press, message for the screen or refresh period — take in
// what the broker sent, draw the whole screen, wait for one key and hand it to the screen that has
// the keys.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <utility>

#include "account_switcher.hpp"
#include "app.hpp"
#include "config_screen.hpp"
#include "confirmation.hpp"
#include "hotkeys.hpp"
#include "idle_signal.hpp"
#include "keys.hpp"
#include "loop.hpp"
#include "messages.hpp"
#include "order_form.hpp"
#include "render.hpp"
#include "term/stderr_capture.hpp"
#include "watchlist.hpp"

namespace tessmoor::tui {

namespace {

// The shortest time between two passes that a message, not a key, began: a quote storm is drawn
// at most 250 times a second, each pass taking in everything that came meanwhile.
constexpr std::chrono::milliseconds kMinFrameGap{4};

// No answer the screen waits to apply is still to come: no request to the broker, no queued job,
// no connection attempt.
bool nothing_in_flight(const App& app) {
    return app.session.requests.running() == 0 && app.jobs.queued() == 0 && !app.session.connecting();
}

}  // namespace

bool dispatch_key(App& app, const term::KeyEvent& key) {
    // The trader has acted: the alert was in sight, and now reads on as the status.
    app.view.line.key_pressed();
    // The panic keys act over a form, the configuration or a list as on the trading view. Over a
    // y/n popup flatten waits: its own question would take the place of the one not yet answered.
    if (app.view.mode != Mode::Main) {
        if (const auto action = panic_action(app, key);
            action && (app.view.mode != Mode::Confirm || *action != "flatten")) {
            run_hotkey(app, key);
            return false;
        }
    }
    switch (app.view.mode) {
        case Mode::OrderEntry: handle_order_key(app, key); return false;
        case Mode::AccountSwitcher: handle_switcher_key(app, key); return false;
        case Mode::Configuration: handle_config_key(app, key); return false;
        case Mode::Confirm: handle_confirmation_key(app, key); return false;
        case Mode::SymbolSearch: handle_search_key(app, key); return false;
        case Mode::Messages:
            if (handle_messages_key(app.view.messages, key)) app.view.mode = Mode::Main;
            return false;
        case Mode::Main: return handle_main_key(app, key);
    }
    return false;
}

bool dispatch_key_on(App& app, const term::KeyEvent& key, term::Size drawn) {
    if (screen_fits(drawn.width, drawn.height)) return dispatch_key(app, key);
    // The screen shows only that it is too small: a key would trade on rows, a quote or a popup the
    // trader cannot see. Only q (or Ctrl+C) acts, as it does on the trading view (twice with requests waiting).
    const bool plain = !key.mods.alt && !key.mods.ctrl;
    const bool ctrl_c = key.code == term::KeyCode::Char && key.ch == U'c' && key.mods.ctrl && !key.mods.alt;
    if ((key.code == term::KeyCode::Char && key.ch == U'q' && plain) || ctrl_c) {
        app.view.mode = Mode::Main;
        app.view.confirmation.reset();
        return handle_main_key(app, key);
    }
    app.view.line.say("Terminal too small — keys are off");
    return false;
}

void draw_pass(App& app, term::Frame& frame, term::Size size) {
    if (frame.width() != size.width || frame.height() != size.height)
        frame = term::Frame(size.width, size.height);
    else
        frame.clear();
    draw_screen(frame, app);
}

std::expected<void, std::string> run_loop(App& app, term::Terminal& terminal) {
    // Tests that drive the terminal from outside learn when it has handled their keys and is idle.
    return run_loop(app, terminal, IdleSignal::from_environment());
}

std::expected<void, std::string> run_loop(App& app, term::Terminal& terminal, std::optional<IdleSignal> idle) {
    term::Frame frame;
    const auto wait =
        std::chrono::milliseconds(static_cast<long long>(std::min<std::uint64_t>(app.refresh_ms, INT_MAX)));
    // Every message for the screen ends the wait for a key: an answer or a quote is drawn as it
    // comes, and refresh_ms only paces the passes while nothing happens.
    app.wake = idle ? idle->waker(terminal.waker()) : terminal.waker();
    app.session.wake_on_messages(app.wake);
    app.session.requests.wake_on_answer(app.wake);
    app.jobs.wake_on_answer(app.wake);
    using Clock = std::chrono::steady_clock;
    while (true) {
        if (idle) idle->pass_begins();
        update_before_draw(app);
        draw_pass(app, frame, terminal.size());
        if (auto drawn = terminal.draw(frame); !drawn) return std::unexpected(drawn.error());
        const auto drawn_at = Clock::now();

        auto key = terminal.poll_key(idle ? std::chrono::milliseconds(0) : wait);
        // Idle: no key waiting, nothing came while the pass took in and drew, no answer to come,
        // and the screen drawn at its size. Anything else goes on to the next pass at once, as it
        // would have ended the wait.
        if (idle && key && !*key && !idle->woken() && terminal.size() == term::Size{frame.width(), frame.height()}) {
            if (nothing_in_flight(app)) idle->became_idle();
            key = terminal.poll_key(wait);
        }
        // A storm of messages is drawn at most once per kMinFrameGap; keys still come at once.
        while (key && !*key && Clock::now() - drawn_at < kMinFrameGap)
            key = terminal.poll_key(
                std::chrono::ceil<std::chrono::milliseconds>(kMinFrameGap - (Clock::now() - drawn_at)));
        if (!key) return std::unexpected(key.error());
        if (!*key) continue;
        // Judged by the screen the trader saw when pressing it, not by a size that changed since.
        const bool quit = dispatch_key_on(app, **key, term::Size{frame.width(), frame.height()});
        if (idle) idle->key_handled();
        if (quit) {
            drop_connection(app);
            return {};
        }
    }
}

std::expected<void, std::string> run(App& app) {
    // Diagnostic lines written while the console is full-screen are held back and shown after it.
    term::StderrCapture capture;
    auto console = term::Console::open();
    if (!console) return std::unexpected(console.error());
    auto result = run_loop(app, **console);
    (*console)->close();
    capture.release();
    // A change made just before quitting is still written; a disk that never takes it does not
    // hold the exit for long, and says so.
    if (!app.jobs.finish(std::chrono::steady_clock::now() + std::chrono::seconds(5)))
        std::fputs("tessmoor: a configuration file write had not finished at exit; the file may lack the last change\n",
                   stderr);
    return result;
}

}  // namespace tessmoor::tui
