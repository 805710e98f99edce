// The session: what each connection attempt tells the screen, the order in which a pass takes its
// messages in, and a reconnect's new connection that no answer of the lost one acts on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <variant>

#include <nlohmann/json.hpp>

#include "fake_broker.hpp"
#include "keys.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "tessmoor/journal_read.hpp"

namespace tessmoor::tui {
namespace {

using namespace fakes;
using namespace std::chrono_literals;

// Hands out a stream whose sending end the test keeps; what `first` holds is on it before the
// screen reads it, as events that came with the connection.
class HeldStream final : public StreamStarter {
public:
    HeldStream(std::shared_ptr<Sender<BrokerEvent>> sender, std::vector<BrokerEvent> first)
        : sender_(std::move(sender)), first_(std::move(first)) {}
    Result<Receiver<BrokerEvent>> start() override {
        auto [tx, rx] = make_channel<BrokerEvent>();
        for (BrokerEvent& event : first_) tx.send(std::move(event));
        *sender_ = std::move(tx);
        return std::move(rx);
    }

private:
    std::shared_ptr<Sender<BrokerEvent>> sender_;
    std::vector<BrokerEvent> first_;
};

std::vector<std::string> position_symbols(const App& app) {
    std::vector<std::string> out;
    for (const Position& p : app.session.state.positions()) out.push_back(p.symbol.value_or(""));
    return out;
}

struct SessionTest : testing::TempDirTest {
    std::optional<std::string> old_home;
    std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
    std::shared_ptr<Sender<BrokerEvent>> events = std::make_shared<Sender<BrokerEvent>>();
    // The events the next connection's stream starts with.
    std::vector<BrokerEvent> first_events;

    void SetUp() override {
        TempDirTest::SetUp();
        if (const char* h = std::getenv("HOME")) old_home = h;
        ::setenv("HOME", dir_.c_str(), 1);
    }
    void TearDown() override {
        (void)OrderJournal::wait_for_writers(10s);
        if (old_home)
            ::setenv("HOME", old_home->c_str(), 1);
        else
            ::unsetenv("HOME");
        TempDirTest::TearDown();
    }

    // Connects to `broker` on account ACC, holding one AAPL position; `shape` changes what it brings.
    ConnectFn connector(std::function<Result<BrokerConnection>(BrokerConnection)> shape = {}) {
        return [this, shape](const Config&) -> Result<BrokerConnection> {
            BrokerConnection conn;
            conn.broker = broker;
            conn.stream_starter = std::make_unique<HeldStream>(events, first_events);
            event::Accounts accounts;
            accounts.current = account("ACC", true);
            accounts.available = {*accounts.current};
            conn.state.apply(BrokerEvent(accounts));
            conn.state.apply(BrokerEvent(event::Positions{"ACC", {position("AAPL", 5)}}));
            if (shape) return shape(std::move(conn));
            return conn;
        };
    }
};

// Each way an attempt can end is a notice of its own, and the session holds what it brought.
TEST_F(SessionTest, EachOutcomeOfAnAttemptIsItsNotice) {
    struct Case {
        const char* name;
        std::function<Result<BrokerConnection>(BrokerConnection)> shape;
        std::size_t notice;  // the SessionNotice alternative
        std::string text;    // the error's message, for a failure
        bool thread_died = false;
        bool broker_held = false;
    };
    const Case cases[] = {
        {"connected", {}, 0, "", false, true},
        {"refused",
         [](BrokerConnection) -> Result<BrokerConnection> { return fail(CoreError::io("connection refused")); }, 1,
         "IO error: connection refused"},
        {"worker threw", [](BrokerConnection) -> Result<BrokerConnection> { throw std::runtime_error("worker fault"); },
         1, "IO error: Connection thread died", true},
        {"no stream",
         [](BrokerConnection conn) -> Result<BrokerConnection> {
             conn.stream_starter.reset();
             return conn;
         },
         2, "IO error: no stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(Requests::Runner::Inline);
        session.connect(connector(c.shape), test_config(), {});
        EXPECT_TRUE(session.connecting());
        std::optional<SessionNotice> told;
        ASSERT_TRUE(testing::wait_until([&] { return (told = session.take_connection({})).has_value(); }, 5s));
        EXPECT_FALSE(session.connecting());
        EXPECT_FALSE(session.take_connection({})) << "an attempt's result is taken once";
        ASSERT_EQ(told->index(), c.notice);
        EXPECT_EQ(session.broker() != nullptr, c.broker_held);
        EXPECT_EQ(session.listening(), c.broker_held);
        if (const auto* connected = std::get_if<notice::Connected>(&*told)) {
            EXPECT_EQ(connected->broker_label, "dxtrade");
            EXPECT_EQ(session.broker(), broker);
            EXPECT_NE(session.journal(), nullptr);
            EXPECT_EQ(session.state.current_account_id(), std::optional<std::string>("ACC"));
        } else if (const auto* failed = std::get_if<notice::ConnectFailed>(&*told)) {
            EXPECT_EQ(failed->error.message(), c.text);
            EXPECT_EQ(failed->thread_died, c.thread_died);
            EXPECT_EQ(session.journal(), nullptr) << "a failed attempt starts no journal";
        } else if (const auto* stream = std::get_if<notice::StreamFailed>(&*told)) {
            EXPECT_EQ(stream->error.message(), c.text);
            // The broker's snapshot stays on screen; its journal is kept like a connection's.
            EXPECT_EQ(session.state.positions().size(), 1u);
            EXPECT_NE(session.journal(), nullptr);
        }
        session.stop_journal();
    }
}

// A journal that cannot write is told once per problem, and its end once.
TEST_F(SessionTest, TheJournalsTroubleAndItsEndAreToldOnce) {
    const std::filesystem::path blocker = dir_ / "not-a-folder";
    std::ofstream(blocker) << "x";
    auto journal = OrderJournal::start(blocker / "orders.db");
    ASSERT_TRUE(journal.has_value());
    Session session;
    session.use_journal(std::move(*journal));
    std::optional<SessionNotice> told;
    ASSERT_TRUE(testing::wait_until([&] { return (told = session.watch_journal()).has_value(); }, 30s));
    const auto* trouble = std::get_if<notice::JournalTrouble>(&*told);
    ASSERT_NE(trouble, nullptr);
    EXPECT_NE(trouble->problem.find("not-a-folder"), std::string::npos) << trouble->problem;
    ASSERT_TRUE(session.journal_trouble());
    // A row held in memory changes the count, not the trouble: it is not told again.
    session.journal()->log_orders("ACC", {order("1", "AAPL", "WORKING", "t0")});
    EXPECT_FALSE(session.watch_journal()) << "the same trouble is told once";

    std::filesystem::remove(blocker);
    ASSERT_TRUE(testing::wait_until([&] { return (told = session.watch_journal()).has_value(); }, 30s));
    EXPECT_TRUE(std::holds_alternative<notice::JournalWriting>(*told));
    EXPECT_FALSE(session.journal_trouble());
    EXPECT_FALSE(session.watch_journal());
    session.stop_journal();
}

// A connection result, an answer and an event that are all waiting when a pass begins are taken
// in that order: the answer sees the new connection, and not yet the event that came after it.
TEST_F(SessionTest, APassTakesTheConnectionThenTheAnswersThenTheEvents) {
    App app = make_app(test_config(), {}, Requests::Runner::Manual);
    app.jobs = ScreenJobs(ScreenJobs::Runner::Inline);
    app.connectors = Connectors{connector(), connector()};
    const auto sent = std::make_shared<std::atomic<bool>>(false);
    app.wake = [sent] { sent->store(true); };
    first_events = {BrokerEvent(event::Positions{"ACC", {position("MSFT", 3)}})};

    struct Seen {
        bool broker = false;
        std::vector<std::string> positions;
    };
    std::optional<Seen> seen;
    ASSERT_TRUE(start_request(
        app, {}, [] { return Result<void>{}; },
        [&seen](App& done, Result<void>) {
            seen = Seen{done.session.broker() != nullptr, position_symbols(done)};
        }));
    start_connect(app);
    ASSERT_TRUE(testing::wait_until([&] { return sent->load(); }, 5s)) << "the attempt's result has come";
    app.session.requests.release_all();

    pump(app, std::chrono::steady_clock::now());
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->broker) << "the answer was applied before the connection result";
    EXPECT_EQ(seen->positions, std::vector<std::string>{"AAPL"}) << "the answer came after the event";
    EXPECT_EQ(position_symbols(app), std::vector<std::string>{"MSFT"});
    EXPECT_EQ(app.view.line.text(), "Connected to dxTrade");
    app.session.stop_journal();
}

// A reconnect is a new connection: an answer the lost one was still waiting for, released once the
// new one is up, changes nothing on it.
TEST_F(SessionTest, AnAnswerOfTheLostConnectionChangesNothingOnTheNewOne) {
    App app = make_app(test_config(), {}, Requests::Runner::Manual);
    app.jobs = ScreenJobs(ScreenJobs::Runner::Inline);
    app.config.broker.auto_reconnect = true;
    app.connectors = Connectors{connector(), connector()};
    const auto pass_until = [&app](const std::function<bool()>& done) {
        return testing::wait_until(
            [&] {
                update_before_draw(app);
                return done();
            },
            5s);
    };
    start_connect(app);
    ASSERT_TRUE(pass_until([&] { return app.session.broker() != nullptr; }));
    app.session.requests.release_all();
    update_before_draw(app);

    // A refresh the lost connection answers with a position the new one does not hold.
    broker->positions = {position("GONE", 9)};
    handle_main_key(app, ch(U'r'));
    std::vector<Requests::Number> lost;
    for (const Requests::Held& held : app.session.requests.pending()) lost.push_back(held.number);
    ASSERT_FALSE(lost.empty());

    events->reset();
    update_before_draw(app);
    ASSERT_TRUE(app.session.reconnecting());
    app.session.plan_attempt(std::chrono::steady_clock::now());
    ASSERT_TRUE(pass_until([&] { return !app.session.reconnecting() && app.session.broker() != nullptr; }));
    const std::string said = app.view.line.text();
    ASSERT_TRUE(said.starts_with("Reconnected after ")) << said;

    for (Requests::Number number : lost) ASSERT_TRUE(app.session.requests.release(number)) << number;
    update_before_draw(app);
    EXPECT_EQ(position_symbols(app), std::vector<std::string>{"AAPL"});
    EXPECT_EQ(app.view.line.text(), said);
    app.session.stop_journal();
}

// Dropping the session gives up the order still waiting for its answer: its send row says
// "unknown" and why, and the answer, when it comes, changes nothing.
TEST_F(SessionTest, ADroppedSessionJournalsTheOrderItWasWaitingForAsUnknown) {
    const auto file = dir_ / "dropped.db";
    {
        App app = make_app(test_config(), {}, Requests::Runner::Manual);
        connect(app, broker);
        set_accounts(app, {account("ACC", true)}, 0);
        set_quote(app, "AAPL", 187.25, 187.30, 187.27);
        app.view.active_symbol = "AAPL";
        app.config.hotkeys.push_back(HotkeyBinding{"Shift+!", "limit_buy", 1, std::nullopt});
        auto journal = OrderJournal::start(file);
        ASSERT_TRUE(journal.has_value());
        app.session.use_journal(std::move(*journal));
        handle_main_key(app, ch(U'!', kShift));
        ASSERT_EQ(app.session.requests.waiting(RequestKind::Order), 1u);

        drop_connection(app);
        EXPECT_EQ(app.session.requests.waiting(), 0u);
        EXPECT_FALSE(app.session.broker());
        EXPECT_EQ(app.session.journal(), nullptr);
        EXPECT_EQ(broker->ops(), (std::vector<std::string>{"place_order", "disconnect"}));
        app.session.requests.release_all();
        update_before_draw(app);
        EXPECT_EQ(app.view.line.text(), "Disconnected");
    }
    ASSERT_TRUE(OrderJournal::wait_for_writers(60s));
    auto reader = JournalReader::open(file);
    ASSERT_TRUE(reader.has_value());
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(export_journal(*reader, JournalTable::Sends, ExportFormat::Json, {}, out).has_value());
    std::rewind(out);
    std::string text;
    for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) text.push_back(static_cast<char>(c));
    std::fclose(out);
    const auto rows = nlohmann::json::parse(text);
    ASSERT_EQ(rows.size(), 1u) << text;
    EXPECT_EQ(rows[0]["outcome"], "unknown");
    EXPECT_EQ(rows[0]["answer"], "no answer before the connection was dropped");
}

}  // namespace
}  // namespace tessmoor::tui
