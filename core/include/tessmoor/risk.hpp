// The risk gate: the client-side limits an order must pass before the terminal sends it. Pure —
// the caller hands in the position, quote and P&L it sees, so every case is a table row in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "tessmoor/config.hpp"

namespace tessmoor::risk {

struct Order {
    std::string symbol;
    bool buy = true;
    double quantity = 0;
    std::optional<double> limit_price;  // none for a market order
};

// What the terminal knows when the order is about to leave.
struct Context {
    double position = 0;  // signed quantity held in the symbol; 0 when none
    std::optional<double> bid;
    std::optional<double> ask;
    // Day realised P&L plus open P&L of the account; none when the broker has not said.
    std::optional<double> day_pl;
    // Orders sent in the last minute, this one not counted.
    std::size_t sent_last_minute = 0;
};

enum class Verdict { Pass, Confirm, Refuse };

struct Decision {
    Verdict verdict = Verdict::Pass;
    // For a refusal: which limit and the numbers ("quantity 500 is above max_order_quantity 100").
    // For a confirmation: the value that needs it.
    std::string reason;
    // The order's value when one is known (limit price, or the quote's opposite side for a market).
    std::optional<double> value;
};

// True when the order only makes an existing position smaller (never flips or opens one).
bool reduces_position(const Order& order, double position);

// True when the day's P&L is at or below minus the configured daily loss limit.
bool loss_limit_reached(const RiskConfig& limits, std::optional<double> day_pl);

Decision check(const RiskConfig& limits, const Order& order, const Context& context);

// Counts sends over a sliding minute, for max_orders_per_minute.
class SendCounter {
public:
    using Clock = std::chrono::steady_clock;
    std::size_t in_last_minute(Clock::time_point now);
    void note(Clock::time_point now);

private:
    std::deque<Clock::time_point> sends_;
};

}  // namespace tessmoor::risk
