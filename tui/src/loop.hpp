// The terminal loop on any console (the real one, or a headless one in tests).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "idle_signal.hpp"

#include "term/console.hpp"
#include "term/frame.hpp"

namespace tessmoor::tui {

struct App;

// Hands one key press to the screen that has the keys; true means quit.
bool dispatch_key(App& app, const term::KeyEvent& key);

// The same, for a key pressed while the screen was `drawn` this size: on a screen too small for the
// trading view only q acts; every other key is refused and says why.
bool dispatch_key_on(App& app, const term::KeyEvent& key, term::Size drawn);

// Builds the frame for this pass (resized to `size` when needed) and draws the screen into it.
void draw_pass(App& app, term::Frame& frame, term::Size size);

// Runs passes until the trader quits (success) or the console fails (its error text).
std::expected<void, std::string> run_loop(App& app, term::Terminal& terminal);
// The same, telling `idle` each time the loop is idle (run_loop above takes it from the
// environment, see IdleSignal).
std::expected<void, std::string> run_loop(App& app, term::Terminal& terminal, std::optional<IdleSignal> idle);

}  // namespace tessmoor::tui
