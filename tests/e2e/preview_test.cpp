// The order preview on the screen: F3 in the order form shows what the ticket would do to the
// margin and what it would cost, and never places an order; a read-only gateway and a silent one
// say the preview is unavailable, and the form stays usable.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

using namespace std::chrono_literals;

// Connects, selects a position so that its symbol is active and quoted, and opens the order form
// on it with `quantity` typed and the price prefilled from the quote.
bool open_form_on_a_position(TmuxSession& tui, const std::string& quantity) {
    if (!connect_broker(tui)) return false;
    tui.type("jj");
    if (!tui.wait_for([](const std::string& s) { return contains(s, "Bid ") && contains(s, "Ask "); })) return false;
    tui.key("b");
    if (!tui.wait_for_text(" Order Entry ")) return false;
    tui.type(quantity);
    return tui.wait_for([](const std::string& s) { return std::regex_search(s, std::regex(R"(Price \d+\.\d\d)")); });
}

std::string count_of(const World& world, const std::string& sql) {
    const auto rows = query(world.journal_path(), sql);
    return rows.empty() || rows[0].empty() ? std::string("?") : rows[0][0];
}

// The POSTs the simulated platform received at `target`.
int posts_to(const World& world, const std::string& target) {
    const std::string response = sim_hook(world.dxtrade_url(), "GET", "/__sim/requests");
    const auto body_at = response.find("\r\n\r\n");
    if (body_at == std::string::npos) return -1;
    const auto log = nlohmann::json::parse(response.substr(body_at + 4), nullptr, false);
    if (!log.is_array()) return -1;
    int count = 0;
    for (const auto& entry : log)
        if (entry.value("method", "") == "POST" && entry.value("target", "") == target) ++count;
    return count;
}

TEST(IbkrPreview, F3ShowsMarginAndCommissionAndNoOrderAppears) {
    WorldOptions options;
    options.broker = "ibkr";
    options.extra_config = "[risk]\nconfirm_above_value = 1000\n";
    World world("preview-ibkr", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(open_form_on_a_position(tui, "37")) << tui.screen();
    EXPECT_TRUE(contains(tui.screen(), "F3:preview")) << tui.screen();
    const int orders_before = count_in_title(tui.screen(), "Orders");

    tui.key("F3");
    // TWS's tiered commission comes as a range; the margins as the gateway worked them out.
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return std::regex_search(s, std::regex(R"(Preview: Initial margin \+\d+\.\d\d  Maint\. margin \+\d+\.\d\d)")) &&
               std::regex_search(s, std::regex(R"(Equity with loan after \d+\.\d\d)")) &&
               std::regex_search(s, std::regex(R"(Commission \d+\.\d\d–\d+\.\d\d USD)"));
    })) << tui.screen();
    EXPECT_FALSE(contains(tui.screen(), "1.79769")) << tui.screen();

    // The quantity changes: the figures of 37 are not shown for 370.
    tui.type("0");
    ASSERT_TRUE(shows_after_keys(tui, [](const std::string& s) { return !contains(s, "Preview: Initial margin"); }))
        << tui.screen();

    // Above the value to confirm, the y/n shows the same figures once they come; n sends nothing.
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for_text("? y/n")) << tui.screen();
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return contains(s, " Confirm ") && contains(s, "Preview: Initial margin +");
    })) << tui.screen();
    tui.key("n");
    ASSERT_TRUE(tui.wait_for_text("Not sent")) << tui.screen();
    ASSERT_TRUE(close_popup(tui, " Order Entry ")) << tui.screen();

    // No order appeared: not in the table, not in the journal, and no send row.
    (void)tui.wait_idle();
    EXPECT_EQ(count_in_title(tui.screen(), "Orders"), orders_before) << tui.screen();
    EXPECT_TRUE(lines_with(tui.screen(), "PRESUBMITTED").empty()) << tui.screen();
    tui.key("q");
    ASSERT_TRUE(tui.wait_for_text("__EXITED__ 0")) << tui.screen();
    EXPECT_EQ(count_of(world, "SELECT COUNT(*) FROM orders WHERE quantity IN (37, 370)"), "0");
    EXPECT_EQ(count_of(world, "SELECT COUNT(*) FROM sends"), "0");
}

TEST(IbkrPreview, AReadOnlyGatewaySaysThePreviewIsUnavailable) {
    WorldOptions options;
    options.broker = "ibkr";
    options.sim_args = {"--tws-read-only"};
    World world("preview-ro", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(open_form_on_a_position(tui, "5")) << tui.screen();
    tui.key("F3");
    // TWS's words, wrapped in the form as they come.
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return contains(s, "Preview unavailable: Error validating request.-'bN' : cause - The API interface is") &&
               contains(s, "currently in Read-Only mode.");
    })) << tui.screen();
    EXPECT_FALSE(contains(tui.screen(), "Preview: Initial margin")) << tui.screen();
}

TEST(IbkrPreview, ASilentGatewayIsUnavailableAtTheDeadlineAndTheFormStillSends) {
    WorldOptions options;
    options.broker = "ibkr";
    options.sim_args = {"--tws-what-if-silent"};
    options.broker_config = "request_timeout_s = 2\n";
    World world("preview-silent", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(open_form_on_a_position(tui, "1")) << tui.screen();
    tui.key("F3");
    ASSERT_TRUE(tui.wait_for_text("Preview: asking the broker")) << tui.screen();
    ASSERT_TRUE(tui.wait_for_text("Preview unavailable: no answer", 10s)) << tui.screen();
    // The form takes keys and sends as ever.
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for_text("Sent: ")) << tui.screen();
}

TEST(DxTradePreview, F3ShowsThePreCheckFiguresAndPlacesNothing) {
    World world("preview-dx");
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(open_form_on_a_position(tui, "10")) << tui.screen();
    tui.key("F3");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return std::regex_search(
            s, std::regex(R"(Preview: Initial margin \+\d+\.\d\d  Available funds \d+\.\d\d  Commission 0\.00)"));
    })) << tui.screen();
    EXPECT_EQ(posts_to(world, "/api/prospectiveMetrics/orders/single"), 1);
    EXPECT_EQ(posts_to(world, "/api/orders/single"), 0);
}

}  // namespace
}  // namespace tessmoor::e2e
