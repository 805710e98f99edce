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

Order buy(double qty, std::optional<double> price = {}) {
    return Order{"MSFT", true, qty, price};
}
Order sell(double qty, std::optional<double> price = {}) {
    return Order{"MSFT", false, qty, price};
}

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
        {"a sell that flips past the limit short", position, sell(90, 1), Context{30, {}, {}, {}, 0}, Verdict::Refuse,
         "position in MSFT would be -60, max_position is 50"},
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
        {"selling part of a long past every limit", all, sell(200, 1000), Context{300, {}, {}, -1e6, 0}, Verdict::Pass,
         ""},
        {"covering a whole short past every limit", all, buy(300), Context{-300, {}, {}, -1e6, 0}, Verdict::Pass, ""},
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

// Which position a close in flight may take part of: the one its close operation named, and any of
// the symbol's for a close sent as an order; never another position the broker closes by its id.
TEST(ClosesInFlight, ACloseTakesItsOwnPositionOrAnyWhenSentAsAnOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> sent;  // symbol, position key
        std::string symbol;
        std::string key;
        bool takes;
    };
    const std::vector<Case> cases = {
        {"nothing in flight", {}, "AAPL", "A1", false},
        {"the same position", {{"AAPL", "A1"}}, "AAPL", "A1", true},
        {"another position of the symbol", {{"AAPL", "A1"}}, "AAPL", "A2", false},
        {"another symbol", {{"MSFT", "A1"}}, "AAPL", "A1", false},
        {"a close sent as an order in the symbol", {{"AAPL", ""}}, "AAPL", "A2", true},
        {"a position without a key", {{"AAPL", "A1"}}, "AAPL", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClosesInFlight closes;
        for (const auto& [symbol, key] : c.sent) closes.sent(symbol, 10, -5, key);
        EXPECT_EQ(closes.takes_position(c.symbol, c.key), c.takes);
    }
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

namespace tessmoor::risk {
namespace {

Order stop(bool is_buy, double qty, double trigger, std::optional<double> limit = {}) {
    return Order{"MSFT", is_buy, qty, limit, trigger};
}

// A stop trades at the market once triggered: a buy stop is worth at least its trigger and the ask,
// a sell stop at most its trigger and the bid; a stop-limit at its limit when that is higher.
TEST(RiskGate, StopsAreValuedWhereTheyTrade) {
    struct Case {
        const char* name;
        Order order;
        Context context;
        std::optional<double> price;
    };
    const Context quoted{0, 414.96, 415.00, {}, 0};
    const Context none{0, {}, {}, {}, 0};
    const Case cases[] = {
        {"buy stop above the ask: its trigger", stop(true, 30, 800), quoted, 800},
        {"buy stop the market passed: the ask", stop(true, 30, 400), quoted, 415.00},
        {"sell stop below the bid: its trigger", stop(false, 30, 400), quoted, 400},
        {"sell stop the market passed: the bid", stop(false, 30, 420), quoted, 414.96},
        {"stop without a quote: its trigger", stop(true, 30, 800), none, 800},
        {"buy stop-limit above its trigger: its limit", stop(true, 30, 800, 810), quoted, 810},
        {"buy stop-limit below its trigger: its trigger", stop(true, 30, 800, 790), quoted, 800},
        {"sell stop-limit below its trigger: its trigger", stop(false, 30, 400, 395), quoted, 400},
        {"sell stop-limit above its trigger: its limit", stop(false, 30, 400, 405), quoted, 405},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valuation_price(c.order, c.context), c.price);
    }
    RiskConfig limits;
    limits.max_order_value = 15000;
    const Decision decision = check(limits, stop(true, 30, 800), quoted);
    EXPECT_EQ(decision.verdict, Verdict::Refuse);
    EXPECT_EQ(decision.reason, "value 24000.00 is above max_order_value 15000");
}

ListedOrder listed(std::string id, bool is_buy, double quantity, double filled, bool final = false,
                   std::string symbol = "NVDA") {
    ListedOrder o;
    o.id = std::move(id);
    o.symbol = std::move(symbol);
    o.buy = is_buy;
    o.quantity = quantity;
    o.filled = filled;
    o.final = final;
    return o;
}

// An order counts at its full size on its own side from the broker's answer to the broker's
// position: sent and not yet listed, then its unfilled rest while working, then its fills until
// the position moves their way. Never twice, never on the other side.
TEST(Exposure, AnOrderCountsOnceFromItsAnswerToThePosition) {
    Exposure exposure;
    std::map<std::string, double> broker{{"NVDA", 50}};
    const auto position_of = [&](const std::string& s) { return broker[s]; };
    const auto report = [&](std::vector<ListedOrder> orders) { exposure.orders_reported(orders, position_of); };
    const auto positions = [&] { exposure.positions_reported(position_of); };
    const auto buys = [&] { return exposure.on_side("NVDA", true); };

    // What was filled before the first list is in the positions already, as is an order placed
    // elsewhere first seen filled.
    report({listed("1", true, 100, 100, true), listed("2", false, 10, 0)});
    report({listed("3", true, 4, 4, true)});
    EXPECT_EQ(buys(), 0);
    EXPECT_EQ(exposure.on_side("NVDA", false), 10);  // a working sell: its side only

    struct Step {
        const char* what;
        std::function<void()> happen;
        double buys;
    };
    const std::vector<Step> steps = {
        {"answered, not yet listed", [&] { exposure.sent("NVDA", 5, std::string("7"), broker["NVDA"]); }, 5},
        {"listed working", [&] { report({listed("7", true, 5, 0)}); }, 5},
        {"a position report before any fill", positions, 5},
        {"two filled: the rest works, the fill is not in the position", [&] { report({listed("7", true, 5, 2)}); }, 5},
        {"the position shows the fill",
         [&] {
             broker["NVDA"] = 52;
             positions();
         },
         3},
        {"filled in full", [&] { report({listed("7", true, 5, 5, true)}); }, 3},
        {"a stale report: nothing moved", positions, 3},
        {"the position shows the rest",
         [&] {
             broker["NVDA"] = 55;
             positions();
         },
         0},
        {"answered after its listing: counted by the list alone",
         [&] { exposure.sent("NVDA", 5, std::string("7"), broker["NVDA"]); }, 0},
        {"a send whose answer timed out: no id, still counted",
         [&] { exposure.sent("NVDA", 1, std::nullopt, broker["NVDA"]); }, 1},
        {"an order of another size is not it", [&] { report({listed("12", true, 2, 0, true)}); }, 1},
        {"the broker lists it after all: counted once", [&] { report({listed("13", true, 1, 0)}); }, 1},
        {"and it ends unfilled", [&] { report({listed("13", true, 1, 0, true)}); }, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.happen();
        EXPECT_EQ(buys(), step.buys);
    }
    EXPECT_EQ(exposure.on_side("NVDA", false), 10);
    EXPECT_EQ(exposure.on_side("SPY", true), 0);
}

TEST(Exposure, EdgesOfTheFillsAndThePositions) {
    std::map<std::string, double> broker{{"NVDA", 0}};
    const auto position_of = [&](const std::string& s) { return broker[s]; };

    // The position reported the fill before the order did: the move it showed is the fill's.
    Exposure early;
    early.sent("NVDA", 3, std::string("8"), broker["NVDA"]);
    broker["NVDA"] = 3;
    early.positions_reported(position_of);
    early.orders_reported({listed("8", true, 3, 3, true)}, position_of);
    EXPECT_EQ(early.on_side("NVDA", true), 0);

    // A buy and a sell fill whose moves cancel out in the position: neither is ever shown, and
    // both stop counting after two reports rather than holding the sides back for good.
    Exposure netted;
    netted.sent("NVDA", 2, std::string("20"), broker["NVDA"]);
    netted.sent("NVDA", -2, std::string("21"), broker["NVDA"]);
    netted.orders_reported({listed("20", true, 2, 2, true), listed("21", false, 2, 2, true)}, position_of);
    EXPECT_EQ(netted.on_side("NVDA", true), 2);
    netted.positions_reported(position_of);
    EXPECT_EQ(netted.on_side("NVDA", false), 2);
    netted.positions_reported(position_of);
    EXPECT_EQ(netted.on_side("NVDA", true), 0);
    EXPECT_EQ(netted.on_side("NVDA", false), 0);

    // A sell fill is shown by the position moving down, not up; a cancelled order's rest goes.
    broker["NVDA"] = 10;
    Exposure sells;
    sells.sent("NVDA", -6, std::string("9"), broker["NVDA"]);
    sells.orders_reported({listed("9", false, 6, 4, true)}, position_of);
    EXPECT_EQ(sells.on_side("NVDA", false), 4);  // cancelled after filling 4: those 4 still count
    broker["NVDA"] = 12;                         // a buy elsewhere: no sign of the sell
    sells.positions_reported(position_of);
    EXPECT_EQ(sells.on_side("NVDA", false), 4);
    broker["NVDA"] = 8;
    sells.positions_reported(position_of);
    EXPECT_EQ(sells.on_side("NVDA", false), 0);

    // The answer names the order by another id than its listing's key (dxTrade: id and chain).
    Exposure alias;
    alias.sent("NVDA", 2, std::string("501"), broker["NVDA"]);
    ListedOrder chained = listed("chain-1", true, 2, 0);
    chained.alias = "501";
    alias.orders_reported({chained}, position_of);
    EXPECT_EQ(alias.on_side("NVDA", true), 2);
    alias.sent("NVDA", 2, std::string("501"), broker["NVDA"]);  // a late answer of the same order
    EXPECT_EQ(alias.on_side("NVDA", true), 2);

    // Listed before the answer to its send came, already filled: the terminal's own, counted.
    Exposure before_answer;
    ListedOrder quick = listed("14", true, 2, 2, true);
    quick.sending = true;
    before_answer.orders_reported({quick}, position_of);
    EXPECT_EQ(before_answer.on_side("NVDA", true), 2);
    before_answer.sent("NVDA", 2, std::string("14"), broker["NVDA"]);
    EXPECT_EQ(before_answer.on_side("NVDA", true), 2);

    // Closes are left out when a close is judged: the closes in flight count it there.
    Exposure closes;
    closes.sent("NVDA", -5, std::string("10"), broker["NVDA"], true);
    closes.sent("NVDA", -1, std::string("11"), broker["NVDA"]);
    EXPECT_EQ(closes.on_side("NVDA", false), 6);
    EXPECT_EQ(closes.on_side("NVDA", false, false), 1);
}

// A price taken from the quote is refused once that quote is older than max_quote_age_ms, an
// exit's too; a typed price, or no limit set, is not judged by the quote's age.
TEST(RiskGate, APriceFromAnOldQuoteIsRefused) {
    using namespace std::chrono_literals;
    const auto from_quote = [](Order order) {
        order.priced_from_quote = true;
        return order;
    };
    const auto aged = [](std::optional<std::chrono::milliseconds> age, double position = 0) {
        Context context;
        context.position = position;
        context.bid = 100;
        context.ask = 101;
        context.quote_age = age;
        return context;
    };
    RiskConfig limit;
    limit.max_quote_age_ms = 2000;
    RiskConfig braked = limit;
    braked.max_orders_per_minute = 1;
    struct Case {
        const char* name;
        RiskConfig limits;
        Order order;
        Context context;
        Verdict verdict;
        std::string reason;
    };
    const std::string old = "the quote for MSFT is 2001 ms old, max_quote_age_ms is 2000";
    const Case cases[] = {
        {"at the limit", limit, from_quote(buy(1, 101)), aged(2000ms), Verdict::Pass, ""},
        {"past the limit", limit, from_quote(buy(1, 101)), aged(2001ms), Verdict::Refuse, old},
        {"an exit past the limit", limit, from_quote(sell(1, 100)), aged(2001ms, 5), Verdict::Refuse, old},
        {"a typed price", limit, buy(1, 101), aged(60s), Verdict::Pass, ""},
        {"no limit set", RiskConfig{}, from_quote(buy(1, 101)), aged(60s), Verdict::Pass, ""},
        {"no quote to be old", limit, from_quote(buy(1, 101)), aged(std::nullopt), Verdict::Pass, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decision decision = check(c.limits, c.order, c.context);
        EXPECT_EQ(decision.verdict, c.verdict);
        EXPECT_EQ(decision.reason, c.reason);
    }
    // The brake still comes first: it stops a runaway key whatever the quote.
    Context braking = aged(5s);
    braking.sent_last_minute = 1;
    EXPECT_EQ(check(braked, from_quote(buy(1, 101)), braking).reason,
              "1 orders in the last minute, max_orders_per_minute is 1");
    EXPECT_FALSE(quote_too_old(limit, 2000ms));
    EXPECT_TRUE(quote_too_old(limit, 2001ms));
    EXPECT_FALSE(quote_too_old(limit, std::nullopt));
    EXPECT_FALSE(quote_too_old(RiskConfig{}, 1h));
}

}  // namespace
}  // namespace tessmoor::risk
