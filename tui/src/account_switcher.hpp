// The account switcher: lists the broker's accounts and makes another one current, refusing live
// accounts unless the configuration allows live trading.
#pragma once

#include <string>

#include "term/console.hpp"
#include "term/frame.hpp"

namespace tessmoor::tui {

struct App;

void handle_switcher_key(App& app, const term::KeyEvent& key);

// The account as the header names it: its account code, else its id (the id itself when the
// broker's list does not hold it).
std::string account_shown(const App& app, const std::string& account_id);

// While a switch is in progress (from Enter in the switcher until the broker has answered and the
// screen names the new account), every key that would send an order, a close or a cancel is
// refused: the screen still names one account while the broker may already be on the other. Says
// "Switching to {account} — nothing sent" and returns true then.
bool refuse_while_switching(App& app);

// Ends the switch in progress once the broker has answered and the screen names its account;
// called after every batch of the broker's events.
void settle_switch(App& app);

void draw_account_switcher(term::Frame& frame, const App& app);

}  // namespace tessmoor::tui
