// A price's recent path: the prices of the last minutes kept by the second, and the one-line chart
// drawn from them, one character per time slot in eight heights.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessmoor::tui {

class PriceTrail {
public:
    using Clock = std::chrono::steady_clock;
    // How far back the chart reaches.
    static constexpr std::chrono::seconds kWindow{300};

    // The price at `at`; a later price of the same second replaces it. Prices older than the window
    // go, except the newest of them: it still stands until the next one.
    void record(double price, Clock::time_point at);

    // The window ending at `now` cut into `width` equal slots, oldest first: each slot holds the
    // last price recorded within it; a slot without one holds the price that stood then (the
    // previous slot's, or the last one before the window), and nothing before the first price.
    std::vector<std::optional<double>> slots(Clock::time_point now, std::size_t width) const;

    bool empty() const { return points_.empty() && !before_; }

private:
    // (second, price), seconds ascending, one per second.
    std::deque<std::pair<std::int64_t, double>> points_;
    // The newest price older than the window.
    std::optional<double> before_;
};

// The chart of `slots`: "▁" to "█" scaled from the lowest to the highest price shown, the middle
// height "▄" for a line that did not move, a blank for a slot without a price.
std::string sparkline(const std::vector<std::optional<double>>& slots);

}  // namespace tessmoor::tui
