// The rules that make an order's size and prices ones the broker accepts: close-half in whole
// units (or the broker's size step), prices on the tick and without float noise, which price
// steps can be trusted, and which stop moves go away from the market.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "tessmoor/orders.hpp"

namespace tessmoor {
namespace {

constexpr double kNoNumber = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinite = std::numeric_limits<double>::infinity();

// The shortest text that reads back as `value`, as a JSON writer prints it.
std::string shortest_text(double value) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, written.ptr);
}

TEST(CloseHalf, WholeUnitsOrTheBrokersStepAtLeastOneNeverMoreThanHeld) {
    struct Case {
        double held;
        std::optional<double> step;
        double half;
    };
    const Case cases[] = {
        {21, std::nullopt, 10},   // not 10.5
        {-21, std::nullopt, 10},  // a short halves the same way
        {25, std::nullopt, 12},   // the IBKR sequence 25, 12.5, 6.25, ... now stays whole
        {13, std::nullopt, 6},   {3, std::nullopt, 1}, {2, std::nullopt, 1},
        {1, std::nullopt, 1},    // one unit closes whole: at least one, never more than held
        {1.6, std::nullopt, 1},  // a fractional remainder is left, never sent
        {100, 0.0, 50},          // a step the broker did not give is the whole unit
        {100, kNoNumber, 50},    {100, -1.0, 50},      {100, 25.0, 50},  // lots of 25: half is two lots
        {75, 25.0, 25},                                                  // three lots: one, not one and a half
        {0.3, 0.1, 0.1},                                                 // 0.3 / 0.1 reads as three steps
        {1.0, 0.0001, 0.5},                                              // a fractional step the broker states is used
    };
    for (const Case& c : cases) {
        const auto half = close_half_quantity(c.held, c.step);
        ASSERT_TRUE(half) << c.held << ": " << half.error();
        EXPECT_EQ(shortest_text(*half), shortest_text(c.half)) << "held " << c.held << " step " << c.step.value_or(-9);
    }
}

TEST(CloseHalf, RefusesLessThanOneStepOrNothing) {
    const auto remainder = close_half_quantity(0.6, std::nullopt);
    ASSERT_FALSE(remainder);
    EXPECT_EQ(remainder.error(), "holds 0.6, less than one unit of 1");
    EXPECT_FALSE(close_half_quantity(20, 25.0));
    EXPECT_FALSE(close_half_quantity(0, std::nullopt));
    EXPECT_FALSE(close_half_quantity(kNoNumber, std::nullopt));
    EXPECT_FALSE(close_half_quantity(kInfinite, std::nullopt));
}

TEST(PriceToSend, OnTheTickAndWrittenWithoutNoise) {
    struct Case {
        double price;
        std::optional<double> tick;
        const char* sent;
    };
    const Case cases[] = {
        {180.58 + 0.05, 0.01, "180.63"},  // the bid + 0.05 of a hotkey
        {414.85 + 0.05, 0.01, "414.9"},
        {414.85 + 0.05, std::nullopt, "414.9"},
        {187.113, 0.01, "187.11"},  // off the tick: to the nearest step
        {187.116, 0.01, "187.12"},
        {20.07, 0.05, "20.05"},
        {20.08, 0.05, "20.1"},
        {0.12346, 0.0001, "0.1235"},
        {1.08347, 0.00001, "1.08347"},       // a fine step keeps every digit
        {0.12345, std::nullopt, "0.12345"},  // no step known: only the noise goes
        {400.0, 100.0, "400"},               // an absurd step is not used
        {400.3, 1e-300, "400.3"},
        {400.3, kNoNumber, "400.3"},
        {400.3, -0.01, "400.3"},
        {400.3, kInfinite, "400.3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shortest_text(price_to_send(c.price, c.tick)), c.sent)
            << shortest_text(c.price) << " tick " << c.tick.value_or(-9);
    EXPECT_EQ(shortest_text(clean_price(180.63000000000002)), "180.63");
    EXPECT_EQ(shortest_text(clean_price(414.90000000000003)), "414.9");
    EXPECT_EQ(shortest_text(clean_price(0.1 + 0.2)), "0.3");
    EXPECT_TRUE(std::isnan(clean_price(kNoNumber)));
}

TEST(PriceSteps, ATickThatCannotBeAStepIsNotUsed) {
    struct Case {
        double tick;
        double price;
        bool usable;
    };
    const Case cases[] = {
        {0.01, 400, true},  {0.05, 20, true},    {0.0001, 0.5, true},     {0.01, 0.02, true},      {0.05, 0.05, true},
        {0.10, 0.5, false},  // a nickel always
        {0.25, 400, true},  {100, 400, false},   {5, 40, false},          {1e-300, 400, false},    {1e-9, 400, false},
        {0, 400, false},    {-0.01, 400, false}, {kNoNumber, 400, false}, {kInfinite, 400, false},
    };
    for (const Case& c : cases) EXPECT_EQ(usable_tick(c.tick, c.price), c.usable) << c.tick << " at " << c.price;

    // A move by such a tick is refused rather than jumping the order or leaving it where it was.
    const auto jump = moved_by_ticks(400, 1, 100);
    ASSERT_FALSE(jump);
    EXPECT_EQ(jump.error(), "a price step of 100 cannot move a price of 400.00");
    EXPECT_FALSE(moved_by_ticks(400, 1, 1e-300));
}

TEST(StopMoves, FurtherFromTheMarketIsTheSideAgainstThePosition) {
    EXPECT_TRUE(loosens_stop(OrderSide::Sell, 184.64, 184.50));   // a long's stop lowered
    EXPECT_FALSE(loosens_stop(OrderSide::Sell, 184.64, 184.84));  // raised to the entry
    EXPECT_TRUE(loosens_stop(OrderSide::Buy, 538.49, 538.57));    // a short's stop raised
    EXPECT_FALSE(loosens_stop(OrderSide::Buy, 538.49, 538.30));
    EXPECT_FALSE(loosens_stop(OrderSide::Buy, 538.49, 538.49));
}

}  // namespace
}  // namespace tessmoor
