// The order vocabulary's texts and the rules that price and size orders.
#include "tessmoor/orders.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "tessmoor/order_status.hpp"

namespace tessmoor {

namespace {

// A missing, NaN, infinite, zero or negative price all fail.
bool usable_price(const std::optional<double>& price) {
    return price && std::isfinite(*price) && *price > 0.0;
}

// Prices in refusals as the screen shows them.
std::string price_text(double price) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", price);
    return buffer;
}

// Sizes in refusals as the broker would read them: 0.6, 12, 0.0001.
std::string clean_text(double value) {
    char buffer[64];
    // Fifteen significant digits hide binary noise: 0.1 + 0.2 reads as 0.3.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
    return written.ec == std::errc{} ? std::string(buffer, written.ptr) : std::string("?");
}

}  // namespace

const char* side_text(OrderSide side) {
    return side == OrderSide::Buy ? "BUY" : "SELL";
}

const char* type_text(OrderType type) {
    switch (type) {
        case OrderType::Limit: return "LIMIT";
        case OrderType::Market: return "MARKET";
        case OrderType::Stop: return "STOP";
        case OrderType::StopLimit: return "STOP_LIMIT";
    }
    return "LIMIT";
}

const char* tif_text(TimeInForce tif) {
    return tif == TimeInForce::Day ? "DAY" : "GTC";
}

// Exact upper-case words only; anything else gives an empty result, which callers must handle.
std::optional<OrderSide> side_from_text(std::string_view text) {
    if (text == "BUY") return OrderSide::Buy;
    if (text == "SELL") return OrderSide::Sell;
    return std::nullopt;
}

std::optional<OrderType> type_from_text(std::string_view text) {
    // Compares with type_text(), so reading and writing share one set of words.
    for (OrderType type : {OrderType::Limit, OrderType::Market, OrderType::Stop, OrderType::StopLimit})
        if (text == type_text(type)) return type;
    return std::nullopt;
}

std::optional<TimeInForce> tif_from_text(std::string_view text) {
    if (text == "DAY") return TimeInForce::Day;
    if (text == "GTC") return TimeInForce::Gtc;
    return std::nullopt;
}

OrderSide opposite(OrderSide side) {
    return side == OrderSide::Buy ? OrderSide::Sell : OrderSide::Buy;
}

// StopLimit answers yes here and in has_stop_price(), so order_refusal() asks it for both prices.
bool has_limit_price(OrderType type) {
    return type == OrderType::Limit || type == OrderType::StopLimit;
}
bool has_stop_price(OrderType type) {
    return type == OrderType::Stop || type == OrderType::StopLimit;
}

bool is_final_status(std::string_view status) {
    return is_final(order_status_of(status));
}

// Returns the reason for a refusal, or nothing when the order may go. The quantity is a size above
// zero, as the side gives the direction. Prices the type does not use are not looked at.
std::optional<std::string> order_refusal(const NewOrder& order) {
    if (!std::isfinite(order.quantity) || order.quantity <= 0.0) return "quantity must be a number above zero";
    if (has_limit_price(order.type) && !usable_price(order.limit_price))
        return std::string(type_text(order.type)) + " needs a limit price above zero";
    if (has_stop_price(order.type) && !usable_price(order.stop_price))
        return std::string(type_text(order.type)) + " needs a stop price above zero";
    return std::nullopt;
}

// The entry is checked first by the rules of a plain order, then the legs on their own, and last
// their place around entry_price. Without that price the bracket is refused, even for a LIMIT
// entry.
std::optional<std::string> bracket_refusal(const BracketOrder& bracket, std::optional<double> entry_price) {
    const NewOrder& entry = bracket.entry;
    if (entry.type != OrderType::Limit && entry.type != OrderType::Market)
        return "a bracket's entry is a LIMIT or MARKET order";
    if (auto refused = order_refusal(entry)) return refused;
    if (!bracket.stop_loss && !bracket.take_profit) return "a bracket needs a stop loss or a take profit";
    if (bracket.stop_loss && !usable_price(bracket.stop_loss)) return "stop loss must be a price above zero";
    if (bracket.take_profit && !usable_price(bracket.take_profit)) return "take profit must be a price above zero";
    if (!entry_price) return "no price to judge the stop loss and take profit by — no quote";
    const bool buy = entry.side == OrderSide::Buy;
    const double at = *entry_price;
    // A price equal to the entry is refused too. For a buy at 100, a stop of 99.50 passes and 100
    // does not; for a sell it must be above 100.
    if (bracket.stop_loss && (buy ? *bracket.stop_loss >= at : *bracket.stop_loss <= at))
        return "stop loss " + price_text(*bracket.stop_loss) + " must be " + (buy ? "below" : "above") + " the entry " +
               price_text(at);
    // The mirror of the stop check: a buy at 100 takes its profit above 100, a sell below.
    if (bracket.take_profit && (buy ? *bracket.take_profit <= at : *bracket.take_profit >= at))
        return "take profit " + price_text(*bracket.take_profit) + " must be " + (buy ? "above" : "below") +
               " the entry " + price_text(at);
    return std::nullopt;
}

// A tick or price that cannot be used leaves the price unchanged. With a tick of 0.05, 187.13 is
// 3742.6 steps, rounded to 3743, which gives 187.15.
double round_to_tick(double price, double tick) {
    if (!std::isfinite(tick) || tick <= 0.0 || !std::isfinite(price)) return price;
    const double steps = std::round(price / tick);
    // Written back through the tick's own decimals, so that 187.1 is not 187.10000000000002.
    int decimals = 0;
    // Counts how often the tick must be multiplied by ten to become whole: 0.05 takes two, so the
    // scale is 100. The limit of 10 ends the loop for a tick such as 1/3.
    for (double t = tick; decimals < 10 && std::abs(t - std::round(t)) > 1e-9; t *= 10) ++decimals;
    const double scale = std::pow(10.0, decimals);
    return std::round(steps * tick * scale) / scale;
}

// Judges whether a tick is in proportion to the price. Without a usable price only the fixed
// bounds apply.
bool usable_tick(double tick, double price) {
    if (!std::isfinite(tick) || tick <= 0.0) return false;
    if (!std::isfinite(price) || price <= 0.0) return tick <= 1e9 && tick >= 1e-12;
    // At a price of 100 a tick may be as large as 5, or five default ticks if that is more, and no
    // smaller than 0.0000001. The default-tick allowance keeps ordinary ticks usable at very low
    // prices.
    return (tick <= 5 * kDefaultTick || tick <= price / 20.0) && tick >= price * 1e-9;
}

// Writes the price with 15 significant digits and reads it back, so 0.30000000000000004 becomes
// 0.3. If either step fails, the price is returned as it was.
double clean_price(double price) {
    if (!std::isfinite(price)) return price;
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, price, std::chars_format::general, 15);
    if (written.ec != std::errc{}) return price;
    double back = price;
    const auto read = std::from_chars(buffer, written.ptr, back, std::chars_format::general);
    return read.ec == std::errc{} ? back : price;
}

// A missing or disproportionate tick does not block the price: it is then only cleaned, not
// rounded.
double price_to_send(double price, std::optional<double> tick) {
    if (tick && usable_tick(*tick, price)) price = round_to_tick(price, *tick);
    return clean_price(price);
}

// Gives a size without sign, for long and short alike, in whole steps rounded down: 5 held with
// step 1 gives 2. A single step cannot be halved, so 1 held gives 1, the whole position.
std::expected<double, std::string> close_half_quantity(double held, std::optional<double> step) {
    const double size = std::abs(held);
    // A step that is missing, zero, negative or not finite counts as 1.
    const double unit = step && std::isfinite(*step) && *step > 0.0 ? *step : 1.0;
    if (!std::isfinite(size) || size <= 0.0) return std::unexpected("no position to halve");
    // A position a billionth short of a step is read as that step: 0.3 / 0.1 is 3.
    const auto steps_of = [unit](double quantity) {
        const double ratio = quantity / unit;
        // The allowance grows with the ratio, since the rounding error of a division does too.
        return std::floor(ratio + 1e-9 * std::max(1.0, ratio));
    };
    const double held_steps = steps_of(size);
    if (held_steps < 1.0)
        return std::unexpected("holds " + clean_text(size) + ", less than one unit of " + clean_text(unit));
    // The check above ensures at least one step, which clamp needs: its lower bound must not
    // exceed its upper one.
    const double half_steps = std::clamp(std::floor(held_steps / 2.0), 1.0, held_steps);
    // Multiplying back brings the noise in again: 3 * 0.1 is not exactly 0.3 until cleaned.
    return clean_price(half_steps * unit);
}

// A sell stop loosens by moving down, say from 95 to 94, and a buy stop by moving up. An unchanged
// price does not loosen.
bool loosens_stop(OrderSide stop_side, double from, double to) {
    return stop_side == OrderSide::Sell ? to < from : to > from;
}

// Negative ticks move the price down. The result lands on the tick's grid even from a price off
// it: 100.02 plus 3 ticks of 0.05 is 100.17, which becomes 100.15.
std::expected<double, std::string> moved_by_ticks(double price, int ticks, double tick) {
    // Replaces only a tick that is no step at all; one out of proportion to the price is refused
    // below.
    if (!std::isfinite(tick) || tick <= 0.0) tick = kDefaultTick;
    if (!usable_tick(tick, price))
        return std::unexpected("a price step of " + clean_text(tick) + " cannot move a price of " + price_text(price));
    const double moved = round_to_tick(price + ticks * tick, tick);
    // Written as a negation so that NaN is refused as well.
    if (!(moved > 0.0))
        return std::unexpected("a move to " + price_text(price + ticks * tick) +
                               " would take the price to zero or below");
    return moved;
}

// Rounds down to whole units: a risk of 100 over a distance of 1.5 gives 66. The small allowance
// keeps 0.3 / 0.1 at 3. The result is at least 1, so with a risk of 1 and a distance of 5 the
// single unit risks more than asked.
double risk_quantity(double risk, double stop_distance) {
    const double ratio = risk / stop_distance;
    const double whole = std::floor(ratio + 1e-9 * std::max(1.0, ratio));
    return std::max(whole, 1.0);
}

// Works out prices and size from offsets. A buy at 100.02 with tick 0.05, stop offset 1, target
// offset 2 and risk 50 gives entry 100, stop 99, target 102 and quantity 50.
std::expected<BracketPlan, std::string> plan_bracket(OrderSide side, double entry, double stop_offset,
                                                     std::optional<double> target_offset,
                                                     std::optional<double> quantity, std::optional<double> risk,
                                                     double tick) {
    if (!std::isfinite(entry) || entry <= 0.0) return std::unexpected("no entry price above zero");
    if (!std::isfinite(stop_offset) || stop_offset <= 0.0)
        return std::unexpected("stop_offset must be a number above zero");
    if (target_offset && (!std::isfinite(*target_offset) || *target_offset <= 0.0))
        return std::unexpected("target_offset must be a number above zero");
    if (risk && (!std::isfinite(*risk) || *risk <= 0.0)) return std::unexpected("risk must be a number above zero");
    // Risk takes precedence, so a quantity given beside it is neither checked nor used.
    if (!risk && quantity && (!std::isfinite(*quantity) || *quantity <= 0.0))
        return std::unexpected("quantity must be a number above zero");
    const bool buy = side == OrderSide::Buy;
    BracketPlan plan;
    // Rounded first, because the stop and target are measured from the rounded entry.
    plan.entry = round_to_tick(entry, tick);
    plan.stop = round_to_tick(buy ? plan.entry - stop_offset : plan.entry + stop_offset, tick);
    // A buy at 3 with a stop offset of 3 ends here.
    if (plan.stop <= 0.0)
        return std::unexpected("a stop " + price_text(stop_offset) + " from the entry " + price_text(plan.entry) +
                               " would be at zero or below");
    if (target_offset) {
        plan.target = round_to_tick(buy ? plan.entry + *target_offset : plan.entry - *target_offset, tick);
        if (*plan.target <= 0.0)
            return std::unexpected("a target " + price_text(*target_offset) + " from the entry " +
                                   price_text(plan.entry) + " would be at zero or below");
    }
    // Sized by the stop as it will stand, after rounding to the tick.
    plan.quantity = risk ? risk_quantity(*risk, std::abs(plan.entry - plan.stop)) : quantity.value_or(1.0);
    return plan;
}

}  // namespace tessmoor
