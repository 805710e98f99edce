// The account an order goes to: fixed at its key, the account the screen names then and the one
// journalled; order keys refused while a switch is in progress, whichever comes first of the
// broker's answer and its stream's word; and a reconnect that returns to the trader's account or
// says it could not, with nothing the lost connection waited for acting afterwards.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "account_switcher.hpp"
#include "app.hpp"
#include "confirmation.hpp"
#include "fake_broker.hpp"
#include "keys.hpp"
#include "render.hpp"
#include "requests.hpp"
#include "sqlite_rows.hpp"
#include "temp_dir.hpp"
#include "term/frame.hpp"

namespace tessmoor::tui {
namespace {

using namespace fakes;
using namespace std::chrono_literals;

const std::string kDemo1 = "default:DEMO1";
const std::string kDemo2 = "default:DEMO2";

// A stream starter whose sending end the test keeps.
class KeptStream final : public StreamStarter {
public:
    explicit KeptStream(std::shared_ptr<Sender<BrokerEvent>> sender) : sender_(std::move(sender)) {}
    Result<Receiver<BrokerEvent>> start() override {
        auto [tx, rx] = make_channel<BrokerEvent>();
        *sender_ = std::move(tx);
        return std::move(rx);
    }

private:
    std::shared_ptr<Sender<BrokerEvent>> sender_;
};

Position held(std::string symbol, double quantity, std::string uid) {
    return position(std::move(symbol), quantity, std::move(uid));
}

struct AccountSwitchTest : testing::TempDirTest {
    App app = make_app(test_config(), {}, Requests::Runner::Threads);
    std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
    std::shared_ptr<Sender<BrokerEvent>> stream = std::make_shared<Sender<BrokerEvent>>();
    // What the connector lands on at a reconnect: the account asked for, or (false) its default.
    bool lands_where_asked = true;
    std::vector<std::optional<std::string>> asked_for;

    void SetUp() override {
        TempDirTest::SetUp();
        app.config.hotkeys = {HotkeyBinding{"Shift+!", "limit_buy", 1, std::nullopt},
                              HotkeyBinding{"Shift+X", "close_position", std::nullopt, std::nullopt}};
        app.config.broker.auto_reconnect = true;
        const ConnectFn connector = [this](const Config& config) -> Result<BrokerConnection> {
            asked_for.push_back(config.account.id);
            const bool second = lands_where_asked && config.account.id == kDemo2;
            BrokerConnection conn;
            conn.broker = broker;
            conn.stream_starter = std::make_unique<KeptStream>(stream);
            event::Accounts accounts;
            accounts.available = {account(kDemo1, true, "DEMO1"), account(kDemo2, true, "DEMO2")};
            accounts.current = accounts.available[second ? 1 : 0];
            conn.state.apply(BrokerEvent(accounts));
            const std::string id = second ? kDemo2 : kDemo1;
            conn.state.apply(BrokerEvent(event::Positions{id, {held("MSFT", second ? 75 : 20, second ? "P2" : "P1")}}));
            conn.state.apply(BrokerEvent(event::Orders{id, {order(second ? "O2" : "O1", "MSFT", "WORKING", "t1")}}));
            return conn;
        };
        app.connectors = Connectors{connector, connector};
        start_connect(app);
        ASSERT_TRUE(pass_until([&] { return !app.session.connecting() && app.session.broker(); }));
        auto journal = OrderJournal::start(dir_ / "orders.db");
        ASSERT_TRUE(journal.has_value());
        if (app.session.journal()) app.session.journal()->stop();
        app.session.use_journal(std::move(*journal));
        set_quote(app, "MSFT", 414.70, 414.72, 414.71);
        app.view.active_symbol = "MSFT";
        app.session.quoted_symbol = "MSFT";
        app.session.subscription.ask({"MSFT"});
        app.session.subscription.stop();
        select_position(app, 0);
        ASSERT_TRUE(settle());
        broker->clear();
    }
    void TearDown() override {
        broker->release();
        settle();
        if (app.session.journal()) app.session.journal()->stop();
        TempDirTest::TearDown();
    }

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
    bool on(const std::string& id) const { return app.session.state.current_account_id() == id; }

    // a, Down, Enter: the switch to the second account starts.
    void switch_to_second() {
        handle_main_key(app, ch(U'a'));
        ASSERT_EQ(app.view.mode, Mode::AccountSwitcher);
        handle_switcher_key(app, key(term::KeyCode::Down));
        handle_switcher_key(app, key(term::KeyCode::Enter));
        ASSERT_EQ(app.view.mode, Mode::Main);
    }
    void buy() { handle_main_key(app, ch(U'!', kShift)); }
    void close() { handle_main_key(app, ch(U'X', kShift)); }

    // The account of every send row, in the order they were written.
    std::vector<std::string> journalled_accounts() {
        if (app.session.journal()) app.session.journal()->stop();
        app.session.stop_journal();
        EXPECT_TRUE(OrderJournal::wait_for_writers(60s));
        std::vector<std::string> out;
        for (const auto& row :
             tessmoor::testing::query_rows(dir_ / "orders.db", "SELECT account FROM sends ORDER BY id"))
            out.push_back(row[0]);
        return out;
    }
};

// dxTrade: the platform's stream says the switch before its answer to the switch comes. Until both
// are in, the screen may name one account while the connector is still on the other: nothing goes.
TEST_F(AccountSwitchTest, OrderKeysWaitForTheSwitchAnswerAndThenGoToTheAccountOnScreen) {
    broker->hold({"switch_account"});
    switch_to_second();
    ASSERT_TRUE(broker->wait_for("switch_account", 1));
    ASSERT_TRUE(stream->send(BrokerEvent(event::AccountSwitched{kDemo2})));
    ASSERT_TRUE(stream->send(BrokerEvent(event::Positions{kDemo2, {held("MSFT", 75, "P2")}})));
    ASSERT_TRUE(pass_until([&] { return on(kDemo2) && !app.session.state.positions().empty(); }));
    select_position(app, 0);

    const std::vector<std::pair<const char*, std::function<void()>>> keys = {
        {"Shift+!", [&] { buy(); }},
        {"Shift+X", [&] { close(); }},
        {"x", [&] { handle_main_key(app, ch(U'x')); }},
    };
    for (const auto& [name, press] : keys) {
        SCOPED_TRACE(name);
        app.view.line.clear();
        press();
        EXPECT_EQ(app.view.line.text(), "Switching to DEMO2 — nothing sent");
    }
    // A second switch waits for the first one's answer too.
    handle_main_key(app, ch(U'a'));
    handle_switcher_key(app, key(term::KeyCode::Up));
    handle_switcher_key(app, key(term::KeyCode::Enter));
    EXPECT_EQ(app.view.line.text(), "Switching to DEMO2 — nothing sent");
    app.view.mode = Mode::Main;

    broker->release();
    ASSERT_TRUE(pass_until([&] { return !app.session.switching(); }));
    EXPECT_EQ(app.view.line.text(), "Switched to default:DEMO2");
    ASSERT_TRUE(settle());
    buy();
    close();
    ASSERT_TRUE(settle());
    // The two run on threads of their own: either may reach the broker first.
    std::vector<std::string> sent = broker->sent_accounts();
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"close_position " + kDemo2, "place_order " + kDemo2}));
    EXPECT_EQ(broker->calls().front(), (Call{"switch_account", {kDemo2}}));
    EXPECT_EQ(journalled_accounts(), (std::vector<std::string>{kDemo2, kDemo2}));
}

// IBKR: the switch is in force the moment the call returns. An order pressed before Enter goes to
// the account the screen named at its key, even when the switch lands while it is on its way; one
// pressed right after Enter is refused until the screen names the new account.
TEST_F(AccountSwitchTest, AnOrderGoesToTheAccountOnScreenAtItsKey) {
    broker->switch_events = *stream;
    broker->hold({"place_order"});
    buy();
    ASSERT_TRUE(broker->wait_for("place_order", 1));
    switch_to_second();
    buy();
    EXPECT_EQ(app.view.line.text(), "Switching to DEMO2 — nothing sent");
    ASSERT_TRUE(pass_until([&] { return !app.session.switching(); }));
    EXPECT_TRUE(on(kDemo2));
    broker->release();
    ASSERT_TRUE(settle());
    buy();
    ASSERT_TRUE(settle());
    EXPECT_EQ(broker->sent_accounts(), (std::vector<std::string>{"place_order " + kDemo1, "place_order " + kDemo2}));
    EXPECT_EQ(journalled_accounts(), (std::vector<std::string>{kDemo1, kDemo2}));
}

// A refused switch ends the wait: the trader is on the first account and its keys act again.
TEST_F(AccountSwitchTest, ARefusedSwitchLetsOrdersGoToTheAccountOnScreen) {
    broker->switch_error = CoreError::http("HTTP 403: refused");
    switch_to_second();
    ASSERT_TRUE(settle());
    EXPECT_FALSE(app.session.switching());
    EXPECT_EQ(app.view.line.text().rfind("Switch error: ", 0), 0u) << app.view.line.text();
    buy();
    ASSERT_TRUE(settle());
    EXPECT_EQ(broker->sent_accounts(), (std::vector<std::string>{"place_order " + kDemo1}));
}

// An order held for the trader's y is for the account the screen named at its key: when the
// broker's stream has moved the screen to another account meanwhile, y sends it to neither.
TEST_F(AccountSwitchTest, AnOrderConfirmedAfterTheScreenChangedAccountIsNotSent) {
    app.config.risk.confirm_above_value = 100;
    buy();
    ASSERT_EQ(app.view.mode, Mode::Confirm) << app.view.line.text();
    ASSERT_TRUE(stream->send(BrokerEvent(event::AccountSwitched{kDemo2})));
    ASSERT_TRUE(pass_until([&] { return on(kDemo2); }));
    handle_confirmation_key(app, ch(U'y'));
    EXPECT_EQ(app.view.line.text(), "Not sent: the order was for DEMO1, the screen now shows DEMO2");
    ASSERT_TRUE(settle());
    EXPECT_TRUE(broker->sent_accounts().empty());
}

struct ReconnectCase {
    const char* name;
    bool lands_where_asked;
    const char* status_tail;  // after "Reconnected after N s"
    std::string header_account;
    std::string order_kept;
};

// After a switch, a lost stream comes back on the account the trader was on, or says plainly that
// it could not; the orders table never holds the other account's orders under the new header.
TEST_F(AccountSwitchTest, AReconnectReturnsToTheAccountTheTraderWasOn) {
    const ReconnectCase cases[] = {
        {"returns", true, "", "DEMO2", "O2"},
        {"could not", false, " — on DEMO1, not DEMO2: the broker did not return to it", "DEMO1", "O1"},
    };
    for (const ReconnectCase& c : cases) {
        SCOPED_TRACE(c.name);
        lands_where_asked = c.lands_where_asked;
        if (!on(kDemo1)) {
            ASSERT_TRUE(stream->send(BrokerEvent(event::AccountSwitched{kDemo1})));
            ASSERT_TRUE(pass_until([&] { return on(kDemo1); }));
        }
        broker->switch_events = *stream;
        switch_to_second();
        ASSERT_TRUE(pass_until([&] { return !app.session.switching(); }));
        ASSERT_TRUE(stream->send(BrokerEvent(event::Orders{kDemo2, {order("O2", "MSFT", "WORKING", "t2")}})));
        ASSERT_TRUE(pass_until([&] { return app.session.known_orders.count("O2") == 1; }));
        broker->switch_events = {};
        asked_for.clear();

        stream->reset();
        ASSERT_TRUE(pass_until([&] { return app.session.reconnecting().has_value(); }));
        app.session.plan_attempt(std::chrono::steady_clock::now());
        ASSERT_TRUE(pass_until([&] { return !app.session.reconnecting() && !app.session.connecting(); }));
        ASSERT_TRUE(settle());
        EXPECT_EQ(asked_for, (std::vector<std::optional<std::string>>{kDemo2}));
        EXPECT_TRUE(app.view.line.text().starts_with("Reconnected after ")) << app.view.line.text();
        EXPECT_TRUE(app.view.line.text().ends_with(std::string(" s") + c.status_tail)) << app.view.line.text();
        term::Frame frame(120, 30);
        draw_screen(frame, app);
        EXPECT_NE(frame.row_text(0).find("  " + c.header_account + "  PAPER"), std::string::npos) << frame.row_text(0);
        std::vector<std::string> keys;
        for (const Order* row : visible_orders(app)) keys.push_back(order_key(*row).value_or(""));
        EXPECT_EQ(keys, std::vector<std::string>{c.order_kept});
    }
}

// The answer to a switch the lost connection was still waiting for comes after the reconnect: it
// must change nothing — not the orders table of the account on screen, not the status.
TEST_F(AccountSwitchTest, ASwitchAnsweredAfterTheReconnectChangesNothing) {
    broker->hold({"switch_account"});
    switch_to_second();
    ASSERT_TRUE(broker->wait_for("switch_account", 1));
    stream->reset();
    ASSERT_TRUE(pass_until([&] { return app.session.reconnecting().has_value(); }));
    app.session.plan_attempt(std::chrono::steady_clock::now());
    ASSERT_TRUE(pass_until([&] { return !app.session.reconnecting() && !app.session.connecting(); }));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(on(kDemo1));
    EXPECT_TRUE(app.view.line.text().ends_with(" s — the switch to DEMO2 did not finish; press a to switch again"))
        << app.view.line.text();
    const std::string status = app.view.line.text();

    broker->release();
    ASSERT_TRUE(broker->wait_for("fetch_orders", 2));
    ASSERT_TRUE(settle());
    for (int i = 0; i < 20; ++i) update_before_draw(app);
    EXPECT_EQ(app.view.line.text(), status);
    EXPECT_EQ(app.session.known_orders.count("O1"), 1u);
    EXPECT_FALSE(app.session.switching());
    // The new connection's quote: the next order goes to the account on screen.
    set_quote(app, "MSFT", 414.70, 414.72, 414.71);
    buy();
    ASSERT_TRUE(settle());
    EXPECT_EQ(broker->sent_accounts(), (std::vector<std::string>{"place_order " + kDemo1}));
}

}  // namespace
}  // namespace tessmoor::tui
