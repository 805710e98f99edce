// A TWS gateway that, after a correct handshake, sends what no TWS should: an unknown message id,
// fields that are not numbers where numbers belong, a zero-length frame, a length prefix of 2^31,
// and on a second connection a truncated frame followed by a close. The program skips what it can
// skip and keeps trading, drops a connection it can no longer read and says so within a second,
// never lets broker text act on the terminal, and journals every order it showed.
#include <gtest/gtest.h>

#include <regex>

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
    tui.type("jj");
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

// Ticks of the active symbol's ticker with the price texts given, then a last of `marker`: once
// that shows, every tick before it has been read.
::testing::AssertionResult ticks_taken(World& world, TmuxSession& tui, const std::string& symbol,
                                       const std::vector<std::pair<int, std::string>>& ticks,
                                       const std::string& marker) {
    json items = json::array();
    for (const auto& [field, price] : ticks)
        items.push_back({{"tick", {{"symbol", symbol}, {"field", field}, {"price", price}}}});
    items.push_back({{"tick", {{"symbol", symbol}, {"field", 4}, {"price", marker}}}});
    if (!gateway_sends(world, items)) return ::testing::AssertionFailure() << "control refused";
    if (!tui.wait_for_text("Last " + marker)) return ::testing::AssertionFailure() << "never read:\n" << tui.screen();
    return ::testing::AssertionSuccess();
}

// The quote line of the screen.
std::string quote_line_of(const std::string& screen, const std::string& symbol) {
    for (const auto& line : lines_with(screen, "  " + symbol + "  "))
        if (contains(line, "Bid ") || contains(line, "Ask ")) return line;
    return "";
}

// TWS's "no price now" (-1) takes the side off the screen and out of the hotkeys' reach; values that
// cannot be prices (1e308, inf, 0) are never shown nor sent, and each leaves one "[quotes]" line.
TEST(HostileGateway, PricesThatAreNoPricesAreNeitherShownNorTraded) {
    WorldOptions options;
    options.broker = "ibkr";
    World world("hquotes", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    tui.type("jj");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return contains(s, "Bid ") && contains(s, "Ask "); }))
        << tui.screen();
    const std::string symbol = active_symbol(tui.screen());
    ASSERT_FALSE(symbol.empty()) << tui.screen();
    // The market's own moves stop reaching the ticker, so that what the test sends stays in force.
    ASSERT_TRUE(world.control(R"({"tws_quotes_frozen": true})"));

    // No ask now: the ask shows as "--" and the buy hotkey has no price, rather than the old ask
    // or the last trade.
    ASSERT_TRUE(ticks_taken(world, tui, symbol, {{2, "-1"}}, "111.11"));
    std::string line = quote_line_of(tui.screen(), symbol);
    EXPECT_TRUE(contains(line, "Ask --") && std::regex_search(line, std::regex(R"(Bid \d+\.\d\d)"))) << line;
    tui.type("!");
    ASSERT_TRUE(tui.wait_for_text("No quote for " + symbol + " — press r")) << tui.screen();

    // Values no instrument trades at: the bid stays what it was, the ask stays withdrawn.
    const std::string bid_before = line.substr(line.find("Bid "), 10);
    ASSERT_TRUE(ticks_taken(world, tui, symbol, {{1, "1e308"}, {2, "inf"}, {1, "0"}, {2, "nan"}}, "111.12"));
    line = quote_line_of(tui.screen(), symbol);
    EXPECT_TRUE(contains(line, bid_before) && contains(line, "Ask --")) << line;
    EXPECT_FALSE(std::regex_search(tui.screen(), std::regex(R"(\d{12})"))) << tui.screen();
    EXPECT_FALSE(contains(line, "inf") || contains(line, "nan")) << line;
    tui.type("!");
    ASSERT_TRUE(tui.wait_for_text("No quote for " + symbol + " — press r")) << tui.screen();

    // A real ask again: it shows and the hotkey prices from it.
    ASSERT_TRUE(ticks_taken(world, tui, symbol, {{2, "1.25"}}, "111.13"));
    EXPECT_TRUE(contains(quote_line_of(tui.screen(), symbol), "Ask 1.25")) << tui.screen();
    tui.type("!");
    ASSERT_TRUE(tui.wait_for_text("Buy " + symbol + " ×1 @ 1.25")) << tui.screen();

    ASSERT_TRUE(quits_cleanly(tui));
    // Only the last hotkey sent anything.
    EXPECT_EQ(query(world.journal_path(), "SELECT price FROM sends"),
              (std::vector<std::vector<std::string>>{{"1.25"}}));
    const std::string err = world.stderr_text();
    for (const std::string dropped : {"bid 1e308", "ask inf", "bid 0.0", "ask NaN"})
        EXPECT_TRUE(contains(err, "[quotes] dropped " + dropped + " of " + symbol + ": not a price")) << err;
    EXPECT_FALSE(contains(err, "[quotes] dropped ask -1")) << err;
}

}  // namespace
}  // namespace tessmoor::e2e
