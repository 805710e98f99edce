// What a position is worth now: the mark it could close at, its market value and open P&L, from the
// quote and its average cost, or the broker's own figures where it sent them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "tessmoor/valuation.hpp"

namespace tessmoor {
namespace valuation_cases {

// Checks how a position is valued. value_position picks a mark from the quote, works out market
// value and open P&L from quantity and average cost, and lets the broker's figures take over where
// they are usable. The first test gives it no broker figures, the second gives them for one long
// position, and the last hands finished values to value_share for a percentage. NaN and the
// largest double run through the tables as inputs that are present but must count as missing.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// This value is finite, so a check for NaN or infinity alone would let it through as a price or an
// amount.
constexpr double kUnset = std::numeric_limits<double>::max();  // TWS's "not known yet"

// basis is the average per share, while cost is for the whole position and carries the sign of the
// quantity: -440 over -4 shares gives an average of 110.
Position held(std::optional<double> quantity, std::optional<double> basis, std::optional<double> cost = std::nullopt) {
    Position p;
    p.uid = "U1-265598";
    p.symbol = "AAPL";
    p.quantity = quantity;
    p.costBasis = basis;
    p.cost = cost;
    return p;
}

Quote quote(std::optional<double> bid, std::optional<double> ask, std::optional<double> last) {
    Quote q;
    q.bid = bid;
    q.ask = ask;
    q.last = last;
    return q;
}

TEST(PositionValue, FromTheQuoteAndTheAverageCost) {
    // Has a last of 100.5, so the row using it fails if the last is taken in place of a withdrawn
    // bid.
    Quote withdrawn_bid = quote(std::nullopt, 101.0, 100.5);
    withdrawn_bid.bid_withdrawn = true;
    struct Case {
        const char* name;
        Position position;
        std::optional<Quote> quote;
        // In the order mark, market value, open P&L, day P&L, estimated. For the short of -10 from
        // 110 with the ask at 100.2, the value is -10 * 100.2 = -1002 and the open P&L is -10 *
        // (100.2 - 110) = 98.
        PositionValue want;
    };
    const std::vector<Case> cases = {
        {"a long closes at the bid", held(10, 90.0), quote(100.0, 100.2, 100.1), {100.0, 1000.0, 100.0, {}, true}},
        {"a short buys back at the ask",
         held(-10, 110.0),
         quote(100.0, 100.2, 100.1),
         {100.2, -1002.0, 98.0, {}, true}},
        {"a losing short", held(-5, 90.0), quote(99.0, 100.0, 99.5), {100.0, -500.0, -50.0, {}, true}},
        {"no quote: nothing to value it at", held(10, 90.0), std::nullopt, {}},
        {"a quote without prices", held(10, 90.0), quote(std::nullopt, std::nullopt, std::nullopt), {}},
        {"the long's side missing: the last trade",
         held(10, 90.0),
         quote(std::nullopt, 100.2, 100.1),
         {100.1, 1001.0, 101.0, {}, true}},
        {"the short's side missing: the last trade",
         held(-10, 110.0),
         quote(100.0, std::nullopt, 100.1),
         {100.1, -1001.0, 99.0, {}, true}},
        {"a withdrawn bid is no price, and the last does not stand in", held(10, 90.0), withdrawn_bid, {}},
        {"one side missing and no last", held(10, 90.0), quote(std::nullopt, 100.2, std::nullopt), {}},
        {"an unusable bid (the sentinel) is no mark", held(10, 90.0), quote(kUnset, 100.2, std::nullopt), {}},
        {"a NaN bid is no mark", held(10, 90.0), quote(kNaN, 100.2, std::nullopt), {}},
        {"without an average cost: a value, no open P&L",
         held(10, std::nullopt),
         quote(100.0, 100.2, 100.1),
         {100.0, 1000.0, std::nullopt, {}, true}},
        {"the average from the cost when the basis is missing",
         held(-4, std::nullopt, -440.0),
         quote(100.0, 100.5, 100.1),
         {100.5, -402.0, 38.0, {}, true}},
        {"a NaN basis falls back to the cost",
         held(4, kNaN, 360.0),
         quote(100.0, 100.5, 100.1),
         {100.0, 400.0, 40.0, {}, true}},
        {"a zero quantity is worth nothing", held(0, 90.0), quote(100.0, 100.2, 100.1), {}},
        {"an absent quantity is worth nothing", held(std::nullopt, 90.0), quote(100.0, 100.2, 100.1), {}},
        {"a NaN quantity is worth nothing", held(kNaN, 90.0), quote(100.0, 100.2, 100.1), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PositionValue got = value_position(c.position, c.quote ? &*c.quote : nullptr, nullptr);
        // Compared exactly, since the mark is one of the quote's prices taken over as it is; the
        // products below need a tolerance.
        EXPECT_EQ(got.mark, c.want.mark);
        EXPECT_EQ(got.estimated, c.want.estimated);
        ASSERT_EQ(got.market_value.has_value(), c.want.market_value.has_value());
        if (got.market_value) {
            EXPECT_NEAR(*got.market_value, *c.want.market_value, 1e-9);
        }
        ASSERT_EQ(got.open_pl.has_value(), c.want.open_pl.has_value());
        if (got.open_pl) {
            EXPECT_NEAR(*got.open_pl, *c.want.open_pl, 1e-9);
        }
        // A quote and an average cost say nothing about the day's start, so without the broker's
        // figures the day P&L stays empty.
        EXPECT_EQ(got.day_pl, std::nullopt);
    }
}

TEST(PositionValue, TheBrokersOwnFiguresWinWhereTheyAreFigures) {
    const Position position = held(10, 90.0);
    const Quote q = quote(100.0, 100.2, 100.1);
    struct Case {
        const char* name;
        event::PositionPnl reported;
        // Value and open P&L stand or fall together: if either is unusable, both come from the
        // quote, here 10 * 100 = 1000 and 10 * (100 - 90) = 100. This keeps a reported 995 from
        // appearing beside a computed 100. The day's figure is judged by itself.
        std::optional<double> value, open, day;
        bool estimated;
    };
    const std::vector<Case> cases = {
        {"all three reported", {"U1", "U1-265598", -3.5, 95.0, 995.0}, 995.0, 95.0, -3.5, false},
        // TWS sends Double.MAX for what it has not worked out yet: never 1.8e308 on screen.
        {"the day's not known yet", {"U1", "U1-265598", kUnset, 95.0, 995.0}, 995.0, 95.0, std::nullopt, false},
        {"value not known yet: both from the quote", {"U1", "U1-265598", 2.0, 95.0, kUnset}, 1000.0, 100.0, 2.0, true},
        {"a NaN open P&L: both from the quote", {"U1", "U1-265598", 2.0, kNaN, 995.0}, 1000.0, 100.0, 2.0, true},
        {"nothing sent", {"U1", "U1-265598", {}, {}, {}}, 1000.0, 100.0, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PositionValue got = value_position(position, &q, &c.reported);
        // The mark comes from the quote even where the broker's value of 995 is shown, so mark
        // times quantity need not equal the market value.
        EXPECT_EQ(got.mark, 100.0);
        EXPECT_EQ(got.market_value, c.value);
        EXPECT_EQ(got.open_pl, c.open);
        EXPECT_EQ(got.day_pl, c.day);
        EXPECT_EQ(got.estimated, c.estimated);
    }
    // Reported figures value a position even without a quote; a flat one still shows nothing.
    const event::PositionPnl reported{"U1", "U1-265598", 1.0, 95.0, 995.0};
    EXPECT_EQ(value_position(position, nullptr, &reported).market_value, 995.0);
    // The zero quantity is decisive: even the reported day P&L of 1.0 is left out.
    EXPECT_EQ(value_position(held(0, 90.0), &q, &reported), PositionValue{});
}

TEST(PositionValue, ShareOfTheGrossValue) {
    // The gross value is 3000 + 1000 = 4000, so the shares are 75 and 25 percent. The third
    // position has no value, adds nothing to the sum and gets no share.
    const std::vector<PositionValue> all = {
        {100.0, 3000.0, 10.0, {}, true}, {50.0, -1000.0, -5.0, {}, true}, {std::nullopt, std::nullopt, {}, {}, false}};
    EXPECT_NEAR(*value_share(all[0], all), 75.0, 1e-9);
    EXPECT_NEAR(*value_share(all[1], all), 25.0, 1e-9);  // a short counts by its size, not its sign
    EXPECT_EQ(value_share(all[2], all), std::nullopt);
    // A gross value of zero leaves nothing to divide by, so the answer is empty rather than 0 / 0.
    const std::vector<PositionValue> worthless = {{1.0, 0.0, 0.0, {}, true}};
    EXPECT_EQ(value_share(worthless[0], worthless), std::nullopt);
}

}  // namespace valuation_cases
}  // namespace tessmoor
