// The sends table against real SQLite files: the upgrade of an older journal, the fill reaching
// the send that created it, the answer helpers; and reading back: the read-only open with its
// refusals, and the export's CSV and JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "sqlite_rows.hpp"
#include "temp_dir.hpp"
#include "tessmoor/journal.hpp"
#include "tessmoor/journal_read.hpp"

namespace tessmoor {
namespace {

namespace fs = std::filesystem;
using testing::query_rows;
using testing::Rows;


void execute(const fs::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

void drain() {
    ASSERT_TRUE(OrderJournal::wait_for_writers(std::chrono::seconds(60))) << "order-logger thread did not end";
}

// Writes through a journal and waits until it is all on disk.
void write_journal(const fs::path& path, const std::function<void(OrderJournal&)>& body) {
    auto journal = OrderJournal::start(path);
    ASSERT_TRUE(journal.has_value());
    body(*journal);
    journal->stop();
    drain();
}

SendRecord send(std::string id, std::string side, std::optional<double> bid, std::optional<double> ask,
                std::string account = "ACC") {
    SendRecord r;
    r.sent_at_ms = 1'765'800'000'000;
    r.answered_at_ms = r.sent_at_ms + 42;
    r.source = "Shift+!";
    r.broker = "dxTrade";
    r.account = std::move(account);
    r.symbol = "AAPL";
    r.side = std::move(side);
    r.order_type = "LIMIT";
    r.tif = "DAY";
    r.quantity = 2;
    r.price = 10.0;
    r.bid = bid;
    r.ask = ask;
    r.last = 9.99;
    r.outcome = "ok";
    r.answer = "{\"orderId\":" + id + "}";
    r.broker_order_id = std::move(id);
    return r;
}

Order filled(std::string id, double average, double quantity, std::string status = "FILLED") {
    Order o;
    o.orderId = id;
    o.orderChainId = id;
    o.version = 2;
    o.instrument = "AAPL";
    o.status = std::move(status);
    o.averagePrice = average;
    o.filledQuantity = quantity;
    return o;
}

class ExecutionJournalTest : public testing::TempDirTest {
protected:
    void TearDown() override {
        drain();
        TempDirTest::TearDown();
    }
    fs::path db() const { return dir_ / "orders.db"; }
};

TEST_F(ExecutionJournalTest, OlderJournalGainsTheSendsTableWithItsOrdersUntouched) {
    // A journal as the terminal wrote it before sends were kept: version 0, the orders table only.
    write_journal(db(), [](OrderJournal& j) { j.log_orders("ACC", {filled("7", 10.0, 1)}); });
    execute(db(), "DROP TABLE sends; PRAGMA user_version = 0;");
    const Rows before = query_rows(db(), "SELECT * FROM orders");
    ASSERT_EQ(before.size(), 1u);

    write_journal(db(), [](OrderJournal&) {});
    EXPECT_EQ(query_rows(db(), "PRAGMA user_version"), (Rows{{"1"}}));
    EXPECT_EQ(query_rows(db(), "SELECT COUNT(*) FROM sends"), (Rows{{"0"}}));
    EXPECT_EQ(query_rows(db(), "SELECT * FROM orders"), before);

    // A file of a newer schema is not downgraded, and its orders are still written.
    execute(db(), "PRAGMA user_version = 7;");
    write_journal(db(), [](OrderJournal& j) {
        j.log_orders("ACC", {filled("8", 11.0, 1)});
        j.log_send(send("8", "BUY", 10.0, 10.1));
    });
    EXPECT_EQ(query_rows(db(), "PRAGMA user_version"), (Rows{{"7"}}));
    EXPECT_EQ(query_rows(db(), "SELECT COUNT(*) FROM orders"), (Rows{{"2"}}));
    EXPECT_EQ(query_rows(db(), "SELECT COUNT(*) FROM sends"), (Rows{{"0"}}));
}

TEST_F(ExecutionJournalTest, FillReachesTheSendThatCreatedItWithSignedSlippage) {
    write_journal(db(), [](OrderJournal& j) {
        // Sent, then filled: a buy 0.05 above the ask (worse), a sell 0.02 above the bid (better).
        j.log_send(send("1", "BUY", 9.95, 10.00));
        j.log_send(send("2", "SELL", 10.00, 10.05));
        j.log_orders("ACC", {filled("1", 10.05, 2), filled("2", 10.02, -2)});
        // Filled before the send's row was written: the fill is found when it is.
        j.log_orders("ACC", {filled("3", 9.90, 2)});
        j.log_send(send("3", "SELL", 10.00, 10.10));
        // The same id in another account, and an order still working: no fill.
        j.log_send(send("4", "BUY", 9.95, 10.00, "OTHER"));
        j.log_orders("ACC", {filled("4", 10.5, 2)});
        j.log_send(send("5", "BUY", 9.95, 10.00));
        j.log_orders("ACC", {filled("5", 10.0, 0, "WORKING")});
        // No quote on screen: the fill is kept, the slippage cannot be known.
        j.log_send(send("6", "BUY", std::nullopt, std::nullopt));
        j.log_orders("ACC", {filled("6", 10.0, 2)});
    });
    const Rows rows = query_rows(db(),
                            "SELECT broker_order_id, fill_price, filled_quantity, round(slippage, 6), "
                            "round(slippage_money, 6) FROM sends ORDER BY broker_order_id");
    EXPECT_EQ(rows, (Rows{{"1", "10.05", "2.0", "0.05", "0.1"},
                          {"2", "10.02", "2.0", "-0.02", "-0.04"},
                          {"3", "9.9", "2.0", "0.1", "0.2"},
                          {"4", "NULL", "NULL", "NULL", "NULL"},
                          {"5", "NULL", "NULL", "NULL", "NULL"},
                          {"6", "10.0", "2.0", "NULL", "NULL"}}));
    // The send itself, as written.
    EXPECT_EQ(query_rows(db(),
                    "SELECT sent_at, answered_at, source, broker, account, symbol, side, order_type, tif, "
                    "quantity, price, bid, ask, last, outcome, answer FROM sends WHERE broker_order_id = '1'"),
              (Rows{{"1765800000000", "1765800000042", "Shift+!", "dxTrade", "ACC", "AAPL", "BUY", "LIMIT", "DAY",
                     "2.0", "10.0", "9.95", "10.0", "9.99", "ok", "{\"orderId\":1}"}}));
}

TEST(SendAnswer, OrderIdOutcomeAndLength) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> ids = {
        {R"({"orderId":123,"orderChainId":120,"status":"WORKING"})", "123"},
        {R"({"orderChainId":"abc"})", "abc"},
        {R"({"status":"OK"})", std::nullopt},
        {R"([1,2])", std::nullopt},
        {"Order 42 submitted", "42"},
        {"Order 4x2 submitted", std::nullopt},
        {"Order  submitted", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [answer, id] : ids) EXPECT_EQ(broker_order_id_of(answer), id) << answer;

    EXPECT_STREQ(send_outcome(true, false), "ok");
    EXPECT_STREQ(send_outcome(false, true), "unknown");
    EXPECT_STREQ(send_outcome(false, false), "error");

    // Cut to 1 KiB without splitting a character: "é" is two bytes across the limit.
    const std::string long_answer = std::string(kSendAnswerLimit - 1, 'a') + "é" + "tail";
    EXPECT_EQ(cut_send_answer(long_answer), std::string(kSendAnswerLimit - 1, 'a'));
    EXPECT_EQ(cut_send_answer("short"), "short");
}

TEST_F(ExecutionJournalTest, ReaderRefusesWhatIsNotAReadableJournal) {
    write_journal(db(), [](OrderJournal& j) { j.log_orders("ACC", {filled("1", 10, 1)}); });
    const fs::path newer = dir_ / "newer.db";
    fs::copy_file(db(), newer);
    execute(newer, "PRAGMA user_version = 2;");
    const fs::path foreign = dir_ / "foreign.db";
    execute(foreign, "CREATE TABLE t (x);");
    const fs::path text = write("notes.db", "these are not the orders you are looking for\n");

    struct Case {
        fs::path path;
        std::string says;
    };
    const std::vector<Case> cases = {
        {dir_ / "missing.db", "no journal at"},
        {text, "is not an SQLite database"},
        {newer, "newer tessmoor (journal schema 2"},
        {foreign, "not a tessmoor journal"},
        {dir_, "is a folder"},
    };
    for (const Case& c : cases) {
        const auto opened = JournalReader::open(c.path);
        ASSERT_FALSE(opened.has_value()) << c.path;
        EXPECT_NE(opened.error().find(c.says), std::string::npos) << opened.error();
        EXPECT_EQ(opened.error().find('\n'), std::string::npos) << opened.error();
    }
    EXPECT_FALSE(fs::exists(dir_ / "missing.db"));
}

TEST_F(ExecutionJournalTest, ReaderReportsALockedJournal) {
    const fs::path locked = dir_ / "locked.db";
    execute(locked, "PRAGMA journal_mode=DELETE; CREATE TABLE orders (id INTEGER PRIMARY KEY);");
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(locked.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto opened = JournalReader::open(locked);
    sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().find("is locked"), std::string::npos) << opened.error();
}

// The export into a string, through a temporary file.
std::string export_text(const JournalReader& reader, JournalTable table, ExportFormat format,
                        const TimeRange& range = {}) {
    std::FILE* file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    const auto done = export_journal(reader, table, format, range, file);
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error());
    std::rewind(file);
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    return text;
}

TEST_F(ExecutionJournalTest, ExportQuotesCsvAndWritesValidJsonWithinTheRange) {
    write_journal(db(), [](OrderJournal& j) {
        SendRecord awkward = send("1", "BUY", 9.95, 10.0);
        awkward.answer = "line one\r\nsaid \"no\", twice";
        awkward.outcome = "error";
        awkward.broker_order_id.reset();
        j.log_send(awkward);
        SendRecord later = send("2", "SELL", 9.95, 10.0);
        later.sent_at_ms += 3 * 86'400'000;
        later.answered_at_ms = later.sent_at_ms + 7;
        j.log_send(later);
    });
    // Nothing the reader does may change the journal, down to its schema version.
    execute(db(), "PRAGMA user_version = 0;");
    const auto reader = JournalReader::open(db());
    ASSERT_TRUE(reader.has_value()) << reader.error();

    const std::string csv = export_text(*reader, JournalTable::Sends, ExportFormat::Csv);
    EXPECT_TRUE(
        csv.starts_with("id,sent_at,answered_at,source,broker,account,symbol,side,order_type,tif,quantity,"
                        "price,bid,ask,last,outcome,answer,broker_order_id,fill_price,filled_quantity,"
                        "slippage,slippage_money\r\n"))
        << csv;
    EXPECT_NE(csv.find("\r\n1,1765800000000,1765800000042,Shift+!,dxTrade,ACC,AAPL,BUY,LIMIT,DAY,2.0,10.0,9.95,"
                       "10.0,9.99,error,\"line one\r\nsaid \"\"no\"\", twice\",,,,,\r\n"),
              std::string::npos)
        << csv;

    const auto json = nlohmann::json::parse(export_text(*reader, JournalTable::Sends, ExportFormat::Json));
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0]["answer"], "line one\r\nsaid \"no\", twice");
    EXPECT_EQ(json[0]["bid"], 9.95);
    EXPECT_TRUE(json[0]["broker_order_id"].is_null());
    EXPECT_EQ(json[1]["sent_at"], 1'765'800'000'000 + 3 * 86'400'000);

    // A range holds the first send only; an empty range gives the header alone, or [].
    const TimeRange first_day{1'765'800'000'000 - 1000, 1'765'800'000'000 + 86'400'000};
    EXPECT_EQ(nlohmann::json::parse(export_text(*reader, JournalTable::Sends, ExportFormat::Json, first_day)).size(),
              1u);
    const TimeRange before{0, 1000};
    EXPECT_EQ(export_text(*reader, JournalTable::Sends, ExportFormat::Json, before), "[]\n");
    const std::string orders = export_text(*reader, JournalTable::Orders, ExportFormat::Csv, before);
    EXPECT_TRUE(orders.starts_with("id,logged_at,account_id,order_id,")) << orders;
    EXPECT_EQ(std::count(orders.begin(), orders.end(), '\n'), 1);

    EXPECT_EQ(query_rows(db(), "PRAGMA user_version"), (Rows{{"0"}}));
}

TEST(LocalDates, ParsedStrictlyAndDaysFollowTheCalendar) {
    for (const char* bad :
         {"2026-02-29", "2026-13-01", "2026-1-01", "26-01-01", "2026/01/01", "", "2026-01-01x", "1969-12-31"})
        EXPECT_FALSE(parse_local_date(bad).has_value()) << bad;
    const auto leap = parse_local_date("2028-02-29");
    ASSERT_TRUE(leap.has_value());
    const LocalDate next = next_day(*leap);
    EXPECT_EQ(std::tuple(next.year, next.month, next.day), std::tuple(2028, 3u, 1u));
    const LocalDate new_year = next_day(LocalDate{2026, 12, 31});
    EXPECT_EQ(std::tuple(new_year.year, new_year.month, new_year.day), std::tuple(2027, 1u, 1u));

    EXPECT_EQ(time_text_ms("1970-01-02T00:00:01Z"), 86'401'000);
    EXPECT_EQ(time_text_ms("1970-01-02 00:00:01"), 86'401'000);
    EXPECT_EQ(time_text_ms("1970-01-01T00:00:00.25Z"), 250);
    EXPECT_EQ(time_text_ms("yesterday"), std::nullopt);
}

}  // namespace
}  // namespace tessmoor
