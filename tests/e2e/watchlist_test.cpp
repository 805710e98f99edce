// The watchlist as a trader uses it, on both brokers: the watched symbols quoted from the start, a
// symbol added by search becomes active and a hotkey buys it, Delete removes it, and the
// configuration file follows with everything else in it unchanged. On IBKR past the account's line
// limit the rows say so.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

// The watchlist panel stands right of the tables, from this column on (140 columns wide).
constexpr std::size_t kPanelColumn = 80;

// The panel's part of each screen line.
std::vector<std::string> panel_lines(const std::string& screen) {
    std::vector<std::string> out;
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);) {
        const std::u32string cells = decode_utf8(line);
        if (cells.size() <= kPanelColumn) continue;
        bool plain = true;
        out.push_back(ascii_trim(cells.substr(kPanelColumn), plain));
    }
    return out;
}

// The panel's row of `symbol` matches `pattern` (after the symbol).
bool watch_row(const std::string& screen, const std::string& symbol, const std::string& pattern) {
    // The box's border, then the selection's gutter (blank, or the mark): each reads "?" or " ".
    const std::regex re("^\\?[ ?]" + symbol + " +" + pattern);
    for (const auto& line : panel_lines(screen))
        if (std::regex_search(line, re)) return true;
    return false;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr const char* kPriced = R"(\d+\.\d\d)";

class WatchlistE2e : public ::testing::TestWithParam<const char*> {};

TEST_P(WatchlistE2e, AddBySearchTradeTheNewSymbolAndRemoveIt) {
    WorldOptions options;
    options.broker = GetParam();
    options.extra_config = "\n# what I watch\n[watchlist]\nsymbols = [\"AAPL\", \"MSFT\"]\n";
    World world(std::string("watchlist-") + GetParam(), options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    // As the start left it (a login in the file has moved to the credential store by now).
    const std::string file_before = read_file(world.config_path());

    // The watched symbols are quoted before anything is active.
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return watch_row(s, "AAPL", kPriced) && watch_row(s, "MSFT", kPriced) && contains(s, " Watchlist (2)");
    })) << tui.screen();

    // `/`, a part of the name, Enter: the matches; Enter again adds the chosen one.
    tui.key("/");
    ASSERT_TRUE(tui.wait_for_text(" Add to watchlist ")) << tui.screen();
    tui.type("QQ");
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return std::regex_search(s, std::regex(R"(QQQ +(Invesco QQQ Trust|INVESCO QQQ TRUST))")) &&
               contains(s, "Enter:add");
    })) << tui.screen();
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return contains(s, "Added QQQ to the watchlist") && contains(s, " Watchlist (3)") &&
               active_symbol(s) == "QQQ" && watch_row(s, "QQQ", kPriced);
    })) << tui.screen();
    const std::string added = read_file(world.config_path());
    EXPECT_NE(added.find(R"(symbols = ["AAPL", "MSFT", "QQQ"])"), std::string::npos) << added;

    // The default Shift+! buys one at the quote: the new symbol's position shows.
    tui.type("!");
    ASSERT_TRUE(tui.wait_for(
        [](const std::string& s) {
            for (const auto& line : lines_with(s, "QQQ")) {
                bool plain = true;
                const std::string tables = ascii_trim(decode_utf8(line).substr(0, kPanelColumn), plain);
                if (std::regex_search(tables, std::regex(R"(QQQ +1\.0 )"))) return true;
            }
            return false;
        },
        30s))
        << tui.screen();

    // Delete on its row (still selected) removes it, and the file is as it was.
    tui.key("DC");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return contains(s, "Removed QQQ from the watchlist") && contains(s, " Watchlist (2)");
    })) << tui.screen();
    EXPECT_EQ(read_file(world.config_path()), file_before);
    EXPECT_TRUE(quits_cleanly(tui));
}

INSTANTIATE_TEST_SUITE_P(Brokers, WatchlistE2e, ::testing::Values("dxtrade", "ibkr"),
                         [](const auto& info) { return std::string(info.param); });

TEST(IbkrWatchlist, RowsPastTheLineLimitSaySo) {
    WorldOptions options;
    options.broker = "ibkr";
    options.sim_args = {"--tws-market-data-lines", "2"};
    options.extra_config = "[watchlist]\nsymbols = [\"AAPL\", \"MSFT\", \"NVDA\", \"ZZZZ\"]\n";
    World world("watchlist-lines", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return watch_row(s, "AAPL", kPriced) && watch_row(s, "MSFT", kPriced) &&
               watch_row(s, "NVDA", "no data: line limit") && watch_row(s, "ZZZZ", "(no data: line limit|unknown)");
    })) << tui.screen();
    EXPECT_TRUE(tui.wait_for_text("Market data line limit reached: NVDA")) << tui.screen();
    EXPECT_TRUE(quits_cleanly(tui));
}

}  // namespace
}  // namespace tessmoor::e2e
