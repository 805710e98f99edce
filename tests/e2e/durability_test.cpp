// The terminal killed outright while orders keep arriving, as a crash or an operating system
// ending it would: the journal on disk is a sound SQLite file and holds every order the screen
// showed at least a second before the kill. One scenario per broker.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "screen.hpp"

namespace tessmoor::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// What the journal's own writer left behind may only be trusted a second after it was shown.
constexpr auto kGrace = 1000ms;

// `pragma integrity_check` on the file as the next start would open it (read-write, so that the
// write-ahead log left by the killed writer is taken in).
std::string integrity(const fs::path& db_path) {
    sqlite3* db = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* stmt = nullptr;
        result = "cannot check";
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK) {
            result.clear();
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                if (!result.empty()) result += "\n";
                result += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            }
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return result;
}

class CrashDurability : public ::testing::TestWithParam<const char*> {};

TEST_P(CrashDurability, EveryOrderShownASecondBeforeAKillIsJournalled) {
    WorldOptions options;
    options.broker = GetParam();
    World world(std::string("crash-") + GetParam(), options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui(160, 60);  // tall: the orders table shows every row
    ASSERT_TRUE(connect_broker(tui));
    std::vector<Capture> shots{capture(tui)};
    tui.type("jj");

    // Orders keep coming until the kill, so that the journal is busy when it happens; by then the
    // first of them have been on the screen for well over a second.
    for (int i = 1; i <= 25; ++i) {
        ASSERT_TRUE(order_shows(tui, two_decimals(1.0 + 0.01 * i)));
        shots.push_back(capture(tui));
        if (i >= 5 && Clock::now() - shots[1].at > 2 * kGrace) break;
    }
    tui.key("b");
    ASSERT_TRUE(tui.wait_for_text(" Order Entry ")) << tui.screen();
    tui.type("1");
    tui.key("Tab");
    type_price(tui, "0.99");
    tui.key("Enter");  // in flight when the terminal dies
    ASSERT_TRUE(world.kill_tui());
    const auto killed = Clock::now();
    ASSERT_TRUE(tui.wait_for_text("__EXITED__ ")) << tui.screen();
    EXPECT_TRUE(contains(tui.screen(), "__EXITED__ 137")) << tui.screen();

    ASSERT_TRUE(fs::exists(world.journal_path()));
    EXPECT_EQ(integrity(world.journal_path()), "ok");
    std::vector<Capture> settled;
    for (const auto& shot : shots)
        if (shot.at + kGrace <= killed) settled.push_back(shot);
    ASSERT_GE(settled.size(), 3u) << "too few screens a second before the kill to hold the journal to";
    EXPECT_TRUE(journal_holds(world.journal_path(), settled));
}

INSTANTIATE_TEST_SUITE_P(Brokers, CrashDurability, ::testing::Values("dxtrade", "ibkr"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tessmoor::e2e
