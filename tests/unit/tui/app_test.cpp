// The App's loop steps: connection attempts on the worker thread, the event stream, the orders
// table, selections, the active symbol, the tear-down, and the loop on a headless console.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "fake_broker.hpp"
#include "format.hpp"
#include "keys.hpp"
#include "loop.hpp"
#include "order_form.hpp"
#include "process.hpp"
#include "reconnect.hpp"
#include "render.hpp"

namespace tessmoor::tui {
namespace {

// Whether the journal at `path` holds a row for `order_id` (read-only; the writer may be busy).
bool journal_has_order(const std::filesystem::path& path, const std::string& order_id) {
    sqlite3* db = nullptr;
    // With SQLITE_OPEN_READONLY a missing file is an error and is not created, so a caller that
    // polls gets false until the writer has made the database.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when the open fails, so it is closed on this
        // path too. Closing a null handle does nothing.
        sqlite3_close(db);
        return false;
    }
    sqlite3_stmt* stmt = nullptr;
    bool found = false;
    // If the writer has not created the orders table yet, the prepare fails, `found` stays false
    // and `stmt` stays null, which sqlite3_finalize accepts.
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM orders WHERE order_id = ?", -1, &stmt, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(stmt, 1, order_id.c_str(), -1, SQLITE_TRANSIENT);
        found = sqlite3_step(stmt) == SQLITE_ROW;
    }
    // The statement goes before the connection: sqlite3_close refuses with SQLITE_BUSY while a
    // statement is still open, and the handle would leak.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return found;
}

using namespace fakes;
using namespace std::chrono_literals;

// A stream starter that hands out a channel whose sending end the test keeps.
class TestStream final : public StreamStarter {
public:
    // Without an error start() succeeds. The sender is a slot shared with the fixture, and start()
    // fills what it points to.
    explicit TestStream(std::shared_ptr<Sender<BrokerEvent>> sender, std::optional<CoreError> error = {})
        : sender_(std::move(sender)), error_(std::move(error)) {}
    // Each successful start makes a new channel and puts its sending end into the shared slot, so
    // the test's `events` talks to the newest stream after a reconnect. With an error set it
    // returns first and leaves the slot as it was.
    Result<Receiver<BrokerEvent>> start() override {
        if (error_) return fail(*error_);
        auto [tx, rx] = make_channel<BrokerEvent>();
        *sender_ = std::move(tx);
        // `rx` is a structured binding, which a return statement does not move from by itself, so
        // the move is spelled out.
        return std::move(rx);
    }

private:
    std::shared_ptr<Sender<BrokerEvent>> sender_;
    std::optional<CoreError> error_;
};

// One HOME for the whole run: the order journal's writer thread is detached and may still be
// opening its file when a test ends, so the folder goes only when the writers are done.
class TempHome : public ::testing::Environment {
public:
    // The process id keeps two runs of the test binary apart, while all tests within one run get
    // the same folder.
    static std::filesystem::path path() {
        return std::filesystem::temp_directory_path() / ("tessmoor-app-test-" + std::to_string(::getpid()));
    }
    void TearDown() override {
        (void)OrderJournal::wait_for_writers(std::chrono::seconds(10));
        // The result of the wait is dropped, so the folder is removed even when the ten seconds
        // run out.
        std::filesystem::remove_all(path());
    }
};
// GoogleTest takes ownership of the environment and deletes it. Registration has to come before
// RUN_ALL_TESTS, which the initialiser of a namespace-scope variable ensures.
[[maybe_unused]] ::testing::Environment* const temp_home = ::testing::AddGlobalTestEnvironment(new TempHome);

struct AppTest : ::testing::Test {
    std::filesystem::path home = TempHome::path();
    // Stays empty when HOME was not set at the start, in which case TearDown unsets it again.
    std::optional<std::string> old_home;
    // The same object is handed out for each connection, so its recorded calls add up over
    // reconnects until a test clears them.
    std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
    // The slot that TestStream::start() fills. Sending through it plays the broker; resetting it
    // ends the stream.
    std::shared_ptr<Sender<BrokerEvent>> events = std::make_shared<Sender<BrokerEvent>>();
    // Read anew by each attempt, so a test can let one attempt fail and the next one succeed.
    std::optional<CoreError> connect_error;
    // Fails only the start of the stream: the connector still returns a broker and a filled state.
    std::optional<CoreError> stream_error;
    // Takes precedence over connect_error, because the connector checks it first.
    bool connector_throws = false;
    // Names of the connectors called, in call order. The name is added before any failure, so
    // failed attempts count too.
    std::shared_ptr<std::vector<std::string>> connected_with = std::make_shared<std::vector<std::string>>();
    App app = make_app();

    void SetUp() override {
        if (const char* h = std::getenv("HOME")) old_home = h;
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        app.connectors = Connectors{connector("dxtrade"), connector("ibkr")};
    }
    void TearDown() override {
        if (app.session.journal()) app.session.journal()->stop();
        if (old_home)
            ::setenv("HOME", old_home->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

    // Builds a fake connect function. It records its name, then throws, returns connect_error, or
    // returns a connection whose state already holds one account, one position and one order.
    // `which` is captured by value because the function outlives this call.
    ConnectFn connector(std::string which) {
        return [this, which](const Config&) -> Result<BrokerConnection> {
            connected_with->push_back(which);
            if (connector_throws) throw std::runtime_error("worker failed");
            if (connect_error) return fail(*connect_error);
            BrokerConnection conn;
            conn.broker = broker;
            // The stream error is copied when the connection is made, so changing stream_error
            // later has no effect on a starter already handed out.
            conn.stream_starter = std::make_unique<TestStream>(events, stream_error);
            event::Accounts accounts;
            accounts.current = account("ACC", true);
            accounts.available = {*accounts.current};
            // The accounts go in first, so that ACC is the current account when its positions and
            // orders follow.
            conn.state.apply(BrokerEvent(accounts));
            conn.state.apply(BrokerEvent(event::Positions{"ACC", {position("AAPL", 5)}}));
            conn.state.apply(BrokerEvent(event::Orders{"ACC", {order("snapshot-7", "AAPL", "WORKING", "t0")}}));
            return conn;
        };
    }

    // Starts an attempt and runs loop steps until its result is taken in.
    void connect_now() {
        start_connect(app);
        EXPECT_TRUE(app.session.connecting());
        ASSERT_TRUE(tessmoor::testing::wait_until(
            [&] {
                take_connection_result(app);
                return !app.session.connecting();
            },
            5s));
        EXPECT_FALSE(app.session.take_connection(app.wake)) << "the attempt's result is taken once";
    }
};

TEST_F(AppTest, SuccessfulConnectInstallsStateStreamAndJournal) {
    start_connect(app);
    EXPECT_EQ(app.view.line.text(), "Connecting to dxTrade…");
    ASSERT_TRUE(tessmoor::testing::wait_until(
        [&] {
            take_connection_result(app);
            return !app.session.connecting();
        },
        5s));
    EXPECT_EQ(*connected_with, std::vector<std::string>{"dxtrade"});
    EXPECT_EQ(app.view.line.text(), "Connected to dxTrade");
    EXPECT_EQ(app.session.broker(), broker);
    EXPECT_TRUE(app.session.listening());
    EXPECT_TRUE(app.session.journal());
    EXPECT_EQ(app.session.broker_label(), "dxtrade");
    EXPECT_EQ(app.session.state.current_account_id(), "ACC");
    EXPECT_TRUE(tessmoor::testing::wait_until(
        [&] { return std::filesystem::exists(home / ".local/share/tessmoor/orders.db"); }, 5s));
    // The orders of the connect snapshot are journalled, not only those that arrive as events.
    EXPECT_TRUE(tessmoor::testing::wait_until(
        [&] { return journal_has_order(home / ".local/share/tessmoor/orders.db", "snapshot-7"); }, 5s));

    // Events queued between two passes are applied in order before the next draw.
    events->send(BrokerEvent(event::Orders{"ACC", {order("o1", "AAPL", "WORKING", "t1")}}));
    events->send(BrokerEvent(event::PriceUpdate{"AAPL", 1.0, 2.0, {}}));
    events->send(BrokerEvent(event::PriceUpdate{"AAPL", {}, 2.5, {}}));
    events->send(BrokerEvent(event::Orders{"ACC", {order("o2", "AAPL", "FILLED", "t2")}}));
    update_before_draw(app);
    EXPECT_EQ(app.session.state.quote("AAPL")->ask, 2.5);
    EXPECT_EQ(app.session.state.quote("AAPL")->bid, 1.0);
    // Orders once seen stay in the table until disconnect.
    EXPECT_EQ(app.session.known_orders.size(), 2u);

    // A symbol without market data: its quote goes and the status line says why, in the broker's
    // words; a stopped stream (no reason) goes quietly.
    app.view.line.clear();
    events->send(BrokerEvent(event::QuoteUnavailable{"MSFT", ""}));
    update_before_draw(app);
    EXPECT_EQ(app.view.line.text(), "");
    events->send(BrokerEvent(event::QuoteUnavailable{"AAPL", "Requested market data is not subscribed."}));
    update_before_draw(app);
    EXPECT_EQ(app.session.state.quote("AAPL"), nullptr);
    EXPECT_EQ(app.view.line.text(), "No market data for AAPL: Requested market data is not subscribed.");
}

TEST_F(AppTest, IbkrConfigurationUsesTheIbkrConnector) {
    app.config.broker.broker_type = BrokerType::Ibkr;
    start_connect(app);
    EXPECT_EQ(app.view.line.text(), "Connecting to IBKR…");
    ASSERT_TRUE(tessmoor::testing::wait_until(
        [&] {
            take_connection_result(app);
            return !app.session.connecting();
        },
        5s));
    EXPECT_EQ(*connected_with, std::vector<std::string>{"ibkr"});
}

TEST_F(AppTest, FailedAttemptsLeaveTheAppOffline) {
    struct Case {
        const char* name;
        std::optional<CoreError> error;
        bool throws;
        std::string status;
    };
    const Case cases[] = {
        {"connector error", CoreError::config("Failed to load username from keyring: none"), false,
         "Connection failed: " + CoreError::config("Failed to load username from keyring: none").message()},
        {"worker ended without a result", std::nullopt, true, "Connection thread died"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect_error = c.error;
        connector_throws = c.throws;
        connect_now();
        EXPECT_EQ(app.view.line.text(), c.status);
        EXPECT_FALSE(app.session.broker());
        EXPECT_FALSE(app.session.listening());
        EXPECT_FALSE(app.session.journal());
    }
}

TEST_F(AppTest, StreamFailureKeepsTheSnapshotButNotTheBroker) {
    stream_error = CoreError::websocket("handshake refused");
    connect_now();
    EXPECT_EQ(app.view.line.text(), "Stream failed: " + CoreError::websocket("handshake refused").message());
    EXPECT_FALSE(app.session.broker());
    EXPECT_FALSE(app.session.listening());
    EXPECT_TRUE(app.session.journal());
    EXPECT_EQ(app.session.broker_label(), "dxtrade");
    EXPECT_EQ(app.session.state.positions().size(), 1u);
    term::Frame frame(80, 24);
    draw_screen(frame, app);
    EXPECT_NE(frame.row_text(0).find(" DISCONNECTED "), std::string::npos);
    EXPECT_NE(frame.text().find("AAPL"), std::string::npos);
}

TEST(Reconnect, WaitsDoubleUpToThirtySecondsWithAFifthOfJitter) {
    using std::chrono::milliseconds;
    // The wait is one second doubled for each attempt after the first, capped at 30 s, then
    // shifted by up to a fifth. Attempt 5 gives 16 s; attempt 6 would give 32 s and is cut to 30
    // s. Jitter comes after the cap, so attempt 6 with jitter 1.0 waits 36 s. Attempt 40 checks
    // that a very large doubling still ends at the cap.
    const std::tuple<int, double, milliseconds> cases[] = {
        {1, 0.0, milliseconds(1000)},  {2, 0.0, milliseconds(2000)},  {3, 0.0, milliseconds(4000)},
        {5, 0.0, milliseconds(16000)}, {6, 0.0, milliseconds(30000)}, {40, 0.0, milliseconds(30000)},
        {1, 1.0, milliseconds(1200)},  {1, -1.0, milliseconds(800)},  {6, 1.0, milliseconds(36000)},
    };
    for (const auto& [attempt, jitter, wait] : cases) EXPECT_EQ(reconnect_delay(attempt, jitter), wait) << attempt;
}

struct ReconnectTest : AppTest {
    void SetUp() override {
        AppTest::SetUp();
        app.config.broker.auto_reconnect = true;
        connect_now();
        app.view.positions_view.selected = 0;
        update_before_draw(app);
        broker->clear();
    }
    // Runs the planned attempt now and waits for its outcome.
    void attempt_now() {
        ASSERT_TRUE(app.session.reconnecting());
        app.session.plan_attempt(std::chrono::steady_clock::now());
        update_before_draw(app);
        ASSERT_TRUE(app.session.connecting());
        ASSERT_TRUE(tessmoor::testing::wait_until(
            [&] {
                update_before_draw(app);
                return !app.session.connecting();
            },
            5s));
    }
};

TEST_F(ReconnectTest, ALostStreamComesBackAndNothingIsSentAgain) {
    events->reset();
    update_before_draw(app);
    ASSERT_TRUE(app.session.reconnecting());
    EXPECT_TRUE(app.view.line.text().starts_with("Connection lost — reconnecting in ")) << app.view.line.text();
    EXPECT_TRUE(app.view.line.text().ends_with(" s (attempt 1); d stops")) << app.view.line.text();
    EXPECT_FALSE(app.session.broker());
    EXPECT_TRUE(app.session.journal());  // the journal goes on
    EXPECT_EQ(broker->ops(), std::vector<std::string>{"disconnect"});
    term::Frame frame(80, 24);
    draw_screen(frame, app);
    EXPECT_NE(frame.row_text(0).find(" RECONNECTING "), std::string::npos) << frame.row_text(0);

    // A failure that may pass plans the next, longer wait.
    connect_error = CoreError::io("connection refused");
    attempt_now();
    ASSERT_TRUE(app.session.reconnecting());
    EXPECT_EQ(app.session.reconnecting()->attempt, 2);
    EXPECT_TRUE(app.view.line.text().ends_with(" s (attempt 2); d stops")) << app.view.line.text();

    connect_error.reset();
    broker->clear();
    attempt_now();
    EXPECT_FALSE(app.session.reconnecting());
    EXPECT_TRUE(app.session.broker());
    EXPECT_TRUE(app.view.line.text().starts_with("Reconnected after ")) << app.view.line.text();
    update_before_draw(app);
    // The orders and the active symbol's quotes are asked for again; no order is sent again.
    const auto ops = broker->ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "request_order_history"), 1);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "fetch_orders"), 1);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "subscribe_quotes"), 1);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "place_order"), 0);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "close_position"), 0);
}

// A broker that drops every connection right after accepting it: each reconnect succeeds, and
// the waits must still grow, or the terminal logs in again every second forever.
TEST_F(ReconnectTest, AConnectionLostSoonAfterAReconnectKeepsCountingAttempts) {
    for (int expected = 1; expected <= 4; ++expected) {
        events->reset();
        update_before_draw(app);
        ASSERT_TRUE(app.session.reconnecting());
        EXPECT_EQ(app.session.reconnecting()->attempt, expected);
        EXPECT_TRUE(app.view.line.text().ends_with(fmt(" s (attempt {}); d stops", expected))) << app.view.line.text();
        attempt_now();
        ASSERT_TRUE(app.session.broker());
    }
    // A connection that stayed up for a minute starts again from the first, short wait.
    ASSERT_TRUE(app.session.last_reconnect());
    events->reset();
    pump(app, app.session.last_reconnect()->at + kReconnectStable);
    ASSERT_TRUE(app.session.reconnecting());
    EXPECT_EQ(app.session.reconnecting()->attempt, 1);
}

TEST_F(ReconnectTest, ARefusedLoginOrAccountOrDStopsTrying) {
    for (const CoreError& refusal :
         {CoreError::login_failed("invalid credentials"), CoreError::live_account_guard("U1", false)}) {
        SCOPED_TRACE(refusal.message());
        connect_error.reset();
        if (!app.session.broker()) connect_now();
        events->reset();
        update_before_draw(app);
        connect_error = refusal;
        attempt_now();
        EXPECT_FALSE(app.session.reconnecting());
        EXPECT_EQ(app.view.line.text(), "Reconnect stopped: " + refusal.message());
        EXPECT_FALSE(app.session.broker());
    }

    connect_error.reset();
    connect_now();
    events->reset();
    update_before_draw(app);
    ASSERT_TRUE(app.session.reconnecting());
    EXPECT_FALSE(handle_main_key(app, term::KeyEvent::character(U'd')));
    EXPECT_FALSE(app.session.reconnecting());
    EXPECT_EQ(app.view.line.text(), "Reconnect stopped");
    update_before_draw(app);
    EXPECT_FALSE(app.session.connecting());
}

TEST_F(AppTest, EndOfStreamIsReportedOnce) {
    connect_now();
    events->reset();
    update_before_draw(app);
    EXPECT_EQ(app.view.line.text(), "Stream closed — press d, then c to reconnect");
    EXPECT_TRUE(app.session.stream_closed());
    app.view.line.say("something else");
    update_before_draw(app);
    EXPECT_EQ(app.view.line.text(), "something else");
    term::Frame frame(80, 24);
    draw_screen(frame, app);
    EXPECT_NE(frame.row_text(0).find(" STREAM CLOSED "), std::string::npos);
}

TEST_F(AppTest, DropConnectionTearsEverythingDown) {
    connect_now();
    update_before_draw(app);
    app.view.positions_view.selected = 0;
    app.view.mode = Mode::OrderEntry;
    app.view.order_form.symbol = "AAPL";
    drop_connection(app);
    EXPECT_EQ(broker->ops().back(), "disconnect");
    EXPECT_FALSE(app.session.broker());
    EXPECT_FALSE(app.session.listening());
    EXPECT_FALSE(app.session.journal());
    EXPECT_EQ(app.session.broker_label(), "");
    EXPECT_FALSE(app.session.state.current_account_id());
    EXPECT_TRUE(app.session.known_orders.empty());
    EXPECT_EQ(app.view.positions_view.selected, std::nullopt);
    EXPECT_EQ(app.view.order_form.symbol, "");
    EXPECT_EQ(app.view.active_symbol, std::nullopt);
    EXPECT_EQ(app.view.mode, Mode::Main);
    EXPECT_EQ(app.view.line.text(), "Disconnected");
    // The stream's sender sees the receiver gone.
    EXPECT_FALSE(events->send(BrokerEvent(event::StreamIdle{})));
}

TEST_F(AppTest, SelectionsClampAndTheActiveSymbolFollowsThem) {
    connect(app, broker);
    set_positions(app, {position("AAPL", 1), position("MSFT", 2), position("MSFT", 3)});
    app.view.positions_view.selected = 1;
    update_before_draw(app);
    EXPECT_EQ(app.view.active_symbol, "MSFT");
    // The same symbol again neither subscribes nor logs.
    app.view.positions_view.selected = 2;
    update_before_draw(app);
    // The positions' symbols are quoted after the active one, each once.
    EXPECT_EQ(broker->calls(), (std::vector<Call>{{"subscribe_quotes", {"MSFT", "AAPL"}}}));

    // The selected row goes away: nothing is selected until the trader moves (a key must never
    // act on a row the trader did not choose), and the active symbol stays.
    set_positions(app, {position("AAPL", 1)});
    update_before_draw(app);
    EXPECT_EQ(app.view.positions_view.selected, std::nullopt);
    EXPECT_EQ(app.view.active_symbol, "MSFT");
    // The chosen row moves down when a row comes in above it: the selection moves with it.
    app.view.positions_view.selected = 0;
    update_before_draw(app);
    EXPECT_EQ(app.view.active_symbol, "AAPL");
    set_positions(app, {position("NVDA", 4), position("AAPL", 1)});
    update_before_draw(app);
    EXPECT_EQ(app.view.positions_view.selected, 1u);
    EXPECT_EQ(app.view.active_symbol, "AAPL");
    // An empty table keeps the active symbol.
    app.view.positions_view.offset = 4;
    set_positions(app, {});
    update_before_draw(app);
    EXPECT_EQ(app.view.positions_view.selected, std::nullopt);
    EXPECT_EQ(app.view.positions_view.offset, 0u);
    EXPECT_EQ(app.view.active_symbol, "AAPL");

    // The orders table when focused, newest first.
    set_orders(app, {order("o1", "OLD", "WORKING", "2024-01-01"), order("o2", "NEW", "WORKING", "2024-02-01")});
    app.view.focus = Focus::OrdersTable;
    app.view.orders_view.selected = 0;
    update_before_draw(app);
    EXPECT_EQ(app.view.active_symbol, "NEW");
    // The older order changes and re-sorts to the top: the selection follows it, so that x acts
    // on the order the trader chose and not on the one now standing where it stood.
    select_order(app, 1);
    update_before_draw(app);
    set_orders(app, {order("o1", "OLD", "CANCELED", "2024-03-01"), order("o2", "NEW", "WORKING", "2024-02-01")});
    update_before_draw(app);
    EXPECT_EQ(app.view.orders_view.selected, 0u);
    EXPECT_EQ(app.view.orders_view.key, "o1");
    EXPECT_EQ(app.view.active_symbol, "OLD");
    handle_main_key(app, term::KeyEvent::character(U'x'));
    EXPECT_EQ(app.view.line.text(), "Order already CANCELED");

    // The switcher index never points past the accounts.
    set_accounts(app, {account("A", true), account("B", true)}, 0);
    app.view.switcher_index = 7;
    update_before_draw(app);
    EXPECT_EQ(app.view.switcher_index, 1u);
}

TEST_F(AppTest, BackFromAnOrderFormForAnotherSymbolTheActiveSymbolStreamsAgain) {
    connect(app, broker);
    set_positions(app, {position("MSFT", 2)});
    app.view.positions_view.selected = 0;
    update_before_draw(app);
    // The form asks for another symbol's quotes; while it is open the active symbol stays quiet.
    open_order_form(app, OrderSide::Buy);
    app.view.order_form.symbol = "NVDA";
    app.view.order_form.focused = OrderField::Symbol;
    handle_order_key(app, term::KeyEvent::key(term::KeyCode::Tab));
    update_before_draw(app);
    handle_order_key(app, term::KeyEvent::key(term::KeyCode::Esc));
    update_before_draw(app);
    update_before_draw(app);
    EXPECT_EQ(broker->calls(), (std::vector<Call>{{"subscribe_quotes", {"MSFT"}},
                                                  {"subscribe_quotes", {"MSFT"}},
                                                  // The position held stays quoted under the form's symbol.
                                                  {"subscribe_quotes", {"NVDA", "MSFT"}},
                                                  {"subscribe_quotes", {"MSFT"}}}));
}

TEST_F(AppTest, OrdersTableFollowsChangesBetweenPasses) {
    connect_now();
    events->send(BrokerEvent(event::Orders{"ACC", {order("o1", "AAPL", "WORKING", "2024-05-01T10:00:00Z")}}));
    update_before_draw(app);
    term::Frame frame(100, 30);
    draw_screen(frame, app);
    EXPECT_NE(frame.text().find("WORKING"), std::string::npos);

    events->send(BrokerEvent(event::Orders{"ACC", {order("o1", "AAPL", "FILLED", "2024-05-01T10:00:05Z")}}));
    update_before_draw(app);
    // A new frame, so that text left from the first drawing cannot be found by the searches below.
    frame = term::Frame(100, 30);
    draw_screen(frame, app);
    // The same order id replaces its row and adds no second one. The search covers the whole
    // screen, so no other WORKING order may be on view either.
    EXPECT_EQ(frame.text().find("WORKING"), std::string::npos) << frame.text();
    EXPECT_NE(frame.text().find("FILLED"), std::string::npos);
    EXPECT_NE(frame.text().find("10:00:05"), std::string::npos);

    // Orders held back for an account that becomes current reach the table with the Accounts event.
    events->send(BrokerEvent(event::Accounts{std::nullopt, {account("ACC", true), account("B", true)}}));
    events->send(BrokerEvent(event::Orders{"B", {order("b1", "MSFT", "WORKING", "2024-05-01T11:00:00Z")}}));
    // B becomes current only here, after its order has arrived. All three events are handled in
    // one pass, so the table must be brought up to date after the last of them.
    events->send(BrokerEvent(event::Accounts{account("B", true), {account("ACC", true), account("B", true)}}));
    update_before_draw(app);
    EXPECT_EQ(app.session.known_orders.count("b1"), 1u);
}

// A list asked for before an order filled can reach the screen after the fill: the order stays
// as it ended, in the table, whether the old report comes in the same pass or a later one.
TEST_F(AppTest, AnOrderThatEndedIsNotPutBackToWorkByAnOlderReport) {
    connect_now();
    struct Case {
        const char* ended;
        const char* old_report;
        bool same_pass;
    };
    const Case cases[] = {{"FILLED", "WORKING", false},
                          {"FILLED", "PENDING", true},
                          {"CANCELLED", "WORKING", true},
                          {"EXPIRED", "WORKING", false}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "end" + std::to_string(n++);
        SCOPED_TRACE(id + " " + c.ended + " then " + c.old_report);
        events->send(BrokerEvent(event::Orders{"ACC", {order(id, "AAPL", "WORKING", "2024-05-01T10:00:00Z")}}));
        update_before_draw(app);
        events->send(BrokerEvent(event::Orders{"ACC", {order(id, "AAPL", c.ended, "2024-05-01T10:00:05Z")}}));
        if (!c.same_pass) update_before_draw(app);
        events->send(BrokerEvent(event::Orders{"ACC", {order(id, "AAPL", c.old_report, "2024-05-01T10:00:00Z")}}));
        update_before_draw(app);
        const Order* shown = app.session.known_orders.find(id);
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->status.value_or(""), c.ended);
    }
    // An order still working takes every report as it comes.
    events->send(BrokerEvent(event::Orders{"ACC", {order("live", "AAPL", "PENDING", "2024-05-01T10:00:00Z")}}));
    events->send(BrokerEvent(event::Orders{"ACC", {order("live", "AAPL", "WORKING", "2024-05-01T10:00:01Z")}}));
    update_before_draw(app);
    ASSERT_NE(app.session.known_orders.find("live"), nullptr);
    EXPECT_EQ(app.session.known_orders.find("live")->status.value_or(""), "WORKING");
}

// A has no transaction time and sorts by its issue time in March, ahead of C from February. B has
// neither time and goes last. The order without an id is left out, although its date of 2025 would
// put it first.
TEST_F(AppTest, VisibleOrdersSortNewestFirstByTransactionElseIssueTime) {
    Order issued = order("a", "A", "WORKING", "");
    issued.transactionTime.reset();
    issued.issueTime = "2024-03-01";
    Order timeless = order("b", "B", "WORKING", "");
    timeless.transactionTime.reset();
    // Shares the symbol C with a valid order, so if it were kept the list would have four entries
    // and not three.
    Order keyless = order("", "C", "WORKING", "2025");
    set_orders(app, {order("c", "C", "WORKING", "2024-02-01"), issued, timeless, keyless});
    std::vector<std::string> symbols;
    for (const Order* o : visible_orders(app)) symbols.push_back(*o->instrument);
    EXPECT_EQ(symbols, (std::vector<std::string>{"A", "C", "B"}));
}

TEST_F(AppTest, LoopRunsUntilQuitAndTearsDown) {
    connect(app, broker);
    term::HeadlessConsole console(80, 24);
    console.push_key(ch(U'x'));
    console.push_key(ch(U'Z', kShift));
    console.push_key(ch(U'q'));
    const auto result = run_loop(app, console);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(console.draws(), 3u);
    EXPECT_EQ(app.view.line.text(), "Disconnected");
    EXPECT_EQ(broker->ops().back(), "disconnect");
    EXPECT_NE(console.frame().row_text(23).find("No position selected"), std::string::npos);
}

TEST_F(AppTest, LoopReturnsConsoleErrorsWithoutDisconnecting) {
    connect(app, broker);
    term::HeadlessConsole console(80, 24);
    // Queued where a key would be, so the loop meets the error while reading input.
    console.push_error("input/output error");
    const auto result = run_loop(app, console);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "input/output error");
    // A console error ends the loop without the tear-down that q brings, so the broker is not
    // called at all.
    EXPECT_TRUE(broker->calls().empty());

    // The same console now fails when drawing, the other place where the loop can get an error.
    console.fail_draws("terminal gone");
    EXPECT_EQ(run_loop(app, console).error(), "terminal gone");
}

TEST_F(AppTest, LoopDrawsOnResizedScreens) {
    term::HeadlessConsole console(80, 24);
    console.push_key(key(term::KeyCode::Esc));
    console.push_key(key(term::KeyCode::Esc));
    console.push_key(ch(U'q'));
    // One cell has no room for tables, borders or the status line; drawing must cope with that and
    // the keys must still be handled. No broker is connected, so the loop also runs offline.
    console.resize(1, 1);
    ASSERT_TRUE(run_loop(app, console));
    EXPECT_EQ(console.frame().width(), 1);
}

// On a screen too small for the trading view the trader sees no rows, quote or popup: no key may
// act on them. Every key that trades, from the view, the form or a confirmation, sends nothing;
// q still quits.
TEST_F(AppTest, KeysAreOffWhileTheScreenIsTooSmall) {
    connect(app, broker);
    set_positions(app, {position("MSFT", 10, "p1")});
    set_quote(app, "MSFT", 414.5, 414.6, 414.55);
    select_position(app, 0);
    update_before_draw(app);
    broker->clear();

    struct Case {
        const char* name;
        Mode mode;
        std::vector<term::KeyEvent> keys;
    };
    const std::vector<Case> cases = {
        {"hotkey buy and close", Mode::Main, {ch(U'!', kShift), ch(U'X', kShift), ch(U'C', kShift)}},
        {"cancel or close, flatten", Mode::Main, {ch(U'x'), key(term::KeyCode::F12), ch(U'y')}},
        {"the form's Enter", Mode::OrderEntry, {ch(U'5'), key(term::KeyCode::Enter)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mode == Mode::OrderEntry) {
            open_order_form(app, OrderSide::Buy);
            ASSERT_EQ(app.view.mode, Mode::OrderEntry);
            broker->clear();
        }
        for (const term::KeyEvent& k : c.keys) EXPECT_FALSE(dispatch_key_on(app, k, term::Size{60, 20}));
        EXPECT_EQ(app.session.requests.waiting(), 0u);
        for (const std::string& op : broker->ops())
            EXPECT_TRUE(op == "subscribe_quotes") << op << " sent while the screen showed nothing to act on";
        EXPECT_EQ(app.view.line.text(), "Terminal too small — keys are off");
        EXPECT_EQ(app.view.mode, c.mode);
    }

    // Drawn that small, the screen says why the keys do nothing; q quits from the form too.
    term::HeadlessConsole console(60, 20);
    console.push_key(ch(U'!', kShift));
    console.push_key(ch(U'q'));
    // Left over once q has quit; they end the loop on a build where q was typed into the form.
    console.push_key(key(term::KeyCode::Esc));
    console.push_key(ch(U'q'));
    ASSERT_TRUE(run_loop(app, console));
    EXPECT_TRUE(console.keys_pending()) << "q quits from the form while the screen is too small";
    EXPECT_NE(console.frame().text().find("Keys are off — q quits"), std::string::npos) << console.frame().text();
    const std::vector<std::string> ops = broker->ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "place_order"), 0);
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back(), "disconnect");
}

// The text drawn on the screen's rows, top to bottom.
std::string drawn(const App& app) {
    term::Frame frame(200, 30);
    draw_screen(frame, app);
    std::string text;
    for (int y = 0; y < frame.height(); ++y) text += frame.row_text(y) + "\n";
    return text;
}

TEST_F(AppTest, ARejectionStaysInSightUntilAKeyAndTwsLinkNoticesDriveTheHeader) {
    connect_now();
    const std::string loud =
        "Bracket 2: stop 9 rejected — TWS error 110: The price does not conform — position NOT protected";
    events->send(
        BrokerEvent(event::OrderRejected{"ACC", "9", "2", "stop", "TWS error 110: The price does not conform"}));
    update_before_draw(app);
    EXPECT_EQ(app.view.line.alert_text(), loud);
    // The place answer that comes later does not hide it.
    app.view.line.say("Sent: Bracket 2 submitted: target 8, stop 9");
    EXPECT_NE(drawn(app).find(loud), std::string::npos) << drawn(app);
    EXPECT_EQ(drawn(app).find("Sent: Bracket 2"), std::string::npos) << drawn(app);
    // The trader's next key: it reads on as the status.
    (void)dispatch_key(app, term::KeyEvent::key(term::KeyCode::Down));
    EXPECT_EQ(app.view.line.alert_text(), "");
    EXPECT_EQ(app.view.line.text(), loud);
    events->send(BrokerEvent(event::OrderRejected{"ACC", "11", std::nullopt, "", "TWS error 201: Order rejected"}));
    update_before_draw(app);
    EXPECT_EQ(app.view.line.alert_text(), "Order 11 rejected — TWS error 201: Order rejected");

    using What = event::BrokerNotice::What;
    events->send(BrokerEvent(event::BrokerNotice{What::LinkLost, "TWS error 1100: Connectivity lost."}));
    update_before_draw(app);
    const auto header = [&] { return drawn(app).substr(0, drawn(app).find('\n')); };
    EXPECT_NE(header().find(" TWS LOST IB "), std::string::npos) << header();
    EXPECT_EQ(header().find(" CONNECTED "), std::string::npos) << header();
    events->send(BrokerEvent(event::BrokerNotice{What::LinkRestored, "TWS error 1102: Connectivity restored."}));
    update_before_draw(app);
    EXPECT_NE(header().find(" CONNECTED "), std::string::npos) << header();
    EXPECT_EQ(app.view.line.text(), "TWS is connected to IB again (TWS error 1102: Connectivity restored.)");
}

// A broker that takes the journalled orders only when the test lets it: a long journal, or a
// broker busy with its lock, must not hold up the screen at connect.
class SlowRecallBroker final : public RecordingBroker {
public:
    struct Door {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        std::vector<std::string> recalled;  // account: order ids
    };
    std::shared_ptr<Door> door = std::make_shared<Door>();

    void recall_orders(const std::string& account_id, const std::vector<Order>& orders) const override {
        std::unique_lock lock(door->mutex);
        door->changed.wait(lock, [&] { return door->open; });
        for (const Order& o : orders) door->recalled.push_back(account_id + ": " + o.orderId.value_or(""));
        door->changed.notify_all();
    }
    void let_in() const {
        std::lock_guard lock(door->mutex);
        door->open = true;
        door->changed.notify_all();
    }
};

TEST_F(AppTest, TheJournalIsReadForTheRecallOffTheScreenThread) {
    // Today's journal already holds an order of the account from an earlier session.
    {
        auto journal = OrderJournal::start(home / ".local/share/tessmoor/orders.db");
        ASSERT_TRUE(journal) << journal.error();
        journal->log_orders("ACC", {order("earlier-3", "AAPL", "FILLED", "t0")});
        journal->stop();
        ASSERT_TRUE(tessmoor::testing::wait_until(
            [&] { return journal_has_order(home / ".local/share/tessmoor/orders.db", "earlier-3"); }, 5s));
    }
    auto slow = std::make_shared<SlowRecallBroker>();
    broker = slow;
    app.jobs = ScreenJobs(ScreenJobs::Runner::Threads);
    auto connected = std::async(std::launch::async, [&] { connect_now(); });
    const bool returned = connected.wait_for(10s) == std::future_status::ready;
    slow->let_in();
    connected.wait();
    ASSERT_TRUE(returned) << "the connect waited for the journal's recall";
    EXPECT_EQ(app.view.line.text(), "Connected to dxTrade");
    std::unique_lock lock(slow->door->mutex);
    ASSERT_TRUE(slow->door->changed.wait_for(lock, 10s, [&] { return !slow->door->recalled.empty(); }));
    EXPECT_NE(std::find(slow->door->recalled.begin(), slow->door->recalled.end(), "ACC: earlier-3"),
              slow->door->recalled.end());
}

}  // namespace
}  // namespace tessmoor::tui
