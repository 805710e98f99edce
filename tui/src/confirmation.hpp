// The y/n popup that stands between a key and an order that needs a second look: a flatten, or an
// order whose value is above the configured confirmation threshold.
#pragma once

#include <functional>
#include <string>

#include "confirmation_state.hpp"
#include "term/console.hpp"

namespace tessmoor::tui {

struct App;

// Opens the popup over the current screen; `yes` runs only if the trader presses y.
void ask_confirmation(App& app, std::string question, std::function<void(App&)> yes);

// y runs the action, n and Esc drop it ("Not sent"); every other key is ignored.
void handle_confirmation_key(App& app, const term::KeyEvent& key);

}  // namespace tessmoor::tui
