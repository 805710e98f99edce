// The order vocabulary both brokers share — side, type, time in force, the final statuses — one
// order as a broker is asked to place it, a bracket, and the trading rules that price and size
// orders: a bracket's prices from the entry, the quantity a sum at risk buys, moves by a tick.
// Pure: every rule is a table row in tests.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessmoor {

enum class OrderSide { Buy, Sell };
enum class OrderType { Limit, Market, Stop, StopLimit };
enum class TimeInForce { Day, Gtc };

// The broker-neutral words: "BUY" / "SELL", "LIMIT" / "MARKET" / "STOP" / "STOP_LIMIT", "DAY" / "GTC".
const char* side_text(OrderSide side);
const char* type_text(OrderType type);
const char* tif_text(TimeInForce tif);
std::optional<OrderSide> side_from_text(std::string_view text);
std::optional<OrderType> type_from_text(std::string_view text);
std::optional<TimeInForce> tif_from_text(std::string_view text);

OrderSide opposite(OrderSide side);
// Whether the type is priced by a limit price, by a stop (trigger) price.
bool has_limit_price(OrderType type);
bool has_stop_price(OrderType type);

// Statuses after which an order never changes again (filled, cancelled, rejected, expired).
bool is_final_status(std::string_view status);

// One order as a broker is asked to place it.
struct NewOrder {
    std::string symbol;
    OrderSide side = OrderSide::Buy;
    OrderType type = OrderType::Limit;
    TimeInForce tif = TimeInForce::Day;
    double quantity = 0;
    std::optional<double> limit_price;  // LIMIT and STOP_LIMIT
    std::optional<double> stop_price;   // STOP and STOP_LIMIT: the price that triggers it
    // A bracket child's parent, by the broker's order id: sent again when the child is replaced.
    std::optional<std::string> parent_id;
    // dxTrade's own: the position an order opens or closes, and the instrument's id.
    std::optional<std::string> position_effect;
    std::optional<std::string> instrument_id;
    // The account the order goes to, fixed when the trader pressed its key. Empty: the account the
    // connector is on when the order is sent.
    std::string account;
    bool operator==(const NewOrder&) const = default;
};

// An entry with its protective orders: a take-profit limit and a stop-loss stop for the same
// quantity on the other side. The broker holds them until the entry fills; when one fills, the
// other is cancelled.
struct BracketOrder {
    NewOrder entry;  // LIMIT or MARKET
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    bool operator==(const BracketOrder&) const = default;
};

// The refusal of an order before anything is sent, naming the field and why; nothing when it may
// go. The type's prices must be present, finite and above zero, the quantity too; a price the type
// does not use is not sent.
std::optional<std::string> order_refusal(const NewOrder& order);

// The same for a bracket, whose entry is judged at `entry_price` (the limit price, or for a market
// entry the quote it will meet; none when there is no quote): a buy's stop loss must lie below the
// entry and its take profit above, a sell's the other way round.
std::optional<std::string> bracket_refusal(const BracketOrder& bracket, std::optional<double> entry_price);

// The price `price` rounded to the nearest multiple of `tick` (a tick that is not positive and
// finite leaves it as it is).
double round_to_tick(double price, double tick);

// The minimum price step when the broker has not said: one cent.
inline constexpr double kDefaultTick = 0.01;

// Whether `tick` can serve as the price step of an order at `price`: finite and above zero, at
// most a nickel or a twentieth of the price (a step of 100 on a 400 order is no step), and not so
// small that a step would not change the price (below a billionth of it).
bool usable_tick(double tick, double price);

// `price` without binary float noise: 180.63000000000002 becomes 180.63. Fifteen significant
// digits always survive the trip through a double, so no price a trader can mean is changed.
double clean_price(double price);

// `price` as it leaves for the broker: on the tick when the tick is usable for it, and without
// float noise either way.
double price_to_send(double price, std::optional<double> tick);

// The size that closes half of a position of `held` units (either sign) in steps of `step`
// (whole units when the broker states no usable step): half rounded down to a step, at least one
// step, never more than is held. An error text when less than one step is held.
std::expected<double, std::string> close_half_quantity(double held, std::optional<double> step);

// Whether a stop on `stop_side` moved from `from` to `to` goes further from the market: a sell
// stop (protecting a long) lower, a buy stop (protecting a short) higher.
bool loosens_stop(OrderSide stop_side, double from, double to);

// A working order's price moved by `ticks` steps of `tick`; an error text when the move would take
// it to zero or below, or when the tick is not usable for the price.
std::expected<double, std::string> moved_by_ticks(double price, int ticks, double tick);

// A bracket hotkey's orders, from the entry price, the binding's offsets and its size: the stop lies
// `stop_offset` from the entry against the position, the target `target_offset` in its favour.
// With `risk`, quantity = floor(risk / stop_offset), at least 1.
struct BracketPlan {
    double entry = 0;
    double stop = 0;
    std::optional<double> target;
    double quantity = 0;
    bool operator==(const BracketPlan&) const = default;
};
std::expected<BracketPlan, std::string> plan_bracket(OrderSide side, double entry, double stop_offset,
                                                     std::optional<double> target_offset,
                                                     std::optional<double> quantity, std::optional<double> risk,
                                                     double tick = kDefaultTick);

// The quantity a sum at risk buys with the stop `stop_distance` away: floor(risk / distance), at
// least 1. A ratio within a billionth below a whole number counts as that number: 50 / 0.2 is 250.
double risk_quantity(double risk, double stop_distance);

}  // namespace tessmoor
