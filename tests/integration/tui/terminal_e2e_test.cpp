// The real tessmoor-tui in a private tmux server, driven as a trader would, with no broker behind
// it: the first screen, the configuration popup, a refused key, a connection to an address where
// nothing listens, and quitting back to the shell's own screen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "build_paths.hpp"
#include "process.hpp"

namespace {

using namespace std::chrono_literals;

#ifdef TESSMOOR_TUI_PATH

using tessmoor::testing::shell_quote;

class TerminalInTmux : public ::testing::Test {
protected:
    std::string socket = "tessmoor-e2e-" + std::to_string(::getpid());
    std::filesystem::path dir = std::filesystem::temp_directory_path() / socket;

    void SetUp() override {
        if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
        std::filesystem::create_directories(dir / "appdata" / "tessmoor");
        std::filesystem::create_directories(dir / "home");
        // An IBKR gateway address where nothing listens: the attempt fails without any login.
        std::ofstream(dir / "appdata" / "tessmoor" / "config.toml") << "[broker]\n"
                                                                       "broker_type = \"ibkr\"\n"
                                                                       "base_url = \"http://127.0.0.1:1\"\n"
                                                                       "gateway_address = \"127.0.0.1:1\"\n";
        const std::string program = "echo BEFORE-MARKER; env HOME=" + shell_quote((dir / "home").string()) +
                                    " APPDATA=" + shell_quote((dir / "appdata").string()) + " TERM=xterm-256color " +
                                    shell_quote(TESSMOOR_TUI_PATH) + "; echo EXIT:$?; sleep 600";
        tmux("-f /dev/null new-session -d -x 100 -y 30 " + shell_quote(program));
    }

    void TearDown() override {
        tmux("kill-server");
        std::filesystem::remove_all(dir);
    }

    std::string tmux(const std::string& args) {
        return tessmoor::testing::run_capture("tmux -L " + socket + " " + args + " 2>&1");
    }
    std::string screen() { return tmux("capture-pane -p -t 0"); }
    void keys(const std::string& keys) { tmux("send-keys -t 0 " + keys); }

    // Waits until the screen shows `text`; the screen as last seen on failure.
    ::testing::AssertionResult shows(const std::string& text, std::chrono::milliseconds timeout = 10s) {
        std::string last;
        if (tessmoor::testing::wait_until(
                [&] {
                    last = screen();
                    return last.find(text) != std::string::npos;
                },
                timeout, 20ms)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "screen never showed \"" << text << "\":\n" << last;
    }

    ::testing::AssertionResult hides(const std::string& text, std::chrono::milliseconds timeout = 10s) {
        if (tessmoor::testing::wait_until([&] { return screen().find(text) == std::string::npos; }, timeout, 20ms)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "screen kept showing \"" << text << "\"";
    }
};

TEST_F(TerminalInTmux, OfflineSessionFromStartToQuit) {
    ASSERT_TRUE(shows("press c to connect"));
    EXPECT_NE(screen().find(" DISCONNECTED"), std::string::npos);
    EXPECT_EQ(screen().find("BEFORE-MARKER"), std::string::npos) << "the view is on the alternate screen";

    keys("Escape");
    ASSERT_TRUE(shows(" Configuration "));
    EXPECT_TRUE(shows("Gateway   127.0.0.1:1"));
    // A key right behind Esc would read as Alt+key, as on any terminal: wait for the popup to go.
    keys("Escape");
    ASSERT_TRUE(hides(" Configuration "));
    keys("b");
    ASSERT_TRUE(shows("Not connected — press c to connect"));

    keys("c");
    ASSERT_TRUE(shows("Connection failed: "));
    // The connector's diagnostic lines are held back while the view is up.
    EXPECT_EQ(screen().find("[ibkr]"), std::string::npos);

    keys("q");
    ASSERT_TRUE(shows("EXIT:0"));
    const std::string after = screen();
    EXPECT_NE(after.find("BEFORE-MARKER"), std::string::npos) << after;
    EXPECT_EQ(after.find("press c to connect"), std::string::npos) << after;
    EXPECT_NE(after.find("[ibkr]"), std::string::npos) << "held-back lines appear after the view: " << after;
}

#else
TEST(TerminalInTmux, NeedsTheProgram) {
    GTEST_SKIP() << "tessmoor-tui is not built";
}
#endif

}  // namespace
