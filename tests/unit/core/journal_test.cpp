// The order journal against real SQLite files: schema, replace rule, draining on stop, two
// journals on one file, and the quiet failures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <sys/resource.h>

#include <csignal>

#include "process.hpp"
#include "sqlite_rows.hpp"
#include "temp_dir.hpp"
#include "tessmoor/journal.hpp"
#include "tessmoor/journal_read.hpp"

namespace tessmoor {
namespace {

namespace fs = std::filesystem;
using testing::query_rows;
using testing::Rows;

// Writer threads of this process still alive, found by their name.
int running_writers() {
    // Linux lists each thread of the process under /proc/self/task, with its name in the comm
    // file. The kernel keeps at most 15 characters of a name, which leaves room for
    // "order-logger".
    int count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "order-logger") ++count;
    }
    return count;
}

// A writer ends (and closes its database) after Stop or its last sender. wait_for_writers is what
// the program relies on before it exits, so the tests use it too to know everything queued has
// reached the file.
void wait_writers_done() {
    ASSERT_TRUE(OrderJournal::wait_for_writers(std::chrono::seconds(60))) << "order-logger thread did not end";
}

// Uses a connection of its own, which creates the database if it is missing; one test relies on
// that to put its own orders table in place before the journal starts.
void execute(const fs::path& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// Id and version are optional because together they form the table's unique key, and the tests
// need orders that lack one or the other.
Order order(std::optional<std::string> id, std::optional<std::int64_t> version, std::string status = "WORKING") {
    Order o;
    o.orderId = std::move(id);
    o.version = version;
    o.status = std::move(status);
    return o;
}

// A value here means only that the journal object exists. The file is opened by the writer thread,
// so a bad path does not show up at this point.
OrderJournal start_journal(const fs::path& path) {
    auto journal = OrderJournal::start(path);
    EXPECT_TRUE(journal.has_value());
    return std::move(*journal);
}

class JournalTest : public testing::TempDirTest {
protected:
    void TearDown() override {
        // The wait comes before the base class's teardown, so that no writer still holds a
        // database open in the test's folder.
        wait_writers_done();
        TempDirTest::TearDown();
    }
};

// Neither folder on the path exists beforehand, so the writer must create both. The test then
// fixes the table's columns and what one full and one empty order look like as rows.
TEST_F(JournalTest, CreatesFolderTableAndRow) {
    const fs::path path = dir_ / "share" / "tessmoor" / "orders.db";
    auto journal = start_journal(path);
    // Polled rather than checked once, since the writer is a separate thread and may not show
    // under its name straight away.
    EXPECT_TRUE(testing::wait_until([] { return running_writers() == 1; }, std::chrono::seconds(10)));

    Order full;
    // Differs from the account given to log_orders on purpose: the row must carry the argument,
    // ACC-9, and not this one.
    full.account = "OWN-ACCOUNT";
    full.orderId = "101";
    full.orderChainId = "100";
    full.version = 3;
    full.instrument = "AAPL";
    full.side = "BUY";
    full.type = "LIMIT";
    full.status = "FILLED";
    full.finalStatus = true;
    full.quantity = 10;
    full.limitPrice = 187.25;
    full.averagePrice = 187.2;
    full.filledQuantity = 10;
    full.timeInForce = "GTC";  // tif itself absent: its column stays NULL
    full.issueTime = "2023-11-14T22:13:20Z";
    full.transactionTime = "2023-11-14T22:13:21Z";
    // An empty list must add no row; the count of 2 further down comes from the next call alone.
    journal.log_orders("ACC-9", {});
    journal.log_orders("ACC-9", {full, Order{}});
    journal.stop();
    wait_writers_done();

    // Write-ahead mode is stored in the database, so this later connection still sees it.
    EXPECT_EQ(query_rows(path, "PRAGMA journal_mode"), (Rows{{"wal"}}));
    EXPECT_EQ(query_rows(path, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('orders')"),
              (Rows{{"id", "INTEGER", "0", "NULL", "1"},
                    {"logged_at", "TEXT", "1", "datetime('now')", "0"},
                    {"account_id", "TEXT", "0", "NULL", "0"},
                    {"order_id", "TEXT", "0", "NULL", "0"},
                    {"order_chain_id", "TEXT", "0", "NULL", "0"},
                    {"version", "INTEGER", "0", "NULL", "0"},
                    {"instrument", "TEXT", "0", "NULL", "0"},
                    {"side", "TEXT", "0", "NULL", "0"},
                    {"order_type", "TEXT", "0", "NULL", "0"},
                    {"status", "TEXT", "0", "NULL", "0"},
                    {"final_status", "INTEGER", "0", "NULL", "0"},
                    {"quantity", "REAL", "0", "NULL", "0"},
                    {"limit_price", "REAL", "0", "NULL", "0"},
                    {"average_price", "REAL", "0", "NULL", "0"},
                    {"filled_quantity", "REAL", "0", "NULL", "0"},
                    {"tif", "TEXT", "0", "NULL", "0"},
                    {"issue_time", "TEXT", "0", "NULL", "0"},
                    {"transaction_time", "TEXT", "0", "NULL", "0"},
                    {"raw_json", "TEXT", "0", "NULL", "0"}}));
    const auto schema = query_rows(path, "SELECT sql FROM sqlite_master WHERE name = 'orders'");
    ASSERT_EQ(schema.size(), 1u);
    // The column listing above shows neither the unique key nor AUTOINCREMENT, so both are looked
    // for in the stored CREATE statement.
    EXPECT_NE(schema[0][0].find("UNIQUE(order_id, version)"), std::string::npos);
    EXPECT_NE(schema[0][0].find("id INTEGER PRIMARY KEY AUTOINCREMENT"), std::string::npos);

    const auto rows =
        query_rows(path,
                   "SELECT account_id, order_id, order_chain_id, version, instrument, side, order_type, "
                   "status, final_status, quantity, limit_price, average_price, filled_quantity, tif, "
                   "issue_time, transaction_time, raw_json, logged_at IS NOT NULL FROM orders ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"ACC-9", "101", "100", "3", "AAPL", "BUY", "LIMIT", "FILLED", "1",
                                                 "10.0", "187.25", "187.2", "10.0", "NULL", "2023-11-14T22:13:20Z",
                                                 "2023-11-14T22:13:21Z", order_to_json_text(full), "1"}));
    // One entry for each of the 18 selected columns. An empty order still has the account, its
    // JSON text at index 16, and at index 17 a 1 showing that the time of logging was filled in by
    // default.
    std::vector<std::string> empty_row(18, "NULL");
    empty_row[0] = "ACC-9";
    empty_row[16] = order_to_json_text(Order{});
    empty_row[17] = "1";
    EXPECT_EQ(rows[1], empty_row);
}

TEST_F(JournalTest, ReplaceOnSameOrderIdAndVersion) {
    struct Case {
        const char* label;
        Order first;
        Order second;
        Rows expected;  // (order_id, version, status) by id
    };
    // SQLite treats NULLs in a unique key as different from each other, so the key catches a
    // repeat only when id and version are both present. Writing an unchanged order without a
    // version once is therefore a rule the journal itself must keep, and it does not extend to
    // orders without an id.
    const Case cases[] = {
        {"same id and version: the second copy replaces",
         order("1", 5, "WORKING"),
         order("1", 5, "FILLED"),
         {{"1", "5", "FILLED"}}},
        {"new version: both kept",
         order("1", 5, "WORKING"),
         order("1", 6, "FILLED"),
         {{"1", "5", "WORKING"}, {"1", "6", "FILLED"}}},
        {"no version, unchanged: written once",
         order("1", std::nullopt),
         order("1", std::nullopt),
         {{"1", "NULL", "WORKING"}}},
        {"no version, changed: both kept",
         order("1", std::nullopt, "WORKING"),
         order("1", std::nullopt, "FILLED"),
         {{"1", "NULL", "WORKING"}, {"1", "NULL", "FILLED"}}},
        {"no order id: added every time",
         order(std::nullopt, 1),
         order(std::nullopt, 1),
         {{"NULL", "1", "WORKING"}, {"NULL", "1", "WORKING"}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh database for each case, since all of them use the same order id.
        const fs::path path = dir_ / ("replace" + std::to_string(n++) + ".db");
        auto journal = start_journal(path);
        journal.log_orders("A", {c.first});
        journal.log_orders("A", {c.second});
        journal.stop();
        wait_writers_done();
        EXPECT_EQ(query_rows(path, "SELECT order_id, version, status FROM orders ORDER BY id"), c.expected);
    }
}

// IBKR's orders carry no version, and every reconnect reports the working orders again, each time
// to a new journal: an order is journalled again only when something in it changed.
TEST_F(JournalTest, ReconnectsJournalAnUnchangedVersionlessOrderOnce) {
    const fs::path path = dir_ / "orders.db";
    // Values follow from the number: order 2 has quantity 2 and limit 102.0. Equal numbers give
    // equal orders, which is what makes a repeat recognisable.
    const auto working = [](int n) {
        Order o = order(std::to_string(n), std::nullopt, "WORKING");
        o.instrument = "AAPL";
        o.quantity = n;
        o.limitPrice = 100.0 + n;
        o.filledQuantity = 0;
        return o;
    };
    std::vector<Order> book;
    for (int n = 1; n <= 4; ++n) book.push_back(working(n));
    // Reports four orders 25 x 2 = 50 times each and expects four rows. Nothing waits between the
    // rounds, so one journal's writer may still be busy when the next one starts on the same
    // database.
    for (int reconnect = 0; reconnect < 25; ++reconnect) {
        auto journal = start_journal(path);
        journal.log_orders("U1", book);
        journal.log_orders("U1", book);  // the snapshot and the stream may both report it
        journal.stop();
    }
    wait_writers_done();
    EXPECT_EQ(query_rows(path, "SELECT count(*) FROM orders"), (Rows{{"4"}}));

    // What really changes is written: a part fill, a fill, a changed price, and the same order
    // ids in another account (IBKR ids repeat across accounts and sessions).
    Order part = working(1);
    part.filledQuantity = 0.5;
    Order filled = working(2);
    filled.status = "FILLED";
    filled.filledQuantity = 2;
    filled.averagePrice = 102.0;
    Order moved = working(3);
    moved.limitPrice = 99.5;
    // Three rounds again, so each change must be written once and not once per round. Order 4 is
    // unchanged and adds nothing; order 1 under U2 counts as new although U1 has the same id.
    for (int reconnect = 0; reconnect < 3; ++reconnect) {
        auto journal = start_journal(path);
        journal.log_orders("U1", {part, filled, moved, working(4)});
        journal.log_orders("U2", {working(1)});
        journal.stop();
    }
    wait_writers_done();
    // The first four ids belong to the book written earlier, so this selects only what was added
    // since: three changes for U1 and one order for U2.
    EXPECT_EQ(query_rows(path,
                         "SELECT account_id, order_id, status, filled_quantity, limit_price FROM orders "
                         "WHERE id > 4 ORDER BY id"),
              (Rows{{"U1", "1", "WORKING", "0.5", "101.0"},
                    {"U1", "2", "FILLED", "2.0", "102.0"},
                    {"U1", "3", "WORKING", "0.0", "99.5"},
                    {"U2", "1", "WORKING", "0.0", "101.0"}}));
}

TEST_F(JournalTest, EverythingQueuedIsWrittenAfterStopOrDrop) {
    for (const bool explicit_stop : {true, false}) {
        SCOPED_TRACE(explicit_stop ? "stop" : "dropped without stop");
        const fs::path path = dir_ / (explicit_stop ? "stop.db" : "drop.db");
        {
            // Declared in an inner block so that, without an explicit stop, leaving the block
            // destroys the journal and that alone has to end the writer after the queue is empty.
            auto journal = start_journal(path);
            for (int m = 0; m < 20; ++m) {
                std::vector<Order> orders;
                // m * 5 + i runs from 0 to 99 without repeats, so no row can replace another and
                // 100 rows are expected.
                for (int i = 0; i < 5; ++i) orders.push_back(order(std::to_string(m * 5 + i), 1));
                journal.log_orders("A", orders);
            }
            if (explicit_stop) {
                journal.stop();
                journal.log_orders("A", {order("late", 1)});  // after stop: no effect
            }
        }
        wait_writers_done();
        // Comparing both counts catches a lost order as well as one written twice.
        EXPECT_EQ(query_rows(path, "SELECT count(*), count(DISTINCT order_id) FROM orders"), (Rows{{"100", "100"}}));
        EXPECT_TRUE(query_rows(path, "SELECT 1 FROM orders WHERE order_id = 'late'").empty());
    }
}

// Both journals are open at once and are fed in turn, so their two writers compete for the same
// database and have to wait for each other rather than drop rows.
TEST_F(JournalTest, TwoJournalsOnOneFileLoseNothing) {
    const fs::path path = dir_ / "orders.db";
    auto older = start_journal(path);
    auto newer = start_journal(path);
    for (int m = 0; m < 20; ++m) {
        std::vector<Order> a;
        std::vector<Order> b;
        for (int i = 0; i < 5; ++i) {
            // The prefixes keep the ids of the two journals apart: the unique key covers order id
            // and version but not the account, so equal ids would replace each other's rows.
            a.push_back(order("a" + std::to_string(m * 5 + i), 1));
            b.push_back(order("b" + std::to_string(m * 5 + i), 1));
        }
        older.log_orders("A", a);
        newer.log_orders("B", b);
    }
    older.stop();
    newer.stop();
    wait_writers_done();
    EXPECT_EQ(query_rows(path, "SELECT account_id, count(*) FROM orders GROUP BY account_id ORDER BY account_id"),
              (Rows{{"A", "100"}, {"B", "100"}}));
}

// A journal that cannot open its file says so, names the file, and keeps every row until the file
// can be opened: then they are written, in order, and the trouble is gone.
TEST_F(JournalTest, UnusablePathIsReportedAndItsRowsWrittenOnceItCanBe) {
    struct Case {
        const char* name;
        bool folder_is_file;  // a regular file where the folder should be; else a folder at the file
    };
    for (const Case& c : {Case{"file where the folder goes", true}, Case{"folder at the file", false}}) {
        SCOPED_TRACE(c.name);
        const fs::path blocker = dir_ / (c.folder_is_file ? "not-a-folder" : "taken");
        const fs::path path = c.folder_is_file ? blocker / "orders.db" : blocker;
        if (c.folder_is_file) {
            std::ofstream(blocker) << "x";
        } else {
            fs::create_directories(blocker / "inside");
        }

        auto journal = start_journal(path);
        ASSERT_TRUE(testing::wait_until([&] { return journal.trouble().has_value(); }, std::chrono::seconds(30)));
        EXPECT_NE(journal.trouble()->problem.find(path.string()), std::string::npos) << journal.trouble()->problem;
        journal.log_orders("A", {order("1", 1)});
        SendRecord send;
        send.sent_at_ms = 1000;
        send.source = "form";
        send.symbol = "EURUSD";
        send.outcome = "ok";
        journal.log_send(send);
        ASSERT_TRUE(testing::wait_until(
            [&] {
                const auto trouble = journal.trouble();
                return trouble && trouble->held == 2;
            },
            std::chrono::seconds(30)));

        fs::remove_all(blocker);
        ASSERT_TRUE(testing::wait_until([&] { return !journal.trouble().has_value(); }, std::chrono::seconds(30)));
        journal.stop();
        wait_writers_done();
        EXPECT_EQ(query_rows(path, "SELECT order_id FROM orders"), (Rows{{"1"}}));
        EXPECT_EQ(query_rows(path, "SELECT symbol, outcome FROM sends"), (Rows{{"EURUSD", "ok"}}));
    }
}

TEST_F(JournalTest, FailedInsertSkipsTheRestOfThatList) {
    const fs::path path = dir_ / "orders.db";
    // The same table, made to refuse one order id.
    execute(path, R"(CREATE TABLE orders (id INTEGER PRIMARY KEY AUTOINCREMENT,
        logged_at TEXT NOT NULL DEFAULT (datetime('now')), account_id TEXT, order_id TEXT, order_chain_id TEXT,
        version INTEGER, instrument TEXT, side TEXT, order_type TEXT, status TEXT, final_status INTEGER,
        quantity REAL, limit_price REAL, average_price REAL, filled_quantity REAL, tif TEXT, issue_time TEXT,
        transaction_time TEXT, raw_json TEXT, UNIQUE(order_id, version));
        CREATE TRIGGER refuse BEFORE INSERT ON orders WHEN NEW.order_id = 'bad'
        BEGIN SELECT RAISE(ABORT, 'refused'); END;)");

    auto journal = start_journal(path);
    // Order 1 is inserted before the trigger refuses the second and is kept, so a list is not
    // undone as a whole; order 3 comes after the failure and is skipped.
    journal.log_orders("A", {order("1", 1), order("bad", 1), order("3", 1)});
    // A failure ends only the list it happened in: the writer goes on, and order 4 must arrive.
    journal.log_orders("A", {order("4", 1)});
    journal.stop();
    wait_writers_done();
    EXPECT_EQ(query_rows(path, "SELECT order_id FROM orders ORDER BY id"), (Rows{{"1"}, {"4"}}));
}

// The rows of `sql` while a writer may still be creating the file: none when it cannot be read yet.
std::optional<Rows> rows_if_readable(const fs::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::optional<Rows> rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_busy_timeout(db, 1000) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        rows.emplace();
        int stepped;
        while ((stepped = sqlite3_step(st)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const auto* text = sqlite3_column_text(st, i);
                row.emplace_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
            }
            rows->push_back(std::move(row));
        }
        if (stepped != SQLITE_DONE) rows.reset();
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// A full disk, as a file-size limit makes one: the journal says so at once, keeps the rows it
// could not write, and writes every one of them when room comes back.
TEST_F(JournalTest, FullDiskIsReportedAndHeldRowsWrittenWhenRoomComes) {
    const fs::path path = dir_ / "orders.db";
    auto journal = start_journal(path);
    journal.log_orders("A", {order("first", 1)});
    ASSERT_TRUE(testing::wait_until(
        [&] {
            const auto rows = rows_if_readable(path, "SELECT 1 FROM orders");
            return rows && !rows->empty();
        },
        std::chrono::seconds(30)));

    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto old_signal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit full = before;
    full.rlim_cur = 64 * 1024;  // no file of this process grows past it
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    // Orders of a size that soon fills the room left.
    int logged = 0;
    const bool failing = testing::wait_until(
        [&] {
            std::vector<Order> orders;
            for (int i = 0; i < 20; ++i) {
                Order o = order("o" + std::to_string(logged++), 1);
                o.instrument = std::string(400, 'X');
                orders.push_back(std::move(o));
            }
            journal.log_orders("A", orders);
            return journal.trouble().has_value();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(1));
    const auto trouble = journal.trouble();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    std::signal(SIGXFSZ, old_signal);
    ASSERT_TRUE(failing) << "the journal never reported the full disk";
    EXPECT_NE(trouble->problem.find("cannot write " + path.string()), std::string::npos) << trouble->problem;
    EXPECT_GE(trouble->held, 1u);

    ASSERT_TRUE(testing::wait_until([&] { return !journal.trouble().has_value(); }, std::chrono::seconds(30)));
    journal.stop();
    wait_writers_done();
    EXPECT_EQ(query_rows(path, "SELECT count(*) FROM orders"), (Rows{{std::to_string(logged + 1)}}));
}

// A send's row is on disk, pending, before its answer; the answer completes that same row. A row
// still pending when the file is opened again was left by a program that is gone: it reads unknown.
TEST_F(JournalTest, SendRowIsPendingBeforeTheAnswerAndUnknownAfterACrash) {
    const fs::path path = dir_ / "orders.db";
    SendRecord send;
    send.sent_at_ms = 5000;
    send.source = "form";
    send.symbol = "EURUSD";
    send.side = "BUY";
    {
        auto journal = start_journal(path);
        send.key = journal.begin_send(send);
        SendRecord other = send;
        other.symbol = "GBPUSD";
        other.key = journal.begin_send(other);
        ASSERT_TRUE(testing::wait_until(
            [&] {
                const auto rows = rows_if_readable(path, "SELECT 1 FROM sends");
                return rows && rows->size() == 2;
            },
            std::chrono::seconds(30)));
        EXPECT_EQ(query_rows(path, "SELECT symbol, outcome, answered_at FROM sends ORDER BY id"),
                  (Rows{{"EURUSD", "pending", "5000"}, {"GBPUSD", "pending", "5000"}}));

        // A second journal on the file while this program still waits: its rows stay pending.
        auto second = start_journal(path);
        second.log_orders("A", {order("x", 1)});
        second.stop();
        // Its order is written after it has settled the file's pending rows.
        ASSERT_TRUE(testing::wait_until(
            [&] {
                const auto rows = rows_if_readable(path, "SELECT 1 FROM orders WHERE order_id = 'x'");
                return rows && rows->size() == 1;
            },
            std::chrono::seconds(30)));
        EXPECT_EQ(query_rows(path, "SELECT outcome FROM sends ORDER BY id"), (Rows{{"pending"}, {"pending"}}));

        send.answered_at_ms = 5003;
        send.outcome = "ok";
        send.answer = "Order 7 submitted";
        send.broker_order_id = "7";
        journal.log_send(send);
        journal.stop();
        wait_writers_done();
    }
    EXPECT_EQ(query_rows(path, "SELECT symbol, outcome, answered_at - sent_at, broker_order_id FROM sends ORDER BY id"),
              (Rows{{"EURUSD", "ok", "3", "7"}, {"GBPUSD", "pending", "0", "NULL"}}));
    // A row a killed program left pending; GBPUSD's answer is still awaited by this one.
    execute(path,
            "INSERT INTO sends (sent_at, answered_at, source, symbol, outcome) "
            "VALUES (6000, 6000, 'form', 'USDJPY', 'pending')");
    {
        auto reopened = start_journal(path);
        reopened.stop();
        wait_writers_done();
    }
    EXPECT_EQ(query_rows(path, "SELECT symbol, outcome FROM sends ORDER BY id"),
              (Rows{{"EURUSD", "ok"}, {"GBPUSD", "pending"}, {"USDJPY", "unknown"}}));
}

// The day's orders as the journal recalls them after a restart: each order once, at its last
// version, under its account, with the earliest time any version gave, and nothing logged before
// the bound.
TEST_F(JournalTest, RecallsEachOrderOfTheDayAtItsLastVersionWithItsEarliestTime) {
    const fs::path path = dir_ / "orders.db";
    {
        auto journal = start_journal(path);
        Order sent = order("7", std::nullopt);
        sent.issueTime = "2027-01-04T21:00:05Z";
        Order cancelled = order("7", std::nullopt, "CANCELLED");
        cancelled.issueTime = "2027-01-04T21:00:05Z";
        // A later session saw the order again and gave it a later time.
        Order seen_again = order("7", std::nullopt, "CANCELLED");
        seen_again.issueTime = "2027-01-04T22:30:00Z";
        Order other = order("7", std::nullopt, "FILLED");  // the same id on another account
        journal.log_orders("DU1", {sent});
        journal.log_orders("DU1", {cancelled});
        journal.log_orders("DU1", {seen_again});
        journal.log_orders("DU2", {other});
        journal.log_orders("DU1", {order("8", std::nullopt, "FILLED")});
        journal.stop();
        wait_writers_done();
    }
    // One row logged on an earlier day, by SQLite's clock text.
    execute(path, "UPDATE orders SET logged_at = '2000-01-03 12:00:00' WHERE order_id = '8'");
    auto reader = JournalReader::open(path);
    ASSERT_TRUE(reader) << reader.error();
    const std::int64_t since =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() -
        3'600'000;
    auto recalled = recall_orders_since(*reader, since);
    ASSERT_TRUE(recalled) << recalled.error();
    ASSERT_EQ(recalled->size(), 2u);
    EXPECT_EQ((*recalled)[0].account, "DU1");
    EXPECT_EQ((*recalled)[0].order.orderId, "7");
    EXPECT_EQ((*recalled)[0].order.status, "CANCELLED");
    EXPECT_EQ((*recalled)[0].order.issueTime, "2027-01-04T21:00:05Z");
    EXPECT_EQ((*recalled)[1].account, "DU2");
    EXPECT_EQ((*recalled)[1].order.status, "FILLED");
    // Nothing is recalled from before the bound.
    auto later = recall_orders_since(*reader, since + 86'400'000);
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->empty());
}

}  // namespace
}  // namespace tessmoor
