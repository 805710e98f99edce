// Every message readable, and a refusal never read as sent. On dxTrade an order the account cannot
// afford, and one the platform refuses with a client error naming its reason (also late, after the
// trader moved on), read "Rejected: {reason}", are journalled rejected, and their whole answers
// read in the messages view (m); on IBKR an order TWS refuses likewise. The view stays readable
// at 80×24 without colours.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The send rows as `tessmoor-tui journal export --what sends --format json` gives them.
json exported_sends(const fs::path& db) {
    const std::string text = testing::run_capture(testing::shell_quote(TESSMOOR_TUI_PATH) +
                                                  " journal export --what sends --format json --journal " +
                                                  testing::shell_quote(db.string()) + " 2>/dev/null");
    return json::parse(text, nullptr, false);
}

std::vector<std::string> split_lines(const std::string& screen) {
    std::vector<std::string> lines;
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The messages view's text as one line: its rows inside the borders, each without its time
// column, joined by a blank; a message wrapped over rows reads whole again.
std::string messages_text(const std::string& screen) {
    static const std::string kBar = "│";
    std::string out;
    bool inside = false;
    for (const std::string& line : split_lines(screen)) {
        if (line.starts_with("┌") && contains(line, " Messages ")) {
            inside = true;
            continue;
        }
        if (!inside) continue;
        if (line.starts_with("└")) break;
        if (!line.starts_with(kBar)) continue;
        std::string row = line.substr(kBar.size());
        if (const auto end = row.rfind(kBar); end != std::string::npos) row = row.substr(0, end);
        row = row.size() > 10 ? row.substr(10) : std::string();
        while (!row.empty() && row.back() == ' ') row.pop_back();
        if (!row.empty()) out += (out.empty() ? "" : " ") + row;
    }
    return out;
}

// m opens the view; true once it shows `text` whole (Home and PgDn through a long log).
::testing::AssertionResult messages_show(TmuxSession& tui, const std::string& text) {
    tui.key("m");
    if (!tui.wait_for_text(" Messages — newest at the bottom"))
        return ::testing::AssertionFailure() << "no messages view:\n" << tui.screen();
    if (tui.wait_for([&](const std::string& s) { return contains(messages_text(s), text); }, 5s))
        return ::testing::AssertionSuccess();
    tui.key("Home");
    for (int page = 0; page < 20; ++page) {
        if (tui.wait_for([&](const std::string& s) { return contains(messages_text(s), text); }, 1s))
            return ::testing::AssertionSuccess();
        tui.key("PageDown");
    }
    return ::testing::AssertionFailure() << "not in the messages: " << text << "\n" << tui.screen();
}

::testing::AssertionResult closes_messages(TmuxSession& tui) {
    tui.key("Escape");
    if (!tui.wait_for([](const std::string& s) { return !contains(s, " Messages — newest at the bottom"); }))
        return ::testing::AssertionFailure() << "the view stays:\n" << tui.screen();
    return ::testing::AssertionSuccess();
}

// A new order's send row with `outcome` whose answer holds `answer_part`.
::testing::AssertionResult journalled(const fs::path& db, const std::string& outcome, const std::string& answer_part) {
    const json sends = exported_sends(db);
    if (!sends.is_array()) return ::testing::AssertionFailure() << "no export: " << sends.dump();
    for (const json& row : sends) {
        if (row.value("kind", "") != "new") continue;
        const std::string answer = row["answer"].is_string() ? row["answer"].get<std::string>() : "";
        if (row.value("outcome", "") == outcome && contains(answer, answer_part)) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no " << outcome << " row answered \"" << answer_part
                                         << "\": " << sends.dump(1);
}

TEST(DxTradeMessages, AnOrderTheAccountCannotAffordIsRejectedAndReadsWholeAt80x24WithoutColour) {
    WorldOptions options;
    options.tui_env["NO_COLOR"] = "1";
    World world("messages-afford", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui(80, 24);
    ASSERT_TRUE(connect_broker(tui));
    tui.type("jj");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return contains(s, "Bid ") && contains(s, "Ask "); }))
        << tui.screen();
    tui.key("b");
    ASSERT_TRUE(tui.wait_for_text(" Order Entry ")) << tui.screen();
    tui.type("100000");
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for_text("Rejected: Insufficient buying power")) << tui.screen();
    EXPECT_FALSE(contains(tui.screen(), "Sent: ")) << tui.screen();
    ASSERT_TRUE(close_popup(tui, " Order Entry ")) << tui.screen();
    // The status line has room for the start of the reason; the view holds all of it.
    ASSERT_TRUE(messages_show(tui, "Rejected: Insufficient buying power: the order needs "));
    const std::string whole = messages_text(tui.screen());
    EXPECT_TRUE(std::regex_search(whole, std::regex(R"(Rejected: Insufficient buying power: the order needs [\d.,]+ )"
                                                    R"(of initial margin, [\d.,]+ is available)")))
        << whole;
    // The platform's whole answer, as it came.
    EXPECT_TRUE(contains(whole, "Broker answer (new ")) << whole;
    EXPECT_TRUE(contains(tui.styled_screen(), "Messages")) << tui.styled_screen();
    ASSERT_TRUE(closes_messages(tui));
    ASSERT_TRUE(quits_cleanly(tui));
    EXPECT_TRUE(journalled(world.journal_path(), "rejected", "Rejected: Insufficient buying power"));
}

const char* const kRefusal =
    R"({"errorCode":"ORDER_REFUSED","descr":"Order size exceeds the account's limit of 50000"})";

TEST(DxTradeMessages, AClientErrorNamingItsReasonIsARejectionInWordsWithItsWholeAnswerKept) {
    World world("messages-400");
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    tui.type("jj");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return contains(s, "Bid ") && contains(s, "Ask "); }))
        << tui.screen();
    ASSERT_TRUE(
        world.control(json{{"answers", {{"/api/orders/single", {{"status", 400}, {"body", kRefusal}}}}}}.dump()));
    tui.key("b");
    ASSERT_TRUE(tui.wait_for_text(" Order Entry ")) << tui.screen();
    tui.type("100000");
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for_text("Rejected: Order size exceeds the account's limit of 50000")) << tui.screen();
    // Never the raw body nor the URL on the screen's lines.
    EXPECT_FALSE(contains(tui.screen(), "{\"errorCode\"")) << tui.screen();
    EXPECT_FALSE(contains(tui.screen(), "HTTP 400")) << tui.screen();
    ASSERT_TRUE(close_popup(tui, " Order Entry ")) << tui.screen();
    ASSERT_TRUE(messages_show(tui, "/api/orders/single: " + std::string(kRefusal)));
    ASSERT_TRUE(closes_messages(tui));
    ASSERT_TRUE(quits_cleanly(tui));
    EXPECT_TRUE(journalled(world.journal_path(), "rejected", "Rejected: Order size exceeds the account's limit"));
}

TEST(DxTradeMessages, ALateRejectionIsShownOverWhatTheTraderDidMeanwhile) {
    World world("messages-late");
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    tui.type("jj");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return contains(s, "Bid ") && contains(s, "Ask "); }))
        << tui.screen();
    ASSERT_TRUE(world.control(
        json{{"answers", {{"/api/orders/single", {{"status", 400}, {"body", kRefusal}, {"delay_ms", 8000}}}}}}.dump()));
    tui.key("b");
    ASSERT_TRUE(tui.wait_for_text(" Order Entry ")) << tui.screen();
    tui.type("100000");
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for_text("Sending: ")) << tui.screen();
    ASSERT_TRUE(close_popup(tui, " Order Entry ")) << tui.screen();
    // The trader moves on: a newer message stands over the send's words when the answer comes.
    tui.key("r");
    ASSERT_TRUE(tui.wait_for_text("Refreshed")) << tui.screen();
    ASSERT_FALSE(contains(tui.screen(), "Rejected: ")) << "answered before the trader moved on:\n" << tui.screen();
    ASSERT_TRUE(tui.wait_for_text("Rejected: Order size exceeds the account's limit of 50000", 20s)) << tui.screen();
    ASSERT_TRUE(messages_show(tui, "Rejected: Order size exceeds the account's limit of 50000"));
    ASSERT_TRUE(closes_messages(tui));
    ASSERT_TRUE(quits_cleanly(tui));
    EXPECT_TRUE(journalled(world.journal_path(), "rejected", "Rejected: Order size exceeds the account's limit"));
}

const std::string kOffTick = "The price does not conform to the minimum price variation for this contract.";

TEST(IbkrMessages, AnOrderTwsRefusesIsRejectedAndItsWholeReasonReads) {
    WorldOptions options;
    options.broker = "ibkr";
    World world("messages-ibkr", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return count_in_title(s, "Positions") > 0; })) << tui.screen();
    tui.type("jj");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return !active_symbol(s).empty(); })) << tui.screen();
    // A slow gateway: the refusal comes after the order was said to be on its way.
    ASSERT_TRUE(world.control(
        json{{"tws_answer_delay_ms", 400}, {"tws_reject", {{"order_type", "LMT"}, {"code", 110}, {"text", kOffTick}}}}
            .dump()));
    ASSERT_TRUE(send_from_form(tui, {.price = "1.00"})) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return std::regex_search(s, std::regex(R"(Order \d+ rejected — TWS error 110: The price does not conform)"));
    })) << tui.screen();
    ASSERT_TRUE(messages_show(tui, "rejected — TWS error 110: " + kOffTick));
    ASSERT_TRUE(closes_messages(tui));
    ASSERT_TRUE(quits_cleanly(tui));
    EXPECT_TRUE(journalled(world.journal_path(), "rejected", "TWS error 110: " + kOffTick));
}

}  // namespace
}  // namespace tessmoor::e2e
