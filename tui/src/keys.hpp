// Key handling on the trading view: navigation, focus, connect, disconnect, refresh, cancel or
// close, the popups, quit, and the hotkeys for every key without a fixed meaning here.
#pragma once

#include <string>
#include <vector>

#include "term/console.hpp"
#include "tessmoor/error.hpp"
#include "tessmoor/records.hpp"

namespace tessmoor::tui {

struct App;

// Handles one key press on the trading view; true means quit.
bool handle_main_key(App& app, const term::KeyEvent& key);

// The orders a broker answered for `account_id`, journalled and put in the state and the orders
// table, as a refresh does. An empty answer (a connector whose orders arrive on its stream) or one
// for an account no longer on screen changes nothing.
void apply_fetched_orders(App& app, const std::string& account_id, std::vector<Order> orders);

// In the background: the order history (dxTrade answers on its stream) and the open orders (IBKR
// answers with them) of the current account, as after a switch or a reconnect. Failures go to the
// debug log, named by `why`.
void request_orders_again(App& app, std::string why);

}  // namespace tessmoor::tui
