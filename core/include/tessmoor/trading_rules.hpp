// The trading rules that read the broker's records: the price an order takes from a quote, a stop
// that triggers at once, what an account holds in a symbol and the price it breaks even at, the
// day's P&L, the time an order is sorted by, and the realised P&L of closing fills (first in,
// first out). Written once, here, for the screen, the hotkeys, the risk gate and the journal
// summary alike.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessmoor/orders.hpp"
#include "tessmoor/records.hpp"
#include "tessmoor/state.hpp"

namespace tessmoor {

// The quote's ask (buying) or bid (selling), else its last price, plus the offset. A side the
// broker withdrew has no price now: the last trade does not stand in for it.
std::optional<double> price_to_trade(const Quote& quote, OrderSide side, std::optional<double> offset);

// The limit price an order of `type` takes from the quote, as the order form fills it in and the
// hotkeys send it: price_to_trade's. A stop order has no limit price: none for it.
std::optional<double> limit_from_quote(const Quote& quote, OrderSide side, OrderType type,
                                       std::optional<double> offset);

// A stop the market has already passed triggers the moment the broker has it: a buy stop at or
// below the ask, a sell stop at or above the bid. Without a stop price, or without that side of
// the quote (none yet, or withdrawn), it is not known to.
bool stop_triggers_at_once(OrderSide side, std::optional<double> stop_price, const Quote* quote);

// What an account holds in one symbol: its rows of that symbol (by the symbol the positions
// table shows: `symbol`, else the position code) added together. The rows are one account's, as
// the trading state keeps them.
struct NetPosition {
    // Signed, short below zero; 0 when flat or when the account has no row of the symbol. A
    // quantity the broker left out or sent as NaN counts as 0.
    double quantity = 0.0;
    // The rows' average cost on the side held, weighted by their sizes: the price the position
    // breaks even at. None when flat, or when a row on that side has no usable cost.
    std::optional<double> average_cost;
    // The row a close operation takes: the first open one, else the first of the symbol (a flat
    // row the broker still lists); none without a row of the symbol.
    const Position* row = nullptr;

    bool open() const { return quantity != 0.0; }
};
NetPosition net_position(const std::vector<Position>& positions, std::string_view symbol);

// The price a working stop breaks even at. A bracket's stop (one with a parent) at its own entry's
// average fill: the position's average may hold older shares bought at other prices, and would
// put the stop on the wrong side of the entry. Any other stop at the average cost of the position
// held in its symbol. `entry` is the stop's parent order as known, or null.
enum class BreakEvenMissing { EntryNotFilled, NoPosition };
std::expected<double, BreakEvenMissing> break_even_price(const Order& stop, const Order* entry,
                                                         const NetPosition& held);

// The day's realised plus open P&L; none when the broker has given neither.
std::optional<double> day_pl(const std::optional<AccountMetrics>& metrics);

// The time text orders are sorted by: transactionTime, else issueTime, else empty.
inline std::string_view order_time_text(const Order& order) {
    if (order.transactionTime) return *order.transactionTime;
    if (order.issueTime) return *order.issueTime;
    return {};
}

// Whether `a` stands above `b` in the orders table, newest first: the later time (one that reads
// as a time by its instant, else by its text; an order without a time last), then the higher
// order id (a broker numbers orders as they are sent, so of two sent within the same second the
// later one), then the key. A strict weak order, the same on every run.
bool shown_before(const Order& a, const Order& b);

// One fill for the realised P&L judged from the position: of the order `key`, `quantity` (above
// zero) of `symbol` bought or sold at `price`.
struct PositionFill {
    std::string key;
    std::string symbol;
    OrderSide side = OrderSide::Buy;
    double quantity = 0;
    double price = 0;
};

// The realised P&L of the closing part of each fill, summed by key, the fills taken in the order
// given (their time order), each symbol starting flat. Opening or closing is judged from the
// position before the fill: against it, the fill closes up to what is held, matched first in,
// first out against the lots that opened it, and the rest (a reversal) opens a lot on its own
// side; with it, or flat, the whole fill opens. A key whose fills closed nothing has no entry. A
// fill whose quantity or price is not a positive finite number is left out.
// `held_before`: what each symbol held before the first fill (signed, negative short), at a price
// not known — a position carried over from an earlier day. A fill that closes any of it has no
// entry: its P&L is not known, and a blank is shown rather than a wrong figure.
std::unordered_map<std::string, double> realised_by_position(
    const std::vector<PositionFill>& fills, const std::unordered_map<std::string, double>& held_before = {});

// The net position held in a symbol now, as the broker reports it; nullopt where it is not known.
using HeldNow = std::function<std::optional<double>(const std::string& symbol)>;

// The realised P&L of each closing order, by order key. An order that says whether it opens or
// closes (dxTrade's position effect) counts when filled: its fill matched against the symbol's
// filled opening orders, first in, first out, in the order of their times. An order that does not
// say (IBKR's) counts by its filled quantity at its average price, judged from the position the
// earlier such orders built (realised_by_position), in the order of their times. With `held_now`,
// the position each such symbol held before its first fill is the one held now less what its
// fills added, and a fill that closes part of that carried position gets no figure; without it,
// or where it knows no position, each symbol starts flat.
std::unordered_map<std::string, double> realised_pnl(const std::vector<const Order*>& orders);
// realised_pnl, with each symbol's carried position found from `held_now`.
std::unordered_map<std::string, double> realised_pnl_held(const std::vector<const Order*>& orders,
                                                          const HeldNow& held_now);

}  // namespace tessmoor
