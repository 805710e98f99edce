// The order path's sends rows, read back through the journal reader, and the day summary of a
// journal with the orders table's realised P&L rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fake_broker.hpp"
#include "journal_cli.hpp"
#include "order_path.hpp"
#include "render.hpp"
#include "temp_dir.hpp"
#include "tessmoor/journal.hpp"
#include "tessmoor/journal_read.hpp"

namespace tessmoor::tui {
namespace {

using namespace fakes;
namespace fs = std::filesystem;

// Exports one table as JSON through a temporary stream, because export_journal writes to a FILE*,
// and parses the text back. A journal that cannot be opened fails the test and yields an empty
// array, so a caller's check on the number of rows stops it before it indexes into them.
nlohmann::json export_json(const fs::path& path, JournalTable table) {
    auto reader = JournalReader::open(path);
    EXPECT_TRUE(reader.has_value()) << (reader ? "" : reader.error());
    if (!reader) return nlohmann::json::array();
    std::FILE* file = std::tmpfile();
    EXPECT_TRUE(export_journal(*reader, table, ExportFormat::Json, {}, file).has_value());
    // The export leaves the position at the end of the stream. Without the rewind the first fread
    // would return 0 and the parse would get an empty text.
    std::rewind(file);
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    return nlohmann::json::parse(text);
}

void stop_and_drain(App& app) {
    app.session.journal()->stop();
    app.session.stop_journal();
    ASSERT_TRUE(OrderJournal::wait_for_writers(std::chrono::seconds(60)));
}

struct ExecutionJournalTest : testing::TempDirTest {
    App app = make_app();
    // Shared with the session by connect(), so a test can change the scripted answers between two
    // sends.
    std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
    fs::path db() const { return dir_ / "orders.db"; }

    // The send's answer; the inline runner gives it before the send returns.
    Result<std::string> send(const OrderTicket& ticket) {
        // The callback holds a reference to this local. That works because make_app's default
        // runner is inline; with the threaded runner the answer could arrive after the function
        // had returned.
        std::optional<Result<std::string>> answer;
        send_ticket(app, ticket, [&answer](App&, const Result<std::string>& result) { answer = result; });
        return answer.value_or(fail(CoreError::io("no answer")));
    }
    // `code` is the position's uid, such as "P-9". The ticket carries no side or quantity of its
    // own choosing: the send path takes them from the position held, so -3 AAPL is journalled as
    // BUY 3.
    Result<std::string> close(const std::string& source, const std::string& code, const std::string& symbol) {
        std::optional<Result<std::string>> answer;
        OrderTicket ticket;
        ticket.source = source;
        ticket.symbol = symbol;
        ticket.type = OrderType::Market;
        send_close(app, ticket, code, [&answer](App&, const Result<std::string>& result) { answer = result; });
        return answer.value_or(fail(CoreError::io("no answer")));
    }

    void SetUp() override {
        TempDirTest::SetUp();
        connect(app, broker);
        set_accounts(app, {account("ACC-1", true)}, 0);
        auto journal = OrderJournal::start(db());
        ASSERT_TRUE(journal.has_value());
        app.session.use_journal(std::move(*journal));
    }
};

TEST_F(ExecutionJournalTest, EverySendIsRecordedWithTheQuoteOnScreenAndItsOutcome) {
    set_quote(app, "AAPL", 187.25, 187.30, 187.27);
    set_positions(app, {position("AAPL", -3, "P-9")});

    const auto before = std::chrono::system_clock::now();
    broker->place_result = R"({"orderId":77,"orderChainId":70,"status":"WORKING"})";
    broker->place_id = "77";
    ASSERT_TRUE(send(OrderTicket{"Shift+!", "AAPL", OrderSide::Buy, OrderType::Limit, TimeInForce::Day, 2, 187.30})
                    .has_value());
    broker->place_error = CoreError::timeout("Order outcome unknown after 30 s — check the orders table");
    (void)send(OrderTicket{"form", "MSFT", OrderSide::Sell, OrderType::Market, TimeInForce::Gtc, 1, {}});
    broker->place_error = CoreError::http("HTTP 400: ORDER_REJECTED");
    (void)send(OrderTicket{"form", "AAPL", OrderSide::Sell, OrderType::Limit, TimeInForce::Day, 1, 190});
    ASSERT_TRUE(close("close", "P-9", "AAPL").has_value());
    // Without a journal (not connected yet, or it failed to start) the send still goes out.
    auto journal = app.session.take_journal();
    ASSERT_TRUE(close("Shift+X", "P-9", "AAPL").has_value());
    app.session.use_journal(std::move(*journal));
    stop_and_drain(app);

    const auto rows = export_json(db(), JournalTable::Sends);
    ASSERT_EQ(rows.size(), 4u) << rows.dump(1);
    const auto pick = [](const nlohmann::json& row) {
        return std::vector<nlohmann::json>{
            row["source"],     row["broker"], row["account"],  row["symbol"],         row["side"],
            row["order_type"], row["tif"],    row["quantity"], row["price"],          row["bid"],
            row["ask"],        row["last"],   row["outcome"],  row["broker_order_id"]};
    };
    using J = nlohmann::json;
    EXPECT_EQ(pick(rows[0]), (std::vector<J>{"Shift+!", "dxtrade", "ACC-1", "AAPL", "BUY", "LIMIT", "DAY", 2.0, 187.30,
                                             187.25, 187.30, 187.27, "ok", "77"}));
    EXPECT_EQ(pick(rows[1]), (std::vector<J>{"form", "dxtrade", "ACC-1", "MSFT", "SELL", "MARKET", "GTC", 1.0, nullptr,
                                             nullptr, nullptr, nullptr, "unknown", nullptr}));
    EXPECT_EQ(pick(rows[2]), (std::vector<J>{"form", "dxtrade", "ACC-1", "AAPL", "SELL", "LIMIT", "DAY", 1.0, 190.0,
                                             187.25, 187.30, 187.27, "error", nullptr}));
    // A close buys back a short at market, for the whole position.
    EXPECT_EQ(pick(rows[3]), (std::vector<J>{"close", "dxtrade", "ACC-1", "AAPL", "BUY", "MARKET", nullptr, 3.0,
                                             nullptr, 187.25, 187.30, 187.27, "ok", nullptr}));
    EXPECT_EQ(rows[0]["answer"], broker->place_result);
    EXPECT_EQ(rows[2]["answer"], "HTTP error: HTTP 400: ORDER_REJECTED");
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
    for (const auto& row : rows) {
        EXPECT_GE(row["sent_at"].get<std::int64_t>(), since);
        EXPECT_GE(row["answered_at"].get<std::int64_t>(), row["sent_at"].get<std::int64_t>());
    }
}

// An order record as the journal logs it, with the chain id equal to the order id. The id is
// copied into order() first and moved only afterwards; the other way round the order would get an
// empty id.
Order fill(std::string id, std::string symbol, std::string effect, std::string side, double qty, double price,
           std::string time, std::string status = "FILLED") {
    Order o = order(id, std::move(symbol), std::move(status), std::move(time));
    o.orderChainId = std::move(id);
    o.version = 1;
    o.side = std::move(side);
    o.filledQuantity = qty;
    o.averagePrice = price;
    o.legs = std::vector<OrderLeg>{OrderLeg{.positionEffect = std::move(effect)}};
    return o;
}

// A send record whose answer came `ack` milliseconds after `at`. The side is BUY even for the send
// that goes with a closing sale, and the bid is set 0.1 below the ask.
SendRecord sent(std::string id, std::string symbol, std::int64_t at, std::int64_t ack, double ask,
                std::string outcome) {
    SendRecord r;
    r.sent_at_ms = at;
    r.answered_at_ms = at + ack;
    r.source = "Shift+!";
    r.broker = "dxTrade";
    r.account = "ACC-1";
    r.symbol = std::move(symbol);
    r.side = "BUY";
    r.quantity = 1;
    r.bid = ask - 0.1;
    r.ask = ask;
    r.outcome = std::move(outcome);
    // Only an accepted send knows its order. This id is what ties the send to the fill of the same
    // order, from which the slippage is worked out.
    if (r.outcome == "ok") r.broker_order_id = std::move(id);
    return r;
}

TEST_F(ExecutionJournalTest, DaySummaryCountsSendsFillsAckTimesSlippageAndFifoPnl) {
    // 2025-12-15 12:00:00 UTC, and the same time on the day before.
    const std::int64_t noon = 1'765'800'000'000;
    const std::int64_t yesterday = noon - 86'400'000;
    auto& journal = *app.session.journal();
    // A lot opened the day before is closed today: its P&L counts today, the open does not.
    journal.log_orders("ACC-1", {fill("o1", "AAPL", "OPENING", "BUY", 10, 100, "2025-12-14T12:00:00Z")});
    journal.log_send(sent("o2", "AAPL", noon, 30, 101.0, "ok"));
    journal.log_orders("ACC-1", {fill("o2", "AAPL", "OPENING", "BUY", 5, 101.5, "2025-12-15T12:00:01Z")});
    journal.log_send(sent("c1", "AAPL", noon + 60'000, 10, 103.0, "ok"));
    journal.log_orders("ACC-1", {fill("c1", "AAPL", "CLOSING", "SELL", 12, 104, "2025-12-15T12:01:01Z")});
    journal.log_send(sent("x", "AAPL", noon + 120'000, 50, 103.0, "error"));
    journal.log_send(sent("u", "MSFT", noon + 180'000, 30'000, 400.0, "unknown"));
    journal.log_send(sent("r1", "MSFT", noon + 240'000, 20, 400.0, "ok"));
    journal.log_orders("ACC-1", {fill("r1", "MSFT", "OPENING", "BUY", 0, 0, "2025-12-15T12:04:00Z", "REJECTED")});
    // Yesterday's send, and another account's orders on the same symbol, stay out.
    journal.log_send(sent("old", "AAPL", yesterday, 999, 99.0, "ok"));
    journal.log_orders("ACC-2", {fill("z1", "AAPL", "CLOSING", "SELL", 3, 200, "2025-12-15T12:30:00Z")});
    stop_and_drain(app);

    auto reader = JournalReader::open(db());
    ASSERT_TRUE(reader.has_value()) << reader.error();
    const TimeRange day{noon - 12 * 3'600'000, noon + 12 * 3'600'000};
    const auto summary = summarize_journal(*reader, day, realised_pnl);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    ASSERT_EQ(summary->symbols.size(), 2u);

    const SummaryLine& aapl = summary->symbols[0];
    EXPECT_EQ(aapl.symbol, "AAPL");
    EXPECT_EQ(std::tuple(aapl.sent, aapl.filled, aapl.rejected, aapl.errors), std::tuple(3, 3, 0, 1));
    // o2 and c1 of ACC-1, z1 of ACC-2; z1 has no lots in its own account, so no P&L.
    EXPECT_DOUBLE_EQ(aapl.volume, 5 + 12 + 3);
    EXPECT_DOUBLE_EQ(aapl.realised_pnl, 10 * (104 - 100) + 2 * (104 - 101.5));
    EXPECT_EQ(aapl.median_ack_ms, 30);  // of 30, 10 and 50
    EXPECT_EQ(aapl.worst_ack_ms, 50);
    ASSERT_TRUE(aapl.average_slippage.has_value());
    EXPECT_NEAR(*aapl.average_slippage, ((101.5 - 101.0) + (104 - 103.0)) / 2, 1e-9);

    const SummaryLine& msft = summary->symbols[1];
    EXPECT_EQ(std::tuple(msft.sent, msft.filled, msft.rejected, msft.errors), std::tuple(2, 0, 1, 0));
    EXPECT_EQ(msft.median_ack_ms, 20);  // the unknown outcome had no answer to time
    EXPECT_FALSE(msft.average_slippage.has_value());

    EXPECT_EQ(std::tuple(summary->total.sent, summary->total.filled, summary->total.rejected), std::tuple(5, 3, 1));
    EXPECT_EQ(summary->total.median_ack_ms, 25);  // of 10, 20, 30 and 50
    EXPECT_DOUBLE_EQ(summary->total.realised_pnl, aapl.realised_pnl);

    EXPECT_EQ(
        summary_table(*summary),
        "SYMBOL  SENT  FILLED  REJECTED  ERRORS  VOLUME  REALISED P&L  COMMISSION  NET P&L  MEDIAN ACK  WORST ACK  "
        "AVG SLIPPAGE\n"
        "AAPL       3       3         0       1    20.0         45.00        0.00    45.00       30 ms      50 ms      "
        "  "
        "0.7500\n"
        "MSFT       2       0         1       0     0.0          0.00        0.00     0.00       20 ms      20 ms      "
        "       "
        "-\n"
        "TOTAL      5       3         1       1    20.0         45.00        0.00    45.00       25 ms      50 ms      "
        "  "
        "0.7500\n");
    EXPECT_EQ(summary_csv(*summary),
              "symbol,sent,filled,rejected,errors,volume,realised_pnl,commission,net_pnl,median_ack_ms,worst_ack_ms,"
              "avg_slippage\r\n"
              "AAPL,3,3,0,1,20.0,45.00,0.00,45.00,30,50,0.7500\r\n"
              "MSFT,2,0,1,0,0.0,0.00,0.00,0.00,20,20,\r\n"
              "TOTAL,5,3,1,1,20.0,45.00,0.00,45.00,25,50,0.7500\r\n");
}

}  // namespace
}  // namespace tessmoor::tui

namespace tessmoor::tui {
namespace {

TEST_F(ExecutionJournalTest, SubcommandExitStatusesAndNeverWritingTheJournal) {
    app.session.journal()->log_orders("ACC-1", {fakes::order("1", "AAPL", "FILLED", "2025-12-15T12:00:00Z")});
    stop_and_drain(app);
    const std::string journal = db().string();
    const fs::path out = dir_ / "out.csv";
    const fs::path text = write("notes.txt", "not a database");
    struct Case {
        std::vector<std::string> words;
        int status;
    };
    const std::vector<Case> cases = {
        {{"export", "--journal", journal, "--out", out.string()}, 0},
        {{"export", "--journal", (dir_ / "missing.db").string()}, 1},
        {{"summary", "--journal", text.string()}, 1},
        {{"export", "--journal", journal, "--from", "2025-13-01"}, 2},
        {{"summary", "--journal", journal, "--day", "15.12.2025"}, 2},
        {{"export", "--journal", journal, "--from", "2025-12-16", "--to", "2025-12-15"}, 2},
        {{"export", "--journal", journal, "--out", journal}, 2},
        {{"export", "--journal", journal, "--what", "positions"}, 2},
        {{}, 2},
    };
    const std::string before = read(db());
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"tessmoor-tui", "journal"};
        arguments.insert(arguments.end(), c.words.begin(), c.words.end());
        EXPECT_EQ(run_journal_command(arguments), c.status) << ::testing::PrintToString(c.words);
    }
    EXPECT_EQ(read(db()), before);
    EXPECT_FALSE(fs::exists(dir_ / "missing.db"));
    const std::string csv = read(out);
    EXPECT_TRUE(csv.starts_with("id,logged_at,account_id,order_id,")) << csv;
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2);
}

}  // namespace
}  // namespace tessmoor::tui

namespace tessmoor::tui {
namespace {

// The summary's symbol is outside input; a spreadsheet opening the CSV must not run it. Its
// figures stay numbers, negative ones too.
TEST(SummaryCsv, NeutralisesFormulaSymbolsAndKeepsNegativeFigures) {
    JournalSummary summary;
    for (const char* symbol : {"=1+2", "+SUM(A1)", "-EUR", "@x", "\tT", "\rR", "ES-Z6"}) {
        SummaryLine line;
        line.symbol = symbol;
        line.filled = 1;
        line.realised_pnl = -12.5;
        line.average_slippage = -0.01;
        summary.symbols.push_back(line);
    }
    summary.total.symbol = "TOTAL";
    summary.total.realised_pnl = -87.5;
    EXPECT_EQ(summary_csv(summary),
              "symbol,sent,filled,rejected,errors,volume,realised_pnl,commission,net_pnl,median_ack_ms,worst_ack_ms,"
              "avg_slippage\r\n"
              "'=1+2,0,1,0,0,0.0,-12.50,0.00,-12.50,,,-0.0100\r\n"
              "'+SUM(A1),0,1,0,0,0.0,-12.50,0.00,-12.50,,,-0.0100\r\n"
              "'-EUR,0,1,0,0,0.0,-12.50,0.00,-12.50,,,-0.0100\r\n"
              "'@x,0,1,0,0,0.0,-12.50,0.00,-12.50,,,-0.0100\r\n"
              "'\tT,0,1,0,0,0.0,-12.50,0.00,-12.50,,,-0.0100\r\n"
              "\"'\rR\",0,1,0,0,0.0,-12.50,0.00,-12.50,,,-0.0100\r\n"
              "ES-Z6,0,1,0,0,0.0,-12.50,0.00,-12.50,,,-0.0100\r\n"
              "TOTAL,0,0,0,0,0.0,-87.50,0.00,-87.50,,,\r\n");
}

// Exports with the default table and range, and returns the exit status.
int export_to(const fs::path& journal, const std::string& out) {
    return run_journal_command({"tessmoor-tui", "journal", "export", "--journal", journal.string(), "--out", out});
}

// Files in `dir` other than the journal's own.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // The prefix also covers the database's side files, such as orders.db-wal.
        if (!name.starts_with("orders.db")) names.push_back(name);
    }
    // A directory is iterated in no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
}

// --out replaces a regular file or creates a new one, through a file of its own beside it; it
// never opens, replaces or removes anything else (as root, removing /dev/full was possible).
TEST_F(ExecutionJournalTest, ExportOutRefusesWhatIsNotARegularFileAndRemovesNothing) {
    app.session.journal()->log_orders("ACC-1", {fakes::order("1", "AAPL", "FILLED", "2025-12-15T12:00:00Z")});
    stop_and_drain(app);
    const fs::path other = write("other.txt", "the trader's own file\n");
    fs::create_directory(dir_ / "folder");
    fs::create_symlink("/dev/full", dir_ / "full-link");
    fs::create_symlink(other, dir_ / "other-link");
    // A device node of our own, where the system allows making one (a copy of /dev/full).
    const bool have_device = ::mknod((dir_ / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;

    std::vector<std::string> refused = {"folder", "full-link", "other-link"};
    if (have_device) refused.push_back("full");
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        const auto before = fs::symlink_status(dir_ / name).type();
        EXPECT_EQ(export_to(db(), (dir_ / name).string()), 2);
        EXPECT_EQ(fs::symlink_status(dir_ / name).type(), before);
    }
    EXPECT_EQ(fs::read_symlink(dir_ / "full-link"), "/dev/full");
    EXPECT_EQ(read(other), "the trader's own file\n");

    // A new name, and a file replaced: the export in full, the replaced file's permissions kept.
    const fs::path fresh = dir_ / "fresh.csv";
    EXPECT_EQ(export_to(db(), fresh.string()), 0);
    EXPECT_TRUE(read(fresh).starts_with("id,logged_at,account_id,")) << read(fresh);
    fs::permissions(other, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(export_to(db(), other.string()), 0);
    EXPECT_EQ(read(other), read(fresh));
    EXPECT_EQ(fs::status(other).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A folder that does not exist: status 1, nothing made.
    EXPECT_EQ(export_to(db(), (dir_ / "missing" / "out.csv").string()), 1);
    std::vector<std::string> expected = {"folder", "fresh.csv", "full-link", "other-link", "other.txt"};
    if (have_device) expected.insert(expected.begin() + 2, "full");
    EXPECT_EQ(leftovers(dir_), expected);
}

// An export that fails part-way (here a damaged journal) leaves the file it was to replace as it
// was, and its own half-written file is gone.
TEST_F(ExecutionJournalTest, FailedExportLeavesTheTargetAsItWas) {
    {
        std::vector<Order> many;
        for (int i = 0; i < 200; ++i) {
            Order o = fakes::order(std::to_string(i), "AAPL", "WORKING", "2025-12-15T12:00:00Z");
            o.version = 1;
            o.clientOrderId = std::string(4000, 'c');
            many.push_back(o);
        }
        app.session.journal()->log_orders("ACC-1", many);
        stop_and_drain(app);
    }
    // Garbage over the middle third of the file, where the orders table's pages are (the schema
    // is on the first page and still reads): the export starts, then fails with "malformed".
    ASSERT_FALSE(fs::exists(dir_ / "orders.db-wal"));
    const auto size = fs::file_size(db());
    ASSERT_GT(size, 600'000u);
    {
        std::fstream file(db(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(size / 3 / 4096 * 4096));
        const std::string junk(size / 3 / 4096 * 4096, '\xA5');
        file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    const fs::path target = write("export.csv", "yesterday's export\r\n");
    EXPECT_EQ(export_to(db(), target.string()), 1);
    EXPECT_EQ(read(target), "yesterday's export\r\n");
    EXPECT_EQ(leftovers(dir_), std::vector<std::string>{"export.csv"});
}

// A send whose answer never reached the journal (still pending on disk) counts as sent with no
// answer to time, as an unknown one does: its zero would otherwise pull the median ack down.
TEST_F(ExecutionJournalTest, DaySummaryTimesNoPendingSend) {
    const std::int64_t noon = 1'765'800'000'000;
    auto& journal = *app.session.journal();
    journal.log_send(sent("p", "MSFT", noon, 0, 400.0, "pending"));
    journal.log_send(sent("a", "MSFT", noon + 1000, 20, 400.0, "ok"));
    journal.log_send(sent("b", "MSFT", noon + 2000, 40, 400.0, "ok"));
    stop_and_drain(app);
    auto reader = JournalReader::open(db());
    ASSERT_TRUE(reader.has_value()) << reader.error();
    const auto summary = summarize_journal(*reader, TimeRange{noon - 3'600'000, noon + 3'600'000}, realised_pnl);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    ASSERT_EQ(summary->symbols.size(), 1u);
    EXPECT_EQ(summary->symbols[0].sent, 3);
    EXPECT_EQ(summary->symbols[0].median_ack_ms, 30);  // of 20 and 40
}

// The row of a close is the position the broker closes, named by its code: another row of the
// same symbol listed before it is not what was sold or bought back.
TEST_F(ExecutionJournalTest, ACloseIsRecordedAsThePositionItCloses) {
    set_positions(app, {position("AAPL", 5, "P-1"), position("AAPL", -3, "P-9")});
    ASSERT_TRUE(close("close", "P-9", "AAPL").has_value());
    stop_and_drain(app);
    const auto rows = export_json(db(), JournalTable::Sends);
    ASSERT_EQ(rows.size(), 1u) << rows.dump(1);
    EXPECT_EQ(rows[0]["side"], "BUY");
    EXPECT_EQ(rows[0]["quantity"], 3.0);
}

}  // namespace
}  // namespace tessmoor::tui
