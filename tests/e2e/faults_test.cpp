// What the trader sees when the peer misbehaves: the program stays up, says what happened on the
// status line (or the form's message line), and loses no order it has journalled.
#include <gtest/gtest.h>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

void connect(TmuxSession& tui) {
    ASSERT_TRUE(tui.wait_for_text("press c to connect")) << tui.screen();
    tui.key("c");
    ASSERT_TRUE(tui.wait_for_text(" CONNECTED", 40s)) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return count_in_title(s, "Orders") > 0; })) << tui.screen();
}

void quit(TmuxSession& tui) {
    tui.key("q");
    ASSERT_TRUE(tui.wait_for_text("__EXITED__ 0")) << tui.screen();
}

TEST(Faults, PlatformClosesTheStreamMidSession) {
    World world("stream");
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    connect(tui);
    tui.type("jj");
    ASSERT_TRUE(place_far_limit_buy(tui)) << tui.screen();
    ASSERT_TRUE(tui.wait_for_text(" 1.00 ")) << tui.screen();
    ASSERT_TRUE(sim_control(world.dxtrade_url(), R"({"drop_stream_after": 1})"));
    ASSERT_TRUE(tui.wait_for_text("Stream closed — press d, then c to reconnect")) << tui.screen();
    EXPECT_TRUE(contains(tui.screen(), " STREAM CLOSED"));
    // Still up: the keys answer, and the orders seen before are in the journal.
    tui.key("d");
    ASSERT_TRUE(tui.wait_for_text(" DISCONNECTED")) << tui.screen();
    quit(tui);
    EXPECT_FALSE(query(world.journal_path(), "SELECT 1 FROM orders WHERE limit_price = 1.0").empty());
}

TEST(Faults, RestCallAnswers500) {
    World world("rest500");
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    connect(tui);
    ASSERT_TRUE(sim_control(world.dxtrade_url(), R"({"rest_status": 500})"));
    tui.key("b");
    ASSERT_TRUE(tui.wait_for_text(" Order Entry "));
    tui.type("AAPL");
    tui.key("Tab");
    tui.type("1");
    tui.key("Tab");
    tui.type("100");
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for_text("Error: HTTP error: HTTP 500 from ")) << tui.screen();
    ASSERT_TRUE(close_popup(tui, " Order Entry ")) << tui.screen();
    tui.key("r");
    ASSERT_TRUE(tui.wait_for_text("Refreshed")) << tui.screen();
    quit(tui);
}

TEST(Faults, LoginRefused) {
    WorldOptions options;
    options.sim_args = {"--login-fail"};
    World world("login", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(tui.wait_for_text("press c to connect"));
    tui.key("c");
    ASSERT_TRUE(tui.wait_for_text("Connection failed: login failed: Login failed:", 40s)) << tui.screen();
    EXPECT_TRUE(contains(tui.screen(), " DISCONNECTED"));
    EXPECT_FALSE(contains(world.stderr_text() + world.debug_log(), "demo\"")) << "no password in any log";
    quit(tui);
}

TEST(Faults, TlsCertificateThatDoesNotVerify) {
    WorldOptions options;
    options.tls = true;
    World world("tls", options);
    ASSERT_TRUE(world.sim_ready());
    ASSERT_EQ(world.dxtrade_url().rfind("https://", 0), 0u) << world.dxtrade_url();
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(tui.wait_for_text("press c to connect"));
    tui.key("c");
    ASSERT_TRUE(tui.wait_for_text("Connection failed: HTTP error: ", 40s)) << tui.screen();
    quit(tui);
}

TEST(Faults, GatewayDropsTheSocket) {
    WorldOptions options;
    options.broker = "ibkr";
    World world("drop", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    connect(tui);
    tui.type("jj");
    ASSERT_TRUE(place_far_limit_buy(tui)) << tui.screen();
    ASSERT_TRUE(tui.wait_for_text(" 1.00 ")) << tui.screen();
    const int positions = count_in_title(tui.screen(), "Positions");
    ASSERT_GT(positions, 0) << tui.screen();
    world.kill_sim();
    // The program stays up and tells the trader at once that the stream is gone (the reader that
    // sees the closed socket ends it); a refresh then fails, and the positions stay as they were.
    ASSERT_TRUE(tui.wait_for_text("Stream closed — press d, then c to reconnect", 5s)) << tui.screen();
    EXPECT_TRUE(contains(tui.screen(), " STREAM CLOSED"));
    tui.key("r");
    ASSERT_TRUE(tui.wait_for_text("Refresh error: ")) << tui.screen();
    EXPECT_EQ(count_in_title(tui.screen(), "Positions"), positions) << tui.screen();
    tui.key("d");
    ASSERT_TRUE(tui.wait_for_text(" DISCONNECTED")) << tui.screen();
    quit(tui);
    EXPECT_FALSE(query(world.journal_path(), "SELECT 1 FROM orders WHERE limit_price = 1.0").empty());
}

}  // namespace
}  // namespace tessmoor::e2e
