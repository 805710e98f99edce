// What the trader reads around flatten, on each simulated broker: the header names the broker as
// the trader knows it, the question counts in words ("1 order", "2 positions"), and a flatten with
// nothing left says so and sends nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

using namespace std::chrono_literals;

void flatten_twice(const std::string& broker, const std::string& shown, const std::string& machine_name) {
    WorldOptions options;
    options.broker = broker;
    World world("flatten-texts-" + broker, options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) { return header_has(s, " " + shown + " "); })) << tui.screen();
    EXPECT_FALSE(header_has(tui.screen(), " " + machine_name + " ")) << tui.screen();
    EXPECT_TRUE(contains(tui.screen(), "Connected to " + shown)) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return !all_flat(s); })) << tui.screen();

    tui.key("F12");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return std::regex_search(s, std::regex(R"(Flatten: cancel \d+ orders? and close [1-9]\d* positions?\? y/n)"));
    })) << tui.screen();
    EXPECT_FALSE(std::regex_search(tui.screen(), std::regex(R"(\b1 (orders|positions)\b)"))) << tui.screen();
    tui.key("y");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return all_flat(s) && contains(s, " done, "); }, 60s))
        << tui.screen();

    // Once the broker has done it all (IBKR's closing orders fill a moment later), flatten again
    // finds nothing: it says so, asks nothing and sends nothing.
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return all_flat(s) && !contains(s, " WORKING "); }, 60s))
        << tui.screen();
    const auto flatten_lines = [&world] {
        const std::string log = world.debug_log();
        std::size_t n = 0;
        for (auto at = log.find("flatten"); at != std::string::npos; at = log.find("flatten", at + 1)) ++n;
        return n;
    };
    const std::size_t before = flatten_lines();
    tui.key("F12");
    ASSERT_TRUE(tui.wait_for_text("Nothing to flatten: no working orders, no positions")) << tui.screen();
    EXPECT_FALSE(contains(tui.screen(), "? y/n")) << tui.screen();
    EXPECT_FALSE(contains(tui.screen(), "cancelling 0 orders, closing 0 positions")) << tui.screen();
    EXPECT_EQ(flatten_lines(), before) << world.debug_log();
}

TEST(DxTradeFlattenTexts, TheHeaderNamesTheBrokerAndASecondFlattenHasNothingToDo) {
    flatten_twice("dxtrade", "dxTrade", "dxtrade");
}
TEST(IbkrFlattenTexts, TheHeaderNamesTheBrokerAndASecondFlattenHasNothingToDo) {
    flatten_twice("ibkr", "IBKR", "ibkr");
}

}  // namespace
}  // namespace tessmoor::e2e
