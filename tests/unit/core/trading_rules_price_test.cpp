// The price an order takes from a quote: one rule for the order form's filled-in price and the
// hotkeys' sent price.
#include <gtest/gtest.h>

#include <optional>

#include "tessmoor/trading_rules.hpp"

namespace tessmoor {
namespace quote_prices {

// Checks, row by row, how a quote turns into an order's limit price and whether a stop would
// trigger as soon as it is sent. The helper builds a Quote from three optional prices and two
// withdrawn flags, so that a row can tell a side that has not come yet from one that was taken
// away. That difference decides whether the last trade may stand in for the missing side. Both
// tests hand their rows to one pure question each, limit_from_quote or stop_triggers_at_once, and
// compare the answer with the row's.
Quote quote(std::optional<double> bid, std::optional<double> ask, std::optional<double> last,
            bool bid_withdrawn = false, bool ask_withdrawn = false) {
    Quote q;
    q.bid = bid;
    q.ask = ask;
    q.last = last;
    q.bid_withdrawn = bid_withdrawn;
    q.ask_withdrawn = ask_withdrawn;
    return q;
}

TEST(LimitFromQuote, TheSideTradedAgainstElseTheLastUnlessWithdrawn) {
    const auto buy = OrderSide::Buy;
    const auto sell = OrderSide::Sell;
    struct Case {
        const char* name;
        Quote quote;
        OrderSide side;
        OrderType type;
        // Signed, and added the same way for both sides: a buy at 10.1 with 0.05 gives 10.15, a
        // sell at 10.0 with -0.05 gives 9.95. It also applies when the last stands in: 10.5
        // becomes 10.55.
        std::optional<double> offset;
        std::optional<double> price;
    };
    const Case cases[] = {
        {"buy at the ask", quote(10.0, 10.1, 10.05), buy, OrderType::Limit, std::nullopt, 10.1},
        {"sell at the bid", quote(10.0, 10.1, 10.05), sell, OrderType::Limit, std::nullopt, 10.0},
        {"offset added", quote(10.0, 10.1, 10.05), buy, OrderType::Limit, 0.05, 10.15},
        {"negative offset below the quote", quote(10.0, 10.1, 10.05), sell, OrderType::Limit, -0.05, 9.95},
        {"no ask yet: the last", quote(10.0, std::nullopt, 10.5), buy, OrderType::Limit, 0.05, 10.55},
        {"no bid yet: the last", quote(std::nullopt, 10.1, 10.5), sell, OrderType::Limit, std::nullopt, 10.5},
        {"nothing to price from", quote(10.0, std::nullopt, std::nullopt), buy, OrderType::Limit, std::nullopt,
         std::nullopt},
        // A withdrawn side has no price now; a last trade no one may be offering does not stand in.
        {"ask withdrawn", quote(10.0, std::nullopt, 10.5, false, true), buy, OrderType::Limit, std::nullopt,
         std::nullopt},
        {"bid withdrawn", quote(std::nullopt, 10.6, 10.5, true, false), sell, OrderType::Limit, std::nullopt,
         std::nullopt},
        {"the other side withdrawn", quote(10.0, std::nullopt, 10.5, false, true), sell, OrderType::Limit, std::nullopt,
         10.0},
        {"stop-limit at the quote", quote(10.0, 10.1, 10.05), buy, OrderType::StopLimit, std::nullopt, 10.1},
        {"market at the quote", quote(10.0, 10.1, 10.05), sell, OrderType::Market, std::nullopt, 10.0},
        {"a stop has no limit price", quote(10.0, 10.1, 10.05), buy, OrderType::Stop, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto price = limit_from_quote(c.quote, c.side, c.type, c.offset);
        // Stops the test on a mismatch, because the line below would otherwise read an empty
        // optional.
        ASSERT_EQ(price.has_value(), c.price.has_value());
        if (c.price) {
            // The sum of quote and offset is rounded in binary, so an exact comparison could fail
            // on 10.15.
            EXPECT_DOUBLE_EQ(*price, *c.price);
        }
    }
}

TEST(StopTriggersAtOnce, AStopTheMarketHasPassed) {
    const auto buy = OrderSide::Buy;
    const auto sell = OrderSide::Sell;
    const Quote full = quote(10.0, 10.1, 10.05);
    // The bid and the last stay in place on purpose: a buy stop at 9.0 lies below both, so falling
    // back to either would wrongly answer true.
    const Quote no_ask = quote(10.0, std::nullopt, 10.05, false, true);
    const Quote no_bid = quote(std::nullopt, 10.1, 10.05, true, false);
    struct Case {
        const char* name;
        OrderSide side;
        std::optional<double> stop;
        const Quote* quote;
        // Touching the price counts as passing it: a buy stop at 10.1 triggers against an ask of
        // 10.1, one at 10.2 waits. Sells mirror this against the bid.
        bool at_once;
    };
    const Case cases[] = {
        {"buy stop above the ask", buy, 10.2, &full, false},
        {"buy stop at the ask", buy, 10.1, &full, true},
        {"buy stop below the ask", buy, 9.0, &full, true},
        {"sell stop below the bid", sell, 9.9, &full, false},
        {"sell stop at the bid", sell, 10.0, &full, true},
        {"sell stop above the bid", sell, 11.0, &full, true},
        // The last trade says nothing of where a stop on that side would trigger.
        {"buy stop without an ask", buy, 9.0, &no_ask, false},
        {"sell stop without a bid", sell, 11.0, &no_bid, false},
        {"no quote", buy, 9.0, nullptr, false},
        {"no stop price", buy, std::nullopt, &full, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stop_triggers_at_once(c.side, c.stop, c.quote), c.at_once);
    }
}

}  // namespace quote_prices
}  // namespace tessmoor
