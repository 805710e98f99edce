// The journal's faults end to end against the real terminal: a journal that cannot be opened is on
// the screen at connect and its sends reach the file once it can be; a send in flight when the
// terminal is killed is on disk and reads unknown afterwards; a send's answer time is the broker's,
// whatever the screen's refresh.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// The quote line of the active symbol: the hotkeys have a price to send at.
::testing::AssertionResult quoting_a_position(TmuxSession& tui) {
    if (auto connected = connect_broker(tui); !connected) return connected;
    if (!tui.wait_for([](const std::string& s) { return count_in_title(s, "Positions") > 0; }))
        return ::testing::AssertionFailure() << "no positions:\n" << tui.screen();
    tui.type("jj");
    if (!tui.wait_for([](const std::string& s) { return contains(s, "Bid ") && contains(s, "Ask "); }))
        return ::testing::AssertionFailure() << "no quote:\n" << tui.screen();
    return ::testing::AssertionSuccess();
}

// The order POSTs the simulated platform has received.
std::size_t orders_received(const World& world) {
    const std::string response = sim_hook(world.dxtrade_url(), "GET", "/__sim/requests");
    const auto body_at = response.find("\r\n\r\n");
    if (body_at == std::string::npos) return 0;
    const auto log = nlohmann::json::parse(response.substr(body_at + 4), nullptr, false);
    std::size_t count = 0;
    if (!log.is_array()) return 0;
    for (const auto& entry : log)
        if (entry.value("method", "") == "POST" && entry.value("target", "") == "/api/orders/single") ++count;
    return count;
}

// A folder where the journal's file goes: the terminal says so at connect and keeps saying so,
// trades all the same, and writes the send it held once the file can be made.
TEST(JournalFaults, UnopenableJournalIsShownAndItsSendWrittenOnceItCanBe) {
    World world("journal-folder");
    ASSERT_TRUE(world.sim_ready());
    const fs::path db = world.journal_path();
    fs::create_directories(db / "in-the-way");
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(quoting_a_position(tui));
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        return header_has(s, " JOURNAL FAILING") && contains(s, "Journal failing (") && contains(s, "cannot open ");
    })) << tui.screen();

    tui.type("!");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return std::regex_search(s, std::regex(R"(Buy \S+ ×1 @ )")); }))
        << tui.screen();
    // Still failing after the order: the badge stays while the status line moves on.
    EXPECT_TRUE(header_has(tui.screen(), " JOURNAL FAILING")) << tui.screen();

    fs::remove_all(db);
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return !header_has(s, " JOURNAL FAILING") && contains(s, "Journal writing again");
    })) << tui.screen();
    ASSERT_TRUE(quits_cleanly(tui)) << world.debug_log();
    EXPECT_EQ(query(db, "SELECT source, outcome FROM sends"), (Rows{{"Shift+!", "ok"}}));
}

// The terminal killed while the platform has not answered an order: the order's send is on disk
// already, pending, and the next start that opens the journal makes it unknown (the platform may
// have the order).
TEST(JournalFaults, SendInFlightAtAKillIsOnDiskAndReadsUnknown) {
    World world("journal-kill");
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(quoting_a_position(tui));
    ASSERT_TRUE(world.control(R"({"answers":{"/api/orders/single":{"hang":true}}})"));
    tui.type("!");
    ASSERT_TRUE(testing::wait_until([&] { return orders_received(world) == 1; }, 10s));
    const fs::path db = world.journal_path();
    ASSERT_TRUE(testing::wait_until([&] { return query(db, "SELECT outcome FROM sends") == Rows{{"pending"}}; }, 10s))
        << world.debug_log();
    ASSERT_TRUE(world.kill_tui());
    ASSERT_TRUE(tui.wait_for_text("__EXITED__ ")) << tui.screen();
    EXPECT_EQ(query(db, "SELECT source, outcome FROM sends"), (Rows{{"Shift+!", "pending"}}));

    TmuxSession& again = world.start_tui();
    ASSERT_TRUE(connect_broker(again));
    EXPECT_TRUE(testing::wait_until(
        [&] {
            return query(db, "SELECT source, outcome FROM sends") == Rows{{"Shift+!", "unknown"}};
        },
        10s))
        << world.debug_log();
    ASSERT_TRUE(quits_cleanly(again)) << world.debug_log();
}

// A slow refresh must not show in the answer time: the simulator answers in a few milliseconds,
// the screen takes its answer up to two seconds later.
TEST(JournalFaults, AnswerTimeIsTheBrokersNotTheScreenRefresh) {
    WorldOptions options;
    options.refresh_ms = 2000;
    World world("journal-ack", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(quoting_a_position(tui));
    for (int i = 0; i < 3; ++i) {
        tui.type("!");
        ASSERT_TRUE(testing::wait_until(
            [&] {
                return query(world.journal_path(), "SELECT 1 FROM sends WHERE outcome = 'ok'").size() ==
                       static_cast<std::size_t>(i + 1);
            },
            20s))
            << tui.screen();
    }
    ASSERT_TRUE(quits_cleanly(tui)) << world.debug_log();
    const Rows times = query(world.journal_path(), "SELECT answered_at - sent_at FROM sends ORDER BY id");
    ASSERT_EQ(times.size(), 3u);
    for (const auto& row : times) EXPECT_LT(std::stoll(row[0]), 1000) << "ms from send to answer";
}

}  // namespace
}  // namespace tessmoor::e2e
