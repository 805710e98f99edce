// What each position is worth now: the price it could close at (its mark), its market value, its
// open P&L and, where the broker reports it, the day's P&L. Written once, here, for the positions
// table and its tests; pure functions of the records, the quote and the broker's own figures.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tessmoor/records.hpp"
#include "tessmoor/state.hpp"

namespace tessmoor {

// A figure as a broker sent it, when it is one: finite and not the "not known yet" sentinel TWS
// sends (the largest double, or anything near it). None otherwise.
std::optional<double> reported_figure(std::optional<double> value);

// The price a position of `quantity` could close at now: a long sells at the bid, a short buys
// back at the ask; the last trade when that side is missing (never when the broker withdrew it:
// there is no price there now). None for a flat position, without a quote, or without a usable
// price.
std::optional<double> mark_price(const Quote* quote, double quantity);

struct PositionValue {
    std::optional<double> mark;
    std::optional<double> market_value;  // signed with the position: a short's is below zero
    std::optional<double> open_pl;
    std::optional<double> day_pl;  // only the broker's own figure; never estimated
    // The value and the open P&L were worked out here from the quote and the average cost, not
    // reported by the broker: the screen marks them.
    bool estimated = false;
    bool operator==(const PositionValue&) const = default;
};

// A position's average cost per unit: costBasis, else its cost spread over its size. None when
// neither is usable.
std::optional<double> average_cost(const Position& position);

// The position's figures: the broker's where it gave them (`reported`, null when none), else from
// the mark and the average cost (TWS's pnlSingle; null when none came). A zero or unusable quantity is worth nothing
// and shows none.
PositionValue value_position(const Position& position, const Quote* quote, const event::PositionPnl* reported);

// The position's share of the positions' gross value (the sum of the market values without their
// signs), in percent; none without a value of its own or when the gross is zero.
std::optional<double> value_share(const PositionValue& position, const std::vector<PositionValue>& all);
// The same against a gross value found once (gross_value) for a whole table.
std::optional<double> value_share(const PositionValue& position, double gross);
double gross_value(const std::vector<PositionValue>& all);

}  // namespace tessmoor
