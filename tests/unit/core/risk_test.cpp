// The risk gate as a table: each limit at and past its edge, exits that pass every limit but the
// brake, and market orders valued with and without a quote.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessmoor/risk.hpp"

namespace tessmoor::risk {
namespace {

Order buy(double qty, std::optional<double> price = {}) { return Order{"MSFT", true, qty, price}; }
Order sell(double qty, std::optional<double> price = {}) { return Order{"MSFT", false, qty, price}; }

TEST(RiskGate, EachLimitAtAndPastItsEdge) {
    struct Case {
        const char* name;
        RiskConfig limits;
        Order order;
        Context context;
        Verdict verdict;
        std::string reason;
    };
    RiskConfig qty;
    qty.max_order_quantity = 100;
    RiskConfig value;
    value.max_order_value = 10000;
    RiskConfig position;
    position.max_position = 50;
    RiskConfig loss;
    loss.daily_loss_limit = 500;
    RiskConfig brake;
    brake.max_orders_per_minute = 3;
    RiskConfig confirm;
    confirm.confirm_above_value = 5000;
    RiskConfig all = qty;
    all.max_order_value = 10;
    all.max_position = 1;
    all.daily_loss_limit = 1;
    all.confirm_above_value = 1;

    const Context quoted{0, 99.5, 100.5, {}, 0};
    const Context no_quote{0, {}, {}, {}, 0};
    const std::vector<Case> cases = {
        {"no limits pass anything", RiskConfig{}, buy(1e9, 1e9), no_quote, Verdict::Pass, ""},
        {"quantity at the limit", qty, buy(100, 1), quoted, Verdict::Pass, ""},
        {"quantity past the limit", qty, buy(100.5, 1), quoted, Verdict::Refuse,
         "quantity 100.5 is above max_order_quantity 100"},
        {"limit order valued at its price", value, buy(100, 100), quoted, Verdict::Pass, ""},
        {"limit order past the value", value, buy(100, 100.01), quoted, Verdict::Refuse,
         "value 10001.00 is above max_order_value 10000"},
        {"market buy valued at the ask", value, buy(100), quoted, Verdict::Refuse,
         "value 10050.00 is above max_order_value 10000"},
        {"market sell valued at the bid", value, sell(100), quoted, Verdict::Pass, ""},
        {"market order without a quote", value, buy(1), no_quote, Verdict::Refuse,
         "no quote for MSFT to value a market order against max_order_value 10000"},
        {"market order without a quote and no value limit", qty, buy(1), no_quote, Verdict::Pass, ""},
        {"position reaching the limit", position, buy(20, 1), Context{30, {}, {}, {}, 0}, Verdict::Pass, ""},
        {"position past the limit", position, buy(21, 1), Context{30, {}, {}, {}, 0}, Verdict::Refuse,
         "position in MSFT would be 51, max_position is 50"},
        {"a sell that flips past the limit short", position, sell(90, 1), Context{30, {}, {}, {}, 0},
         Verdict::Refuse, "position in MSFT would be -60, max_position is 50"},
        {"loss just short of the limit", loss, buy(1, 1), Context{0, {}, {}, -499.99, 0}, Verdict::Pass, ""},
        {"loss at the limit", loss, buy(1, 1), Context{0, {}, {}, -500, 0}, Verdict::Refuse,
         "day P&L -500.00 is at daily_loss_limit 500 — only orders that reduce a position pass"},
        {"loss unknown", loss, buy(1, 1), Context{0, {}, {}, {}, 0}, Verdict::Pass, ""},
        {"brake below its edge", brake, buy(1, 1), Context{0, {}, {}, {}, 2}, Verdict::Pass, ""},
        {"brake at its edge", brake, buy(1, 1), Context{0, {}, {}, {}, 3}, Verdict::Refuse,
         "3 orders in the last minute, max_orders_per_minute is 3"},
        {"value at the confirmation threshold", confirm, buy(50, 100), quoted, Verdict::Pass, ""},
        {"value above the confirmation threshold", confirm, buy(50, 100.02), quoted, Verdict::Confirm,
         "value 5001.00 is above confirm_above_value 5000"},
        {"market order with no value to compare asks", confirm, buy(1), no_quote, Verdict::Confirm,
         "no quote to value it against confirm_above_value 5000"},
        // Exits: every limit but the brake lets a reducing order through.
        {"selling part of a long past every limit", all, sell(200, 1000), Context{300, {}, {}, -1e6, 0},
         Verdict::Pass, ""},
        {"covering a whole short past every limit", all, buy(300), Context{-300, {}, {}, -1e6, 0}, Verdict::Pass,
         ""},
        {"an exit still meets the brake", brake, sell(1, 1), Context{5, {}, {}, {}, 3}, Verdict::Refuse,
         "3 orders in the last minute, max_orders_per_minute is 3"},
        {"selling more than the long is no exit", all, sell(301, 1), Context{300, {}, {}, {}, 0}, Verdict::Refuse,
         "quantity 301 is above max_order_quantity 100"},
        {"adding to a long is no exit", loss, buy(1, 1), Context{300, {}, {}, -600, 0}, Verdict::Refuse,
         "day P&L -600.00 is at daily_loss_limit 500 — only orders that reduce a position pass"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decision decision = check(c.limits, c.order, c.context);
        EXPECT_EQ(decision.verdict, c.verdict);
        EXPECT_EQ(decision.reason, c.reason);
    }
}

// An order is valued where it can fill: a marketable limit at the market, never at a limit price
// far through it (a sell of 10 at 0.01 against a bid of 412.48 is worth 4,124.80, not 0.10).
TEST(RiskGate, OrdersAreValuedAtThePriceTheyCanFillAt) {
    struct Case {
        const char* name;
        Order order;
        Context context;
        std::optional<double> price;
    };
    const Context quoted{0, 412.48, 412.52, {}, 0};
    const Context bid_only{0, 412.48, {}, {}, 0};
    const Context ask_only{0, {}, 412.52, {}, 0};
    const Context none{0, {}, {}, {}, 0};
    const Case cases[] = {
        {"marketable sell limit at the bid", sell(10, 0.01), quoted, 412.48},
        {"resting sell limit at its limit", sell(10, 420), quoted, 420},
        {"marketable buy limit at the ask", buy(10, 1000), quoted, 412.52},
        {"resting buy limit at its limit", buy(10, 400), quoted, 400},
        {"sell limit without a bid: the ask", sell(10, 0.01), ask_only, 412.52},
        {"buy limit without an ask: the bid", buy(10, 1000), bid_only, 412.48},
        {"limit without a quote: its limit", sell(10, 0.01), none, 0.01},
        {"market buy at the ask", buy(10), quoted, 412.52},
        {"market sell without a bid: the ask", sell(10), ask_only, 412.52},
        {"market without a quote: unknown", buy(10), none, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valuation_price(c.order, c.context), c.price);
    }
    RiskConfig limits;
    limits.max_order_value = 1000;
    limits.confirm_above_value = 500;
    const Decision decision = check(limits, sell(10, 0.01), quoted);
    EXPECT_EQ(decision.verdict, Verdict::Refuse);
    EXPECT_EQ(decision.reason, "value 4124.80 is above max_order_value 1000");
}

// Closes count against their position until the broker shows them in it: partly, as fills move
// the position their way; not at all once their send failed or their order ended unfilled.
TEST(ClosesInFlight, CountUntilTheBrokersPositionShowsThem) {
    ClosesInFlight closes;
    std::map<std::string, double> broker{{"NVDA", 50}, {"SPY", -19}};
    const auto report = [&] { closes.positions_reported([&](const std::string& s) { return broker[s]; }); };

    const auto nvda = closes.sent("NVDA", 50, -50);
    closes.answered(nvda, false, std::string("101"));
    const auto spy = closes.sent("SPY", -19, 19);
    closes.answered(spy, false, std::string("102"));
    EXPECT_EQ(closes.pending("NVDA"), -50);
    EXPECT_EQ(closes.pending("SPY"), 19);
    report();  // the same positions polled again: nothing is done yet
    EXPECT_EQ(closes.pending("NVDA"), -50);

    broker["NVDA"] = 30;  // a partial fill: 20 sold, 30 still selling
    report();
    EXPECT_EQ(closes.pending("NVDA"), -30);
    broker["NVDA"] = 40;  // a buy elsewhere moves it the other way: the close is not done by it
    report();
    EXPECT_EQ(closes.pending("NVDA"), -30);
    broker["NVDA"] = 10;
    report();
    EXPECT_EQ(closes.pending("NVDA"), 0);

    closes.order_ended("102");  // rejected: SPY's position never changes
    EXPECT_EQ(closes.pending("SPY"), 0);
    EXPECT_TRUE(closes.empty());

    // Two closes sent before any report share one move, oldest first.
    broker["AAPL"] = 100;
    closes.answered(closes.sent("AAPL", 100, -50), false, std::nullopt);
    closes.answered(closes.sent("AAPL", 100, -25), false, std::nullopt);
    broker["AAPL"] = 40;
    report();
    EXPECT_EQ(closes.pending("AAPL"), -15);
    // A send that failed never reached the broker; one that timed out may have and still counts.
    const auto failed = closes.sent("MSFT", 5, -5);
    closes.answered(failed, true, std::nullopt);
    EXPECT_EQ(closes.pending("MSFT"), 0);
}

TEST(RiskGate, SendCounterForgetsSendsAMinuteOld) {
    using namespace std::chrono_literals;
    SendCounter counter;
    const auto t0 = SendCounter::Clock::time_point{} + 1h;
    counter.note(t0);
    counter.note(t0 + 30s);
    EXPECT_EQ(counter.in_last_minute(t0 + 59s), 2u);
    EXPECT_EQ(counter.in_last_minute(t0 + 60s), 1u);
    EXPECT_EQ(counter.in_last_minute(t0 + 90s), 0u);
}

}  // namespace
}  // namespace tessmoor::risk
