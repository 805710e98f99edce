// Key handling on the trading view: navigation, focus, connect, disconnect, refresh, cancel or
// close, the popups, quit, and the hotkeys for every key without a fixed meaning here.
#pragma once

#include <chrono>
#include <cstdint>

#include "term/console.hpp"
#include "tessmoor/error.hpp"

namespace tessmoor::tui {

struct App;

// Handles one key press on the trading view; true means quit.
bool handle_main_key(App& app, const term::KeyEvent& key);

// From New York midnight of today's New York date to `now`, in Unix milliseconds.
struct HistoryWindow {
    std::int64_t from_ms = 0;
    std::int64_t to_ms = 0;
    bool operator==(const HistoryWindow&) const = default;
};
HistoryWindow order_history_window(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Asks the broker for the current account's orders, journals them and puts them in the state and
// the orders table, as a refresh does. A connector whose orders arrive on its stream answers
// with none; then nothing changes.
Result<void> refill_orders(App& app);

}  // namespace tessmoor::tui
