// A TWS gateway that, after a correct handshake, sends what no TWS should: an unknown message id,
// fields that are not numbers where numbers belong, a zero-length frame, a length prefix of 2^31,
// and on a second connection a truncated frame followed by a close. The program skips what it can
// skip and keeps trading, drops a connection it can no longer read and says so within a second,
// never lets broker text act on the terminal, and journals every order it showed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "screen.hpp"

namespace tessmoor::e2e {
namespace {

using nlohmann::json;

// How soon a dead connection must show: the trader is otherwise looking at frozen orders under a
// " CONNECTED" badge.
constexpr auto kWithinASecond = 1000ms;

bool gateway_sends(World& world, const json& items, bool hang_up = false) {
    json control = {{"tws_send", items}};
    if (hang_up) control["tws_close"] = true;
    return world.control(control.dump());
}

// The connection still carries orders both ways, and the badge never left " CONNECTED".
::testing::AssertionResult still_trading(TmuxSession& tui, const std::string& price) {
    auto placed = order_shows(tui, price);
    if (!placed) return placed;
    const std::string screen = tui.screen();
    if (contains(screen, "STREAM CLOSED") || !contains(screen, " CONNECTED"))
        return ::testing::AssertionFailure() << "the connection was given up:\n" << screen;
    return terminal_untouched(tui);
}

::testing::AssertionResult closed_within_a_second(World& world, TmuxSession& tui, const json& items) {
    const auto start = std::chrono::steady_clock::now();
    if (!gateway_sends(world, items, false)) return ::testing::AssertionFailure() << "control refused";
    const auto took = time_until(tui, " STREAM CLOSED", start, 30s);
    if (!took) return ::testing::AssertionFailure() << "no sign of the dead connection after 30 s:\n" << tui.screen();
    if (*took > kWithinASecond)
        return ::testing::AssertionFailure() << "the dead connection showed only after " << took->count() << " ms:\n"
                                             << tui.screen();
    return ::testing::AssertionSuccess();
}

TEST(HostileGateway, SkipsWhatItCanAndDropsWhatItCannotRead) {
    WorldOptions options;
    options.broker = "ibkr";
    World world("hgateway", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui(300, 50);  // wide enough for hostile text in the Symbol column
    ASSERT_TRUE(connect_broker(tui));
    std::vector<Capture> shots{capture(tui)};
    tui.key("j");
    ASSERT_TRUE(order_shows(tui, "1.00"));

    // An unknown message id is skipped with its frame.
    ASSERT_TRUE(gateway_sends(world, json::array({{{"fields", {"999", "1", "whatever", kHostile}}}})));
    ASSERT_TRUE(still_trading(tui, "1.01"));
    shots.push_back(capture(tui));

    // Text where numbers belong: an orderStatus whose order id is hostile text, an openOrder whose
    // id is a word, an error whose code is one. Then a well-formed openOrder whose symbol carries
    // terminal controls: it shows, as text that does nothing.
    ASSERT_TRUE(gateway_sends(
        world,
        json::array({{{"fields", {"3", kHostile, "Submitted", "0", "1", "0", "0", "0", "0", "0", "", "0"}}},
                     {{"fields", {"5", "seven", "265598", "AAPL", "STK"}}},
                     {{"fields", {"4", "2", "-1", "lots", kHostile}}},
                     {{"open_order",
                       {{"order_id", 990001}, {"symbol", kHostile}, {"limit", 3.33}, {"account", "DU1234567"}}}}})));
    ASSERT_TRUE(tui.wait_for_text(" 3.33 ")) << tui.screen();
    EXPECT_TRUE(shows_hostile_inert(tui));
    ASSERT_TRUE(still_trading(tui, "1.02"));
    shots.push_back(capture(tui));

    // A zero-length frame carries no message at all: nothing to do, and the next frame is read.
    ASSERT_TRUE(gateway_sends(world, json::array({{{"hex", "00000000"}}})));
    ASSERT_TRUE(still_trading(tui, "1.03"));
    shots.push_back(capture(tui));

    // A length prefix of 2^31: no frame of the protocol comes near it and the stream cannot be
    // followed past it. The connection is dropped, and the trader sees that at once.
    EXPECT_TRUE(closed_within_a_second(world, tui,
                                       json::array({{{"hex",
                                                      "80000000"
                                                      "33003100"}}})));
    EXPECT_TRUE(tui.wait_for_text("Stream closed — press d, then c to reconnect")) << tui.screen();
    shots.push_back(capture(tui));

    // A second connection, which the gateway ends in the middle of a frame.
    tui.key("d");
    ASSERT_TRUE(tui.wait_for_text(" DISCONNECTED")) << tui.screen();
    ASSERT_TRUE(connect_broker(tui));
    shots.push_back(capture(tui));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(gateway_sends(world,
                              json::array({{{"hex",
                                             "00000064"
                                             "330031003100320033"}}}),
                              true));
    const auto took = time_until(tui, " STREAM CLOSED", start, 30s);
    ASSERT_TRUE(took) << "no sign of the closed connection after 30 s:\n" << tui.screen();
    EXPECT_LE(took->count(), kWithinASecond.count())
        << "the closed connection showed only after " << took->count() << " ms";
    EXPECT_TRUE(terminal_untouched(tui));
    shots.push_back(capture(tui));

    ASSERT_TRUE(quits_cleanly(tui));
    EXPECT_TRUE(journal_holds(world.journal_path(), shots));
    EXPECT_FALSE(query(world.journal_path(), "SELECT 1 FROM orders WHERE order_id = 990001").empty())
        << "the gateway's order with the hostile symbol was shown but not journalled";
}

}  // namespace
}  // namespace tessmoor::e2e
