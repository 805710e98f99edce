// An order is linked to its broker id by the broker's acknowledgement, not by reading the words of
// its answer: a broker that words its answer otherwise still has its orders journalled under their
// ids and its closes settled by their order's end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_broker.hpp"
#include "journal_cli.hpp"
#include "order_gate.hpp"
#include "order_path.hpp"
#include "process.hpp"
#include "requests.hpp"
#include "temp_dir.hpp"
#include "tessmoor/channel.hpp"
#include "tessmoor/journal.hpp"
#include "tessmoor/journal_read.hpp"

namespace tessmoor::tui {
namespace {

using namespace fakes;
namespace fs = std::filesystem;

nlohmann::json sends_of(const fs::path& path) {
    auto reader = JournalReader::open(path);
    EXPECT_TRUE(reader.has_value()) << (reader ? "" : reader.error());
    if (!reader) return nlohmann::json::array();
    std::FILE* file = std::tmpfile();
    EXPECT_TRUE(export_journal(*reader, JournalTable::Sends, ExportFormat::Json, {}, file).has_value());
    std::rewind(file);
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    return nlohmann::json::parse(text);
}

Order listed_order(std::string id, std::string symbol, std::string side, double quantity, std::string status) {
    Order o = order(std::move(id), std::move(symbol), std::move(status), "2024-01-01");
    o.side = std::move(side);
    o.quantity = quantity;
    o.filledQuantity = 0;
    return o;
}

// Answers worded as today's brokers word them and as they might, all naming order 7 in the
// acknowledgement alone.
const std::vector<std::string> kWordings = {
    "Order 7 submitted",
    "Order #7 accepted",
    R"({"status":"OK"})",
    "",
};

struct OrderAckJournalTest : testing::TempDirTest {
    App app = make_app();
    std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
    fs::path db() const { return dir_ / "orders.db"; }

    void SetUp() override {
        TempDirTest::SetUp();
        connect(app, broker);
        broker->protective = true;
        set_accounts(app, {account("ACC-1", true)}, 0);
        auto journal = OrderJournal::start(db());
        ASSERT_TRUE(journal.has_value());
        app.session.use_journal(std::move(*journal));
    }
    void send(const OrderTicket& ticket) {
        send_ticket(app, ticket, [](App&, const Result<std::string>&) {});
    }
};

// The send rows name the ids the broker acknowledged, whatever its words; the words stay the
// row's answer exactly as the broker gave them.
TEST_F(OrderAckJournalTest, RowsNameTheAcknowledgedIdsWhateverTheWords) {
    for (const std::string& words : kWordings) {
        broker->place_result = words;
        broker->place_id = "7";
        send(OrderTicket{"form", "AAPL", OrderSide::Buy, OrderType::Limit, TimeInForce::Day, 1, 187.30});
    }
    broker->bracket_ack = OrderAck{.order_id = "10", .target_id = "11", .stop_id = "12", .text = "Bracket accepted"};
    OrderTicket bracket{"form", "AAPL", OrderSide::Buy, OrderType::Limit, TimeInForce::Day, 5, 187.30};
    bracket.stop_loss = 186.0;
    bracket.take_profit = 189.0;
    send(bracket);
    app.session.journal()->stop();
    app.session.stop_journal();
    ASSERT_TRUE(OrderJournal::wait_for_writers(std::chrono::seconds(60)));

    const auto rows = sends_of(db());
    ASSERT_EQ(rows.size(), kWordings.size() + 3) << rows.dump(1);
    for (std::size_t i = 0; i < kWordings.size(); ++i) {
        EXPECT_EQ(rows[i]["broker_order_id"], "7") << kWordings[i];
        EXPECT_EQ(rows[i]["answer"], kWordings[i]);
    }
    using J = nlohmann::json;
    std::vector<std::vector<J>> bracket_rows;
    for (std::size_t i = kWordings.size(); i < rows.size(); ++i)
        bracket_rows.push_back({rows[i]["order_type"], rows[i]["broker_order_id"], rows[i]["parent_order_id"]});
    EXPECT_EQ(bracket_rows,
              (std::vector<std::vector<J>>{{"LIMIT", "10", nullptr}, {"LIMIT", "11", "10"}, {"STOP", "12", "10"}}));
}

// The broker's reports reach the App through its event stream, as a connector sends them.
struct OrderAckLinkTest : ::testing::Test {
    App app = make_app();
    std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
    std::optional<Sender<BrokerEvent>> stream;

    void SetUp() override {
        connect(app, broker);
        auto [sender, receiver] = make_channel<BrokerEvent>();
        stream.emplace(std::move(sender));
        app.session.listen(std::move(receiver));
        set_quote(app, "NVDA", 119.95, 120.00, {});
        report(event::Positions{"", {position("NVDA", 5, "uid-NVDA")}});
        app.view.active_symbol = "NVDA";
    }
    void report(BrokerEvent event) {
        (void)stream->send(std::move(event));
        update_before_draw(app);
    }
};

OrderTicket close_of_nvda() {
    OrderTicket ticket;
    ticket.source = "close";
    ticket.symbol = "NVDA";
    ticket.side = OrderSide::Sell;
    ticket.type = OrderType::Market;
    ticket.quantity = 5;
    ticket.closing = true;
    return ticket;
}

// A close counts against its position until the position shows it or its order ends unfilled:
// the order is the one the broker's close acknowledged.
TEST_F(OrderAckLinkTest, ACloseIsSettledByItsAcknowledgedOrdersEnd) {
    const std::vector<std::pair<std::string, std::string>> answers = {{"Position closed", "C9"},
                                                                      {R"({"status":"OK"})", "C10"}};
    for (const auto& [words, id] : answers) {
        SCOPED_TRACE(words);
        broker->close_result = words;
        broker->close_id = id;
        send_close(app, close_of_nvda(), "uid-NVDA", [](App&, const Result<std::string>&) {});
        ASSERT_EQ(app.session.desk.closes_pending("NVDA"), -5.0);
        report(event::Orders{"", {listed_order(id, "NVDA", "SELL", 5, "REJECTED")}});
        EXPECT_EQ(app.session.desk.closes_pending("NVDA"), 0.0) << "the rejected close still counts";
    }
}

// The broker reports the close's order rejected before its answer to the close comes (TWS may
// report an order before its send returns): once the answer names that order, the close stops
// counting, and the trader may close again.
TEST(OrderAckLate, ACloseRejectedBeforeItsAnswerStopsCounting) {
    App app = make_app(test_config(), {}, Requests::Runner::Threads);
    auto broker = std::make_shared<RecordingBroker>();
    connect(app, broker);
    auto [sender, receiver] = make_channel<BrokerEvent>();
    app.session.listen(std::move(receiver));
    const auto report = [&](BrokerEvent event) {
        (void)sender.send(std::move(event));
        update_before_draw(app);
    };
    report(event::Positions{"", {position("NVDA", 5, "uid-NVDA")}});
    broker->close_id = "C1";
    broker->hold({"close_position"});
    send_close(app, close_of_nvda(), "uid-NVDA", [](App&, const Result<std::string>&) {});
    ASSERT_TRUE(broker->wait_for("close_position", 1));
    report(event::Orders{"", {listed_order("C1", "NVDA", "SELL", 5, "REJECTED")}});
    EXPECT_EQ(app.session.desk.closes_pending("NVDA"), -5.0) << "no answer yet: the close may be live";
    broker->release();
    EXPECT_TRUE(tessmoor::testing::wait_until(
        [&] {
            update_before_draw(app);
            return app.session.requests.waiting(RequestKind::Order) == 0;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(app.session.desk.closes_pending("NVDA"), 0.0) << "the rejected close still counts";
    app.session.requests.abandon();
}

}  // namespace
}  // namespace tessmoor::tui
