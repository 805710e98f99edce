// What an account holds in a symbol: the one answer the risk gate, the close hotkeys, flatten and
// break-even all read.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "tessmoor/trading_rules.hpp"

namespace tessmoor {
namespace net_rows {

Position held_row(std::optional<const char*> symbol, std::optional<double> quantity, std::optional<double> cost,
                  const char* uid, std::optional<const char*> code = std::nullopt) {
    Position p;
    p.uid = uid;
    if (symbol) p.symbol = *symbol;
    p.quantity = quantity;
    p.costBasis = cost;
    if (code) p.positionKey = PositionKey{"1", *code};
    return p;
}

TEST(NetPosition, RowsOfOneSymbolAddUpToOneAnswer) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<Position> rows;
        const char* symbol;
        double quantity;
        std::optional<double> average;
        const char* row;  // uid of the row a close takes; nullptr for none
    };
    const Case cases[] = {
        {"no row", {}, "AAPL", 0, std::nullopt, nullptr},
        {"one long row", {held_row("AAPL", 100, 10, "a")}, "AAPL", 100, 10, "a"},
        {"one short row", {held_row("AAPL", -100, 12.5, "a")}, "AAPL", -100, 12.5, "a"},
        {"another symbol's row", {held_row("MSFT", 100, 10, "m")}, "AAPL", 0, std::nullopt, nullptr},
        // Two rows of one symbol: the size is their sum, the break-even price their average by
        // size, not the cost of whichever row came last.
        {"two long rows", {held_row("AAPL", 100, 10, "a"), held_row("AAPL", 300, 12, "b")}, "AAPL", 400, 11.5, "a"},
        {"two short rows",
         {held_row("AAPL", -100, 12.5, "a"), held_row("AAPL", -100, 13.5, "b")},
         "AAPL",
         -200,
         13,
         "a"},
        // Rows on both sides: the net is long, so the long rows' cost is what it breaks even at.
        {"long and short rows", {held_row("AAPL", 100, 10, "a"), held_row("AAPL", -30, 12, "b")}, "AAPL", 70, 10, "a"},
        {"rows that cancel out",
         {held_row("AAPL", 100, 10, "a"), held_row("AAPL", -100, 11, "b")},
         "AAPL",
         0,
         std::nullopt,
         "a"},
        // A flat row the broker still lists holds nothing: the open row behind it is the position.
        {"flat row before an open one",
         {held_row("AAPL", 0, 5, "z"), held_row("AAPL", 50, 20, "b")},
         "AAPL",
         50,
         20,
         "b"},
        {"flat row alone", {held_row("AAPL", 0, 5, "z")}, "AAPL", 0, std::nullopt, "z"},
        {"quantity left out", {held_row("AAPL", std::nullopt, 5, "z")}, "AAPL", 0, std::nullopt, "z"},
        {"quantity not a number", {held_row("AAPL", nan, 5, "n"), held_row("AAPL", 10, 7, "b")}, "AAPL", 10, 7, "b"},
        // A row without a symbol is the one the table shows under its position code.
        {"row known by its code", {held_row(std::nullopt, 5, 3, "c", "EURUSD")}, "EURUSD", 5, 3, "c"},
        {"row with neither", {held_row(std::nullopt, 5, 3, "c")}, "", 0, std::nullopt, nullptr},
        // Part of the position at an unknown cost: no break-even price rather than a wrong one.
        {"a row without its cost",
         {held_row("AAPL", 100, 10, "a"), held_row("AAPL", 100, std::nullopt, "b")},
         "AAPL",
         200,
         std::nullopt,
         "a"},
        {"a cost of zero", {held_row("AAPL", 100, 0, "a")}, "AAPL", 100, std::nullopt, "a"},
        {"a cost on the other side only",
         {held_row("AAPL", 100, 10, "a"), held_row("AAPL", -30, std::nullopt, "b")},
         "AAPL",
         70,
         10,
         "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NetPosition net = net_position(c.rows, c.symbol);
        EXPECT_DOUBLE_EQ(net.quantity, c.quantity);
        EXPECT_EQ(net.open(), c.quantity != 0.0);
        ASSERT_EQ(net.average_cost.has_value(), c.average.has_value());
        if (c.average) {
            EXPECT_DOUBLE_EQ(*net.average_cost, *c.average);
        }
        if (c.row == nullptr) {
            EXPECT_EQ(net.row, nullptr);
        } else {
            ASSERT_NE(net.row, nullptr);
            EXPECT_EQ(net.row->uid, c.row);
        }
    }
}

TEST(BreakEven, ABracketsStopAtItsEntryAnyOtherAtThePositionsAverage) {
    const auto stop_of = [](std::optional<const char*> parent) {
        Order o;
        o.orderId = "12";
        o.type = "STOP";
        if (parent) o.parentId = *parent;
        return o;
    };
    const auto entry_of = [](std::optional<double> filled, std::optional<double> average) {
        Order o;
        o.orderId = "10";
        o.filledQuantity = filled;
        o.averagePrice = average;
        return o;
    };
    const Order filled = entry_of(250, 187.3049);
    const Order unfilled = entry_of(0, std::nullopt);
    const Order no_price = entry_of(250, std::nullopt);
    const std::vector<Position> held = {held_row("AAPL", 100, 186.20, "a"), held_row("AAPL", 300, 186.80, "b")};
    const std::vector<Position> flat = {held_row("AAPL", 0, 186.20, "a")};
    const std::vector<Position> no_cost = {held_row("AAPL", 100, std::nullopt, "a")};
    using Missing = BreakEvenMissing;
    struct Case {
        const char* name;
        Order stop;
        const Order* entry;
        const std::vector<Position>* positions;
        std::optional<double> price;
        Missing missing;
    };
    const Case cases[] = {
        // The entry's fill, not the position's 186.65 of older shares too.
        {"bracket stop, entry filled", stop_of("10"), &filled, &held, 187.3049, {}},
        {"bracket stop, entry not filled", stop_of("10"), &unfilled, &held, std::nullopt, Missing::EntryNotFilled},
        {"bracket stop, entry without a price", stop_of("10"), &no_price, &held, std::nullopt, Missing::EntryNotFilled},
        {"bracket stop, entry unknown", stop_of("10"), nullptr, &held, std::nullopt, Missing::EntryNotFilled},
        {"own stop, two rows held", stop_of(std::nullopt), nullptr, &held, 186.65, {}},
        {"own stop, empty parent", stop_of(""), nullptr, &held, 186.65, {}},
        {"own stop, flat", stop_of(std::nullopt), nullptr, &flat, std::nullopt, Missing::NoPosition},
        {"own stop, cost unknown", stop_of(std::nullopt), nullptr, &no_cost, std::nullopt, Missing::NoPosition},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto price = break_even_price(c.stop, c.entry, net_position(*c.positions, "AAPL"));
        ASSERT_EQ(price.has_value(), c.price.has_value());
        if (c.price) {
            EXPECT_DOUBLE_EQ(*price, *c.price);
        } else {
            EXPECT_EQ(price.error(), c.missing);
        }
    }
}

}  // namespace net_rows
}  // namespace tessmoor
