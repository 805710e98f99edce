// Key handling on the trading view and in the account switcher, against a recording broker.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <date/date.h>

#include "account_switcher.hpp"
#include "fake_broker.hpp"
#include "history_window.hpp"
#include "keys.hpp"
#include "loop.hpp"
#include "order_form.hpp"

namespace tessmoor::tui {
namespace {

using namespace fakes;

// Feeds single key events to handle_main_key and handle_switcher_key and checks what they leave
// behind: the status text, the view mode, the selection and the calls noted by a recording broker.
// A test starts without a broker; connect() puts the recording one into the session, and its list
// and error members script the answers to the keys that follow. The app keeps its state from key
// to key, so later checks in a test often rest on earlier steps. The last test needs neither app
// nor broker and checks the time window for order history.
struct KeysTest : ::testing::Test {
    App app = make_app();
    std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
};

TEST_F(KeysTest, WithoutBrokerTheBrokerKeysSayNotConnected) {
    struct Case {
        term::KeyEvent key;
        const char* status;
    };
    const Case cases[] = {
        {ch(U'a'), "Not connected"},
        {ch(U'r'), "Not connected"},
        {ch(U'x'), "Not connected"},
        {ch(U'd'), "Not connected"},
        {ch(U'b'), "Not connected — press c to connect"},
        {ch(U's'), "Not connected — press c to connect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(term::to_string(c.key));
        app.view.line.clear();
        EXPECT_FALSE(handle_main_key(app, c.key));
        EXPECT_EQ(app.view.line.text(), c.status);
        EXPECT_EQ(app.view.mode, Mode::Main);
    }
}

// The modifier does not matter but the character does: q with Ctrl still quits, while a shifted Q
// arrives as a different character and does not.
TEST_F(KeysTest, QuitOnlyOnLowerCaseQ) {
    EXPECT_TRUE(handle_main_key(app, ch(U'q')));
    EXPECT_TRUE(handle_main_key(app, ch(U'q', kCtrl)));
    EXPECT_FALSE(handle_main_key(app, ch(U'Q', kShift)));
}

TEST_F(KeysTest, EscOpensTheConfigurationFromTheCurrentConfig) {
    app.config.broker.base_url = "https://other.example";
    // Stale form text from an earlier visit. Esc has to overwrite it from app.config, so an edit
    // that was not saved is gone when the screen opens again.
    app.view.config_form.url = "typed but not saved";
    handle_main_key(app, key(term::KeyCode::Esc));
    EXPECT_EQ(app.view.mode, Mode::Configuration);
    EXPECT_EQ(app.view.config_form.url, "https://other.example");
}

TEST_F(KeysTest, ConnectKeyWhileAttemptRunsOrConnected) {
    app.session.connect(nullptr, app.config, {});
    handle_main_key(app, ch(U'c'));
    EXPECT_EQ(app.view.line.text(), "Already connected — press d to disconnect");
    handle_main_key(app, ch(U'a'));
    EXPECT_EQ(app.view.line.text(), "Not connected");
    app.session = Session(app.session.requests.runner());  // the attempt given up
    connect(app, broker);
    handle_main_key(app, ch(U'c'));
    EXPECT_EQ(app.view.line.text(), "Already connected — press d to disconnect");
    handle_main_key(app, ch(U'a'));
    EXPECT_EQ(app.view.line.text(), "No accounts available");
}

TEST_F(KeysTest, NavigationWrapsInTheFocusedTable) {
    set_positions(app, {position("A", 1), position("B", 1), position("C", 1)});
    struct Step {
        term::KeyEvent key;
        std::optional<std::size_t> expected;
    };
    // From nothing selected: down selects the first row, up the last.
    const Step steps[] = {
        {key(term::KeyCode::Down), 0}, {ch(U'j'), 1}, {ch(U'j'), 2}, {ch(U'j'), 0}, {ch(U'k'), 2}, {ch(U'k'), 1},
        {key(term::KeyCode::Up), 0},
    };
    for (const Step& step : steps) {
        handle_main_key(app, step.key);
        EXPECT_EQ(app.view.positions_view.selected, step.expected);
    }
    app.view.positions_view.selected.reset();
    handle_main_key(app, key(term::KeyCode::Up));
    EXPECT_EQ(app.view.positions_view.selected, 2u);
    // The orders table is empty: keys there change nothing.
    app.view.focus = Focus::OrdersTable;
    handle_main_key(app, ch(U'j'));
    EXPECT_EQ(app.view.orders_view.selected, std::nullopt);
}

// A table that takes the focus with nothing selected selects (and so highlights) its first row;
// one with a row selected keeps it.
TEST_F(KeysTest, TabFlipsFocusAndSelectsTheFirstRowOfANonEmptyTable) {
    handle_main_key(app, key(term::KeyCode::Tab));
    EXPECT_EQ(app.view.focus, Focus::OrdersTable);
    EXPECT_EQ(app.view.orders_view.selected, std::nullopt);  // empty table: nothing selected
    set_positions(app, {position("A", 1), position("B", 1)});
    handle_main_key(app, key(term::KeyCode::Tab));
    EXPECT_EQ(app.view.focus, Focus::PositionsTable);
    EXPECT_EQ(app.view.positions_view.selected, 0u);
    handle_main_key(app, key(term::KeyCode::Down));
    handle_main_key(app, key(term::KeyCode::Tab));
    handle_main_key(app, key(term::KeyCode::Tab));
    EXPECT_EQ(app.view.positions_view.selected, 1u);
}

TEST_F(KeysTest, CancelSelectedOrder) {
    connect(app, broker);
    set_accounts(app, {account("ACC", true)}, 0);
    struct Case {
        std::optional<std::string> status;
        const char* expected_status;
        bool cancels;
    };
    const Case cases[] = {
        {"CANCELED", "Order already CANCELED", false},
        {"FILLED", "Order already FILLED", false},
        {"EXPIRED", "Order already EXPIRED", false},
        {"Filled", "Cancelling AAPL BUY 5 @ 119.80", true},
        {std::nullopt, "Cancelling AAPL BUY 5 @ 119.80", true},
        {"WORKING", "Cancelling AAPL BUY 5 @ 119.80", true},
    };
    app.view.focus = Focus::OrdersTable;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status.value_or("(none)"));
        app.session.known_orders.clear();
        Order o = order("id1", "AAPL", c.status, "t");
        o.orderChainId = "K1";
        o.side = "BUY";
        o.quantity = 5;
        o.limitPrice = 119.80;
        set_orders(app, {o});
        app.view.orders_view.selected = 0;
        broker->clear();
        handle_main_key(app, ch(U'x'));
        EXPECT_EQ(app.view.line.text(), c.expected_status);
        if (c.cancels)
            EXPECT_EQ(broker->calls(), (std::vector<Call>{{"cancel_order", {"ACC", "K1"}}}));
        else
            EXPECT_TRUE(broker->calls().empty());
    }
    broker->cancel_error = CoreError::http("HTTP 500: boom");
    handle_main_key(app, ch(U'x'));
    EXPECT_EQ(app.view.line.text(), "Cancel error: " + CoreError::http("HTTP 500: boom").message());

    app.view.orders_view.selected = 5;
    handle_main_key(app, ch(U'x'));
    EXPECT_EQ(app.view.line.text(), "No order selected — use ↑↓ to select");
}

TEST_F(KeysTest, ClosePositionUsesUidElsePositionCode) {
    connect(app, broker);
    Position coded;
    coded.positionKey = PositionKey{std::nullopt, std::string("MSFT-CODE")};
    Position nameless;
    set_positions(app, {position("AAPL", 3, "uid-1"), coded, nameless});

    // Nothing selected closes nothing: the trader saw no row chosen.
    handle_main_key(app, ch(U'x'));
    EXPECT_EQ(app.view.line.text(), "No position selected — use ↑↓ to select");
    EXPECT_TRUE(broker->calls().empty());
    app.view.positions_view.selected = 0;
    // A failed close never reached the broker: it does not count as in flight.
    broker->close_error = CoreError::http("nope");
    handle_main_key(app, ch(U'x'));
    EXPECT_EQ(app.view.line.text(), "Close error: " + CoreError::http("nope").message());
    broker->close_error.reset();
    handle_main_key(app, ch(U'x'));
    EXPECT_EQ(app.view.line.text(), "Closing AAPL");
    app.view.positions_view.selected = 1;
    handle_main_key(app, ch(U'x'));
    EXPECT_EQ(app.view.line.text(), "Closing MSFT-CODE");
    EXPECT_EQ(broker->calls(), (std::vector<Call>{{"close_position", {"uid-1", "AAPL"}},
                                                  {"close_position", {"uid-1", "AAPL"}},
                                                  {"close_position", {"MSFT-CODE", "MSFT-CODE"}}}));
    app.view.positions_view.selected = 2;
    handle_main_key(app, ch(U'x'));
    EXPECT_EQ(app.view.line.text(), "No symbol for position");
    app.view.positions_view.selected = 3;
    handle_main_key(app, ch(U'x'));
    EXPECT_EQ(app.view.line.text(), "No position selected — use ↑↓ to select");
}

TEST_F(KeysTest, RefreshCallsInOrderAndMergesOrders) {
    connect(app, broker);
    broker->positions = {position("AAPL", 1)};
    broker->orders = {order("o1", "AAPL", "WORKING", "t1")};
    broker->history_error = CoreError::http("history down");
    handle_main_key(app, ch(U'r'));
    EXPECT_EQ(broker->ops(), (std::vector<std::string>{"fetch_positions", "fetch_orders", "request_order_history"}));
    EXPECT_EQ(app.view.line.text(), "Refreshed");
    EXPECT_EQ(app.session.state.positions().size(), 1u);
    EXPECT_EQ(app.session.known_orders.count("o1"), 1u);

    // A failure at fetch_orders keeps the positions already applied.
    broker->clear();
    broker->positions = {position("AAPL", 1), position("MSFT", 2)};
    broker->orders_error = CoreError::http("orders down");
    handle_main_key(app, ch(U'r'));
    EXPECT_EQ(app.view.line.text(), "Refresh error: " + CoreError::http("orders down").message());
    EXPECT_EQ(app.session.state.positions().size(), 2u);
    EXPECT_EQ(broker->ops(), (std::vector<std::string>{"fetch_positions", "fetch_orders"}));

    broker->clear();
    broker->positions_error = CoreError::http("positions down");
    handle_main_key(app, ch(U'r'));
    EXPECT_EQ(broker->ops(), (std::vector<std::string>{"fetch_positions"}));
    // With an active symbol its prices are asked for again: the "press r" of a missing quote.
    broker->clear();
    broker->positions_error.reset();
    broker->orders_error.reset();
    app.view.active_symbol = "AAPL";
    handle_main_key(app, ch(U'r'));
    EXPECT_EQ(broker->ops(), (std::vector<std::string>{"fetch_positions", "fetch_orders", "request_order_history",
                                                       "subscribe_quotes"}));
    // The active symbol first, then the symbols of the positions.
    EXPECT_EQ(broker->calls()[3].args, (std::vector<std::string>{"AAPL", "MSFT"}));
}

// dxTrade's positions and orders arrive on its stream and its fetches answer with nothing: r must
// ask the platform again where it can and leave the tables as they are, never empty them.
TEST_F(KeysTest, RefreshNeverEmptiesListsThatArriveOnTheStream) {
    connect(app, broker);
    broker->streamed_lists = true;
    set_positions(app, {position("AAPL", 50), position("MSFT", 10)});
    set_orders(app, {order("o1", "AAPL", "WORKING", "t1")});
    app.view.active_symbol = "MSFT";
    handle_main_key(app, ch(U'r'));
    EXPECT_EQ(broker->ops(), (std::vector<std::string>{"request_order_history", "subscribe_quotes"}));
    EXPECT_EQ(app.view.line.text(), "Refreshed");
    EXPECT_EQ(app.session.state.positions().size(), 2u);
    EXPECT_EQ(app.session.known_orders.count("o1"), 1u);
}

TEST_F(KeysTest, AccountSwitcherOpensOnTheCurrentAccount) {
    connect(app, broker);
    // The last argument is the index of the current account, so B is current and the switcher has
    // to open on 1, not on the first row.
    set_accounts(app, {account("A", true), account("B", true), account("C", false)}, 1);
    handle_main_key(app, ch(U'a'));
    EXPECT_EQ(app.view.mode, Mode::AccountSwitcher);
    EXPECT_EQ(app.view.switcher_index, 1u);

    // Moves wrap around three accounts: 1 to 2, 2 to 0, 0 back to 2, then 1.
    const std::pair<term::KeyEvent, std::size_t> moves[] = {
        {ch(U'j'), 2}, {key(term::KeyCode::Down), 0}, {ch(U'k'), 2}, {key(term::KeyCode::Up), 1}};
    for (const auto& [k, expected] : moves) {
        handle_switcher_key(app, k);
        EXPECT_EQ(app.view.switcher_index, expected);
    }
    // In the switcher q closes the list and returns to the main view, where the same key would
    // quit.
    handle_switcher_key(app, ch(U'q'));
    EXPECT_EQ(app.view.mode, Mode::Main);
}

// A broker whose orders do not come back on its stream after a switch (IBKR) answers them when
// asked: the table is full again at once, not only after the trader presses r.
TEST_F(KeysTest, SwitchRefillsTheOrdersTableFromABrokerThatAnswersThem) {
    connect(app, broker);
    broker->name = "ibkr";
    auto [events, receiver] = make_channel<BrokerEvent>();
    broker->switch_events = events;
    app.session.listen(std::move(receiver));
    set_accounts(app, {account("DU1", true), account("DU2", true)}, 0);
    set_orders(app, {order("old", "AAPL", "WORKING", "t")});
    broker->orders = {order("7", "MSFT", "WORKING", "2026-12-15T14:00:00Z")};
    app.view.mode = Mode::AccountSwitcher;
    app.view.switcher_index = 1;
    handle_switcher_key(app, key(term::KeyCode::Enter));
    EXPECT_EQ(app.view.line.text(), "Switched to DU2");
    ASSERT_EQ(app.session.known_orders.size(), 1u);
    update_before_draw(app);
    const auto visible = visible_orders(app);
    ASSERT_EQ(visible.size(), 1u);
    EXPECT_EQ(visible.front()->instrument, std::optional<std::string>("MSFT"));

    // A failure to fetch them is said, and the switch itself still stands.
    broker->orders_error = CoreError::config("IBKR client disconnected");
    app.view.mode = Mode::AccountSwitcher;
    app.view.switcher_index = 0;
    handle_switcher_key(app, key(term::KeyCode::Enter));
    EXPECT_EQ(app.view.line.text(), "Orders after switch: " + CoreError::config("IBKR client disconnected").message());
    EXPECT_EQ(app.view.mode, Mode::Main);
}

TEST_F(KeysTest, SwitcherRefusesLiveAccountsUntilAllowed) {
    connect(app, broker);
    set_accounts(app, {account("PAPER1", true), account("LIVE1", false)}, 0);
    set_orders(app, {order("x", "AAPL", "WORKING", "t")});
    app.view.mode = Mode::AccountSwitcher;
    app.view.switcher_index = 1;

    handle_switcher_key(app, key(term::KeyCode::Enter));
    EXPECT_EQ(app.view.line.text(), "Blocked: LIVE1 is a live account (enable allow_live to trade live)");
    EXPECT_EQ(app.view.mode, Mode::AccountSwitcher);
    EXPECT_TRUE(broker->calls().empty());

    app.config.account.allow_live = true;  // as a saved configuration screen sets it
    handle_switcher_key(app, key(term::KeyCode::Enter));
    EXPECT_EQ(app.view.line.text(), "Switching to LIVE1");
    EXPECT_EQ(app.view.mode, Mode::Main);
    EXPECT_TRUE(app.session.known_orders.empty());
    EXPECT_EQ(broker->ops(), (std::vector<std::string>{"switch_account", "request_order_history", "fetch_orders"}));
    // The previous account's orders, still in the state until the broker confirms the switch,
    // do not come back into the table on the next pass.
    update_before_draw(app);
    EXPECT_TRUE(app.session.known_orders.empty());

    broker->switch_error = CoreError::http("denied");
    app.view.mode = Mode::AccountSwitcher;
    handle_switcher_key(app, key(term::KeyCode::Enter));
    EXPECT_EQ(app.view.line.text(), "Switch error: " + CoreError::http("denied").message());
    EXPECT_EQ(app.view.mode, Mode::Main);
}

TEST(OrderHistoryWindow, StartsAtNewYorkMidnight) {
    using std::chrono::hours;
    using std::chrono::minutes;
    using Day = date::year_month_day;
    // Adds the time of day to midnight UTC of the given date, in the milliseconds the window uses.
    const auto at = [](Day day, std::chrono::milliseconds time_of_day) {
        return std::chrono::time_point_cast<std::chrono::milliseconds>(date::sys_days{day}) + time_of_day;
    };
    const auto day = [](int y, unsigned m, unsigned d) { return Day{date::year{y}, date::month{m}, date::day{d}}; };
    struct Case {
        std::chrono::sys_time<std::chrono::milliseconds> now, from;
    };
    // Each pair is the current time and the expected start, both in UTC. 03:00 on 1 July is 23:00
    // on 30 June in New York, so the window starts on 30 June at 04:00. On 10 March, 20:00 UTC
    // falls after the change to UTC-4, but midnight was still UTC-5; using the current offset
    // would give 04:00 instead of 05:00.
    const Case cases[] = {
        // Summer (EDT, UTC-4): 03:00 UTC is still the previous New York day.
        {at(day(2024, 7, 1), hours(3)), at(day(2024, 6, 30), hours(4))},
        {at(day(2024, 7, 1), hours(4) + minutes(30)), at(day(2024, 7, 1), hours(4))},
        // Winter (EST, UTC-5).
        {at(day(2024, 1, 15), hours(12)), at(day(2024, 1, 15), hours(5))},
        // The day the clocks go forward starts in winter time.
        {at(day(2024, 3, 10), hours(20)), at(day(2024, 3, 10), hours(5))},
    };
    for (const Case& c : cases) {
        const HistoryWindow window = order_history_window(c.now);
        // The window ends at the moment passed in, without rounding; only the start is moved to
        // midnight.
        EXPECT_EQ(window.to_ms, c.now.time_since_epoch().count());
        EXPECT_EQ(window.from_ms, c.from.time_since_epoch().count());
    }
}

// Ctrl+C quits as q does; no other Ctrl chord is taken for its letter's trading action, though a
// binding on the chord itself still runs.
TEST_F(KeysTest, CtrlChordsNeverActAsTheirPlainLetter) {
    connect(app, broker);
    set_accounts(app, {account("ACC", true)}, 0);
    set_positions(app, {position("AAPL", 5, "uid-AAPL")});
    set_orders(app, {order("o1", "AAPL", "WORKING", "2024-01-01")});
    app.view.positions_view.selected = 0;
    app.view.orders_view.selected = 0;
    EXPECT_TRUE(handle_main_key(app, ch(U'c', kCtrl)));
    // Also on a screen too small for the view, where only the quit keys act.
    EXPECT_TRUE(dispatch_key_on(app, ch(U'c', kCtrl), term::Size{60, 20}));
    EXPECT_FALSE(dispatch_key_on(app, ch(U'x', kCtrl), term::Size{60, 20}));
    for (const char32_t letter : {U'x', U'd', U'r', U'b', U's', U'a', U'e', U'j'}) {
        for (const Focus focus : {Focus::PositionsTable, Focus::OrdersTable}) {
            SCOPED_TRACE(term::to_string(ch(letter, kCtrl)));
            app.view.focus = focus;
            app.view.line.clear();
            EXPECT_FALSE(handle_main_key(app, ch(letter, kCtrl)));
            EXPECT_EQ(app.view.mode, Mode::Main);
            EXPECT_EQ(app.view.line.text(), "");
            EXPECT_EQ(app.view.positions_view.selected, 0u);
            EXPECT_TRUE(broker->calls().empty());
            EXPECT_TRUE(app.session.broker());
        }
    }
    app.config.hotkeys = {{"Ctrl+x", "cancel_all", {}, {}}};
    handle_main_key(app, ch(U'x', kCtrl));
    EXPECT_EQ(broker->calls(), (std::vector<Call>{{"cancel_order", {"ACC", "o1"}}}));
}

// A bound key with no broker to send to says why nothing happened.
TEST_F(KeysTest, AHotkeyWithoutABrokerSaysNothingWasSent) {
    app.config.hotkeys = {{"F9", "cancel_all", {}, {}}, {"Shift+!", "limit_buy", 1.0, {}}};
    handle_main_key(app, key(term::KeyCode::F9));
    EXPECT_EQ(app.view.line.text(), "Not connected — nothing sent");
    app.session.lose_stream(std::chrono::steady_clock::now(), std::nullopt, "", std::nullopt);
    handle_main_key(app, ch(U'!', kShift));
    EXPECT_EQ(app.view.line.alert_text(), "Reconnecting — nothing sent");
    app.view.line.clear();
    handle_main_key(app, key(term::KeyCode::F5));  // bound to nothing
    EXPECT_EQ(app.view.line.text(), "");
}

// The panic keys act over the order form, the configuration and the lists as on the trading view;
// flatten still asks first, and its answer leads back to the view it was pressed in.
TEST_F(KeysTest, PanicKeysActInEveryView) {
    connect(app, broker);
    set_accounts(app, {account("ACC", true)}, 0);
    app.config.hotkeys = {{"F9", "cancel_all", {}, {}}, {"F12", "flatten", {}, {}}, {"Shift+K", "cancel_all", {}, {}}};
    struct Case {
        const char* name;
        term::KeyEvent opens;
        Mode mode;
    };
    const Case cases[] = {
        {"order form", ch(U'b'), Mode::OrderEntry},
        {"configuration", key(term::KeyCode::Esc), Mode::Configuration},
        {"watch search", ch(U'/'), Mode::SymbolSearch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_positions(app, {position("AAPL", 5, "uid-AAPL")});
        set_orders(app, {order("o1", "AAPL", "WORKING", "2024-01-01")});
        app.session.desk.clear_closes();
        app.view.mode = Mode::Main;
        (void)dispatch_key(app, c.opens);
        ASSERT_EQ(app.view.mode, c.mode);
        broker->clear();
        // A plain character is the view's own typing, even when a panic binding names it.
        (void)dispatch_key(app, ch(U'K', kShift));
        EXPECT_TRUE(broker->calls().empty());
        (void)dispatch_key(app, key(term::KeyCode::F9));
        EXPECT_EQ(broker->calls(), (std::vector<Call>{{"cancel_order", {"ACC", "o1"}}}));
        EXPECT_EQ(app.view.mode, c.mode);
        EXPECT_EQ(app.view.line.text(), "Cancelling 1 order: 1 done, 0 failed, 0 waiting");

        broker->clear();
        set_orders(app, {order("o1", "AAPL", "CANCELLED", "2024-01-01")});
        (void)dispatch_key(app, key(term::KeyCode::F12));
        ASSERT_EQ(app.view.mode, Mode::Confirm);
        EXPECT_EQ(app.view.confirmation->question, "Flatten: cancel 0 orders and close 1 position? y/n");
        // Over the popup flatten waits for its answer; cancel all does not.
        (void)dispatch_key(app, key(term::KeyCode::F12));
        EXPECT_TRUE(broker->calls().empty());
        (void)dispatch_key(app, ch(U'y'));
        EXPECT_EQ(broker->calls(), (std::vector<Call>{{"close_position", {"uid-AAPL", "AAPL"}}}));
        EXPECT_EQ(app.view.mode, c.mode);
    }
}

}  // namespace
}  // namespace tessmoor::tui
