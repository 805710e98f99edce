// The executions table against real SQLite files: the upgrade of journals of schema 1 and 2 with
// their rows unchanged, the merge of a fill's pieces by execution id whatever their order and
// however often they come, blanks for figures that are not figures, the export of the table and
// the summary's commission and net P&L.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "sqlite_rows.hpp"
#include "temp_dir.hpp"
#include "tessmoor/journal.hpp"
#include "tessmoor/journal_read.hpp"
#include "tessmoor/trading_rules.hpp"

namespace tessmoor {
namespace executions_table {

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

void write_journal(const fs::path& path, const std::function<void(OrderJournal&)>& body) {
    auto journal = OrderJournal::start(path);
    ASSERT_TRUE(journal.has_value());
    body(*journal);
    journal->stop();
    ASSERT_TRUE(OrderJournal::wait_for_writers(std::chrono::seconds(60))) << "order-logger thread did not end";
}

// A fill as TWS's execDetails gives it: no commission yet.
ExecutionRecord fill(std::string id, std::string side, double quantity, double price,
                     std::string time = "2026-12-15T14:30:00Z") {
    ExecutionRecord r;
    r.exec_id = std::move(id);
    r.order_id = "7";
    r.account = "DU1";
    r.symbol = "AAPL";
    r.side = std::move(side);
    r.quantity = quantity;
    r.price = price;
    r.time = std::move(time);
    r.exchange = "ISLAND";
    r.liquidity = "REMOVED";
    return r;
}

// A commission report: its execution id and figures alone.
ExecutionRecord commission(std::string id, std::optional<double> amount, std::optional<double> realised = {}) {
    ExecutionRecord r;
    r.exec_id = std::move(id);
    r.commission = amount;
    r.commission_currency = "USD";
    r.realized_pnl = realised;
    return r;
}

const char* kRow =
    "SELECT exec_id, order_id, account, symbol, side, quantity, price, time, exchange, commission, "
    "commission_currency, realized_pnl, liquidity FROM executions ORDER BY exec_id";

class ExecutionsTableTest : public testing::TempDirTest {
protected:
    fs::path db() const { return dir_ / "orders.db"; }
};

// A journal of schema 1 (sends without stop, parent, kind) or 2 (no executions) gains the table in
// one step; its orders and sends stay as they were, and fills are written from then on.
TEST_F(ExecutionsTableTest, JournalsOfSchemaOneAndTwoGainTheTableWithTheirRowsUnchanged) {
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        fs::remove(db());
        write_journal(db(), [](OrderJournal& j) {
            Order o;
            o.orderId = "7";
            o.instrument = "AAPL";
            o.status = "FILLED";
            j.log_orders("DU1", {o});
            SendRecord s;
            s.sent_at_ms = 1'765'800'000'000;
            s.answered_at_ms = s.sent_at_ms + 5;
            s.source = "form";
            s.broker = "IBKR";
            s.symbol = "AAPL";
            s.outcome = "ok";
            j.log_send(s);
        });
        std::string older = "DROP TABLE executions;";
        if (version == 1)
            older +=
                "ALTER TABLE sends DROP COLUMN stop_price; ALTER TABLE sends DROP COLUMN parent_order_id; "
                "ALTER TABLE sends DROP COLUMN kind;";
        execute(db(), older + "PRAGMA user_version = " + std::to_string(version) + ";");
        const Rows orders = query_rows(db(), "SELECT * FROM orders");
        const Rows sends = query_rows(db(), "SELECT id, sent_at, source, outcome FROM sends");

        write_journal(db(), [](OrderJournal& j) { j.log_executions({fill("e.01", "BUY", 100, 10.0)}); });
        EXPECT_EQ(query_rows(db(), "PRAGMA user_version"), (Rows{{"3"}}));
        EXPECT_EQ(query_rows(db(), "SELECT * FROM orders"), orders);
        EXPECT_EQ(query_rows(db(), "SELECT id, sent_at, source, outcome FROM sends"), sends);
        EXPECT_EQ(query_rows(db(), "SELECT exec_id, quantity FROM executions"), (Rows{{"e.01", "100.0"}}));
        const auto reader = JournalReader::open(db());
        ASSERT_TRUE(reader.has_value()) << reader.error();
        EXPECT_TRUE(reader->has_executions());
    }
}

// One row per execution id: the commission before or after its execution, the same execution
// again in the day's list after a reconnect (by a new journal on the same file), a commission
// for an execution not seen at all kept on its own; a figure that is not one stays blank and
// never overwrites a good one.
TEST_F(ExecutionsTableTest, PiecesOfAFillMergeIntoOneRowInAnyOrder) {
    const double not_available = std::numeric_limits<double>::max();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    write_journal(db(), [&](OrderJournal& j) {
        j.log_executions({fill("a.01", "BUY", 100, 10.0)});
        j.log_executions({commission("a.01", 0.35, not_available)});
        // The commission first, its execution after.
        j.log_executions({commission("b.01", 0.5, 24.5)});
        j.log_executions({fill("b.01", "SELL", 100, 10.25, "2026-12-15T14:31:00Z")});
        j.log_executions({commission("c.01", nan, nan)});
        j.log_executions({commission("d.01", 1e300, -1e300)});
    });
    // Reconnected: the day's list again, with commissions that say less this time.
    write_journal(db(), [&](OrderJournal& j) {
        j.log_executions({fill("a.01", "BUY", 100, 10.0), fill("b.01", "SELL", 100, 10.25, "2026-12-15T14:31:00Z")});
        j.log_executions({commission("a.01", std::nullopt), commission("b.01", nan, nan)});
        j.log_executions({commission("z.09", 0.42)});
    });
    EXPECT_EQ(
        query_rows(db(), kRow),
        (Rows{
            {"a.01", "7", "DU1", "AAPL", "BUY", "100.0", "10.0", "2026-12-15T14:30:00Z", "ISLAND", "0.35", "USD",
             "NULL", "REMOVED"},
            {"b.01", "7", "DU1", "AAPL", "SELL", "100.0", "10.25", "2026-12-15T14:31:00Z", "ISLAND", "0.5", "USD",
             "24.5", "REMOVED"},
            {"c.01", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "USD", "NULL", "NULL"},
            {"d.01", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "USD", "NULL", "NULL"},
            {"z.09", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "0.42", "USD", "NULL", "NULL"}}));
}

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

// The export in the fills' time order within the range; a journal from before the table gives
// the header alone. The summary charges each symbol its commissions and nets them off its
// realised P&L; a commission whose execution never came counts in the total alone.
TEST_F(ExecutionsTableTest, ExportAndSummaryCarryTheCommissions) {
    const std::int64_t noon = *time_text_ms("2026-12-15T12:00:00Z");
    write_journal(db(), [&](OrderJournal& j) {
        // Written in the other order: the export follows the fills' times.
        j.log_executions({fill("b.01", "SELL", 100, 10.25, "2026-12-15T12:10:00Z")});
        j.log_executions({fill("a.01", "BUY", 100, 10.0, "2026-12-15T12:05:00Z")});
        j.log_executions({fill("x.01", "BUY", 5, 50.0, "2026-12-17T12:00:00Z")});
        j.log_executions({commission("a.01", 0.35), commission("b.01", 0.35, 24.65), commission("x.01", 1.0)});
        Order buy;
        buy.orderId = "1";
        buy.instrument = "AAPL";
        buy.side = "BUY";
        buy.status = "FILLED";
        buy.filledQuantity = 100;
        buy.averagePrice = 10.0;
        buy.transactionTime = "2026-12-15T12:05:00Z";
        Order sell = buy;
        sell.orderId = "2";
        sell.side = "SELL";
        sell.averagePrice = 10.25;
        sell.transactionTime = "2026-12-15T12:10:00Z";
        j.log_orders("DU1", {buy, sell});
    });
    auto reader = JournalReader::open(db());
    ASSERT_TRUE(reader.has_value()) << reader.error();
    const TimeRange day{noon - 3'600'000, noon + 3'600'000};
    const std::string csv = export_text(*reader, JournalTable::Executions, ExportFormat::Csv, day);
    EXPECT_TRUE(
        csv.starts_with("exec_id,logged_at,order_id,account,symbol,side,quantity,price,time,exchange,commission,"
                        "commission_currency,realized_pnl,liquidity\r\n"))
        << csv;
    const auto a = csv.find("\r\na.01,"), b = csv.find("\r\nb.01,");
    EXPECT_NE(a, std::string::npos) << csv;
    EXPECT_LT(a, b) << csv;
    EXPECT_EQ(csv.find("x.01"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",7,DU1,AAPL,SELL,100.0,10.25,2026-12-15T12:10:00Z,ISLAND,0.35,USD,24.65,REMOVED\r\n"),
              std::string::npos)
        << csv;
    const auto json = nlohmann::json::parse(export_text(*reader, JournalTable::Executions, ExportFormat::Json));
    ASSERT_EQ(json.size(), 3u);
    EXPECT_TRUE(json[0]["realized_pnl"].is_null());

    const auto summary = summarize_journal(*reader, day, realised_pnl);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    ASSERT_EQ(summary->symbols.size(), 1u);
    EXPECT_NEAR(summary->symbols[0].realised_pnl, 25.0, 1e-9);
    EXPECT_NEAR(summary->symbols[0].commission, 0.70, 1e-9);
    EXPECT_NEAR(net_pnl(summary->total), 24.30, 1e-9);

    // A journal of schema 2 has no executions: the header alone, no commissions.
    reader = std::unexpected(std::string());
    execute(db(), "DROP TABLE executions; PRAGMA user_version = 2;");
    auto older = JournalReader::open(db());
    ASSERT_TRUE(older.has_value()) << older.error();
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n') > 1, true);
    const std::string empty = export_text(*older, JournalTable::Executions, ExportFormat::Csv);
    EXPECT_EQ(empty,
              "exec_id,logged_at,order_id,account,symbol,side,quantity,price,time,exchange,commission,"
              "commission_currency,realized_pnl,liquidity\r\n");
    EXPECT_EQ(export_text(*older, JournalTable::Executions, ExportFormat::Json), "[]\n");
    const auto plain = summarize_journal(*older, day, realised_pnl);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(plain->total.commission, 0.0);
}

}  // namespace executions_table
}  // namespace tessmoor
