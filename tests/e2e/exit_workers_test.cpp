// Leaving while a call to a silent platform is still running, from a connection dropped before the
// quit: the program waits a moment for it, says on stderr how many calls it gave up, and ends at
// once with status 0, the order's send row written as unknown.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

using namespace std::chrono_literals;

TEST(ExitWithWorkers, QuitAfterADisconnectGivesUpTheCallStillRunningAndEndsCleanly) {
    WorldOptions options;
    options.broker = "dxtrade";
    World world("exit-workers", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return count_in_title(s, "Positions") > 0; })) << tui.screen();
    tui.type("jj");
    ASSERT_TRUE(tui.wait_for_text("Bid ")) << tui.screen();

    // The platform takes the order and never answers: its call stays inside the HTTP request.
    ASSERT_TRUE(world.control(R"({"answers":{"/api/orders/single":{"hang":true}}})"));
    tui.type("!");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return header_has(s, " 1 WAITING"); })) << tui.screen();

    // d asks, the second d drops the connection with the call still running.
    tui.key("d");
    ASSERT_TRUE(tui.wait_for_text("d again to disconnect now")) << tui.screen();
    tui.key("d");
    ASSERT_TRUE(tui.wait_for_text("press c to connect")) << tui.screen();

    // q (a second one should it ask) leaves while the call of the dropped connection still runs.
    tui.key("q");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return contains(s, "__EXITED__") || contains(s, "q again to quit now");
    })) << tui.screen();
    if (!contains(tui.screen(), "__EXITED__")) tui.key("q");
    // Well before the platform's order time-out: the exit does not wait for the call.
    ASSERT_TRUE(tui.wait_for_text("__EXITED__ ", 10s)) << tui.screen();
    EXPECT_TRUE(tui.wait_for_text("__EXITED__ 0", 1s)) << tui.screen();
    EXPECT_NE(world.stderr_text().find("gave up 1 request still running"), std::string::npos) << world.stderr_text();
    EXPECT_EQ(world.stderr_text().find("Sanitizer"), std::string::npos) << world.stderr_text();

    EXPECT_EQ(query(world.journal_path(), "SELECT source, outcome FROM sends ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"Shift+!", "unknown"}}));
}

}  // namespace
}  // namespace tessmoor::e2e
