// A dxTrade platform whose push stream misbehaves, one frame after another: invalid JSON, a length
// prefix that promises more than the frame holds, a 10 MB frame, then a frame that is not UTF-8
// and, on a second connection, a close frame. The program stays up, keeps the stream while it is
// readable, says at once when it is not, never lets broker text act on the terminal, and journals
// every order it showed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "screen.hpp"

namespace tessmoor::e2e {
namespace {

using nlohmann::json;

// How soon a dead stream must show: the trader is otherwise looking at frozen prices and orders
// under a " CONNECTED" badge.
constexpr auto kAtOnce = 1000ms;
const std::string kAccount = "default:DEMO1";

// An ORDERS envelope with one working limit buy, as the platform writes it.
std::string orders_envelope(std::int64_t id, const std::string& instrument, double limit) {
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    json leg = {{"instrument", instrument}, {"positionEffect", "OPENING"}, {"price", limit},          {"legRatio", 1.0},
                {"quantity", 1.0},          {"filledQuantity", 0.0},       {"remainingQuantity", 1.0}};
    json order = {{"account", kAccount},
                  {"orderId", id},
                  {"orderCode", std::to_string(id)},
                  {"version", 1},
                  {"legCount", 1},
                  {"type", "LIMIT"},
                  {"instrument", instrument},
                  {"status", "WORKING"},
                  {"finalStatus", false},
                  {"side", "BUY"},
                  {"tif", "DAY"},
                  {"legs", json::array({leg})},
                  {"orderChainId", id},
                  {"quantity", 1.0},
                  {"limitPrice", limit},
                  {"filledQuantity", 0.0},
                  {"remainingQuantity", 1.0},
                  {"timeInForce", "DAY"},
                  {"createdTime", now},
                  {"modifiedTime", now}};
    return json{{"type", "ORDERS"}, {"accountId", kAccount}, {"body", json::array({order})}}.dump();
}

bool send(World& world, const json& messages) {
    return world.control(json{{"stream_send", messages}}.dump());
}

TEST(HostileStream, MalformedFramesThenABrokenAndAClosedStream) {
    World world("hstream");
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui(300, 50);  // wide enough for hostile text in the Symbol column
    ASSERT_TRUE(connect_broker(tui));
    std::vector<Capture> shots{capture(tui)};
    tui.type("jj");
    ASSERT_TRUE(order_shows(tui, "1.00"));

    // Invalid JSON: a cut envelope, unbalanced braces and plain text with controls in it are dropped;
    // the stream goes on (an order placed afterwards comes back on it).
    ASSERT_TRUE(send(world, json::array({{{"text", R"(27|{"type":"ORDERS","body":[{)"}},
                                         {{"text", "6|}}]}{{"}},
                                         {{"text", "40|not json " + kHostile}}})));
    ASSERT_TRUE(order_shows(tui, "1.01"));
    EXPECT_FALSE(contains(tui.screen(), "STREAM CLOSED")) << tui.screen();
    EXPECT_TRUE(terminal_untouched(tui));
    shots.push_back(capture(tui));

    // A length prefix larger than the frame: nothing is waited for that never comes.
    ASSERT_TRUE(send(world, json::array({{{"text", "99999|" + orders_envelope(990001, "ZZLEN", 2.22)}}})));
    ASSERT_TRUE(order_shows(tui, "1.02"));
    EXPECT_FALSE(contains(tui.screen(), "STREAM CLOSED")) << tui.screen();
    shots.push_back(capture(tui));

    // A 10 MB frame: one envelope padded with JSON white space (ASCII: JSON escapes every control
    // character, so bytes count as the UTF-16 units of the framing). Its order, whose symbol carries
    // terminal controls, shows as text that does nothing.
    const std::string big = orders_envelope(990002, kHostile, 3.33);
    const std::size_t pad = 10 * 1024 * 1024 - big.size();
    ASSERT_TRUE(send(world, json::array({{{"parts",
                                           {{{"text", std::to_string(big.size() + pad) + "|" + big}},
                                            {{"text", " "}, {"repeat", pad}}}}}})));
    ASSERT_TRUE(tui.wait_for_text(" 3.33 ", 30s)) << tui.screen();
    EXPECT_TRUE(shows_hostile_inert(tui));
    ASSERT_TRUE(order_shows(tui, "1.03"));
    EXPECT_FALSE(contains(tui.screen(), "STREAM CLOSED")) << tui.screen();
    shots.push_back(capture(tui));

    // A text frame that is not UTF-8: the stream cannot be read any more, and the trader is told at
    // once, not when the platform gets round to closing the socket.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(send(world, json::array({{{"hex",
                                           "357c"
                                           "c328a0a1ff"}}})));
    auto took = time_until(tui, " STREAM CLOSED", start, 30s);
    ASSERT_TRUE(took) << "still no sign of the dead stream after 30 s:\n" << tui.screen();
    EXPECT_LE(took->count(), kAtOnce.count()) << "the dead stream showed only after " << took->count() << " ms";
    EXPECT_TRUE(tui.wait_for_text("Stream closed — press d, then c to reconnect")) << tui.screen();
    shots.push_back(capture(tui));

    // A second connection, which the platform ends with a close frame whose reason is hostile text.
    tui.key("d");
    ASSERT_TRUE(tui.wait_for_text(" DISCONNECTED")) << tui.screen();
    ASSERT_TRUE(connect_broker(tui));
    shots.push_back(capture(tui));
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(world.control(json{{"stream_close", {{"code", 1011}, {"reason", kHostile}}}}.dump()));
    took = time_until(tui, " STREAM CLOSED", start, 30s);
    ASSERT_TRUE(took) << "still no sign of the closed stream after 30 s:\n" << tui.screen();
    EXPECT_LE(took->count(), kAtOnce.count()) << "the closed stream showed only after " << took->count() << " ms";
    EXPECT_TRUE(terminal_untouched(tui));
    shots.push_back(capture(tui));

    ASSERT_TRUE(quits_cleanly(tui));
    EXPECT_TRUE(journal_holds(world.journal_path(), shots));
    EXPECT_FALSE(query(world.journal_path(), "SELECT 1 FROM orders WHERE order_id = 990002").empty())
        << "the order of the 10 MB frame was shown but not journalled";
}

}  // namespace
}  // namespace tessmoor::e2e
