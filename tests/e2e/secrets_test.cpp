// A whole dxTrade session with every diagnostic output switched on — login, an order from the
// form and one from a hotkey, an account switch, a refresh, the configuration screen, quit — and
// then a search of everything the program wrote or showed for the password, the CSRF token and
// every cookie value the platform set. None may be anywhere.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "screen.hpp"

namespace tessmoor::e2e {
namespace {

using nlohmann::json;

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The body of an HTTP response.
std::string body_of(const std::string& response) {
    const auto blank = response.find("\r\n\r\n");
    return blank == std::string::npos ? "" : response.substr(blank + 4);
}

TEST(NoSecrets, NeitherPasswordNorCookiesNorTokenAreWrittenOrShown) {
    const std::string password = "Qx7-tessmoor-Secret-Pw-4821";
    const std::string csrf = "csrf0tessmoor0Token0Zk93";
    WorldOptions options;
    options.password = password;
    options.sim_args = {"--csrf", csrf};
    options.tui_env = {{"TESSMOOR_DEBUG", "1"}};
    options.debug_log_option = true;
    World world("secrets", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui(160, 45);

    std::vector<std::string> screens;
    auto shoot = [&] {
        screens.push_back(tui.screen());
        screens.push_back(tui.styled_screen());
    };

    ASSERT_TRUE(tui.wait_for_text("press c to connect")) << tui.screen();
    shoot();
    ASSERT_TRUE(connect_broker(tui));
    shoot();
    tui.type("jj");
    ASSERT_TRUE(tui.wait_for_text("Bid ")) << tui.screen();
    shoot();

    // Trade: a working order from the form, then the buy hotkey.
    tui.key("b");
    ASSERT_TRUE(tui.wait_for_text(" Order Entry ")) << tui.screen();
    tui.type("1");
    tui.key("Tab");
    type_price(tui, "1.00");
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for_text("Sent: ")) << tui.screen();
    shoot();
    ASSERT_TRUE(close_popup(tui, " Order Entry ")) << tui.screen();
    tui.type("!");
    ASSERT_TRUE(tui.wait_for_text("Buy ")) << tui.screen();
    shoot();

    // Switch account, refresh, look at the configuration screen.
    tui.key("a");
    ASSERT_TRUE(tui.wait_for_text(" Switch Account ")) << tui.screen();
    shoot();
    tui.key("Down");
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return contains(s, "  DEMO2  PAPER"); })) << tui.screen();
    shoot();
    tui.key("r");
    ASSERT_TRUE(tui.wait_for_text("Refreshed")) << tui.screen();
    shoot();
    tui.key("Escape");
    ASSERT_TRUE(tui.wait_for_text("Password")) << tui.screen();
    shoot();
    tui.key("Escape");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return !contains(s, "Password"); })) << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui));
    shoot();

    // What to look for: the password, the token, every cookie value the platform handed out.
    std::vector<std::pair<std::string, std::string>> secrets = {{"the password", password}, {"the CSRF token", csrf}};
    const json cookies = json::parse(body_of(sim_hook(world.dxtrade_url(), "GET", "/__sim/cookies")), nullptr, false);
    ASSERT_TRUE(cookies.is_array()) << cookies.dump();
    for (const auto& cookie : cookies)
        secrets.emplace_back("the cookie " + cookie["name"].get<std::string>(), cookie["value"].get<std::string>());
    ASSERT_GE(cookies.size(), 3u) << "the platform set fewer cookies than a login does: " << cookies.dump();

    // Where to look: everything the program wrote, and every screen it showed.
    const fs::path db = world.journal_path();
    std::vector<std::pair<std::string, std::string>> places = {
        {"standard error", world.stderr_text()},
        {"the --debug-log file", read_bytes(world.debug_log_option_path())},
        {"the configured debug log", world.debug_log()},
        {"the configuration file", read_bytes(world.config_path())},
        {"orders.db", read_bytes(db)},
        {"orders.db-wal", read_bytes(db.string() + "-wal")},
        {"orders.db-shm", read_bytes(db.string() + "-shm")},
    };
    for (std::size_t i = 0; i < screens.size(); ++i) places.emplace_back("screen " + std::to_string(i), screens[i]);
    // The search means something only if the outputs were written.
    ASSERT_TRUE(contains(places[0].second, "[order]")) << "no diagnostics on standard error";
    ASSERT_FALSE(places[1].second.empty()) << "nothing in the --debug-log file";
    ASSERT_FALSE(places[4].second.empty() && places[5].second.empty()) << "no journal";

    for (const auto& [where, text] : places)
        for (const auto& [what, secret] : secrets)
            EXPECT_FALSE(contains(text, secret)) << what << " (" << secret << ") is in " << where;
}

}  // namespace
}  // namespace tessmoor::e2e
