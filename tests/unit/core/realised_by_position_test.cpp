// The realised P&L of fills judged from the position before each fill (IBKR's orders say nothing of
// opening or closing): a table of fill sequences — long, short, reversal, partial fills — and the
// orders table's rule over orders without a position effect.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessmoor/trading_rules.hpp"

namespace tessmoor {
namespace position_fills {

PositionFill buy(std::string key, double quantity, double price, std::string symbol = "AAPL") {
    return {std::move(key), std::move(symbol), OrderSide::Buy, quantity, price};
}
PositionFill sell(std::string key, double quantity, double price, std::string symbol = "AAPL") {
    return {std::move(key), std::move(symbol), OrderSide::Sell, quantity, price};
}

TEST(RealisedByPosition, FillSequences) {
    struct Case {
        const char* name;
        std::vector<PositionFill> fills;
        std::map<std::string, double> expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"a long round trip", {buy("b", 100, 10.00), sell("s", 100, 10.25)}, {{"s", 25.0}}},
        {"a short round trip gains when the price fell", {sell("s", 50, 20.0), buy("b", 50, 19.5)}, {{"b", 25.0}}},
        {"adding to a long opens more: nothing realised", {buy("b1", 10, 10), buy("b2", 10, 12)}, {}},
        {"first in, first out across lots",
         {buy("b1", 10, 100), buy("b2", 10, 110), sell("s1", 15, 120), sell("s2", 5, 90)},
         {{"s1", 250.0}, {"s2", -100.0}}},
        {"a reversal closes what is held and opens the rest",
         {buy("b", 10, 100), sell("r", 15, 110), buy("c", 5, 100)},
         {{"r", 100.0}, {"c", 50.0}}},
        {"a reversal from short to long",
         {sell("s", 4, 50), buy("r", 10, 48), sell("c", 6, 49)},
         {{"r", 8.0}, {"c", 6.0}}},
        {"partial fills of one order add up under its key",
         {buy("b", 30, 10.0), buy("b", 70, 10.2), sell("s", 40, 10.5), sell("s", 60, 10.4)},
         // 30 x 0.5 + 10 x 0.3, then 60 x 0.2
         {{"s", 30.0}}},
        {"closing at the opening price realises zero", {buy("b", 5, 10), sell("s", 5, 10)}, {{"s", 0.0}}},
        {"symbols are apart",
         {buy("a", 5, 10, "AAPL"), sell("m", 5, 12, "MSFT"), sell("s", 5, 11, "AAPL")},
         {{"s", 5.0}}},
        {"fills that are not fills are left out",
         {buy("b", 10, 10), sell("x", 0, 11), sell("y", -5, 11), sell("z", nan, 11), sell("w", 5, nan), sell("v", 5, 0),
          sell("s", 10, 11)},
         {{"s", 10.0}}},
        {"flat again, then the other side opens afresh",
         {buy("b", 5, 10), sell("s", 5, 11), sell("o", 5, 12)},
         {{"s", 5.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pnl = realised_by_position(c.fills);
        std::map<std::string, double> got(pnl.begin(), pnl.end());
        ASSERT_EQ(got.size(), c.expected.size());
        for (const auto& [key, value] : c.expected) {
            ASSERT_TRUE(got.contains(key)) << key;
            EXPECT_NEAR(got[key], value, 1e-9) << key;
        }
    }
}

Order ibkr_order(std::string id, std::string side, double filled, double average, std::string time,
                 std::string status = "FILLED") {
    Order o;
    o.orderId = id;
    o.orderChainId = id;
    o.instrument = "AAPL";
    o.side = std::move(side);
    o.status = std::move(status);
    o.filledQuantity = filled;
    o.averagePrice = average;
    o.issueTime = std::move(time);
    return o;
}

// IBKR's orders carry no position effect: the table's P&L column and the journal summary judge
// them from the position, in time order whatever order the table holds them in; an order
// cancelled after part of it filled traded that part.
TEST(RealisedByPosition, OrdersWithoutAPositionEffect) {
    const std::vector<Order> orders = {
        ibkr_order("4", "BUY", 50, 10.00, "2026-12-15T14:34:00Z"),
        ibkr_order("3", "SELL", 150, 10.40, "2026-12-15T14:33:00Z"),
        ibkr_order("2", "SELL", 40, 10.30, "2026-12-15T14:32:00Z", "CANCELLED"),
        ibkr_order("1", "BUY", 100, 10.00, "2026-12-15T14:31:00Z"),
        ibkr_order("0", "BUY", 0, 0, "2026-12-15T14:30:00Z", "CANCELLED"),
    };
    std::vector<const Order*> pointers;
    for (const Order& o : orders) pointers.push_back(&o);
    const auto pnl = realised_pnl(pointers);
    std::map<std::string, double> got(pnl.begin(), pnl.end());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NEAR(got["2"], 40 * 0.30, 1e-9);
    // 60 close the rest of the long, 90 open a short.
    EXPECT_NEAR(got["3"], 60 * 0.40, 1e-9);
    EXPECT_NEAR(got["4"], 50 * 0.40, 1e-9);

    // A buy and its sell within the same second, newest first as the table holds them: the order
    // ids tell which came first, and the sell is the closing one.
    const std::vector<Order> same_second = {
        ibkr_order("12", "SELL", 100, 100.50, "2026-12-15T14:31:00Z"),
        ibkr_order("11", "BUY", 100, 100.02, "2026-12-15T14:31:00Z"),
    };
    const auto quick = realised_pnl({&same_second[0], &same_second[1]});
    ASSERT_EQ(quick.size(), 1u);
    EXPECT_NEAR(quick.at("12"), 48.0, 1e-9);
}

// A position carried over from an earlier day was bought at a price the day's fills do not tell:
// a fill that closes any of it has no figure (a blank), never one made up by taking it as opening.
TEST(RealisedByPosition, APositionCarriedOverIsClosedWithoutAFigure) {
    struct Case {
        const char* name;
        std::map<std::string, double> held_before;
        std::vector<PositionFill> fills;
        std::map<std::string, double> expected;
    };
    const std::vector<Case> cases = {
        {"a carried long sold, then bought back and sold again",
         {{"AAPL", 100}},
         {sell("s", 100, 11), buy("b", 100, 10), sell("t", 100, 10.5)},
         {{"t", 50.0}}},
        {"a sale larger than the carried long: part unknown, so no figure; the short it opens is known",
         {{"AAPL", 50}},
         {sell("s", 80, 11), buy("b", 30, 10)},
         {{"b", 30.0}}},
        {"adding to a carried long and selling it: the carried lot goes first",
         {{"AAPL", 10}},
         {buy("b", 10, 10), sell("s1", 10, 12), sell("s2", 10, 12)},
         {{"s2", 20.0}}},
        {"a carried short covered", {{"AAPL", -20}}, {buy("b", 20, 10)}, {}},
        {"another symbol's carried position changes nothing",
         {{"MSFT", 100}},
         {buy("b", 10, 10), sell("s", 10, 11)},
         {{"s", 10.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unordered_map<std::string, double> before(c.held_before.begin(), c.held_before.end());
        const auto pnl = realised_by_position(c.fills, before);
        const std::map<std::string, double> got(pnl.begin(), pnl.end());
        ASSERT_EQ(got.size(), c.expected.size());
        for (const auto& [key, value] : c.expected) {
            ASSERT_TRUE(got.contains(key)) << key;
            EXPECT_NEAR(got.at(key), value, 1e-9) << key;
        }
    }

    // The orders table's rule finds what was carried from the position held now: 100 held after a
    // sale of 100 and a purchase of 100 means 100 were held before them.
    const std::vector<Order> orders = {
        ibkr_order("2", "BUY", 100, 10.00, "2026-12-15T14:32:00Z"),
        ibkr_order("1", "SELL", 100, 11.00, "2026-12-15T14:31:00Z"),
    };
    const std::vector<const Order*> pointers = {&orders[0], &orders[1]};
    const auto held_100 = [](const std::string& symbol) -> std::optional<double> {
        return symbol == "AAPL" ? std::optional(100.0) : std::nullopt;
    };
    EXPECT_TRUE(realised_pnl_held(pointers, held_100).empty());
    // Flat now: nothing was carried, and the buy closed the short the sale opened.
    const auto flat = realised_pnl_held(pointers, [](const std::string&) -> std::optional<double> { return 0.0; });
    ASSERT_EQ(flat.size(), 1u);
    EXPECT_NEAR(flat.at("2"), 100.0, 1e-9);
}

}  // namespace position_fills
}  // namespace tessmoor
