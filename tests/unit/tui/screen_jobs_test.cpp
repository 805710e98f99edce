// The screen never waits on the credential store or the configuration file: a store that hangs
// leaves the configuration screen open and usable, its answer fills the form when it comes, and
// file writes land one after another with their failures said.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config_screen.hpp"
#include "fake_broker.hpp"
#include "keys.hpp"
#include "loop.hpp"
#include "render.hpp"
#include "screen_jobs.hpp"
#include "temp_dir.hpp"
#include "watchlist.hpp"

namespace tessmoor::tui {
namespace {

using namespace fakes;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(10);

// A door the store's calls wait at until the test opens it: a D-Bus that does not answer.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int entered = 0;

    void pass() {
        std::unique_lock lock(mutex);
        ++entered;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    bool wait_entered(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kDeadline, [&] { return entered >= count; });
    }
};

// The store's calls wait at their gates; what it holds is shared with the worker threads, which
// may outlive a failed test.
struct SlowStore {
    struct Shared {
        Gate load_gate;
        Gate save_gate;
        std::mutex mutex;
        Credentials stored{"trader", "secret"};
        int saves = 0;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    ~SlowStore() {
        shared->load_gate.release();
        shared->save_gate.release();
    }

    CredentialStore store() const {
        return CredentialStore{
            [s = shared]() -> Result<Credentials> {
                s->load_gate.pass();
                std::lock_guard lock(s->mutex);
                return s->stored;
            },
            [s = shared](const std::string& username, const std::string& password) -> Result<void> {
                s->save_gate.pass();
                std::lock_guard lock(s->mutex);
                ++s->saves;
                s->stored = Credentials{username, password};
                return {};
            },
        };
    }
    int saves() const {
        std::lock_guard lock(shared->mutex);
        return shared->saves;
    }
};

std::string screen_text(const App& app) {
    term::Frame frame(100, 30);
    draw_screen(frame, app);
    std::string text;
    for (int y = 0; y < frame.height(); ++y) text += frame.row_text(y) + "\n";
    return text;
}

// Takes in the answers as the loop does until `done` holds or the deadline passes.
bool settle(App& app, const std::function<bool()>& done) {
    const auto until = Clock::now() + kDeadline;
    while (true) {
        app.jobs.apply(app);
        watch_config_screen(app);
        if (done()) return true;
        if (Clock::now() > until) return false;
        std::this_thread::yield();
    }
}

class ScreenNeverWaitsOnFiles : public testing::TempDirTest {
protected:
    SlowStore slow;
    App app = make_app();

    void SetUp() override {
        testing::TempDirTest::SetUp();
        app = App(test_config(), Connectors{}, slow.store(), dir_ / "config.toml");
        app.jobs = ScreenJobs(ScreenJobs::Runner::Threads);
    }

    // Runs the key handler on a thread of its own and says whether it returned within the deadline;
    // a handler stuck in the store is let go so that the test can end.
    bool press_returns(const term::KeyEvent& key) {
        auto done = std::async(std::launch::async, [&] { (void)dispatch_key(app, key); });
        if (done.wait_for(kDeadline) == std::future_status::ready) return true;
        slow.shared->load_gate.release();
        slow.shared->save_gate.release();
        done.wait();
        return false;
    }
};

TEST_F(ScreenNeverWaitsOnFiles, EscOpensTheScreenAtOnceAndTheStoredLoginFillsItWhenItComes) {
    ASSERT_TRUE(press_returns(key(term::KeyCode::Esc))) << "Esc waited for the credential store";
    ASSERT_EQ(app.view.mode, Mode::Configuration);
    ASSERT_TRUE(slow.shared->load_gate.wait_entered(1));
    std::string text = screen_text(app);
    EXPECT_NE(text.find("Password  reading…"), std::string::npos) << text;
    EXPECT_NE(text.find("Username  reading…"), std::string::npos) << text;

    slow.shared->load_gate.release();
    ASSERT_TRUE(settle(app, [&] { return !app.view.config_form.reading_login; }));
    EXPECT_EQ(app.view.config_form.username, "trader");
    EXPECT_EQ(app.view.config_form.password, "secret");
    text = screen_text(app);
    EXPECT_EQ(text.find("reading…"), std::string::npos) << text;
    EXPECT_NE(text.find("******"), std::string::npos) << text;
}

// A store that does not answer is said after the deadline; what the trader types meanwhile is the
// login, and a late answer does not replace it.
TEST_F(ScreenNeverWaitsOnFiles, ASilentStoreIsSaidAndWhatIsTypedMeanwhileStays) {
    ASSERT_TRUE(press_returns(key(term::KeyCode::Esc)));
    app.view.config_form.store_deadline = Clock::now() - std::chrono::milliseconds(1);
    watch_config_screen(app);
    EXPECT_NE(screen_text(app).find("The credential store is not answering"), std::string::npos) << screen_text(app);

    ASSERT_TRUE(press_returns(key(term::KeyCode::Tab)));
    ASSERT_TRUE(press_returns(key(term::KeyCode::Tab)));
    ASSERT_EQ(app.view.config_form.focused, ConfigField::Username);
    ASSERT_TRUE(press_returns(ch(U'm')));
    ASSERT_TRUE(press_returns(ch(U'e')));

    slow.shared->load_gate.release();
    ASSERT_TRUE(settle(app, [&] { return !app.view.config_form.reading_login; }));
    EXPECT_EQ(app.view.config_form.username, "me");
    EXPECT_EQ(app.view.config_form.password, "");
    // The answer came: the overdue message goes.
    EXPECT_EQ(app.view.config_form.message, "");
}

// Saved before the store answered, with no login typed: the stored login is not blanked.
TEST_F(ScreenNeverWaitsOnFiles, ASaveBeforeTheStoreAnswersLeavesTheStoredLoginAlone) {
    ASSERT_TRUE(press_returns(key(term::KeyCode::Esc)));
    app.view.config_form.account = "ACC-9";
    ASSERT_TRUE(press_returns(key(term::KeyCode::Enter)));
    ASSERT_TRUE(settle(app, [&] { return app.view.mode == Mode::Main; })) << app.view.config_form.message;
    EXPECT_EQ(slow.saves(), 0);
    EXPECT_NE(app.view.line.text().find("Config saved — the stored login is left as it is"), std::string::npos)
        << app.view.line.text();
    EXPECT_EQ(app.config.account.id, "ACC-9");
    auto reloaded = load_config(dir_ / "config.toml");
    ASSERT_TRUE(reloaded) << reloaded.error().message();
    EXPECT_EQ(reloaded->account.id, "ACC-9");
}

// The store is written on a worker: Enter returns at once, the form says it is saving, and the
// settings take effect with the store's answer.
TEST_F(ScreenNeverWaitsOnFiles, SavingWritesTheStoreOnAWorkerAndSaysTheOutcome) {
    slow.shared->load_gate.release();
    ASSERT_TRUE(press_returns(key(term::KeyCode::Esc)));
    ASSERT_TRUE(settle(app, [&] { return !app.view.config_form.reading_login; }));
    app.view.config_form.password = "new secret";
    app.view.config_form.account = "ACC-7";
    ASSERT_TRUE(press_returns(key(term::KeyCode::Enter))) << "Enter waited for the credential store";
    EXPECT_EQ(app.view.mode, Mode::Configuration);
    EXPECT_EQ(app.view.config_form.message, "Saving…");
    EXPECT_EQ(app.config.account.id, std::nullopt);
    // A second Enter while saving starts no second save.
    ASSERT_TRUE(press_returns(key(term::KeyCode::Enter)));
    ASSERT_TRUE(slow.shared->save_gate.wait_entered(1));
    app.view.config_form.store_deadline = Clock::now() - std::chrono::milliseconds(1);
    watch_config_screen(app);
    EXPECT_NE(app.view.config_form.message.find("not answering"), std::string::npos);

    slow.shared->save_gate.release();
    ASSERT_TRUE(settle(app, [&] { return app.view.mode == Mode::Main; })) << app.view.config_form.message;
    EXPECT_EQ(app.view.line.text(), "Config saved");
    EXPECT_EQ(slow.saves(), 1);
    EXPECT_EQ(slow.shared->stored.password, "new secret");
    EXPECT_EQ(app.config.account.id, "ACC-7");
    ASSERT_TRUE(app.jobs.finish(Clock::now() + kDeadline));
    EXPECT_EQ(slow.saves(), 1);
}

// Queued jobs run one at a time in the order they were queued, each answer applied in that order.
TEST_F(ScreenNeverWaitsOnFiles, QueuedWritesLandOneAfterAnother) {
    auto first = std::make_shared<Gate>();
    auto second_ran = std::make_shared<std::atomic<bool>>(false);
    auto first_done = std::make_shared<std::atomic<bool>>(false);
    auto overtaken = std::make_shared<std::atomic<bool>>(false);
    std::vector<int> applied;
    const auto said = [](App& a, const JournalRecall& answer) { a.view.line.say(a.view.line.text() + answer.error()); };
    app.jobs.queue(app,
                   [first, first_done]() -> JournalRecall {
                       first->pass();
                       first_done->store(true);
                       return std::unexpected("1");
                   },
                   said, {});
    app.jobs.queue(app,
                   [second_ran, first_done, overtaken]() -> JournalRecall {
                       if (!first_done->load()) overtaken->store(true);
                       second_ran->store(true);
                       return std::unexpected("2");
                   },
                   said, {});
    ASSERT_TRUE(first->wait_entered(1));
    // With the first write stuck the second has not started; given a moment it would overtake.
    const auto until = Clock::now() + std::chrono::milliseconds(300);
    while (!second_ran->load() && Clock::now() < until) std::this_thread::yield();
    EXPECT_FALSE(second_ran->load());
    EXPECT_EQ(app.jobs.queued(), 2u);
    first->release();
    ASSERT_TRUE(app.jobs.finish(Clock::now() + kDeadline));
    ASSERT_TRUE(settle(app, [&] { return app.view.line.text().size() >= 2; }));
    EXPECT_EQ(app.view.line.text(), "12");
    EXPECT_FALSE(overtaken->load());
}

// A watchlist write-back says it is under way, then that it is done or, should it fail, so.
TEST_F(ScreenNeverWaitsOnFiles, AWatchlistWriteSaysItsOutcome) {
    app.config.watchlist.symbols = {"AAPL", "MSFT"};
    select_watched(app, 0);
    app.view.focus = Focus::Watchlist;
    remove_selected_watched(app);
    ASSERT_TRUE(settle(app, [&] { return app.view.line.text() == "Removed AAPL from the watchlist"; }))
        << app.view.line.text();
    auto reloaded = load_config(dir_ / "config.toml");
    ASSERT_TRUE(reloaded) << reloaded.error().message();
    EXPECT_EQ(reloaded->watchlist.symbols, std::vector<std::string>{"MSFT"});
}

TEST_F(ScreenNeverWaitsOnFiles, AWatchlistWriteThatFailsIsSaid) {
    std::filesystem::create_directories(dir_ / "config.toml");  // a folder where the file should be
    app.config.watchlist.symbols = {"AAPL", "MSFT"};
    select_watched(app, 0);
    app.view.focus = Focus::Watchlist;
    remove_selected_watched(app);
    EXPECT_EQ(app.view.line.text(), "Removing AAPL from the watchlist…");
    ASSERT_TRUE(settle(app, [&] { return app.view.line.text().find("not saved") != std::string::npos; }))
        << app.view.line.text();
    EXPECT_TRUE(app.view.line.text().starts_with("Removed AAPL from the watchlist — not saved: "))
        << app.view.line.text();
    EXPECT_EQ(app.config.watchlist.symbols, std::vector<std::string>{"MSFT"});
}

}  // namespace
}  // namespace tessmoor::tui
