// The configuration file edited by another program while the terminal runs: a watch symbol added
// and the configuration screen saved write only their own keys over the file as it is then, so
// the outside edits (a tighter risk limit, a hotkey, comments) stay; a key changed on both sides is
// not overwritten and the status says so. The settings of the broker not in use stay as they are.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// `text` with each `from` (which must be there) replaced by its `to`.
std::string edited(std::string text, const std::vector<std::pair<std::string, std::string>>& edits) {
    for (const auto& [from, to] : edits) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << "no " << from << " in\n" << text;
        if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    return text;
}

// As another program (an editor) writes it: whole, at once.
void write_outside(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// `/`, `part`, Enter, then Enter on the first match once `match` is listed.
void add_by_search(TmuxSession& tui, const std::string& part, const std::string& match) {
    tui.key("/");
    ASSERT_TRUE(tui.wait_for_text(" Add to watchlist ")) << tui.screen();
    tui.type(part);
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        return std::regex_search(s, std::regex(match + " +")) && contains(s, "Enter:add");
    })) << tui.screen();
    tui.key("Enter");
}

TEST(ConfigWriteBack, OutsideEditsSurviveAWatchSymbolAndAConfigurationSave) {
    WorldOptions options;
    options.broker_config = "gateway_address = \"127.0.0.1:4002\"   # kept for when I use IBKR\nclient_id = 7\n";
    options.extra_config =
        "\n[risk]\nmax_order_quantity = 100.0\n"
        "\n# what I watch\n[watchlist]\nsymbols = [\"AAPL\"]  # majors\n"
        "\n[[hotkeys]]\nkey = \"Shift+!\"\naction = \"limit_buy\"\nquantity = 1.0\n";
    World world("config-write-back", options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));

    // While it runs, the trader tightens the limit, changes the hotkey, adds a key and a comment.
    const std::string at_start = file_text(world.config_path());
    const std::string outside = edited(at_start, {{"max_order_quantity = 100.0", "max_order_quantity = 10"},
                                                  {"quantity = 1.0", "quantity = 3.0"},
                                                  {"client_id = 7\n", "client_id = 7\nauto_reconnect = true\n"},
                                                  {"# what I watch", "# what I watch (edited outside)"}});
    write_outside(world.config_path(), outside);

    add_by_search(tui, "QQ", "QQQ");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return contains(s, "Added QQQ to the watchlist"); }))
        << tui.screen();
    EXPECT_FALSE(contains(tui.screen(), "not saved")) << tui.screen();
    const std::string watched = edited(outside, {{"[\"AAPL\"]", "[\"AAPL\", \"QQQ\"]"}});
    EXPECT_EQ(file_text(world.config_path()), watched);

    // The configuration screen: only the URL changes; the IBKR settings stay for later.
    tui.key("Escape");
    ASSERT_TRUE(tui.wait_for_text("Esc:cancel")) << tui.screen();
    tui.key("Tab");
    tui.type("/x");
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for_text("Config saved")) << tui.screen();
    EXPECT_FALSE(contains(tui.screen(), "not saved")) << tui.screen();
    const std::string saved = edited(watched, {{world.dxtrade_url() + "\"", world.dxtrade_url() + "/x\""}});
    EXPECT_EQ(file_text(world.config_path()), saved);

    // The watchlist changed outside as well: the next symbol added is not written over it.
    const std::string both = edited(saved, {{"[\"AAPL\", \"QQQ\"]", "[\"AAPL\", \"NVDA\"]"}});
    write_outside(world.config_path(), both);
    add_by_search(tui, "MSF", "MSFT");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return contains(s, "Added MSFT to the watchlist") && contains(s, "not saved: watchlist.symbols");
    })) << tui.screen();
    EXPECT_EQ(file_text(world.config_path()), both);
    EXPECT_TRUE(quits_cleanly(tui));
}

TEST(ConfigWriteBack, SavingOnIbkrKeepsTheDxTradeAddress) {
    WorldOptions options;
    options.broker = "ibkr";
    World world("config-write-back-ibkr", options);
    ASSERT_TRUE(world.sim_ready());
    const std::string before =
        edited(file_text(world.config_path()), {{"base_url = \"\"", "base_url = \"https://dxtrade.example.com\""}});
    write_outside(world.config_path(), before);
    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(connect_broker(tui));

    // Enter without a change: nothing in the file changes.
    tui.key("Escape");
    ASSERT_TRUE(tui.wait_for_text("Esc:cancel")) << tui.screen();
    tui.key("Enter");
    ASSERT_TRUE(tui.wait_for_text("Config saved")) << tui.screen();
    EXPECT_EQ(file_text(world.config_path()), before);
    EXPECT_TRUE(quits_cleanly(tui));
}

}  // namespace
}  // namespace tessmoor::e2e
