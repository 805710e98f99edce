// The order rules: a bracket's prices and size from a hotkey's offsets, the checks that refuse an
// order or a bracket before it is sent, and moves by a tick.
#include "tessmoor/orders.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace tessmoor {
namespace {

// A NaN compares false with everything, so a guard written as `value <= 0` would let it through.
// The rows built on it below expect a refusal all the same.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(BracketPlan, PricesAndSizesFromTheEntry) {
    // The last three optionals choose the target and the size. At most one of quantity and risk is
    // set in these rows; with neither, the plan falls back to a size of one.
    struct Case {
        const char* name;
        OrderSide side;
        double entry;
        double stop_offset;
        std::optional<double> target_offset;
        std::optional<double> quantity;
        std::optional<double> risk;
        double tick;
        BracketPlan want;
    };
    // The 0.05 row shows the order of steps. Entry 20.02 goes to 20.00, the stop 20.00 - 0.12 =
    // 19.88 to 19.90, and the target 20.00 + 0.31 = 20.31 to 20.30. Adding 0.31 to the raw 20.02
    // would give 20.33 and land on 20.35. The size is 10 / (20.00 - 19.90) = 100, where the raw
    // offset of 0.12 would give 83.
    const Case cases[] = {
        // "Risk 50 with a stop 0.20 below the entry buys 250".
        {"risk sized buy", OrderSide::Buy, 187.30, 0.20, 0.40, std::nullopt, 50.0, 0.01, {187.30, 187.10, 187.70, 250}},
        {"risk sized sell",
         OrderSide::Sell,
         187.25,
         0.20,
         std::nullopt,
         std::nullopt,
         50.0,
         0.01,
         {187.25, 187.45, std::nullopt, 250}},
        {"floor of the ratio",
         OrderSide::Buy,
         100.00,
         0.30,
         std::nullopt,
         std::nullopt,
         100.0,
         0.01,
         {100.00, 99.70, std::nullopt, 333}},
        {"at least one",
         OrderSide::Buy,
         100.00,
         5.00,
         std::nullopt,
         std::nullopt,
         1.0,
         0.01,
         {100.00, 95.00, std::nullopt, 1}},
        {"fixed quantity", OrderSide::Sell, 50.00, 1.00, 2.00, 7.0, std::nullopt, 0.01, {50.00, 51.00, 48.00, 7}},
        {"no size given is one",
         OrderSide::Buy,
         50.00,
         1.00,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         0.01,
         {50.00, 49.00, std::nullopt, 1}},
        // Prices land on the tick; the size follows the stop as it will stand.
        {"rounded to a 0.05 tick",
         OrderSide::Buy,
         20.02,
         0.12,
         0.31,
         std::nullopt,
         10.0,
         0.05,
         {20.00, 19.90, 20.30, 100}},
        {"entry between ticks",
         OrderSide::Buy,
         187.304,
         0.20,
         std::nullopt,
         std::nullopt,
         50.0,
         0.01,
         {187.30, 187.10, std::nullopt, 250}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Target offset, quantity and risk are neighbours of the same type, so swapping two of
        // them still compiles. Keep the order target, quantity, risk.
        const auto plan = plan_bracket(c.side, c.entry, c.stop_offset, c.target_offset, c.quantity, c.risk, c.tick);
        // The lines below read through the plan, so a refusal has to end the test here, which also
        // leaves the later rows unrun.
        ASSERT_TRUE(plan) << plan.error();
        // Prices come out of binary arithmetic and may differ from the literal in the last bits,
        // so they are compared within a few units in the last place.
        EXPECT_DOUBLE_EQ(plan->entry, c.want.entry);
        EXPECT_DOUBLE_EQ(plan->stop, c.want.stop);
        // Presence is compared first, because the value check below is skipped when either side
        // has no target. Without this line a lost target would pass.
        EXPECT_EQ(plan->target.has_value(), c.want.target.has_value());
        if (plan->target && c.want.target) {
            EXPECT_DOUBLE_EQ(*plan->target, *c.want.target);
        }
        // The size is compared exactly: a quantity a hair under 250 has to fail.
        EXPECT_EQ(plan->quantity, c.want.quantity);
    }
}

TEST(BracketPlan, RefusesWhatCannotBeAnOrder) {
    struct Case {
        OrderSide side;
        double entry;
        double stop_offset;
        std::optional<double> target_offset;
        std::optional<double> quantity;
        std::optional<double> risk;
        const char* error;
    };
    // Each row spoils one input, so the message can have one cause. The last two mark the lower
    // bound: a buy at 1.00 with a stop 1.00 away leaves 0.00, and a sell at 1.00 with a target
    // 1.50 away leaves -0.50. On a sell the target is the price that falls, so it is the one that
    // can reach zero.
    const Case cases[] = {
        {OrderSide::Buy, 10, 0, std::nullopt, std::nullopt, 50.0, "stop_offset must be a number above zero"},
        {OrderSide::Buy, 10, -0.1, std::nullopt, std::nullopt, 50.0, "stop_offset must be a number above zero"},
        {OrderSide::Buy, 10, kNan, std::nullopt, std::nullopt, 50.0, "stop_offset must be a number above zero"},
        {OrderSide::Buy, 10, 0.1, 0.0, std::nullopt, 50.0, "target_offset must be a number above zero"},
        {OrderSide::Buy, 10, 0.1, std::nullopt, std::nullopt, 0.0, "risk must be a number above zero"},
        {OrderSide::Buy, 10, 0.1, std::nullopt, std::nullopt, kInf, "risk must be a number above zero"},
        {OrderSide::Buy, 10, 0.1, std::nullopt, 0.0, std::nullopt, "quantity must be a number above zero"},
        {OrderSide::Buy, kNan, 0.1, std::nullopt, 1.0, std::nullopt, "no entry price above zero"},
        {OrderSide::Buy, 1.00, 1.00, std::nullopt, 1.0, std::nullopt,
         "a stop 1.00 from the entry 1.00 would be at zero or below"},
        {OrderSide::Sell, 1.00, 0.5, 1.5, 1.0, std::nullopt,
         "a target 1.50 from the entry 1.00 would be at zero or below"},
    };
    for (const Case& c : cases) {
        // The tick is left out here, so these refusals run with the default one.
        const auto plan = plan_bracket(c.side, c.entry, c.stop_offset, c.target_offset, c.quantity, c.risk);
        ASSERT_FALSE(plan) << c.error;
        EXPECT_EQ(plan.error(), c.error);
    }
}

// The difference of two decimal prices is seldom exact in binary, so a ratio meant to be 250 can
// land just under it, and a bare floor would then give 249. These rows need whole ratios to
// survive such noise while real fractions are still cut.
TEST(RiskQuantity, FloorsTheRatioAndNeverGoesBelowOne) {
    EXPECT_EQ(risk_quantity(50, 0.2), 250);  // 50 / 0.2 is 249.99999999999997 in binary
    EXPECT_EQ(risk_quantity(100, 0.3), 333);
    EXPECT_EQ(risk_quantity(0.07, 0.01), 7);
    // This row keeps that tolerance small: 99.99 is a real fraction and has to drop to 99, not
    // round up to 100.
    EXPECT_EQ(risk_quantity(99.99, 1), 99);
    // 1 / 80 floors to 0, which is no order, so the result is lifted to 1. The loss at the stop is
    // then 80, more than the risk of 1 asked for.
    EXPECT_EQ(risk_quantity(1, 80), 1);
}

TEST(OrderChecks, RefuseMissingOrUnusablePrices) {
    // Builds an order with a symbol already set, leaving quantity and prices as the possible
    // causes of a refusal. The limit comes before the stop in the arguments.
    const auto order = [](OrderSide side, OrderType type, double quantity, std::optional<double> limit,
                          std::optional<double> stop) {
        NewOrder o;
        o.symbol = "AAPL";
        o.side = side;
        o.type = type;
        o.quantity = quantity;
        o.limit_price = limit;
        o.stop_price = stop;
        return o;
    };
    struct Case {
        NewOrder order;
        // An empty refusal means the order is accepted.
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {order(OrderSide::Buy, OrderType::Limit, 1, 10, std::nullopt), std::nullopt},
        {order(OrderSide::Buy, OrderType::Market, 1, std::nullopt, std::nullopt), std::nullopt},
        {order(OrderSide::Sell, OrderType::Stop, 1, std::nullopt, 9.5), std::nullopt},
        {order(OrderSide::Sell, OrderType::StopLimit, 1, 9.4, 9.5), std::nullopt},
        // A price the type does not use is not sent, so it is no reason to refuse.
        {order(OrderSide::Buy, OrderType::Market, 1, 10, std::nullopt), std::nullopt},
        {order(OrderSide::Buy, OrderType::Limit, 0, 10, std::nullopt), "quantity must be a number above zero"},
        {order(OrderSide::Buy, OrderType::Limit, kNan, 10, std::nullopt), "quantity must be a number above zero"},
        {order(OrderSide::Buy, OrderType::Limit, 1, std::nullopt, std::nullopt),
         "LIMIT needs a limit price above zero"},
        {order(OrderSide::Buy, OrderType::Limit, 1, -1, std::nullopt), "LIMIT needs a limit price above zero"},
        {order(OrderSide::Sell, OrderType::Stop, 1, std::nullopt, std::nullopt), "STOP needs a stop price above zero"},
        {order(OrderSide::Sell, OrderType::Stop, 1, std::nullopt, kInf), "STOP needs a stop price above zero"},
        {order(OrderSide::Sell, OrderType::StopLimit, 1, std::nullopt, 9.5),
         "STOP_LIMIT needs a limit price above zero"},
        {order(OrderSide::Sell, OrderType::StopLimit, 1, 9.4, 0), "STOP_LIMIT needs a stop price above zero"},
    };
    // Comparing the optionals as a whole covers both outcomes: an unexpected refusal fails, and so
    // does a missing one.
    for (const Case& c : cases) EXPECT_EQ(order_refusal(c.order), c.refusal) << type_text(c.order.type);
}

TEST(OrderChecks, BracketChildrenStandOnTheirSideOfTheEntry) {
    // Leaves the entry type at its default, which has to be one that a bracket accepts, since the
    // first three rows expect no refusal.
    const auto bracket = [](OrderSide side, std::optional<double> stop, std::optional<double> target) {
        BracketOrder b;
        b.entry.symbol = "AAPL";
        b.entry.side = side;
        b.entry.quantity = 100;
        b.entry.limit_price = 187.30;
        b.stop_loss = stop;
        b.take_profit = target;
        return b;
    };
    struct Case {
        BracketOrder order;
        // The price the children are judged by, passed apart from the order. The last row shows it
        // matters: the order still carries a limit of 187.30, yet without this value the bracket
        // is refused.
        std::optional<double> entry;
        std::optional<std::string> refusal;
    };
    // A buy needs stop < entry < target and a sell the reverse. Both bounds are strict in the
    // rule's wording, and the row with the stop at 187.30 on an entry of 187.30 is refused.
    const Case cases[] = {
        {bracket(OrderSide::Buy, 186.80, 188.30), 187.30, std::nullopt},
        {bracket(OrderSide::Buy, 186.80, std::nullopt), 187.30, std::nullopt},
        {bracket(OrderSide::Sell, 187.80, 186.30), 187.30, std::nullopt},
        {bracket(OrderSide::Buy, 187.50, 188.30), 187.30, "stop loss 187.50 must be below the entry 187.30"},
        {bracket(OrderSide::Buy, 187.30, std::nullopt), 187.30, "stop loss 187.30 must be below the entry 187.30"},
        {bracket(OrderSide::Buy, 186.80, 187.00), 187.30, "take profit 187.00 must be above the entry 187.30"},
        {bracket(OrderSide::Sell, 186.80, std::nullopt), 187.30, "stop loss 186.80 must be above the entry 187.30"},
        {bracket(OrderSide::Sell, std::nullopt, 188.00), 187.30, "take profit 188.00 must be below the entry 187.30"},
        {bracket(OrderSide::Buy, -1, std::nullopt), 187.30, "stop loss must be a price above zero"},
        {bracket(OrderSide::Buy, std::nullopt, kNan), 187.30, "take profit must be a price above zero"},
        {bracket(OrderSide::Buy, std::nullopt, std::nullopt), 187.30, "a bracket needs a stop loss or a take profit"},
        {bracket(OrderSide::Buy, 186.80, std::nullopt), std::nullopt,
         "no price to judge the stop loss and take profit by — no quote"},
    };
    for (const Case& c : cases) EXPECT_EQ(bracket_refusal(c.order, c.entry), c.refusal);

    // The stop loss of 186.80 is below the 187.5 given as the entry, so the prices are in order
    // and the entry's type is left as the reason to refuse.
    BracketOrder stop_entry = bracket(OrderSide::Buy, 186.80, std::nullopt);
    stop_entry.entry.type = OrderType::Stop;
    stop_entry.entry.stop_price = 187.5;
    EXPECT_EQ(bracket_refusal(stop_entry, 187.5), "a bracket's entry is a LIMIT or MARKET order");
}

TEST(TickMoves, StepOnTheTickAndNeverReachZero) {
    EXPECT_DOUBLE_EQ(*moved_by_ticks(186.80, 1, 0.01), 186.81);
    EXPECT_DOUBLE_EQ(*moved_by_ticks(186.80, -1, 0.01), 186.79);
    EXPECT_DOUBLE_EQ(*moved_by_ticks(20.00, 1, 0.05), 20.05);
    EXPECT_DOUBLE_EQ(*moved_by_ticks(0.02, -1, 0.01), 0.01);
    // A tick the broker did not give is the cent.
    EXPECT_DOUBLE_EQ(*moved_by_ticks(10.00, 1, 0.0), 10.01);
    // 0.01 - 0.01 is 0.00, which is not a usable price. The move is refused with an error, not
    // held at the lowest tick, so the caller has to handle the failure.
    const auto crossed = moved_by_ticks(0.01, -1, 0.01);
    ASSERT_FALSE(crossed);
    EXPECT_EQ(crossed.error(), "a move to 0.00 would take the price to zero or below");
    EXPECT_DOUBLE_EQ(round_to_tick(187.10000000000002, 0.01), 187.10);
    // Dividing by a tick of zero would give infinity; the price has to come back as a usable
    // number instead.
    EXPECT_DOUBLE_EQ(round_to_tick(187.3, 0.0), 187.3);
}

TEST(OrderWords, ReadBackWhatTheyWrite) {
    // Goes through text and back, so a word changed in one direction only fails here.
    for (OrderType type : {OrderType::Limit, OrderType::Market, OrderType::Stop, OrderType::StopLimit})
        EXPECT_EQ(type_from_text(type_text(type)), type);
    EXPECT_EQ(side_from_text("SELL"), OrderSide::Sell);
    // The match is case-sensitive, and an unknown word gives an empty optional, not a default
    // side.
    EXPECT_EQ(side_from_text("sell"), std::nullopt);
    EXPECT_EQ(tif_from_text("GTC"), TimeInForce::Gtc);
    EXPECT_TRUE(is_final_status("CANCELED"));
    EXPECT_FALSE(is_final_status("WORKING"));
}

}  // namespace
}  // namespace tessmoor
