// A dxTrade platform whose REST answers misbehave. One that accepts a call and never answers it:
// each operation gives up after its deadline (`broker.request_timeout_s`: 2 s here so that the
// scenarios take seconds, the 30 s default for one of them) and says, in a trader's words, what is known (an
// order's outcome is unknown, anything else timed out), while the platform's own report of what it
// did still reaches the orders table and the journal. One that answers 200 with a body that is not
// JSON: the login fails with a message, trading goes on, and the body's text never acts on the
// terminal.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "screen.hpp"

namespace tessmoor::e2e {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string outcome_unknown(int seconds) {
    return "Order outcome unknown after " + std::to_string(seconds) + " s — check the orders table";
}

bool answer(World& world, const std::string& path, const json& how) {
    return world.control(json{{"answers", {{path, how}}}}.dump());
}

struct DeadlineCase {
    const char* name;
    const char* path;                           // the call the platform never answers
    bool connected_first;                       // the hang starts after a normal connection
    std::function<bool(TmuxSession&)> prepare;  // before the platform stops answering
    std::function<void(TmuxSession&)> act;      // the trader's keys that make the call
    std::string says;                           // what the screen says after the deadline
    int deadline_s;                             // broker.request_timeout_s; 30 is the default, left unset

    friend void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }
};

// Tab to the orders table, whose first row (the newest order) it selects: the order at `price`.
bool select_newest_order(TmuxSession& tui, const std::string& price) {
    tui.key("Tab");
    return testing::wait_until(
        [&] {
            for (const auto& row : tui.selected_rows())
                if (contains(row, " " + price + " ") && contains(row, "x:cancel")) return true;
            return false;
        },
        10s, 50ms);
}

// From the form, a far limit buy at 1.00 on the active symbol.
void send_form_order(TmuxSession& tui) {
    tui.key("b");
    if (!tui.wait_for_text(" Order Entry ")) return;
    tui.type("1");
    tui.key("Tab");
    type_price(tui, "1.00");
    tui.key("Enter");
}

const DeadlineCase kDeadlineCases[] = {
    // The default deadline, with no key in the file.
    {"place_order", "/api/orders/single", true, nullptr, send_form_order, outcome_unknown(30), 30},
    {"close_position", "/api/positions/close", true, nullptr, [](TmuxSession& tui) { tui.key("x"); },
     outcome_unknown(2), 2},
    {"place_order_2s", "/api/orders/single", true, nullptr, send_form_order, outcome_unknown(2), 2},
    {"cancel_order", "/api/orders/cancel", true,
     [](TmuxSession& tui) {
         // Our own working order, newest in the table: Tab selects it.
         if (!order_shows(tui, "1.00")) return false;
         return select_newest_order(tui, "1.00");
     },
     [](TmuxSession& tui) { tui.key("x"); }, "cancel_order timed out after 2 s", 2},
    {"switch_account", "/api/accounts/switch", true, nullptr,
     [](TmuxSession& tui) {
         tui.key("a");
         tui.wait_for_text("DEMO2");
         tui.key("Down");
         tui.key("Enter");
     },
     "switch_account timed out after 2 s", 2},
    {"login", "/api/auth/login", false, nullptr, [](TmuxSession& tui) { tui.key("c"); },
     "Connection failed: Login timed out after 2 s", 2},
};

class RestDeadline : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(RestDeadline, SaysWhatIsKnownWhenThePlatformNeverAnswers) {
    const DeadlineCase& c = GetParam();
    WorldOptions options;
    if (c.deadline_s != 30) options.broker_config = "request_timeout_s = " + std::to_string(c.deadline_s) + "\n";
    World world(std::string("deadline-") + c.name, options);
    const auto deadline = std::chrono::seconds(c.deadline_s);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui(160, 45);
    std::vector<Capture> shots;
    if (c.connected_first) {
        ASSERT_TRUE(connect_broker(tui));
        tui.type("jj");  // a position: its symbol is active
        ASSERT_TRUE(tui.wait_for_text("Bid ")) << tui.screen();
        if (c.prepare) {
            ASSERT_TRUE(c.prepare(tui)) << tui.screen();
        }
    } else {
        ASSERT_TRUE(tui.wait_for_text("press c to connect")) << tui.screen();
    }
    shots.push_back(capture(tui));
    ASSERT_TRUE(answer(world, c.path, {{"hang", true}}));

    const auto start = Clock::now();
    c.act(tui);
    const auto took = time_until(tui, c.says, start, deadline + 30s);
    ASSERT_TRUE(took) << "nothing said 30 s after the deadline:\n" << tui.screen();
    // Not sooner: a platform that answers just inside the deadline has answered.
    EXPECT_GE(*took, deadline - 500ms) << "gave up after " << took->count() << " ms";
    EXPECT_LE(*took, deadline + 5s) << "gave up after " << took->count() << " ms";
    EXPECT_TRUE(frame_intact(tui.screen())) << tui.screen();
    if (!c.connected_first) {
        EXPECT_TRUE(contains(tui.screen(), " DISCONNECTED")) << tui.screen();
    }
    shots.push_back(capture(tui));

    // The platform did act on the call it never answered; what it reports on the stream shows.
    if (std::string(c.name).starts_with("place_order")) {
        ASSERT_TRUE(close_popup(tui, " Order Entry ")) << tui.screen();
        EXPECT_TRUE(tui.wait_for_text(" 1.00 ")) << "the order the platform took never showed:\n" << tui.screen();
        shots.push_back(capture(tui));
    }
    ASSERT_TRUE(answer(world, c.path, nullptr));
    ASSERT_TRUE(quits_cleanly(tui));
    if (c.connected_first) {
        EXPECT_TRUE(journal_holds(world.journal_path(), shots));
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, RestDeadline, ::testing::ValuesIn(kDeadlineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostileRest, AnswersThatAreNotJson) {
    World world("notjson");
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui(160, 45);
    const std::string page = "<html><body>" + kHostile + "</body></html>";
    std::vector<Capture> shots;

    // The login answered with a page: the attempt fails with a message, and nothing else happens.
    ASSERT_TRUE(answer(world, "/api/auth/login", {{"status", 200}, {"body", page}}));
    ASSERT_TRUE(tui.wait_for_text("press c to connect")) << tui.screen();
    tui.key("c");
    ASSERT_TRUE(tui.wait_for_text("Connection failed: ", 40s)) << tui.screen();
    EXPECT_TRUE(contains(tui.screen(), " DISCONNECTED")) << tui.screen();
    EXPECT_TRUE(terminal_untouched(tui));

    // With a login that answers, orders and cancels answered with the page still take effect at
    // the platform; the screen says what came back without letting it act on the terminal.
    ASSERT_TRUE(answer(world, "/api/auth/login", nullptr));
    ASSERT_TRUE(connect_broker(tui));
    shots.push_back(capture(tui));
    tui.type("jj");
    ASSERT_TRUE(answer(world, "/api/orders/single", {{"status", 200}, {"body", page}}));
    tui.key("b");
    ASSERT_TRUE(tui.wait_for_text(" Order Entry ")) << tui.screen();
    tui.type("1");
    tui.key("Tab");
    type_price(tui, "1.00");
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return contains(s, "Sent: ") || contains(s, "Error"); }))
        << tui.screen();
    EXPECT_TRUE(terminal_untouched(tui));
    if (contains(tui.screen(), "[31mR")) {
        EXPECT_TRUE(shows_hostile_inert(tui));
    }
    ASSERT_TRUE(close_popup(tui, " Order Entry ")) << tui.screen();
    ASSERT_TRUE(tui.wait_for_text(" 1.00 ")) << "the order the platform took never showed:\n" << tui.screen();
    shots.push_back(capture(tui));

    ASSERT_TRUE(answer(world, "/api/orders/cancel", {{"status", 200}, {"body", page}}));
    ASSERT_TRUE(select_newest_order(tui, "1.00")) << tui.screen();
    tui.key("x");
    // The cancel's words, or already its end.
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return contains(s, "Cancelling ") || contains(s, "Cancelled ");
    })) << tui.screen();
    EXPECT_TRUE(terminal_untouched(tui));
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        for (const auto& line : lines_with(s, " 1.00 "))
            if (contains(line, "CANCEL")) return true;
        return false;
    })) << tui.screen();
    shots.push_back(capture(tui));

    ASSERT_TRUE(quits_cleanly(tui));
    EXPECT_TRUE(journal_holds(world.journal_path(), shots));
}

}  // namespace
}  // namespace tessmoor::e2e
