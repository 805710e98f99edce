// The loop's idle file says a key was handled only once a frame drawn after that key is on the
// console, and says it again each time the loop is idle.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "fake_broker.hpp"
#include "idle_signal.hpp"
#include "loop.hpp"

namespace tessmoor::tui {
namespace {

using namespace fakes;

// The counts in an idle file, or nullopt before its first line.
struct IdleCounts {
    long long keys = 0;
    long long generation = 0;
};

std::optional<IdleCounts> read_idle(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string keys_word, idle_word;
    IdleCounts counts;
    if (!(in >> keys_word >> counts.keys >> idle_word >> counts.generation)) return std::nullopt;
    return counts;
}

// A console that hands out one key per wait (none to a look without waiting, so the loop may become
// idle between keys, nor to the short waits that pace the frames) and, at every draw and every look, holds the idle
// file to what it has drawn: the keys it counts were all handed out before the last frame drawn.
class WatchingConsole final : public term::Terminal {
public:
    WatchingConsole(std::filesystem::path idle_file, std::deque<term::KeyEvent> keys)
        : idle_file_(std::move(idle_file)), keys_(std::move(keys)) {}

    term::Size size() const override { return {80, 24}; }
    std::expected<void, std::string> draw(const term::Frame& frame) override {
        check("before a draw");
        frame_ = frame;
        drawn_after_ = handed_;
        ++draws_;
        if (on_draw) on_draw(draws_);
        return {};
    }
    // Called after each draw, and at each whole wait for a key, with the number of draws so far.
    std::function<void(int)> on_draw;
    std::function<void(int)> on_wait;
    std::expected<std::optional<term::KeyEvent>, std::string> poll_key(std::chrono::milliseconds timeout) override {
        check("at a look for a key");
        // A key comes only to a whole wait, not to a look nor to the short waits between frames.
        if (timeout < std::chrono::milliseconds(10)) return std::optional<term::KeyEvent>{};
        if (on_wait) on_wait(draws_);
        if (keys_.empty()) return std::optional<term::KeyEvent>{};
        ++handed_;
        const term::KeyEvent key = keys_.front();
        keys_.pop_front();
        return key;
    }

    const term::Frame& frame() const { return frame_; }
    long long handed() const { return handed_; }
    long long idle_seen() const { return idle_seen_; }

private:
    void check(const char* when) {
        const auto counts = read_idle(idle_file_);
        if (!counts) return;
        EXPECT_LE(counts->keys, drawn_after_) << when << ": the idle file counts a key no frame drawn shows";
        if (counts->generation > last_generation_) ++idle_seen_;
        last_generation_ = counts->generation;
    }

    std::filesystem::path idle_file_;
    std::deque<term::KeyEvent> keys_;
    term::Frame frame_;
    long long handed_ = 0;
    long long drawn_after_ = 0;
    long long last_generation_ = 0;
    long long idle_seen_ = 0;
    int draws_ = 0;
};

std::filesystem::path fresh_idle_path() {
    std::random_device rd;
    return std::filesystem::temp_directory_path() / ("tessmoor-idle-test-" + std::to_string(rd()));
}

TEST(IdleSignal, CountsAKeyOnlyOnceAFrameDrawnAfterItIsOnTheConsole) {
    App app = make_app();
    connect(app, std::make_shared<RecordingBroker>());
    set_positions(app, {position("AAPL", 10, "p1"), position("MSFT", 5, "p2")});
    const auto path = fresh_idle_path();
    const term::KeyEvent tab = key(term::KeyCode::Tab), down = key(term::KeyCode::Down);
    WatchingConsole console(path, {down, tab, down, tab, down, ch(U'q')});
    ASSERT_TRUE(run_loop(app, console, IdleSignal(path)));

    // Idle before the first key and after each key but q, which ends the loop.
    const auto counts = read_idle(path);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->keys, 5);
    EXPECT_EQ(counts->generation, 6);
    EXPECT_EQ(console.idle_seen(), 6);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".next"));
}

// A message that comes while a pass draws is not taken in by it: that pass is not idle and does not
// wait for a key; the next, which takes the message in, is idle and waits.
TEST(IdleSignal, APassThatAMessageCameDuringIsNotIdle) {
    App app = make_app();
    connect(app, std::make_shared<RecordingBroker>());
    const auto path = fresh_idle_path();
    WatchingConsole console(path, {ch(U'q')});
    console.on_draw = [&](int draws) {
        if (draws == 1) app.wake();  // as a broker event sent meanwhile rings it
    };
    std::optional<int> first_wait;
    std::optional<IdleCounts> at_first_wait;
    console.on_wait = [&](int draws) {
        if (first_wait) return;
        first_wait = draws;
        at_first_wait = read_idle(path);
    };
    ASSERT_TRUE(run_loop(app, console, IdleSignal(path)));
    EXPECT_EQ(first_wait, 2) << "waited for a key after the pass a message came during";
    ASSERT_TRUE(at_first_wait);
    EXPECT_EQ(at_first_wait->generation, 1);
    EXPECT_EQ(at_first_wait->keys, 0);
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

}  // namespace
}  // namespace tessmoor::tui
