// The window of the order history asked for: today's trading day as New York sees it, up to now.
#pragma once

#include <chrono>
#include <cstdint>

namespace tessmoor::tui {

// From New York midnight of today's New York date to `now`, in Unix milliseconds.
struct HistoryWindow {
    std::int64_t from_ms = 0;
    std::int64_t to_ms = 0;
    bool operator==(const HistoryWindow&) const = default;
};
HistoryWindow order_history_window(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tessmoor::tui
