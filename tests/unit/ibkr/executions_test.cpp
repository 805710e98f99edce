// The orders TWS's executions of the day stand for, and the execution times the connector can place.
#include <gtest/gtest.h>

#include "ibkr/ibkr.hpp"
#include "tessmoor/journal_read.hpp"

namespace tessmoor::ibkr {
namespace executions {

TEST(Executions, TimesInUtcArePlacedAndOthersAreNot) {
    struct Case {
        const char* text;
        std::optional<const char*> utc;
    };
    const Case cases[] = {
        {"20270104 21:05:09 UTC", "2027-01-04T21:05:09Z"},
        {"20270104 21:05:09 GMT", "2027-01-04T21:05:09Z"},
        {"20270104 21:05:09 Etc/UTC", "2027-01-04T21:05:09Z"},
        {"20240229 00:00:00 UTC", "2024-02-29T00:00:00Z"},
        // A named zone other than UTC, or TWS's local time (older builds, two spaces): not placed.
        {"20270104 16:05:09 US/Eastern", std::nullopt},
        {"20270104  16:05:09", std::nullopt},
        {"20270104 16:05:09", std::nullopt},
        // Not a time.
        {"20230229 10:00:00 UTC", std::nullopt},
        {"20270104 25:00:00 UTC", std::nullopt},
        {"2027-01-04 21:05:09 UTC", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto ms = execution_time_ms(c.text);
        if (!c.utc) {
            EXPECT_FALSE(ms) << c.text;
            continue;
        }
        ASSERT_TRUE(ms) << c.text;
        EXPECT_EQ(millis_to_text(*ms), *c.utc) << c.text;
    }
}

tws::Execution execution(std::int32_t order_id, const char* side, double shares, double cumulative, double average,
                         const char* time) {
    tws::Execution e;
    e.order_id = order_id;
    e.contract.symbol = "AAPL";
    e.account = "DU1234567";
    e.side = side;
    e.shares = shares;
    e.cum_qty = cumulative;
    e.avg_price = average;
    e.time = time;
    return e;
}

TEST(Executions, OneFilledRowPerOrderWithItsLastSizeAndFirstTime) {
    const std::vector<tws::Execution> executions{
        execution(12, "SLD", 3, 10, 101.5, "20270104 21:00:07 UTC"),
        execution(12, "SLD", 7, 7, 101.0, "20270104 21:00:05 UTC"),  // reported after the later one
        execution(11, "BOT", 5, 5, 100.0, "20270104 20:59:00 US/Eastern"),
        execution(0, "BOT", 1, 1, 99.0, "20270104 20:00:00 UTC"),  // placed outside the API
    };
    const auto rows = orders_from_executions(executions);
    ASSERT_EQ(rows.size(), 2u);
    const Order& bought = rows[0];
    EXPECT_EQ(bought.orderId, "11");
    EXPECT_EQ(bought.orderChainId, "11");
    EXPECT_EQ(bought.side, "BUY");
    EXPECT_EQ(bought.status, "FILLED");
    EXPECT_EQ(bought.filledQuantity, 5.0);
    EXPECT_FALSE(bought.issueTime);  // a time it cannot place is left to the connector
    const Order& sold = rows[1];
    EXPECT_EQ(sold.orderId, "12");
    EXPECT_EQ(sold.account, "DU1234567");
    EXPECT_EQ(sold.instrument, "AAPL");
    EXPECT_EQ(sold.side, "SELL");
    EXPECT_EQ(sold.quantity, 10.0);
    EXPECT_EQ(sold.filledQuantity, 10.0);
    EXPECT_EQ(sold.remainingQuantity, 0.0);
    EXPECT_EQ(sold.averagePrice, 101.5);
    EXPECT_EQ(sold.issueTime, "2027-01-04T21:00:05Z");
}

}  // namespace executions
}  // namespace tessmoor::ibkr
