// Broker calls off the screen thread: against a broker that stops answering, the keys still act at
// once, a second order goes out while the first hangs, the gate counts what is in flight, and q q
// leaves with every send row written.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app.hpp"
#include "confirmation.hpp"
#include "fake_broker.hpp"
#include "keys.hpp"
#include "render.hpp"
#include "requests.hpp"
#include "temp_dir.hpp"
#include "term/frame.hpp"
#include "tessmoor/journal_read.hpp"

namespace tessmoor::tui {
namespace {

using namespace fakes;
using namespace std::chrono_literals;

struct InFlightTest : testing::TempDirTest {
    App app = make_app(test_config(), {}, Requests::Runner::Threads);
    std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();

    void SetUp() override {
        TempDirTest::SetUp();
        prepare();
    }
    void prepare() {
        connect(app, broker);
        set_accounts(app, {account("ACC-1", true)}, 0);
        set_quote(app, "AAPL", 187.25, 187.30, 187.27);
        app.view.active_symbol = "AAPL";
        // Its quotes already asked for: the only calls the broker sees are the tests' own.
        app.session.quoted_symbol = "AAPL";
        app.session.subscription.ask({"AAPL"});
        app.session.subscription.stop();
        app.config.hotkeys.push_back(HotkeyBinding{"Shift+!", "limit_buy", 1, std::nullopt});
    }
    void TearDown() override {
        // No thread may outlive the test inside a held call.
        broker->release();
        settle();
        TempDirTest::TearDown();
    }

    // Passes of the loop until `done` holds; false at the deadline.
    bool pass_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 10s) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            update_before_draw(app);
            if (done()) return true;
            std::this_thread::yield();
        }
        return false;
    }
    bool settle() {
        return pass_until([this] { return app.session.requests.running() == 0; });
    }
    std::string screen() const {
        term::Frame frame(100, 24);
        draw_screen(frame, app);
        return frame.text();
    }
    void buy() { handle_main_key(app, ch(U'!', kShift)); }
};

TEST_F(InFlightTest, KeysActWhileAnOrderHangsAndASecondOrderGoesOutAtOnce) {
    broker->hold({"place_order"});
    buy();
    EXPECT_EQ(app.view.line.text(), "Sending: BUY AAPL ×1 @ 187.30 LIMIT DAY…");
    ASSERT_TRUE(broker->wait_for("place_order", 1));

    // The screen goes on: a pass, a draw, a key, with the order still unanswered.
    update_before_draw(app);
    handle_main_key(app, key(term::KeyCode::Tab));
    EXPECT_EQ(app.view.focus, Focus::OrdersTable);
    EXPECT_NE(screen().find(" 1 WAITING "), std::string::npos) << screen();

    // The second key reaches the broker while the first is still held.
    buy();
    ASSERT_TRUE(broker->wait_for("place_order", 2));
    EXPECT_EQ(app.session.requests.waiting(RequestKind::Order), 2u);
    EXPECT_NE(screen().find(" 2 WAITING "), std::string::npos) << screen();

    broker->release();
    ASSERT_TRUE(settle());
    EXPECT_EQ(app.view.line.text(), "Buy AAPL ×1 @ 187.30 → order-1");
    EXPECT_EQ(screen().find("WAITING"), std::string::npos) << screen();
}

TEST_F(InFlightTest, OrdersPastTheCapAreRefusedAtOnceNeverQueued) {
    broker->hold({"place_order"});
    for (std::size_t i = 0; i < kMaxOrdersInFlight; ++i) buy();
    ASSERT_TRUE(broker->wait_for("place_order", kMaxOrdersInFlight));
    buy();
    EXPECT_EQ(app.view.line.text(), "Not sent: 8 requests still waiting for the broker");
    broker->release();
    ASSERT_TRUE(settle());
    // Nothing refused was sent later.
    EXPECT_EQ(broker->ops().size(), kMaxOrdersInFlight);
}

// Rapid keys must not slip past a limit while the orders before them are unanswered: they count
// as if they fill, and toward the per-minute brake at their key.
TEST_F(InFlightTest, TheRiskGateCountsOrdersInFlight) {
    struct Case {
        const char* name;
        std::function<void(RiskConfig&)> limit;
        const char* refusal_starts;
    };
    const Case cases[] = {
        {"position", [](RiskConfig& r) { r.max_position = 1.5; }, "Risk: position in AAPL would be 2"},
        {"per minute", [](RiskConfig& r) { r.max_orders_per_minute = 1; }, "Risk: 1 orders in the last minute"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app = make_app(test_config(), {}, Requests::Runner::Threads);
        broker = std::make_shared<RecordingBroker>();
        prepare();
        c.limit(app.config.risk);
        broker->hold({"place_order"});
        buy();
        ASSERT_TRUE(broker->wait_for("place_order", 1));
        buy();
        EXPECT_EQ(app.view.line.text().rfind(c.refusal_starts, 0), 0u) << app.view.line.text();
        broker->release();
        ASSERT_TRUE(settle());
        EXPECT_EQ(broker->ops().size(), 1u);
    }
}

TEST_F(InFlightTest, QuitTwiceGivesUpAndTheSendRowSaysUnknown) {
    auto journal = OrderJournal::start(dir_ / "orders.db");
    ASSERT_TRUE(journal.has_value());
    app.session.use_journal(std::move(*journal));
    broker->hold({"place_order"});
    buy();
    ASSERT_TRUE(broker->wait_for("place_order", 1));

    EXPECT_FALSE(handle_main_key(app, ch(U'q')));
    EXPECT_EQ(app.view.line.text(), "1 requests still waiting for the broker — q again to quit now");
    // Another key in between: the next q asks again.
    handle_main_key(app, key(term::KeyCode::Tab));
    EXPECT_FALSE(handle_main_key(app, ch(U'q')));
    EXPECT_TRUE(handle_main_key(app, ch(U'q')));
    drop_connection(app);  // what the loop does on quit

    ASSERT_TRUE(OrderJournal::wait_for_writers(60s));
    auto reader = JournalReader::open(dir_ / "orders.db");
    ASSERT_TRUE(reader.has_value());
    std::FILE* file = std::tmpfile();
    ASSERT_TRUE(export_journal(*reader, JournalTable::Sends, ExportFormat::Json, {}, file).has_value());
    std::rewind(file);
    std::string text;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) text.push_back(static_cast<char>(c));
    std::fclose(file);
    const auto rows = nlohmann::json::parse(text);
    ASSERT_EQ(rows.size(), 1u) << text;
    EXPECT_EQ(rows[0]["outcome"], "unknown");
    EXPECT_EQ(rows[0]["symbol"], "AAPL");

    // The answer that comes after the connection went changes nothing.
    broker->release();
    for (int i = 0; i < 20; ++i) update_before_draw(app);
    EXPECT_EQ(app.view.line.text(), "Disconnected");
}

TEST_F(InFlightTest, NothingInFlightQuitsAtOnce) {
    EXPECT_TRUE(handle_main_key(app, ch(U'q')));
}

// The selection may move faster than the broker answers: the symbol asked for last is the one that
// streams, and the answers in between change nothing.
TEST_F(InFlightTest, TheNewestSymbolWinsTheQuoteSubscription) {
    app.view.active_symbol.reset();  // else the main view asks for the active symbol's again
    broker->hold({"subscribe_quotes"});
    ask_quotes(app, "MSFT");
    ASSERT_TRUE(broker->wait_for("subscribe_quotes", 1));
    ask_quotes(app, "NVDA");
    ask_quotes(app, "TSLA");
    broker->release();
    ASSERT_TRUE(settle());
    std::vector<std::vector<std::string>> asked;
    for (const Call& call : broker->calls()) asked.push_back(call.args);
    EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"MSFT"}, {"TSLA"}}));
    EXPECT_EQ(app.session.quoted_symbol, std::optional<std::string>("TSLA"));
}

TEST_F(InFlightTest, CancelsGoOutTogetherAndAreCounted) {
    std::vector<Order> working;
    for (int i = 1; i <= 5; ++i) working.push_back(order("o" + std::to_string(i), "AAPL", "WORKING", "t"));
    set_orders(app, working);
    app.config.hotkeys.push_back(HotkeyBinding{"F9", "cancel_all", std::nullopt, std::nullopt});
    broker->hold({"cancel_order"});
    handle_main_key(app, key(term::KeyCode::F9));
    // Every cancel is at the broker before any has been answered.
    ASSERT_TRUE(broker->wait_for("cancel_order", 5));
    EXPECT_EQ(app.view.line.text(), "Cancelling 5 orders: 0 done, 0 failed, 5 waiting");
    broker->release();
    ASSERT_TRUE(settle());
    EXPECT_EQ(app.view.line.text(), "Cancelling 5 orders: 5 done, 0 failed, 0 waiting");
}

TEST_F(InFlightTest, AConfirmationPopupStillTakesTheKeysWhileRequestsWait) {
    app.config.risk.confirm_above_value = 100;
    broker->hold({"place_order"});
    buy();
    ASSERT_EQ(app.view.mode, Mode::Confirm);
    update_before_draw(app);
    EXPECT_TRUE(broker->calls().empty());
    handle_confirmation_key(app, ch(U'y'));
    ASSERT_TRUE(broker->wait_for("place_order", 1));
    EXPECT_EQ(app.view.mode, Mode::Main);
}

// Ctrl+C is the trader's other quit key: with a request waiting it asks once more, as q does.
TEST_F(InFlightTest, CtrlCQuitsAsQDoes) {
    broker->hold({"place_order"});
    buy();
    ASSERT_TRUE(broker->wait_for("place_order", 1));
    EXPECT_FALSE(handle_main_key(app, ch(U'c', kCtrl)));
    EXPECT_EQ(app.view.line.text(), "1 requests still waiting for the broker — q again to quit now");
    EXPECT_TRUE(handle_main_key(app, ch(U'c', kCtrl)));
}

}  // namespace
}  // namespace tessmoor::tui
