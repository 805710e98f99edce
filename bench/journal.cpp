// The order journal: one Log of 10,000 orders through OrderJournal (channel, writer thread,
// prepared insert), against a bare loop of the same inserts through the SQLite C API with the same
// pragmas in the same run. Prints orders per second for both and their ratio (target >= 0.7).
//
// Both write to a fresh file in the folder given as the first argument (default /dev/shm when it
// exists): on a disk every autocommit insert waits for its own sync, and the figures would
// measure the disk rather than the journal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include "tessmoor/journal.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The order ids count up from 900000 without repeats, so no two orders share an id and version and
// every insert adds a row instead of replacing one. averagePrice is not set here, which makes the
// bare loop bind a null for it.
std::vector<tessmoor::Order> make_orders(int count) {
    std::vector<tessmoor::Order> orders;
    orders.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        tessmoor::Order o;
        o.account = "default:DEMO123";
        o.orderId = std::to_string(900000 + i);
        o.orderChainId = o.orderId;
        o.version = 1 + i % 5;
        o.type = "LIMIT";
        o.instrument = "AAPL";
        o.status = "WORKING";
        o.finalStatus = false;
        o.side = i % 2 == 0 ? "BUY" : "SELL";
        o.tif = "DAY";
        o.timeInForce = "DAY";
        o.issueTime = "2023-11-14T22:13:20Z";
        o.transactionTime = "2023-11-14T22:13:21Z";
        o.quantity = 100;
        // The remainder is taken before the multiplication, so limits run from 187.25 to 188.24
        // and start over every 100 orders.
        o.limitPrice = 187.25 + i % 100 * 0.01;
        o.filledQuantity = 0;
        o.remainingQuantity = 100;
        orders.push_back(std::move(o));
    }
    return orders;
}

// Linux lists each thread of the process as a folder here, with its name in comm. A thread that
// ends between the listing and the read gives an empty name and does not match. The search covers
// the whole process, so it can only tell when one journal has ended if no other is running.
bool writer_running() {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "order-logger") return true;
    }
    return false;
}

// Returns the wall time from opening the journal until its writer thread is gone, or -1 when it
// cannot start. The wait polls every 2 ms, so the figure can be about that much too long.
double journal_seconds(const fs::path& path, const std::vector<tessmoor::Order>& orders) {
    const auto start = Clock::now();
    auto journal = tessmoor::OrderJournal::start(path);
    if (!journal) return -1;
    journal->log_orders("default:DEMO123", orders);
    journal->stop();
    // The writer ends once everything is in the file and the database is closed.
    while (writer_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// SQLite fills id and logged_at itself; the insert below supplies the other 17 columns. The UNIQUE
// pair is what OR REPLACE reacts to.
constexpr const char* kCreate = R"(CREATE TABLE IF NOT EXISTS orders (
    id INTEGER PRIMARY KEY AUTOINCREMENT, logged_at TEXT NOT NULL DEFAULT (datetime('now')),
    account_id TEXT, order_id TEXT, order_chain_id TEXT, version INTEGER, instrument TEXT, side TEXT,
    order_type TEXT, status TEXT, final_status INTEGER, quantity REAL, limit_price REAL, average_price REAL,
    filled_quantity REAL, tif TEXT, issue_time TEXT, transaction_time TEXT, raw_json TEXT,
    UNIQUE(order_id, version));)";

// The numbers ?1 to ?17 are the indexes used by the bind calls in bare_seconds, so a change to the
// column order has to be made in both places.
constexpr const char* kInsert =
    "INSERT OR REPLACE INTO orders (account_id, order_id, order_chain_id, version, instrument, side, order_type, "
    "status, final_status, quantity, limit_price, average_price, filled_quantity, tif, issue_time, "
    "transaction_time, raw_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
    "?17)";

// The same work without channel or thread: open, pragmas, table, and one prepared insert per order
// (including the order's raw JSON, which is part of every row).
double bare_seconds(const fs::path& path, const std::vector<tessmoor::Order>& orders) {
    // The clock starts before the database is opened and is read after it is closed, matching the
    // span that journal_seconds covers.
    const auto start = Clock::now();
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_busy_timeout(db, 5000);
    // This mode keeps "-wal" and "-shm" files next to the database, which is why remove_db deletes
    // three names.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr);
    const std::string account = "default:DEMO123";
    // SQLITE_STATIC means SQLite does not copy the text, so it must stay unchanged until the row
    // has been stepped. The orders belong to the caller and outlive the loop.
    const auto text = [&](int i, const std::optional<std::string>& v) {
        if (v) {
            sqlite3_bind_text(stmt, i, v->data(), static_cast<int>(v->size()), SQLITE_STATIC);
        } else {
            // An absent value needs an explicit null: sqlite3_reset keeps old bindings, so the
            // previous order's value would otherwise be written again.
            sqlite3_bind_null(stmt, i);
        }
    };
    const auto real = [&](int i, const std::optional<double>& v) {
        if (v) {
            sqlite3_bind_double(stmt, i, *v);
        } else {
            sqlite3_bind_null(stmt, i);
        }
    };
    for (const auto& o : orders) {
        // SQLite points into this string as well. It lives until the end of the iteration, past
        // the step that reads it, and the next iteration binds a new one before stepping.
        const std::string raw = tessmoor::order_to_json_text(o);
        sqlite3_bind_text(stmt, 1, account.data(), static_cast<int>(account.size()), SQLITE_STATIC);
        text(2, o.orderId);
        text(3, o.orderChainId);
        // The version here and finalStatus below are read without a check, so every order must
        // carry both, as those from make_orders do.
        sqlite3_bind_int64(stmt, 4, *o.version);
        text(5, o.instrument);
        text(6, o.side);
        text(7, o.type);
        text(8, o.status);
        sqlite3_bind_int(stmt, 9, *o.finalStatus ? 1 : 0);
        real(10, o.quantity);
        real(11, o.limitPrice);
        real(12, o.averagePrice);
        real(13, o.filledQuantity);
        text(14, o.tif);
        text(15, o.issueTime);
        text(16, o.transactionTime);
        sqlite3_bind_text(stmt, 17, raw.data(), static_cast<int>(raw.size()), SQLITE_STATIC);
        // An insert returns no rows, so success is SQLITE_DONE rather than SQLITE_ROW. No
        // transaction is open, so each step commits on its own.
        if (sqlite3_step(stmt) != SQLITE_DONE) std::fprintf(stderr, "bare insert failed\n");
        sqlite3_reset(stmt);
    }
    // The statement goes first, because sqlite3_close refuses to close a connection that still has
    // unfinalized statements.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The error code overload keeps a missing file from throwing, which is normal for the two side
// files once SQLite has removed them on closing.
void remove_db(const fs::path& path) {
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix, ignored);
}

}  // namespace

int main(int argc, char** argv) {
    constexpr int kOrders = 10000;
    constexpr int kRounds = 5;
    const fs::path folder =
        argc > 1 ? fs::path(argv[1]) : (fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path());
    const auto orders = make_orders(kOrders);
    // The process id in the file names keeps two runs in the same folder from sharing a database.
    const std::string tag = std::to_string(getpid());

    std::vector<double> journal;
    std::vector<double> bare;
    for (int round = 0; round < kRounds; ++round) {
        // The names repeat in every round, so the removal at the end of the round is needed: the
        // same order ids in a leftover table would measure replacing rows instead of adding them.
        const fs::path a = folder / ("tessmoor-bench-journal-" + tag + ".db");
        const fs::path b = folder / ("tessmoor-bench-bare-" + tag + ".db");
        journal.push_back(journal_seconds(a, orders));
        bare.push_back(bare_seconds(b, orders));
        remove_db(a);
        remove_db(b);
    }
    std::sort(journal.begin(), journal.end());
    std::sort(bare.begin(), bare.end());
    // Index 2 of five sorted times, the median.
    const double j = journal[kRounds / 2];
    const double r = bare[kRounds / 2];
    // A failed start is recorded as -1 and sorts to the front, so the median turns negative once
    // three of the five rounds have failed.
    if (j <= 0) {
        std::fprintf(stderr, "journal did not start\n");
        return 1;
    }
    std::printf("folder                          %s\n", folder.c_str());
    std::printf("orders in one Log               %d\n", kOrders);
    std::printf("OrderJournal                    %.0f orders/s (%.1f ms)\n", kOrders / j, j * 1e3);
    std::printf("bare SQLite loop                %.0f orders/s (%.1f ms)\n", kOrders / r, r * 1e3);
    // Speed is the inverse of time, so the bare time goes on top: 0.07 s bare against 0.10 s for
    // the journal gives 0.70.
    std::printf("ratio journal / bare (speed)    %.2f (target >= 0.70)\n", r / j);
    return 0;
}
