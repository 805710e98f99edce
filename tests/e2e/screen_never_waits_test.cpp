// The screen keeps drawing and taking keys while the configuration file or the credential store
// does not answer: a file whose write-back blocks (a pipe in its place that nobody feeds yet), and
// a D-Bus session that takes the connection and never says a word.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace {

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Hands `text` to the next reader of the pipe at `path`: true once one opened it and took it.
bool feed_pipe(const fs::path& path, const std::string& text) {
    int fd = -1;
    const bool opened = testing::wait_until(
        [&] {
            fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            return fd >= 0;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(10));
    if (!opened) return false;
    const int flags = ::fcntl(fd, F_GETFL);
    (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return sent == text.size();
}

// A watchlist change is written back while the file does not take it: the screen says what was
// done at once and keeps taking keys; once the file is readable the write lands, in order.
TEST(ScreenNeverWaits, AWatchlistWriteBackThatBlocksHoldsUpNothing) {
    WorldOptions options;
    options.broker = "ibkr";
    options.extra_config = "\n[watchlist]\nsymbols = [\"AAPL\", \"MSFT\", \"QQQ\"]\n";
    World world("never-waits-file", options);
    ASSERT_TRUE(world.sim_ready());
    const std::string text = file_text(world.config_path());
    ASSERT_FALSE(text.empty());
    fs::remove(world.config_path());
    ASSERT_EQ(::mkfifo(world.config_path().c_str(), 0600), 0) << std::strerror(errno);

    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(feed_pipe(world.config_path(), text)) << "the terminal never read its configuration";
    ASSERT_TRUE(tui.wait_for_text(" Watchlist (3)")) << tui.screen();

    // Tab, Tab: the watchlist with its first row selected; Delete removes it. The write-back now
    // waits for the pipe, off the screen.
    tui.key("Tab");
    tui.key("Tab");
    tui.key("DC");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return contains(s, "Removing AAPL from the watchlist…") && contains(s, " Watchlist (2)");
    })) << tui.screen();
    // Still taking keys: the next Delete removes the next row, its write queued behind the first.
    tui.key("DC");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return contains(s, "Removing MSFT from the watchlist…") && contains(s, " Watchlist (1)");
    })) << tui.screen();
    EXPECT_TRUE(fs::is_fifo(world.config_path()));

    // The file readable again: both writes land, the later over the earlier.
    ASSERT_TRUE(feed_pipe(world.config_path(), text));
    ASSERT_TRUE(testing::wait_until(
        [&] {
            return fs::is_regular_file(world.config_path()) &&
                   file_text(world.config_path()).find("symbols = [\"QQQ\"]") != std::string::npos;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20)))
        << file_text(world.config_path());
    const std::string after = file_text(world.config_path());
    EXPECT_NE(after.find("gateway_address"), std::string::npos) << after;
    ASSERT_TRUE(tui.wait_for_text("Removed MSFT from the watchlist")) << tui.screen();
    EXPECT_EQ(tui.screen().find("not saved"), std::string::npos) << tui.screen();
    EXPECT_TRUE(quits_cleanly(tui));
}

// A D-Bus session that accepts the connection and never answers: Esc opens the configuration
// screen at once, the login fields say they are being read, the screen takes keys, and after a
// while it says that the store is not answering.
TEST(ScreenNeverWaits, AHungCredentialStoreLeavesTheConfigurationScreenUsable) {
    const fs::path bus_dir = make_temp_dir("never-waits-bus");
    const fs::path bus = bus_dir / "bus";
    WorldOptions options;
    options.broker = "ibkr";  // no login in the file to move to the store at start
    options.tui_env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus.string();
    World world("never-waits-store", options);
    ASSERT_TRUE(world.sim_ready());
    // The dxTrade side as the trader would edit it, with the login in the store.
    {
        std::string text = file_text(world.config_path());
        const std::string from = "broker_type = \"ibkr\"\nbase_url = \"\"";
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, from.size(), "broker_type = \"dxtrade\"\nbase_url = \"" + world.dxtrade_url() + "\"");
        std::ofstream(world.config_path(), std::ios::binary | std::ios::trunc) << text;
    }

    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(bus.string().size(), sizeof(address.sun_path));
    std::strncpy(address.sun_path, bus.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0)
        << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 16), 0);

    TmuxSession& tui = world.start_tui();
    ASSERT_TRUE(tui.wait_for_text("Positions")) << tui.screen();

    tui.key("Escape");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) {
        return contains(s, " Configuration ") && contains(s, "Password  reading…");
    })) << tui.screen();
    // Keys still work: Tab moves the focus to the URL, typed text shows.
    tui.key("Tab");
    tui.type("x");
    ASSERT_TRUE(tui.wait_for_text(world.dxtrade_url() + "x")) << tui.screen();
    ASSERT_TRUE(tui.wait_for_text("The credential store is not answering", std::chrono::seconds(30))) << tui.screen();
    // Esc leaves the screen and the main view is drawn and quits on its key.
    tui.key("Escape");
    ASSERT_TRUE(tui.wait_for([](const std::string& s) { return !contains(s, " Configuration "); })) << tui.screen();
    EXPECT_TRUE(quits_cleanly(tui)) << tui.screen();
    ::close(listener);
    std::error_code ignored;
    fs::remove_all(bus_dir, ignored);
}

}  // namespace
}  // namespace tessmoor::e2e
