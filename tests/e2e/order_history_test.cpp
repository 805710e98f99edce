// An IBKR account's orders of the day as the trader sees them: a fill, a cancel and a bracket on
// DU1234567 stay in its table across a switch away and back, a refresh and a restart of the
// terminal (from TWS's lists and executions and from the terminal's own journal); every row shows a time, and the
// newest stands on top. With a gateway that answers late the table is never emptied meanwhile.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace order_history {

using namespace std::chrono_literals;

constexpr const char* kBracketHotkey = R"(
[[hotkeys]]
key = "Shift+B"
action = "limit_buy"
risk = 50.0
stop_offset = 0.20
target_offset = 0.40
)";

// The lines of the orders table, top to bottom (the header and the box left out).
std::vector<std::string> order_lines(const std::string& screen) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < screen.size()) {
        std::size_t end = screen.find('\n', start);
        if (end == std::string::npos) end = screen.size();
        lines.push_back(screen.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::string> rows;
    bool inside = false;
    for (const std::string& line : lines) {
        if (!inside) {
            inside = contains(line, " Status ") && contains(line, " Time ") && contains(line, "Symbol");
            continue;
        }
        if (line.rfind("└", 0) == 0 || line.find_first_not_of(" │") == std::string::npos) break;
        rows.push_back(line);
    }
    return rows;
}

// The index of the first orders-table line matching `pattern`, or -1.
int row_of(const std::vector<std::string>& rows, const std::string& pattern) {
    const std::regex re(pattern);
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (std::regex_search(rows[i], re)) return static_cast<int>(i);
    return -1;
}

// The day on DU1234567, as rows of its table.
struct Day {
    std::string symbol;
    std::string filled() const { return symbol + R"( +BUY +MARKET +1\.0 +-- +100\.02 .*FILLED)"; }
    std::string cancelled() const { return symbol + R"( +BUY +LIMIT +1\.0 +1\.00 .*CANCELLED)"; }
    std::string entry() const { return symbol + R"( +BUY +LIMIT +250\.0 +100\.02 +100\.02 .*FILLED)"; }
    std::string target() const { return "└ " + symbol + R"( +SELL +LIMIT +250\.0 +100\.42 .*WORKING)"; }
    std::string stop() const { return "└ " + symbol + R"( +SELL +STOP +250\.0 +@99\.82 .*WORKING)"; }
};

// Every row of the orders table shows a clock time.
bool every_row_timed(const std::vector<std::string>& rows) {
    static const std::regex clock(R"( \d\d:\d\d:\d\d )");
    for (const auto& row : rows)
        if (!std::regex_search(row, clock)) return false;
    return !rows.empty();
}

bool shows_whole_day(const std::string& screen, const Day& day) {
    const auto rows = order_lines(screen);
    return row_of(rows, day.filled()) >= 0 && row_of(rows, day.cancelled()) >= 0 && row_of(rows, day.entry()) >= 0 &&
           row_of(rows, day.target()) >= 0 && row_of(rows, day.stop()) >= 0;
}

bool header_names(const std::string& screen, const std::string& account) {
    return header_has(screen, "  " + account + "  PAPER");
}

// a, then Down or Up, then Enter; `first` gets the first screen whose header names `account`,
// drawn while the switch's lists may still be on their way. True once the switch is done.
::testing::AssertionResult switch_to(TmuxSession& tui, const std::string& move, const std::string& account,
                                     std::string* first = nullptr) {
    tui.key("a");
    if (!tui.wait_for_text(" Switch Account ")) return ::testing::AssertionFailure() << tui.screen();
    tui.key(move);
    tui.key("Enter");
    std::string named;
    if (!tui.wait_for([&](const std::string& s) {
            named = s;
            return header_names(s, account) && !contains(s, " Switch Account ");
        }))
        return ::testing::AssertionFailure() << "not switched to " << account << ":\n" << tui.screen();
    if (first != nullptr) *first = named;
    if (!tui.wait_for([&](const std::string& s) { return !contains(s, "Switching to "); }))
        return ::testing::AssertionFailure() << "the switch to " << account << " never ended:\n" << tui.screen();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult connected_with_quote(TmuxSession& tui, World& world, std::string& symbol) {
    if (!tui.wait_for_text("press c to connect")) return ::testing::AssertionFailure() << tui.screen();
    tui.key("c");
    if (!tui.wait_for_text(" CONNECTED", 40s)) return ::testing::AssertionFailure() << tui.screen();
    if (!tui.wait_for([](const std::string& s) { return count_in_title(s, "Positions") > 0; }))
        return ::testing::AssertionFailure() << "no positions:\n" << tui.screen();
    tui.key("j");
    if (!tui.wait_for([](const std::string& s) { return !active_symbol(s).empty(); }))
        return ::testing::AssertionFailure() << "no active symbol:\n" << tui.screen();
    symbol = active_symbol(tui.screen());
    if (!world.control(R"({"market_quote": {"symbol": ")" + symbol + R"(", "bid": 100.00, "ask": 100.02}})"))
        return ::testing::AssertionFailure() << "the market did not take the quote";
    if (!tui.wait_for_text("Ask 100.02")) return ::testing::AssertionFailure() << tui.screen();
    return ::testing::AssertionSuccess();
}

void trade_switch_refresh_restart(const std::string& delay_ms) {
    WorldOptions options;
    options.broker = "ibkr";
    options.tick_ms = 0;
    options.extra_config = kBracketHotkey;
    if (delay_ms != "0") options.sim_args = {"--tws-answer-delay-ms", delay_ms, "--tws-open-orders-delay-ms", delay_ms};
    World world("ibkr-order-history-" + delay_ms, options);
    ASSERT_TRUE(world.sim_ready());
    Day day;
    {
        TmuxSession& tui = world.start_tui();
        ASSERT_TRUE(connected_with_quote(tui, world, day.symbol));

        // A market buy fills; a far limit is cancelled; then a bracket whose entry fills.
        ASSERT_TRUE(send_from_form(tui, {.market = true})) << tui.screen();
        ASSERT_TRUE(tui.wait_for([&](const std::string& s) { return row_of(order_lines(s), day.filled()) >= 0; }))
            << tui.screen();
        ASSERT_TRUE(place_far_limit_buy(tui)) << tui.screen();
        ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
            return row_of(order_lines(s), day.symbol + R"( +BUY +LIMIT +1\.0 +1\.00 .*WORKING)") >= 0;
        })) << tui.screen();
        tui.key("Tab");
        ASSERT_TRUE(select_row(tui, [](const std::string& row) { return contains(row, " 1.00 "); })) << tui.screen();
        tui.key("x");
        ASSERT_TRUE(tui.wait_for([&](const std::string& s) { return row_of(order_lines(s), day.cancelled()) >= 0; }))
            << tui.screen();
        // The cancelled row stays selected while the bracket's rows come in above it.
        tui.type("B");
        ASSERT_TRUE(tui.wait_for([&](const std::string& s) { return shows_whole_day(s, day); }, 30s)) << tui.screen();

        // Newest first: the bracket sent after the cancel stands above it, its children right under
        // it; every row has its time.
        const std::string screen = tui.screen();
        const auto rows = order_lines(screen);
        EXPECT_EQ(row_of(rows, day.entry()), 0) << screen;
        EXPECT_EQ(row_of(rows, day.target()), 1) << screen;
        EXPECT_EQ(row_of(rows, day.stop()), 2) << screen;
        EXPECT_LT(row_of(rows, day.cancelled()), row_of(rows, day.filled())) << screen;
        EXPECT_TRUE(every_row_timed(rows)) << screen;
        const auto selected = tui.selected_rows();
        EXPECT_TRUE(std::any_of(selected.begin(), selected.end(),
                                [](const std::string& row) { return contains(row, " CANCELLED "); }))
            << "the selection left the cancelled row when rows came in above it:\n"
            << screen;

        // Away and back: nothing of DU1234567 on the other account, and its whole day on its own.
        ASSERT_TRUE(switch_to(tui, "Down", "DU7654321"));
        {
            const std::string other = tui.screen();
            const auto rows = order_lines(other);
            for (const std::string& pattern : {day.filled(), day.cancelled(), day.entry(), day.target(), day.stop()})
                EXPECT_LT(row_of(rows, pattern), 0) << pattern << " shown under DU7654321:\n" << other;
        }
        std::string first;
        ASSERT_TRUE(switch_to(tui, "Up", "DU1234567", &first));
        // The first screen that names the account back holds its day already, late answers or not.
        EXPECT_TRUE(shows_whole_day(first, day)) << first;
        ASSERT_TRUE(tui.wait_for([&](const std::string& s) { return shows_whole_day(s, day); })) << tui.screen();
        EXPECT_TRUE(every_row_timed(order_lines(tui.screen()))) << tui.screen();

        tui.key("r");
        ASSERT_TRUE(tui.wait_for_text("Refreshed")) << tui.screen();
        EXPECT_TRUE(shows_whole_day(tui.screen(), day)) << tui.screen();
        ASSERT_TRUE(quits_cleanly(tui));
    }

    // A restart: the working children at once from TWS's open orders, the fill and the cancel
    // from this terminal's journal (and TWS's executions); rows once shown never leave meanwhile,
    // late answers or not.
    TmuxSession& tui = world.start_tui();
    std::string symbol;
    ASSERT_TRUE(connected_with_quote(tui, world, symbol));
    std::size_t most = 0;
    bool dropped = false;
    ASSERT_TRUE(tui.wait_for(
        [&](const std::string& s) {
            const auto rows = order_lines(s);
            if (rows.size() < most) dropped = true;
            most = std::max(most, rows.size());
            return shows_whole_day(s, day);
        },
        30s))
        << tui.screen();
    EXPECT_FALSE(dropped) << tui.screen();
    const std::string screen = tui.screen();
    const auto rows = order_lines(screen);
    EXPECT_TRUE(every_row_timed(rows)) << screen;
    EXPECT_EQ(row_of(rows, day.entry()), 0) << screen;
    EXPECT_LT(row_of(rows, day.cancelled()), row_of(rows, day.filled())) << screen;
    ASSERT_TRUE(quits_cleanly(tui));
}

TEST(IbkrOrderHistory, TheDaysOrdersStayAcrossASwitchARefreshAndARestart) {
    trade_switch_refresh_restart("0");
}

TEST(IbkrOrderHistory, ASlowGatewayNeverEmptiesTheTable) {
    trade_switch_refresh_restart("1500");
}

}  // namespace order_history
}  // namespace tessmoor::e2e
