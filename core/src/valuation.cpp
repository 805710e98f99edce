// What each position is worth now.
#include "tessmoor/valuation.hpp"

#include <cmath>

namespace tessmoor {

namespace {

// TWS sends Double.MAX for a figure it has not worked out yet; anything this large is no amount
// of money any account holds.
constexpr double kLargestFigure = 1e300;

// A zero quantity counts as missing, so average_cost can divide by the result.
std::optional<double> usable_quantity(const Position& position) {
    const auto q = position.quantity;
    if (!q || !std::isfinite(*q) || *q == 0.0) return std::nullopt;
    return q;
}

}  // namespace

// Negative figures pass, since a loss is a real amount; NaN, infinities and magnitudes from
// kLargestFigure up become nullopt.
std::optional<double> reported_figure(std::optional<double> value) {
    if (!value || !std::isfinite(*value) || std::abs(*value) >= kLargestFigure) return std::nullopt;
    return value;
}

std::optional<double> mark_price(const Quote* quote, double quantity) {
    if (quote == nullptr || !std::isfinite(quantity) || quantity == 0.0) return std::nullopt;
    const bool longs = quantity > 0;
    // A long is marked at the bid, where it could be sold, and a short at the ask, where it could
    // be bought back.
    std::optional<double> price = longs ? quote->bid : quote->ask;
    const bool withdrawn = longs ? quote->bid_withdrawn : quote->ask_withdrawn;
    // The last trade stands in for a side that is merely absent; a withdrawn side without a price
    // leaves the position unmarked.
    if (!price && !withdrawn) price = quote->last;
    if (!price || !quotable_price(*price)) return std::nullopt;
    return price;
}

std::optional<double> average_cost(const Position& position) {
    // A positive costBasis is used as it stands, already per unit; only otherwise is cost divided
    // by quantity.
    if (const auto basis = reported_figure(position.costBasis); basis && *basis > 0.0) return basis;
    const auto q = usable_quantity(position);
    const auto cost = reported_figure(position.cost);
    if (!q || !cost) return std::nullopt;
    // Both signs are dropped, so a short with cost -500 and quantity -100 averages 5.
    const double average = std::abs(*cost) / std::abs(*q);
    if (!std::isfinite(average) || average <= 0.0) return std::nullopt;
    return average;
}

PositionValue value_position(const Position& position, const Quote* quote, const event::PositionPnl* reported) {
    PositionValue out;
    const auto q = usable_quantity(position);
    if (!q) return out;
    out.mark = mark_price(quote, *q);
    if (reported != nullptr) out.day_pl = reported_figure(reported->daily);
    const auto broker_value = reported != nullptr ? reported_figure(reported->value) : std::nullopt;
    const auto broker_open = reported != nullptr ? reported_figure(reported->unrealized) : std::nullopt;
    // Both figures must be usable, so value and open profit never mix broker and estimate; mark
    // and day_pl are kept either way.
    if (broker_value && broker_open) {
        out.market_value = broker_value;
        out.open_pl = broker_open;
        return out;
    }
    if (!out.mark) return out;
    out.estimated = true;
    out.market_value = *out.mark * *q;
    // The signed quantity turns a falling price into a short's gain: -10 at mark 4, average 5,
    // gives +10.
    if (const auto average = average_cost(position)) out.open_pl = (*out.mark - *average) * *q;
    return out;
}

double gross_value(const std::vector<PositionValue>& all) {
    double gross = 0.0;
    // Shorts add to the total: values 300 and -100 make 400.
    for (const PositionValue& each : all)
        if (each.market_value) gross += std::abs(*each.market_value);
    return gross;
}

std::optional<double> value_share(const PositionValue& position, double gross) {
    // The negated comparison also rejects a NaN gross.
    if (!position.market_value || !(gross > 0.0) || !std::isfinite(gross)) return std::nullopt;
    return 100.0 * std::abs(*position.market_value) / gross;
}

// Sums the whole list on each call; for many rows, compute gross_value once and pass it to the
// other overload.
std::optional<double> value_share(const PositionValue& position, const std::vector<PositionValue>& all) {
    return value_share(position, gross_value(all));
}

}  // namespace tessmoor
