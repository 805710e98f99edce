// The account switcher: lists the broker's accounts and makes another one current, refusing live
// accounts unless the configuration allows live trading.
#pragma once

#include "term/console.hpp"
#include "term/frame.hpp"

namespace tessmoor::tui {

struct App;

void handle_switcher_key(App& app, const term::KeyEvent& key);
void draw_account_switcher(term::Frame& frame, const App& app);

}  // namespace tessmoor::tui
