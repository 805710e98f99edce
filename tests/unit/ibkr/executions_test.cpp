// The orders TWS's executions of the day stand for, and the execution times the connector can place.
#include <gtest/gtest.h>

#include <limits>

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

// What the journal keeps of an execution and of a commission report: TWS's words turned into the
// terminal's, and a figure that is not one (NaN, "not available", absurd) blank, never stored.
TEST(Executions, JournalRecordsOfAFillAndItsCommission) {
    tws::Execution e;
    e.exec_id = "0000e0d5.00000001.01.01";
    e.order_id = 12;
    e.contract.symbol = "AAPL";
    e.time = "20270104 21:05:09 UTC";
    e.account = "DU1234567";
    e.side = "SLD";
    e.shares = 100;
    e.price = 101.25;
    e.exchange = "ISLAND";
    e.last_liquidity = 2;
    const ExecutionRecord r = execution_record(e);
    EXPECT_EQ(r.exec_id, e.exec_id);
    EXPECT_EQ(r.order_id, "12");
    EXPECT_EQ(r.account, "DU1234567");
    EXPECT_EQ(r.symbol, "AAPL");
    EXPECT_EQ(r.side, "SELL");
    EXPECT_EQ(r.quantity, 100.0);
    EXPECT_EQ(r.price, 101.25);
    EXPECT_EQ(r.time, "2027-01-04T21:05:09Z");
    EXPECT_EQ(r.exchange, "ISLAND");
    EXPECT_EQ(r.liquidity, "REMOVED");
    EXPECT_FALSE(r.commission);

    // From TWS's own window (order id 0), in another zone, with figures that are not figures.
    e.order_id = 0;
    e.time = "20270104 16:05:09 US/Eastern";
    e.side = "BOT";
    e.shares = std::numeric_limits<double>::quiet_NaN();
    e.price = 1.7976931348623157e308;
    e.last_liquidity = 0;
    const ExecutionRecord odd = execution_record(e);
    EXPECT_FALSE(odd.order_id);
    EXPECT_EQ(odd.side, "BUY");
    EXPECT_EQ(odd.time, "20270104 16:05:09 US/Eastern");
    EXPECT_FALSE(odd.quantity);
    EXPECT_FALSE(odd.price);
    EXPECT_FALSE(odd.liquidity);

    struct Case {
        std::optional<double> commission, realized;
        std::optional<double> kept_commission, kept_realized;
        std::optional<std::string> currency;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {0.35, -56.25, 0.35, -56.25, "USD"},
        {1.0, std::nullopt, 1.0, std::nullopt, "USD"},
        {nan, nan, std::nullopt, std::nullopt, std::nullopt},
        {1e300, -1e300, std::nullopt, std::nullopt, std::nullopt},
        {std::numeric_limits<double>::infinity(), 12.0, std::nullopt, 12.0, std::nullopt},
    };
    for (const Case& c : cases) {
        const ExecutionRecord k = commission_record({"x.01", c.commission, "USD", c.realized, std::nullopt, 0});
        EXPECT_EQ(k.exec_id, "x.01");
        EXPECT_EQ(k.commission, c.kept_commission);
        EXPECT_EQ(k.realized_pnl, c.kept_realized);
        EXPECT_EQ(k.commission_currency, c.currency);
        EXPECT_FALSE(k.symbol);
    }
}

}  // namespace executions
}  // namespace tessmoor::ibkr
