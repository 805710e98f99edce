// The account the configuration names, as the trader writes it: by the name the screen shows or
// by its id; one this login does not have is said on the screen with the account connected instead.
#include <gtest/gtest.h>

#include <string>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

bool header_shows(const std::string& screen, const std::string& account) {
    return header_has(screen, "  " + account + "  PAPER");
}

TEST(ConfiguredAccount, TheNameOnScreenMakesItCurrent) {
    WorldOptions options;
    options.extra_config = "[account]\nid = \"DEMO2\"\n";
    World world("acct-config-code", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return header_shows(s, "DEMO2"); })) << tui.screen();
    EXPECT_FALSE(contains(tui.screen(), "[account] id")) << tui.screen();
}

TEST(ConfiguredAccount, OneNotOfThisLoginIsSaidWithTheAccountConnected) {
    WorldOptions options;
    options.extra_config = "[account]\nid = \"DEMO9\"\n";
    World world("acct-config-unknown", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(tui.wait_for_text("[account] id DEMO9 is not an account of this login \u2014 connected to DEMO1"))
        << tui.screen();
    EXPECT_TRUE(header_shows(tui.screen(), "DEMO1")) << tui.screen();
}

}  // namespace
}  // namespace tessmoor::e2e
