// The selected row reads without colours, and a test can tell when the terminal has done with a key.
// Under NO_COLOR the selection of each table, of the watchlist and of the account switcher is found
// by its mark alone as it moves; the terminal's idle file says a key was handled only once its
// effect is on the screen, waits for a late answer, and says nothing while an answer the screen
// waits for never comes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

using namespace std::chrono_literals;

// One selected row as the screen shows it: where its box begins (in columns) and its cells up to
// the box's right border, the mark first.
struct Marked {
    int line = 0;
    int column = 0;
    std::string cells;
};

std::vector<Marked> marked(const std::string& screen) {
    std::vector<Marked> out;
    const std::string at = "│" + kSelectionMark;
    int line = 0;
    std::size_t start = 0;
    while (start < screen.size()) {
        std::size_t end = screen.find('\n', start);
        if (end == std::string::npos) end = screen.size();
        const std::string text = screen.substr(start, end - start);
        for (std::size_t found = text.find(at); found != std::string::npos; found = text.find(at, found + 1)) {
            const std::size_t from = found + std::string("│").size();
            const std::size_t to = text.find("│", from);
            out.push_back({line, static_cast<int>(decode_utf8(text.substr(0, found)).size()),
                           text.substr(from, to == std::string::npos ? std::string::npos : to - from)});
        }
        ++line;
        start = end + 1;
    }
    return out;
}

int line_of(const std::string& screen, const std::string& text) {
    const auto at = screen.find(text);
    if (at == std::string::npos) return -1;
    return static_cast<int>(std::count(screen.begin(), screen.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

// The selected row of the box whose title holds `title`: a table at the left edge (down to the
// next table's title), or the box that starts at `column` or right of it (the watchlist beside the
// tables); nullopt when it has none, and a row without cells when it has two.
std::optional<Marked> selected_in(const std::string& screen, const std::string& title, int column = 0) {
    const int top = line_of(screen, title);
    if (top < 0) return std::nullopt;
    int bottom = 1 << 20;
    if (column == 0)
        for (const char* table : {" Positions (", " Orders ("})
            if (const int at = line_of(screen, table); at > top) bottom = std::min(bottom, at);
    std::optional<Marked> found;
    for (const auto& m : marked(screen)) {
        if (m.line <= top || m.line >= bottom || (column == 0 ? m.column != 0 : m.column < column)) continue;
        if (found) return Marked{};
        found = m;
    }
    return found;
}

// The first word after the mark: a row's symbol (or account).
std::string first_word(const Marked& m) {
    std::smatch word;
    static const std::regex re("^" + kSelectionMark + R"( *(\S+))");
    return std::regex_search(m.cells, word, re) ? word[1].str() : std::string();
}

// Under NO_COLOR, nothing but the mark tells the selected row: it moves with ↓ in the positions
// table, each table keeps its own (the orders table's with its x:cancel), the watchlist shows it
// while it has the keys, and the account switcher marks the account Enter switches to. A row
// not selected keeps a blank where the mark would be.
TEST(IdleMarker, UnderNoColorEachSelectionReadsByItsMark) {
    WorldOptions options;
    options.tui_env["NO_COLOR"] = "1";
    options.extra_config = "[watchlist]\nsymbols = [\"AAPL\", \"MSFT\"]\n";
    World world("idle-marker-nocolor", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui(140, 45);
    ASSERT_TRUE(tui.tells_idle());
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return count_in_title(s, "Positions") >= 2; })) << tui.screen();
    ASSERT_TRUE(tui.wait_idle()) << tui.screen();
    EXPECT_TRUE(tui.selected_rows().empty()) << tui.screen();

    tui.key("Down");
    ASSERT_TRUE(tui.wait_idle()) << tui.screen();
    std::string screen = tui.screen();
    const auto first = selected_in(screen, " Positions (");
    ASSERT_TRUE(first && !first->cells.empty()) << screen;
    const std::string first_symbol = first_word(*first);
    EXPECT_EQ(first_symbol, active_symbol(screen)) << screen;
    EXPECT_TRUE(contains(first->cells, "x:close")) << first->cells;

    tui.key("Down");
    ASSERT_TRUE(tui.wait_idle()) << tui.screen();
    screen = tui.screen();
    const auto second = selected_in(screen, " Positions (");
    ASSERT_TRUE(second && second->line == first->line + 1) << screen;
    EXPECT_EQ(first_word(*second), active_symbol(screen)) << screen;
    EXPECT_FALSE(lines_with(screen, "│ " + first_symbol + " ").empty()) << "the row left keeps no blank:\n" << screen;

    // The orders table takes the keys; the positions row stays marked, without its hint.
    ASSERT_TRUE(order_shows(tui, "1.00"));
    tui.key("Tab");
    ASSERT_TRUE(focused(tui, "Orders")) << tui.screen();
    ASSERT_TRUE(select_row(tui, [](const std::string& row) { return contains(row, "x:cancel"); })) << tui.screen();
    screen = tui.screen();
    const auto order = selected_in(screen, " Orders (");
    ASSERT_TRUE(order && !order->cells.empty()) << screen;
    EXPECT_TRUE(contains(order->cells, "x:cancel")) << order->cells;
    const auto kept = selected_in(screen, " Positions (");
    ASSERT_TRUE(kept && kept->line == second->line) << screen;
    EXPECT_FALSE(contains(kept->cells, "x:close")) << kept->cells;

    // The watchlist beside the tables: its row is marked while it has the keys.
    tui.key("Tab");
    tui.key("Down");
    ASSERT_TRUE(tui.wait_idle()) << tui.screen();
    screen = tui.screen();
    const auto watched = selected_in(screen, " Watchlist (", 80);
    ASSERT_TRUE(watched && !watched->cells.empty()) << screen;
    const std::string watched_symbol = first_word(*watched);
    EXPECT_TRUE(watched_symbol == "AAPL" || watched_symbol == "MSFT") << screen;
    EXPECT_EQ(watched_symbol, active_symbol(screen)) << screen;
    tui.key("Down");
    ASSERT_TRUE(tui.wait_idle()) << tui.screen();
    screen = tui.screen();
    const auto next_watched = selected_in(screen, " Watchlist (", 80);
    ASSERT_TRUE(next_watched && !next_watched->cells.empty()) << screen;
    EXPECT_NE(first_word(*next_watched), watched_symbol) << screen;
    EXPECT_EQ(first_word(*next_watched), active_symbol(screen)) << screen;

    // The account switcher marks the account Enter would switch to (its rows read "id · code · kind").
    tui.key("a");
    ASSERT_TRUE(tui.wait_idle()) << tui.screen();
    screen = tui.screen();
    ASSERT_TRUE(contains(screen, " Switch Account ")) << screen;
    std::vector<std::string> accounts;
    for (const auto& m : marked(screen))
        if (m.column > 0 && contains(m.cells, " · ")) accounts.push_back(m.cells);
    ASSERT_EQ(accounts.size(), 1u) << screen;
    tui.key("Down");
    ASSERT_TRUE(tui.wait_idle()) << tui.screen();
    screen = tui.screen();
    std::vector<std::string> moved;
    for (const auto& m : marked(screen))
        if (m.column > 0 && contains(m.cells, " · ")) moved.push_back(m.cells);
    ASSERT_EQ(moved.size(), 1u) << screen;
    EXPECT_NE(moved[0], accounts[0]) << screen;
    ASSERT_TRUE(close_popup(tui, " Switch Account ")) << tui.screen();
    EXPECT_TRUE(quits_cleanly(tui));
}

// Each key's effect is on the screen the moment wait_idle returns: the focus, read once and never
// polled for, is where the key put it, every time. The refresh is a minute long, so no pass but
// the key's own draws it.
TEST(IdleMarker, WaitIdleReturnsOnlyOnceTheKeysEffectIsOnScreen) {
    WorldOptions options;
    options.refresh_ms = 60'000;
    World world("idle-marker-wait", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(tui.wait_idle()) << tui.screen();
    const std::regex positions(R"( Positions \(\d+\) — Tab:switch )"), orders(R"( Orders \(\d+\) — Tab:switch )");
    ASSERT_TRUE(std::regex_search(tui.screen(), positions)) << tui.screen();
    for (int i = 1; i <= 20; ++i) {
        SCOPED_TRACE(i);
        tui.key("Tab");
        ASSERT_TRUE(tui.wait_idle()) << tui.screen();
        const std::string screen = tui.screen();
        EXPECT_TRUE(std::regex_search(screen, i % 2 == 1 ? orders : positions)) << screen;
        const auto mark = tui.idle_mark();
        ASSERT_TRUE(mark);
        EXPECT_EQ(mark->keys, tui.keys_sent());
    }
    EXPECT_TRUE(quits_cleanly(tui));
}

// A key whose answer comes late: wait_idle returns once the answer is applied, not when the key was
// handled. An answer that never comes: the terminal is not idle, and wait_idle ends at its deadline,
// false, while the screen goes on showing the order waiting.
TEST(IdleMarker, WaitIdleWaitsForALateAnswerAndEndsAtItsDeadlineWhenNoneComes) {
    World world("idle-marker-late");
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return count_in_title(s, "Positions") > 0; })) << tui.screen();
    tui.key("Down");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return contains(s, "  Ask "); })) << tui.screen();
    ASSERT_TRUE(tui.wait_idle()) << tui.screen();

    ASSERT_TRUE(world.control(R"({"rest_delay_ms":600})"));
    auto pressed = std::chrono::steady_clock::now();
    tui.type("!");
    ASSERT_TRUE(tui.wait_idle()) << tui.screen();
    EXPECT_GE(std::chrono::steady_clock::now() - pressed, 550ms);
    const std::string answered = tui.screen();
    EXPECT_FALSE(contains(answered.substr(0, answered.find('\n')), "WAITING")) << answered;
    ASSERT_TRUE(world.control(R"({"rest_delay_ms":0})"));

    ASSERT_TRUE(world.control(R"({"answers":{"/api/orders/single":{"hang":true}}})"));
    pressed = std::chrono::steady_clock::now();
    tui.type("!");
    EXPECT_FALSE(tui.wait_idle(1500ms)) << tui.screen();
    EXPECT_GE(std::chrono::steady_clock::now() - pressed, 1400ms);
    EXPECT_TRUE(tui.wait_for([](const std::string& s) { return header_has(s, " 1 WAITING"); })) << tui.screen();
    const auto mark = tui.idle_mark();
    ASSERT_TRUE(mark);
    EXPECT_LT(mark->keys, tui.keys_sent());
}

}  // namespace
}  // namespace tessmoor::e2e
