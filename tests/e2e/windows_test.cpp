// The Windows program end to end: tessmoor-tui.exe under Wine in a tmux pane, against the Linux
// simulator on loopback. Runs only when the Windows build names its programs (scripts/test
// windows sets TESSMOOR_WINDOWS_TUI and the Wine prefix); otherwise every case is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <vector>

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

// Whether `screen` is the whole trading view drawn at `width` x `height`: the header on top, every
// panel row as wide as the screen from its left border to its right one, the key help at the bottom.
// Cells left over from an earlier, smaller terminal break a border or a row's width.
bool whole_view(const std::string& screen, int width, int height) {
    std::vector<std::string> rows;
    std::size_t start = 0;
    while (start < screen.size()) {
        const std::size_t end = std::min(screen.find('\n', start), screen.size());
        rows.push_back(screen.substr(start, end - start));
        start = end + 1;
    }
    if (static_cast<int>(rows.size()) != height) return false;
    const auto columns = [](const std::string& row) {  // every character here is one cell wide
        return std::count_if(row.begin(), row.end(),
                             [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    };
    const auto starts = [](const std::string& row, const char* text) { return row.rfind(text, 0) == 0; };
    const auto ends = [](const std::string& row, const std::string& text) {
        return row.size() >= text.size() && row.compare(row.size() - text.size(), text.size(), text) == 0;
    };
    if (!contains(rows.front(), "dxTrade") || contains(rows.front(), "─")) return false;
    if (!contains(rows.back(), "q:quit") || !ends(rows.back(), ")")) return false;
    int panel_rows = 0;
    for (const auto& row : rows) {
        if (!starts(row, "┌") && !starts(row, "│") && !starts(row, "└")) continue;
        if (columns(row) != width || !(ends(row, "┐") || ends(row, "│") || ends(row, "┘"))) return false;
        ++panel_rows;
    }
    return panel_rows >= height - 6;
}

// A terminal made smaller cuts off what no longer fits, and what the program draws meanwhile lands
// in the wrong cells; once the terminal is large again the trader must get the whole view back,
// not only the cells that changed since.
TEST(WindowsResize, TheWholeViewComesBackAfterTheTerminalWasSmaller) {
    const WindowsBuild build;
    REQUIRE_WINDOWS_BUILD(build);
    World world("win-rs", build.options());
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui(160, 45);
    ASSERT_TRUE(tui.started());
    ASSERT_TRUE(tui.wait_for_text("press c to connect", 90s)) << tui.screen() << world.stderr_text();
    tui.key("c");
    ASSERT_TRUE(tui.wait_for_text(" CONNECTED", 60s)) << tui.screen();
    tui.key("j");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return contains(s, "Bid ") && contains(s, "Ask "); }))
        << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return whole_view(s, 160, 45); })) << tui.screen();

    // Small while the quotes move, so that the program draws into the smaller terminal.
    tui.resize(80, 24);
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return std::count(s.begin(), s.end(), '\n') == 24; }))
        << tui.screen();
    const std::string small = tui.screen();
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) { return s != small; })) << tui.screen();

    tui.resize(160, 45);
    EXPECT_TRUE(tui.wait_for([](const std::string& s) { return whole_view(s, 160, 45); })) << tui.screen();
    tui.key("q");
    ASSERT_TRUE(tui.wait_for_text("__EXITED__ 0", 30s)) << tui.screen();
}

// Held back: Wine's console on a Unix terminal (conhost started with the terminal's size as
// "--width W --height H") keeps that size for good. After the terminal went from 160x45 to 70x20,
// GetConsoleScreenBufferInfo of the standard output's and of the program's own screen buffer and
// GetLargestConsoleWindowSize still said 160x45, and no WINDOW_BUFFER_SIZE_EVENT came, so the
// program cannot know it no longer fits. Real Windows consoles report the new size.
TEST(WindowsResize, DISABLED_ASmallTerminalShowsThatItIsTooSmall) {
    const WindowsBuild build;
    REQUIRE_WINDOWS_BUILD(build);
    World world("win-small", build.options());
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui(160, 45);
    ASSERT_TRUE(tui.wait_for_text("press c to connect", 90s)) << tui.screen() << world.stderr_text();
    tui.resize(70, 20);
    ASSERT_TRUE(tui.wait_for_text("Terminal too small: 70×20, needs 80×24")) << tui.screen();
    tui.resize(160, 45);
    ASSERT_TRUE(tui.wait_for_text("press c to connect")) << tui.screen();
    tui.key("q");
    ASSERT_TRUE(tui.wait_for_text("__EXITED__ 0", 30s)) << tui.screen();
}

}  // namespace
}  // namespace tessmoor::e2e
