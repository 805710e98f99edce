// The trading rules that read the broker's records.
#include "tessmoor/trading_rules.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_set>

#include "tessmoor/journal_read.hpp"

namespace tessmoor {

// A buyer pays the ask and a seller gets the bid. The last price stands in only for a side that is
// missing but not withdrawn: no ask, last 50 and offset 0.05 give 50.05, while a withdrawn ask
// gives no price.
std::optional<double> price_to_trade(const Quote& quote, OrderSide side, std::optional<double> offset) {
    const bool buying = side == OrderSide::Buy;
    std::optional<double> price = buying ? quote.ask : quote.bid;
    const bool withdrawn = buying ? quote.ask_withdrawn : quote.bid_withdrawn;
    if (!price && !withdrawn) price = quote.last;
    if (!price) return std::nullopt;
    return *price + offset.value_or(0.0);
}

std::optional<double> limit_from_quote(const Quote& quote, OrderSide side, OrderType type,
                                       std::optional<double> offset) {
    if (type == OrderType::Stop) return std::nullopt;
    return price_to_trade(quote, side, offset);
}

bool stop_triggers_at_once(OrderSide side, std::optional<double> stop_price, const Quote* quote) {
    if (!stop_price || quote == nullptr) return false;
    if (side == OrderSide::Buy) return quote->ask && *stop_price <= *quote->ask;
    return quote->bid && *stop_price >= *quote->bid;
}

NetPosition net_position(const std::vector<Position>& positions, std::string_view symbol) {
    NetPosition net;
    const Position* first_open = nullptr;
    std::vector<const Position*> open;
    for (const Position& position : positions) {
        const auto shown = position_display_symbol(position);
        if (!shown || shown->empty() || *shown != symbol) continue;
        if (net.row == nullptr) net.row = &position;
        const double q = position.quantity.value_or(0.0);
        if (std::isnan(q) || q == 0.0) continue;
        if (first_open == nullptr) first_open = &position;
        net.quantity += q;
        open.push_back(&position);
    }
    if (first_open != nullptr) net.row = first_open;
    // Rows that cancel each other out to nothing leave a flat position, not a rounding crumb.
    if (std::abs(net.quantity) < 1e-9) net.quantity = 0.0;
    if (!net.open()) return net;
    double size = 0.0;
    double cost = 0.0;
    for (const Position* position : open) {
        const double q = *position->quantity;
        if ((q < 0) != (net.quantity < 0)) continue;
        const auto basis = position->costBasis;
        if (!basis || !std::isfinite(*basis) || *basis <= 0.0) return net;
        size += std::abs(q);
        cost += std::abs(q) * *basis;
    }
    if (std::isfinite(cost / size)) net.average_cost = cost / size;
    return net;
}

std::expected<double, BreakEvenMissing> break_even_price(const Order& stop, const Order* entry,
                                                         const NetPosition& held) {
    if (stop.parentId && !stop.parentId->empty()) {
        const bool filled = entry != nullptr && entry->filledQuantity && *entry->filledQuantity != 0.0;
        const auto price = filled ? entry->averagePrice : std::nullopt;
        if (!price || !std::isfinite(*price) || *price <= 0.0) return std::unexpected(BreakEvenMissing::EntryNotFilled);
        return *price;
    }
    if (!held.open() || !held.average_cost) return std::unexpected(BreakEvenMissing::NoPosition);
    return *held.average_cost;
}

// One missing part counts as 0, but both missing means unknown, not a result of 0.
std::optional<double> day_pl(const std::optional<AccountMetrics>& metrics) {
    if (!metrics || (!metrics->dayClosedPl && !metrics->openPl)) return std::nullopt;
    return metrics->dayClosedPl.value_or(0.0) + metrics->openPl.value_or(0.0);
}

namespace {

// Order ids of digits compare as numbers (a longer one is larger), anything else as text.
int compare_ids(std::string_view a, std::string_view b) {
    const auto digits = [](std::string_view t) {
        return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (digits(a) && digits(b)) {
        while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
        while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    }
    const int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

bool shown_before(const Order& a, const Order& b) {
    const std::string_view ta = order_time_text(a);
    const std::string_view tb = order_time_text(b);
    if (ta.empty() != tb.empty()) return !ta.empty();
    if (!ta.empty()) {
        const auto ma = time_text_ms(ta);
        const auto mb = time_text_ms(tb);
        if (ma && mb) {
            if (*ma != *mb) return *ma > *mb;
        } else if (ma.has_value() != mb.has_value()) {
            return ma.has_value();  // a time that reads as one before one that does not
        } else if (const int c = ta.compare(tb); c != 0) {
            return c > 0;
        }
    }
    if (const int c = compare_ids(a.orderId.value_or(""), b.orderId.value_or("")); c != 0) return c > 0;
    return order_key(a).value_or("") < order_key(b).value_or("");
}

std::unordered_map<std::string, double> realised_by_position(
    const std::vector<PositionFill>& fills, const std::unordered_map<std::string, double>& held_before) {
    struct Lot {
        double price;  // NaN: held before the first fill, at a price not known
        double size;
    };
    // Per symbol: the lots of the position held, oldest first, all on the side `long_held` says.
    struct Held {
        std::deque<Lot> lots;
        bool long_held = true;
    };
    // A remainder this small is float noise of the matching, never a share.
    constexpr double kDust = 1e-9;
    std::unordered_map<std::string, Held> held;
    for (const auto& [symbol, quantity] : held_before) {
        if (!std::isfinite(quantity) || std::abs(quantity) <= kDust) continue;
        held[symbol] = Held{{{std::numeric_limits<double>::quiet_NaN(), std::abs(quantity)}}, quantity > 0};
    }
    std::unordered_map<std::string, double> result;
    // The fills that closed part of a position of unknown price: their P&L is not known.
    std::unordered_set<std::string> unknown;
    for (const PositionFill& fill : fills) {
        if (!std::isfinite(fill.quantity) || !(fill.quantity > 0) || !std::isfinite(fill.price) || !(fill.price > 0))
            continue;
        Held& position = held[fill.symbol];
        const bool buy = fill.side == OrderSide::Buy;
        double remaining = fill.quantity;
        if (!position.lots.empty() && position.long_held != buy) {
            double sum = 0;
            while (remaining > kDust && !position.lots.empty()) {
                Lot& lot = position.lots.front();
                const double matched = std::min(remaining, lot.size);
                lot.size -= matched;
                remaining -= matched;
                if (std::isnan(lot.price))
                    unknown.insert(fill.key);
                else
                    sum += buy ? (lot.price - fill.price) * matched : (fill.price - lot.price) * matched;
                if (lot.size <= kDust) position.lots.pop_front();
            }
            result[fill.key] += sum;
        }
        if (remaining > kDust) {
            if (position.lots.empty()) position.long_held = buy;
            position.lots.push_back({fill.price, remaining});
        }
    }
    for (const std::string& key : unknown) result.erase(key);
    return result;
}

namespace {

// The orders that do not say whether they open or close (IBKR's), judged from the position: every
// order with a fill, at its filled quantity and average price, in the order of their times.
std::unordered_map<std::string, double> realised_without_effect(const std::vector<const Order*>& orders,
                                                                const HeldNow& held_now) {
    std::vector<const Order*> sorted;
    for (const Order* o : orders) {
        if (o->legs && !o->legs->empty() && o->legs->front().positionEffect) continue;
        if (!o->filledQuantity || !o->averagePrice || !o->side || !o->instrument || o->instrument->empty()) continue;
        sorted.push_back(o);
    }
    if (sorted.empty()) return {};
    // Oldest first, as the table would list them from the bottom: times to the second tie for a
    // buy and its sell sent within the same second, and the broker's order ids, which grow as
    // orders are sent, decide then.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Order* a, const Order* b) { return shown_before(*b, *a); });
    std::vector<PositionFill> fills;
    for (const Order* t : sorted) {
        const Order& o = *t;
        const auto side = side_from_text(*o.side);
        const auto key = order_key(o);
        if (!side || !key || key->empty()) continue;
        fills.push_back({*key, *o.instrument, *side, std::abs(*o.filledQuantity), *o.averagePrice});
    }
    // What each symbol held before its first fill: what it holds now less what the fills added.
    std::unordered_map<std::string, double> held_before;
    if (held_now) {
        std::unordered_map<std::string, double> added;
        for (const PositionFill& fill : fills)
            if (std::isfinite(fill.quantity) && fill.quantity > 0)
                added[fill.symbol] += fill.side == OrderSide::Buy ? fill.quantity : -fill.quantity;
        for (const auto& [symbol, quantity] : added)
            if (const auto now = held_now(symbol); now && std::isfinite(*now)) held_before[symbol] = *now - quantity;
    }
    return realised_by_position(fills, held_before);
}

}  // namespace

std::unordered_map<std::string, double> realised_pnl(const std::vector<const Order*>& orders) {
    return realised_pnl_held(orders, {});
}

std::unordered_map<std::string, double> realised_pnl_held(const std::vector<const Order*>& orders,
                                                          const HeldNow& held_now) {
    enum class Effect { None, Opening, Closing };
    const auto effect = [](const Order& o) {
        if (!o.legs || o.legs->empty() || !o.legs->front().positionEffect) return Effect::None;
        const std::string& text = *o.legs->front().positionEffect;
        return text == "OPENING" ? Effect::Opening : text == "CLOSING" ? Effect::Closing : Effect::None;
    };
    // Only filled opening or closing orders take part; keeping their relative order keeps the
    // stable sort's result the same as sorting all of them.
    struct Fill {
        std::string_view time;
        const Order* order;
    };
    std::vector<Fill> sorted;
    for (const Order* o : orders) {
        if (o->status && *o->status == "FILLED" && effect(*o) != Effect::None)
            sorted.push_back({order_time_text(*o), o});
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const Fill& a, const Fill& b) { return a.time < b.time; });
    std::vector<const Order*> fills;
    fills.reserve(sorted.size());
    for (const Fill& fill : sorted) fills.push_back(fill.order);

    struct Lot {
        double price;
        double size;
    };
    std::unordered_map<std::string, std::deque<Lot>> lots;
    for (const Order* o : fills) {
        if (effect(*o) != Effect::Opening || !o->averagePrice || !o->filledQuantity || *o->filledQuantity == 0)
            continue;
        if (!o->instrument || o->instrument->empty()) continue;
        lots[*o->instrument].push_back({*o->averagePrice, std::abs(*o->filledQuantity)});
    }
    std::unordered_map<std::string, double> result = realised_without_effect(orders, held_now);
    if (lots.empty()) return result;

    for (const Order* o : fills) {
        if (effect(*o) != Effect::Closing || !o->averagePrice) continue;
        double remaining = std::abs(o->filledQuantity.value_or(0.0));
        const auto key = order_key(*o);
        if (!(remaining > 0) || !key || key->empty()) continue;
        const auto found = lots.find(o->instrument.value_or(""));
        if (found == lots.end()) continue;
        std::deque<Lot>& queue = found->second;
        const double close = *o->averagePrice;
        const bool buy = o->side && *o->side == "BUY";
        double sum = 0;
        while (remaining > 0 && !queue.empty()) {
            Lot& lot = queue.front();
            const double matched = std::min(remaining, lot.size);
            lot.size -= matched;
            remaining -= matched;
            sum += buy ? (lot.price - close) * matched : (close - lot.price) * matched;
            if (lot.size < 0.0001) queue.pop_front();
        }
        result[*key] = sum;
    }
    return result;
}

}  // namespace tessmoor
