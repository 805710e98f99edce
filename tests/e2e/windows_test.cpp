// The Windows program end to end: tessmoor-tui.exe under Wine in a tmux pane, against the Linux
// simulator on loopback. Runs only when the Windows build names its programs (scripts/test
// windows sets TESSMOOR_WINDOWS_TUI and the Wine prefix); otherwise every case is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// What a Windows world needs from the Windows build; the test is skipped without it.
struct WindowsBuild {
    std::string tui = env_or_empty("TESSMOOR_WINDOWS_TUI");
    std::string trust_root = env_or_empty("TESSMOOR_WINDOWS_TRUST_ROOT");
    std::string prefix = env_or_empty("WINEPREFIX");

    bool present() const { return !tui.empty() && !prefix.empty(); }

    WorldOptions options() const {
        WorldOptions o;
        o.tui_program = tui;
        o.tui_launcher = {"/usr/lib/wine/wine64"};
        o.tui_env = {{"WINEPREFIX", prefix}, {"WINEDEBUG", "-all"}, {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
        return o;
    }

    // The Windows user's profile folder inside the prefix (Wine does not hand HOME to Windows
    // programs, so the profile is the home).
    fs::path profile() const {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(fs::path(prefix) / "drive_c" / "users", ec))
            if (entry.is_directory() && entry.path().filename() != "Public") return entry.path();
        return {};
    }
    // The journal's place, %LOCALAPPDATA%\tessmoor; and where earlier versions kept it, which
    // would still be used if it held a journal.
    fs::path journal() const { return profile() / "AppData" / "Local" / "tessmoor" / "orders.db"; }
    fs::path earlier_journal() const { return profile() / ".local" / "share" / "tessmoor" / "orders.db"; }
};

#define REQUIRE_WINDOWS_BUILD(build)                                                  \
    if (!(build).present()) GTEST_SKIP() << "no Windows build (TESSMOOR_WINDOWS_TUI)"; \
    static_assert(true)

std::string quote_line(const std::string& screen) {
    const auto lines = lines_with(screen, "Bid ");
    return lines.empty() ? "" : lines.front();
}

// Before the screen is touched, the Windows program fails as the Linux one does: the same texts
// on standard error (with the Windows line ending) and exit status 1.
TEST(WindowsStartup, FailsBeforeTheScreenWithTheLinuxTexts) {
    const WindowsBuild build;
    REQUIRE_WINDOWS_BUILD(build);
    const fs::path dir = make_temp_dir("win-start");
    {
        std::ofstream(dir / "config.toml") << "[broker]\nbase_url = \"http://127.0.0.1:9\"\n";
    }
    const auto run = [&](const std::string& args) {
        return testing::run_capture("cd " + testing::shell_quote(dir.string()) + " && { WINEPREFIX=" +
                                    testing::shell_quote(build.prefix) + " WINEDEBUG=-all /usr/lib/wine/wine64 " +
                                    testing::shell_quote(build.tui) + " " + args +
                                    " </dev/null 2>&1 >/dev/null; echo \"status $?\"; } | tr -d '\\r'");
    };
    EXPECT_TRUE(contains(run("-c missing.toml"),
                         "Config error: config error: Config file not found: missing.toml. Copy config.example.toml to "
                         "missing.toml\nstatus 1"));
    // Neither standard input nor output is a console here.
    EXPECT_TRUE(contains(run("-c config.toml"), "TUI error: standard input is not a terminal\nstatus 1"));
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST(WindowsDxTrade, ConnectsTradesAndJournalsUnderWine) {
    const WindowsBuild build;
    REQUIRE_WINDOWS_BUILD(build);
    std::error_code ec;
    fs::remove_all(build.journal().parent_path(), ec);
    fs::remove_all(build.earlier_journal().parent_path(), ec);

    World world("win-dx", build.options());
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(tui.started());
    // The first start of a prefix takes a while.
    ASSERT_TRUE(tui.wait_for_text("press c to connect", 90s)) << tui.screen() << world.stderr_text();

    tui.key("c");
    ASSERT_TRUE(tui.wait_for_text(" CONNECTED", 60s)) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return contains(s, "DEMO1") && contains(s, "PAPER") && count_in_title(s, "Positions") > 0 &&
               std::regex_search(s, std::regex(R"(Equity \d)"));
    })) << tui.screen();

    // Select a position: the quote line shows its bid and ask, and they move.
    tui.type("jj");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return contains(s, "Bid ") && contains(s, "Ask "); }))
        << tui.screen();
    const std::string symbol = active_symbol(tui.screen());
    ASSERT_FALSE(symbol.empty()) << tui.screen();
    const std::string first_quote = quote_line(tui.screen());
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        const std::string now = quote_line(s);
        return !now.empty() && now != first_quote;
    })) << "the quote never moved: " << first_quote;

    // Shift+! buys one at the ask and the order fills.
    tui.type("!");
    ASSERT_TRUE(tui.wait_for_text("Buy " + symbol + " ×1 @ ")) << tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        for (const auto& line : lines_with(s, symbol))
            if (std::regex_search(line, std::regex(R"(BUY +LIMIT +1\.0 .*FILLED)"))) return true;
        return false;
    })) << tui.screen();

    // The order form sends a limit order far from the market.
    ASSERT_TRUE(place_far_limit_buy(tui)) << tui.screen();
    ASSERT_TRUE(tui.wait_for_text(" 1.00 ")) << tui.screen();

    tui.key("d");
    ASSERT_TRUE(tui.wait_for_text(" DISCONNECTED")) << tui.screen();
    tui.key("q");
    ASSERT_TRUE(tui.wait_for_text("__EXITED__ 0", 30s)) << tui.screen();

    const auto db = build.journal();
    ASSERT_TRUE(fs::exists(db)) << db;
    EXPECT_FALSE(fs::exists(build.earlier_journal()));
    EXPECT_FALSE(query(db, "SELECT 1 FROM orders WHERE instrument = '" + symbol + "' AND status = 'FILLED'").empty());
    EXPECT_FALSE(query(db, "SELECT 1 FROM orders WHERE limit_price = 1.0").empty());
}

TEST(WindowsIbkr, ConnectsThroughTheGatewayUnderWine) {
    const WindowsBuild build;
    REQUIRE_WINDOWS_BUILD(build);
    WorldOptions options = build.options();
    options.broker = "ibkr";
    World world("win-ib", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(tui.wait_for_text("press c to connect", 90s)) << tui.screen() << world.stderr_text();
    tui.key("c");
    ASSERT_TRUE(tui.wait_for_text(" CONNECTED", 60s)) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return contains(s, "DU1234567") && count_in_title(s, "Positions") > 0;
    })) << tui.screen();
    tui.key("q");
    ASSERT_TRUE(tui.wait_for_text("__EXITED__ 0", 30s)) << tui.screen();
}

// The Windows program trusts what the Windows certificate store trusts: a self-signed server is
// refused until its certificate is added to the trusted roots.
TEST(WindowsTls, TrustsTheWindowsCertificateStore) {
    const WindowsBuild build;
    REQUIRE_WINDOWS_BUILD(build);
    ASSERT_FALSE(build.trust_root.empty()) << "TESSMOOR_WINDOWS_TRUST_ROOT names the store helper";
    WorldOptions options = build.options();
    options.tls = true;
    World world("win-tls", options);
    ASSERT_TRUE(world.sim_ready());
    ASSERT_EQ(world.dxtrade_url().rfind("https://", 0), 0u) << world.dxtrade_url();

    {
        TmuxSession& tui = world.start_tui();
        ASSERT_TRUE(tui.wait_for_text("press c to connect", 90s)) << tui.screen() << world.stderr_text();
        tui.key("c");
        ASSERT_TRUE(tui.wait_for_text("Connection failed: HTTP error: ", 60s)) << tui.screen();
        EXPECT_TRUE(contains(tui.screen(), "SSL")) << tui.screen();
        tui.key("q");
        ASSERT_TRUE(tui.wait_for_text("__EXITED__ 0", 30s)) << tui.screen();
    }

    const std::string add = "cd " + testing::shell_quote(world.dir().string()) + " && WINEPREFIX=" +
                            testing::shell_quote(build.prefix) + " WINEDEBUG=-all /usr/lib/wine/wine64 " +
                            testing::shell_quote(build.trust_root) + " cert.pem 2>&1";
    const std::string added = testing::run_capture(add);
    ASSERT_TRUE(contains(added, "trusted")) << added;

    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(tui.wait_for_text("press c to connect", 90s)) << tui.screen();
    tui.key("c");
    ASSERT_TRUE(tui.wait_for_text(" CONNECTED", 60s)) << tui.screen();
    tui.key("q");
    ASSERT_TRUE(tui.wait_for_text("__EXITED__ 0", 30s)) << tui.screen();
}

}  // namespace
}  // namespace tessmoor::e2e
