#include "tessmoor/risk.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <string_view>

namespace tessmoor::risk {

namespace {

// Limits and quantities as the trader wrote them: 100, 0.5, 25000.
std::string number(double v) {
    // to_chars writes the shortest text that reads back as the same double, which fits in 64
    // characters. It adds no terminating zero, so res.ptr marks the end.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

std::string money(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

std::string number(std::size_t v) {
    return std::to_string(v);
}
std::string number(std::uint32_t v) {
    return std::to_string(v);
}

// Fills each "{}" of `pattern` with the next text, in order.
std::string fill(std::string_view pattern, std::initializer_list<std::string> parts) {
    std::string out;
    auto next = parts.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // Inserted text is not scanned again, so a "{}" inside a part stays as it is. Once the
        // parts run out, a further "{}" is copied literally.
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next != parts.end()) {
            out += *next++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

Decision refuse(std::string reason, std::optional<double> value) {
    return Decision{Verdict::Refuse, std::move(reason), value};
}

}  // namespace

std::optional<double> valuation_price(const Order& order, const Context& context) {
    std::optional<double> touch = order.buy ? context.ask : context.bid;
    if (!touch) touch = order.buy ? context.bid : context.ask;
    if (order.stop_price) {
        // Triggered, a stop trades at the market: never better than its trigger, and at once at the
        // market when that is already past the trigger.
        const double stop = *order.stop_price;
        const std::optional<double> side = order.buy ? context.ask : context.bid;
        double price = side ? (order.buy ? std::max(stop, *side) : std::min(stop, *side)) : stop;
        if (order.limit_price) price = std::max(price, *order.limit_price);
        return price;
    }
    if (!order.limit_price) return touch;
    if (!touch) return order.limit_price;
    // A marketable limit fills at the market, not at its limit: a sell at 0.01 against a bid of
    // 412 is worth 412 a share, and a buy above the ask is bought at the ask.
    return order.buy ? std::min(*order.limit_price, *touch) : std::max(*order.limit_price, *touch);
}

// Selling 100 out of a long 100 counts as an exit; selling 150 does not, because it would flip to
// short 50 and must face the limits. An unknown (NaN) position never counts as one.
bool reduces_position(const Order& order, double position) {
    if (position == 0 || std::isnan(position)) return false;
    const bool closes_long = position > 0 && !order.buy;
    const bool closes_short = position < 0 && order.buy;
    return (closes_long || closes_short) && order.quantity <= std::abs(position);
}

// The limit is a positive amount and a loss is negative: with a limit of 500, a day at -500 has
// already reached it.
bool loss_limit_reached(const RiskConfig& limits, std::optional<double> day_pl) {
    return limits.daily_loss_limit && day_pl && *day_pl <= -*limits.daily_loss_limit;
}

bool quote_too_old(const RiskConfig& limits, std::optional<std::chrono::milliseconds> age) {
    return limits.max_quote_age_ms && age && *age > std::chrono::milliseconds(*limits.max_quote_age_ms);
}

Decision check(const RiskConfig& limits, const Order& order, const Context& context) {
    // The brake stops a runaway key whatever the orders do, exits included.
    if (limits.max_orders_per_minute && context.sent_last_minute >= *limits.max_orders_per_minute) {
        return refuse(fill("{} orders in the last minute, max_orders_per_minute is {}",
                           {number(context.sent_last_minute), number(*limits.max_orders_per_minute)}),
                      std::nullopt);
    }

    // A price taken from an old quote is a price the market may have left, an exit's too; checked
    // again as the order leaves, since a confirmation can keep it waiting.
    if (order.priced_from_quote && quote_too_old(limits, context.quote_age)) {
        return refuse(
            fill("the quote for {} is {} ms old, max_quote_age_ms is {}",
                 {order.symbol, std::to_string(context.quote_age->count()), number(*limits.max_quote_age_ms)}),
            std::nullopt);
    }

    const std::optional<double> price = valuation_price(order, context);
    std::optional<double> value;
    if (price) value = std::abs(order.quantity) * *price;

    // Getting out of a position is never blocked by a size or loss limit.
    if (reduces_position(order, context.position)) return Decision{Verdict::Pass, {}, value};

    if (limits.max_order_quantity && order.quantity > *limits.max_order_quantity) {
        return refuse(fill("quantity {} is above max_order_quantity {}",
                           {number(order.quantity), number(*limits.max_order_quantity)}),
                      value);
    }
    if (limits.max_order_value) {
        if (!value) {
            return refuse(fill("no quote for {} to value a market order against max_order_value {}",
                               {order.symbol, number(*limits.max_order_value)}),
                          value);
        }
        if (*value > *limits.max_order_value) {
            return refuse(
                fill("value {} is above max_order_value {}", {money(*value), number(*limits.max_order_value)}), value);
        }
    }
    if (limits.max_position) {
        const double after = context.position + (order.buy ? order.quantity : -order.quantity);
        if (std::abs(after) > *limits.max_position) {
            return refuse(fill("position in {} would be {}, max_position is {}",
                               {order.symbol, number(after), number(*limits.max_position)}),
                          value);
        }
    }
    if (loss_limit_reached(limits, context.day_pl)) {
        return refuse(fill("day P&L {} is at daily_loss_limit {} — only orders that reduce a position pass",
                           {money(*context.day_pl), number(*limits.daily_loss_limit)}),
                      value);
    }
    if (limits.confirm_above_value && (!value || *value > *limits.confirm_above_value)) {
        return Decision{
            Verdict::Confirm,
            value
                ? fill("value {} is above confirm_above_value {}", {money(*value), number(*limits.confirm_above_value)})
                : fill("no quote to value it against confirm_above_value {}", {number(*limits.confirm_above_value)}),
            value};
    }
    return Decision{Verdict::Pass, {}, value};
}

namespace {
// Below this a quantity is a rounding rest, not a share.
constexpr double kNoQuantity = 1e-9;
}  // namespace

ClosesInFlight::Id ClosesInFlight::sent(const std::string& symbol, double position, double signed_quantity,
                                        const std::string& position_key) {
    const Id id = next_++;
    reported_.try_emplace(symbol, position);
    closes_.push_back(Close{id, symbol, signed_quantity, std::nullopt, position_key});
    return id;
}

void ClosesInFlight::answered(Id id, bool failed, const std::optional<std::string>& order_id) {
    for (auto it = closes_.begin(); it != closes_.end(); ++it) {
        if (it->id != id) continue;
        if (failed)
            closes_.erase(it);
        else
            it->order_id = order_id;
        // The erase above invalidates the iterator, so the loop must end here.
        break;
    }
    forget_settled();
}

void ClosesInFlight::positions_reported(const std::function<double(const std::string&)>& position_of) {
    for (auto& [symbol, reported] : reported_) {
        const double now = position_of(symbol);
        // The baseline stays put, so the next real figure covers the whole move.
        if (std::isnan(now)) continue;
        // The move is the broker filling these closes, oldest first; a move the other way (a buy
        // elsewhere while a sell is closing) fills none of them.
        double moved = now - reported;
        reported = now;
        for (Close& close : closes_) {
            if (close.symbol != symbol || std::abs(moved) < kNoQuantity) continue;
            if ((close.quantity < 0) != (moved < 0)) continue;
            // With closes of -30 and -50 and a position going from 100 to 60, the move is -40: the
            // first close takes 30 and drops to 0, the second takes 10 and keeps -40.
            const double done = std::min(std::abs(moved), std::abs(close.quantity));
            const double sign = close.quantity < 0 ? -1.0 : 1.0;
            close.quantity -= sign * done;
            moved -= sign * done;
        }
    }
    // Must wait until the loop is over, since it erases from the map being walked.
    forget_settled();
}

void ClosesInFlight::order_ended(const std::string& order_id) {
    // A close with no order id yet matches nothing here and stays.
    std::erase_if(closes_, [&](const Close& c) { return c.order_id == order_id; });
    forget_settled();
}

// Closes go first, then baselines of symbols with none left, so the next close of such a symbol
// starts from a fresh position.
void ClosesInFlight::forget_settled() {
    std::erase_if(closes_, [](const Close& c) { return std::abs(c.quantity) < kNoQuantity; });
    std::erase_if(reported_, [&](const auto& entry) {
        return std::none_of(closes_.begin(), closes_.end(), [&](const Close& c) { return c.symbol == entry.first; });
    });
}

// The sum is signed, negative for sells still to fill, and 0 for a symbol with no closes.
double ClosesInFlight::pending(const std::string& symbol) const {
    double total = 0;
    for (const Close& c : closes_)
        if (c.symbol == symbol) total += c.quantity;
    return total;
}

bool ClosesInFlight::takes_position(const std::string& symbol, const std::string& position_key) const {
    return std::any_of(closes_.begin(), closes_.end(), [&](const Close& c) {
        return c.symbol == symbol && std::abs(c.quantity) >= kNoQuantity &&
               (position_key.empty() || c.position_key.empty() || c.position_key == position_key);
    });
}

// next_ runs on, so a late answer to a cleared close can't hit a newer one.
void ClosesInFlight::clear() {
    closes_.clear();
    reported_.clear();
}

void Exposure::watch(const std::string& symbol, double position) {
    if (!std::isnan(position)) positions_.try_emplace(symbol, position);
}

void Exposure::sent(const std::string& symbol, double signed_quantity, const std::optional<std::string>& order_id,
                    double position, bool closing) {
    if (std::abs(signed_quantity) < kNoQuantity) return;
    // Listed already (its report came before its answer): the list counts it.
    if (order_id && (orders_.count(*order_id) != 0 || aliases_.count(*order_id) != 0)) return;
    watch(symbol, position);
    sent_.push_back(Sent{symbol, signed_quantity, order_id, closing});
}

void Exposure::orders_reported(const std::vector<ListedOrder>& orders,
                               const std::function<double(const std::string&)>& position_of) {
    for (const ListedOrder& order : orders) {
        if (order.id.empty()) continue;
        const double quantity = std::isfinite(order.quantity) ? std::abs(order.quantity) : 0.0;
        const double filled = std::isfinite(order.filled) ? std::clamp(std::abs(order.filled), 0.0, quantity) : 0.0;
        auto [it, first] = orders_.try_emplace(order.id, Working{order.symbol, order.buy, 0, 0});
        Working& known = it->second;
        if (first) {
            if (!order.alias.empty()) aliases_.insert(order.alias);
            // An order the terminal sent is in the list from now on.
            auto ours = std::find_if(sent_.begin(), sent_.end(), [&](const Sent& s) {
                return s.order_id && (*s.order_id == order.id || (!order.alias.empty() && *s.order_id == order.alias));
            });
            // A send whose answer never came names no order: the first new order of its symbol,
            // side and size the broker lists is taken for it.
            if (ours == sent_.end())
                ours = std::find_if(sent_.begin(), sent_.end(), [&](const Sent& s) {
                    return !s.order_id && s.symbol == order.symbol && (s.quantity > 0) == order.buy &&
                           std::abs(std::abs(s.quantity) - quantity) < kNoQuantity;
                });
            const bool sent_here = ours != sent_.end() || order.sending;
            if (ours != sent_.end()) sent_.erase(ours);
            // Any other order first seen already filled (the account's day before the first list,
            // an order placed elsewhere) filled into the positions as they were reported.
            if (!sent_here) known.filled = filled;
            watch(order.symbol, position_of(order.symbol));
        }
        double fresh = filled - known.filled;
        if (fresh > kNoQuantity) {
            // The position showed it already: a move no fill had explained.
            if (const auto early = early_.find({order.symbol, order.buy}); early != early_.end()) {
                const double shown = std::min(early->second, fresh);
                early->second -= shown;
                fresh -= shown;
                if (early->second < kNoQuantity) early_.erase(early);
            }
        }
        if (fresh > kNoQuantity) {
            watch(order.symbol, position_of(order.symbol));
            Unshown& unshown = unshown_[{order.symbol, order.buy}];
            unshown.quantity += fresh;
            unshown.reports = 0;
        }
        known.filled = std::max(known.filled, filled);
        known.rest = order.final ? 0.0 : std::max(0.0, quantity - known.filled);
    }
}

void Exposure::positions_reported(const std::function<double(const std::string&)>& position_of) {
    early_.clear();
    for (auto& [symbol, last] : positions_) {
        const double now = position_of(symbol);
        if (std::isnan(now)) continue;
        const double moved = now - last;
        last = now;
        if (std::abs(moved) < kNoQuantity) continue;
        // A move up shows buys filled, a move down sells; the fills reported first are shown first.
        const std::pair<std::string, bool> side{symbol, moved > 0};
        double left = std::abs(moved);
        if (const auto it = unshown_.find(side); it != unshown_.end()) {
            const double shown = std::min(left, it->second.quantity);
            it->second.quantity -= shown;
            left -= shown;
        }
        if (left > kNoQuantity) early_[side] = left;
    }
    for (auto it = unshown_.begin(); it != unshown_.end();) {
        if (++it->second.reports >= 2) it->second.quantity = 0;
        it = it->second.quantity < kNoQuantity ? unshown_.erase(it) : std::next(it);
    }
    // Only the symbols where something may still fill are measured.
    std::erase_if(positions_, [&](const auto& entry) {
        const std::string& symbol = entry.first;
        const bool waiting =
            std::any_of(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.symbol == symbol; }) ||
            unshown_.count({symbol, true}) != 0 || unshown_.count({symbol, false}) != 0 ||
            std::any_of(orders_.begin(), orders_.end(),
                        [&](const auto& o) { return o.second.symbol == symbol && o.second.rest > kNoQuantity; });
        return !waiting;
    });
}

double Exposure::on_side(const std::string& symbol, bool buy, bool with_closes) const {
    double total = 0;
    for (const Sent& s : sent_)
        if (s.symbol == symbol && (s.quantity > 0) == buy && (with_closes || !s.closing)) total += std::abs(s.quantity);
    if (!with_closes) return total;
    for (const auto& [id, order] : orders_)
        if (order.symbol == symbol && order.buy == buy) total += order.rest;
    if (const auto it = unshown_.find({symbol, buy}); it != unshown_.end()) total += it->second.quantity;
    return total;
}

void Exposure::clear() {
    *this = Exposure{};
}

// Drops sends from the front until one is under a minute old; a send exactly 60 seconds ago no
// longer counts. This relies on times being noted in ascending order.
std::size_t SendCounter::in_last_minute(Clock::time_point now) {
    while (!sends_.empty() && now - sends_.front() >= std::chrono::minutes(1)) sends_.pop_front();
    return sends_.size();
}

void SendCounter::note(Clock::time_point now) {
    sends_.push_back(now);
}

}  // namespace tessmoor::risk
