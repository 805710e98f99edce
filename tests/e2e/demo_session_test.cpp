// The one-command demo (scripts/demo) in a tmux pane, with the programs this build made: after the
// trader quits, the pane shows the demo's own lines and where the session's log is, and none of the
// terminal's or the simulator's diagnostic lines, which are in that log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "screen.hpp"
#include "temp_dir.hpp"
#include "tmux.hpp"

namespace tessmoor::e2e {
namespace {

using namespace std::chrono_literals;

class DemoSession : public testing::TempDirTest {
protected:
    TmuxSession& start_demo(const std::string& arguments) {
        const std::string socket = "tessmoor-demo-" + std::to_string(getpid()) + "-" + std::to_string(++sessions_);
        const std::string cmd = "cd " + shell_quote(dir_.string()) +
                                " && TERM=xterm-256color TESSMOOR_DEMO_TUI=" + shell_quote(TESSMOOR_TUI_PATH) +
                                " TESSMOOR_DEMO_SIM=" + shell_quote(TESSMOOR_SIM_PATH) +
                                " TESSMOOR_DEMO_OUT=" + shell_quote((dir_ / "out").string()) + " " +
                                shell_quote(std::string(TESSMOOR_SOURCE_DIR) + "/scripts/demo") + arguments;
        demo_ = std::make_unique<TmuxSession>(socket, cmd, 140, 45);
        return *demo_;
    }
    std::string log() const { return read(dir_ / "out" / "demo.log"); }

    // Quits with q and waits for the demo to end; the pane as it is then.
    std::string quit(TmuxSession& demo) {
        demo.key("q");
        EXPECT_TRUE(demo.wait_for_text("__EXITED__ 0", 30s)) << demo.screen();
        return demo.screen();
    }

private:
    // One count for the whole process: each test is a fixture of its own, and a socket name used
    // again could meet the previous test's tmux server still going away.
    static inline int sessions_ = 0;
    std::unique_ptr<TmuxSession> demo_;
};

// No line the terminal or the simulator wrote reaches the pane: the connectors' "[order]", "[auth]"
// and "[ibkr]" lines, the simulator's "tessmoor-sim:" messages.
std::vector<std::string> diagnostic_lines(const std::string& screen) {
    std::vector<std::string> found;
    for (const char* marker : {"[order]", "[auth]", "[ibkr]", "[orders]", "tessmoor-sim:"})
        for (const auto& line : lines_with(screen, marker)) found.push_back(line);
    return found;
}

TEST_F(DemoSession, DxTradeOrderLinesStayInTheLogAfterQuitting) {
    TmuxSession& demo = start_demo("");
    ASSERT_TRUE(demo.started());
    ASSERT_TRUE(demo.wait_for_text("press c to connect", 30s)) << demo.screen();
    demo.key("c");
    ASSERT_TRUE(demo.wait_for_text(" CONNECTED", 40s)) << demo.screen();
    demo.key("j");
    ASSERT_TRUE(demo.wait_for([](const std::string& s) { return contains(s, "Bid ") && contains(s, "Ask "); }))
        << demo.screen();
    // The default hotkey Shift+! buys one: the connector writes its "[order]" lines for it.
    demo.type("!");
    ASSERT_TRUE(demo.wait_for_text("Buy ")) << demo.screen();
    EXPECT_TRUE(testing::wait_until([&] { return contains(log(), "[order] POST "); }, 20s, 50ms)) << log();

    const std::string after = quit(demo);
    EXPECT_EQ(diagnostic_lines(after), std::vector<std::string>{}) << after;
    const std::string where = "demo: the session's log (";
    ASSERT_EQ(lines_with(after, where).size(), 1u) << after;
    EXPECT_TRUE(contains(lines_with(after, where)[0], (dir_ / "out" / "demo.log").string())) << after;
    EXPECT_TRUE(contains(log(), "[order] payload: ")) << log();
}

TEST_F(DemoSession, IbkrLinesStayInTheLogAfterQuitting) {
    TmuxSession& demo = start_demo(" --ibkr");
    ASSERT_TRUE(demo.started());
    ASSERT_TRUE(demo.wait_for_text("press c to connect", 30s)) << demo.screen();
    demo.key("c");
    ASSERT_TRUE(demo.wait_for_text(" CONNECTED", 40s)) << demo.screen();
    EXPECT_TRUE(testing::wait_until([&] { return contains(log(), "[ibkr] connected"); }, 20s, 50ms)) << log();

    const std::string after = quit(demo);
    EXPECT_EQ(diagnostic_lines(after), std::vector<std::string>{}) << after;
    EXPECT_EQ(lines_with(after, "demo: the session's log (").size(), 1u) << after;
    EXPECT_TRUE(contains(log(), "[ibkr] order stream thread exited")) << log();
}

}  // namespace
}  // namespace tessmoor::e2e
