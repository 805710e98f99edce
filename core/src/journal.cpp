// The order journal: an "order-logger" thread that owns one SQLite connection and writes every
// order list it is handed into orders.db, and every order the terminal sent into its sends table,
// so the screen never waits for the disk. A database that cannot be opened, or a disk that cannot
// take a write (full, gone, read-only), is reported through the journal's trouble(): the rows are
// kept in memory, in order, and written when the file takes them again. An order the database
// itself refuses (a constraint) skips the rest of that list, as it would the next time.
#include "tessmoor/journal.hpp"
#include "tessmoor/platform.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <sqlite3.h>

namespace tessmoor {

struct JournalHealth {
    std::mutex mutex;
    std::string problem;
    std::size_t held = 0;
};

namespace {

// How many writer threads of this process are still running. Never destroyed: detached writers
// may still touch it while the process exits.
struct WriterCount {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};
WriterCount& writer_count() {
    static auto* count = new WriterCount;
    return *count;
}

// Counts one writer from before its thread starts until the thread is done with the database.
class WriterTicket {
public:
    WriterTicket() {
        std::lock_guard lock(writer_count().mutex);
        ++writer_count().running;
    }
    ~WriterTicket() {
        if (!held_) return;
        WriterCount& count = writer_count();
        std::lock_guard lock(count.mutex);
        --count.running;
        count.ended.notify_all();
    }
    WriterTicket(WriterTicket&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    WriterTicket(const WriterTicket&) = delete;
    WriterTicket& operator=(const WriterTicket&) = delete;
    WriterTicket& operator=(WriterTicket&&) = delete;

private:
    bool held_ = true;
};

// The rows begun as pending whose answer is not journalled yet, by key: the file and the row's id.
// Process-wide, because a send begun on one journal may be completed on the next one (the
// connection was made again meanwhile, with a new journal on the same file).
struct PendingRows {
    std::mutex mutex;
    std::map<std::uint64_t, std::pair<std::string, std::int64_t>> rows;
    std::uint64_t next_key = 1;
};
PendingRows& pending_rows() {
    static auto* rows = new PendingRows;
    return *rows;
}

// A failure of the disk or of the file rather than of one row: writing the same row later may work.
bool disk_trouble(int code) {
    switch (code & 0xFF) {
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_NOMEM:
        case SQLITE_PROTOCOL:
        case SQLITE_PERM: return true;
        default: return false;
    }
}

// How long the writer waits before it tries a failing file again.
constexpr auto kRetryEvery = std::chrono::milliseconds(500);
// At most this many messages are kept in memory for a file that cannot be written; beyond, the
// oldest are dropped and counted in the trouble shown.
constexpr std::size_t kHeldLimit = 100000;

constexpr const char* kWalPragma = "PRAGMA journal_mode=WAL;";

constexpr const char* kCreateTable = R"(CREATE TABLE IF NOT EXISTS orders (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            logged_at TEXT NOT NULL DEFAULT (datetime('now')),
            account_id TEXT,
            order_id TEXT,
            order_chain_id TEXT,
            version INTEGER,
            instrument TEXT,
            side TEXT,
            order_type TEXT,
            status TEXT,
            final_status INTEGER,
            quantity REAL,
            limit_price REAL,
            average_price REAL,
            filled_quantity REAL,
            tif TEXT,
            issue_time TEXT,
            transaction_time TEXT,
            raw_json TEXT,
            UNIQUE(order_id, version)
            );)";

// An order with a version is kept once per version (UNIQUE(order_id, version) replaces the copy).
// IBKR's orders have no version, and a NULL never equals another in that key, so each reconnect's
// snapshot of the working orders would add every one of them again: such an order is written
// only when it differs from its latest row in the same account (status, filled quantity, price…;
// raw_json holds every field). The check and the insert are one statement, so a second journal
// on the same file cannot slip a copy in between.
constexpr const char* kInsert = R"(INSERT OR REPLACE INTO orders (
            account_id, order_id, order_chain_id, version, instrument, side, order_type, status,
            final_status, quantity, limit_price, average_price, filled_quantity, tif, issue_time,
            transaction_time, raw_json
            ) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17
            WHERE ?4 IS NOT NULL OR ?2 IS NULL
               OR ?17 IS NOT (SELECT raw_json FROM orders
                              WHERE order_id = ?2 AND account_id IS ?1 AND version IS NULL
                              ORDER BY id DESC LIMIT 1))";

// The sends table: one row per order the terminal sent. Times are milliseconds since 1970-01-01
// UTC; the fill columns stay empty until the order the send created is journalled as FILLED.
// Slippage is signed so that positive is worse for the trader: a buy filled above the ask on
// screen, a sell below the bid; slippage_money is that times the filled quantity. Both are rounded
// to 8 decimals: a difference of two binary prices would otherwise read -0.00999999999999091.
constexpr const char* kCreateSends = R"(CREATE TABLE IF NOT EXISTS sends (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            sent_at INTEGER NOT NULL,
            answered_at INTEGER NOT NULL,
            source TEXT NOT NULL,
            broker TEXT,
            account TEXT,
            symbol TEXT,
            side TEXT,
            order_type TEXT,
            tif TEXT,
            quantity REAL,
            price REAL,
            bid REAL,
            ask REAL,
            last REAL,
            outcome TEXT NOT NULL,
            answer TEXT,
            broker_order_id TEXT,
            fill_price REAL,
            filled_quantity REAL,
            slippage REAL,
            slippage_money REAL,
            stop_price REAL,
            parent_order_id TEXT,
            kind TEXT NOT NULL DEFAULT 'new'
            );
            CREATE INDEX IF NOT EXISTS sends_by_order ON sends(broker_order_id);
            CREATE INDEX IF NOT EXISTS sends_by_time ON sends(sent_at);)";

// What a file of the first sends schema gains: the stop price, a bracket child's parent, and
// whether the send placed, replaced or cancelled an order (its rows were all new orders).
constexpr const char* kSendsVersion2 = R"(ALTER TABLE sends ADD COLUMN stop_price REAL;
            ALTER TABLE sends ADD COLUMN parent_order_id TEXT;
            ALTER TABLE sends ADD COLUMN kind TEXT NOT NULL DEFAULT 'new';)";

// The executions table: one row per fill, keyed by the broker's execution id. The broker reports
// a fill's pieces apart and more than once (TWS: the execution, its commission report in either
// order, and both again in the day's list at every connect), so every write merges into the row:
// a value already kept stays unless the new message carries one. A commission report for an
// execution not seen yet makes a row of its own, completed when the execution comes.
constexpr const char* kCreateExecutions = R"(CREATE TABLE IF NOT EXISTS executions (
            exec_id TEXT PRIMARY KEY,
            logged_at TEXT NOT NULL DEFAULT (datetime('now')),
            order_id TEXT,
            account TEXT,
            symbol TEXT,
            side TEXT,
            quantity REAL,
            price REAL,
            time TEXT,
            exchange TEXT,
            commission REAL,
            commission_currency TEXT,
            realized_pnl REAL,
            liquidity TEXT
            );
            CREATE INDEX IF NOT EXISTS executions_by_order ON executions(order_id);)";

constexpr const char* kMergeExecution = R"(INSERT INTO executions (
            exec_id, order_id, account, symbol, side, quantity, price, time, exchange, commission,
            commission_currency, realized_pnl, liquidity
            ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)
            ON CONFLICT(exec_id) DO UPDATE SET
            order_id = COALESCE(excluded.order_id, order_id),
            account = COALESCE(excluded.account, account),
            symbol = COALESCE(excluded.symbol, symbol),
            side = COALESCE(excluded.side, side),
            quantity = COALESCE(excluded.quantity, quantity),
            price = COALESCE(excluded.price, price),
            time = COALESCE(excluded.time, time),
            exchange = COALESCE(excluded.exchange, exchange),
            commission = COALESCE(excluded.commission, commission),
            commission_currency = COALESCE(excluded.commission_currency, commission_currency),
            realized_pnl = COALESCE(excluded.realized_pnl, realized_pnl),
            liquidity = COALESCE(excluded.liquidity, liquidity))";

// A row begun as pending, completed with the answer (the same columns as an insert, by row id).
constexpr const char* kCompleteSend = R"(UPDATE sends SET
            sent_at = ?1, answered_at = ?2, source = ?3, broker = ?4, account = ?5, symbol = ?6, side = ?7,
            order_type = ?8, tif = ?9, quantity = ?10, price = ?11, bid = ?12, ask = ?13, last = ?14,
            outcome = ?15, answer = ?16, broker_order_id = ?17, stop_price = ?18, parent_order_id = ?19,
            kind = ?20
            WHERE id = ?21)";

constexpr const char* kInsertSend = R"(INSERT INTO sends (
            sent_at, answered_at, source, broker, account, symbol, side, order_type, tif, quantity,
            price, bid, ask, last, outcome, answer, broker_order_id, stop_price, parent_order_id, kind
            ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20))";

// The fill of one order reaches the latest send that created it in the same account (broker ids
// may repeat across accounts, and IBKR's across sessions).
constexpr const char* kApplyFill = R"(UPDATE sends SET
            fill_price = ?1,
            filled_quantity = ?2,
            slippage = round(CASE side WHEN 'BUY' THEN ?1 - ask WHEN 'SELL' THEN bid - ?1 END, 8),
            slippage_money = round((CASE side WHEN 'BUY' THEN ?1 - ask WHEN 'SELL' THEN bid - ?1 END) * ?2, 8)
            WHERE id = (SELECT MAX(id) FROM sends
                        WHERE broker_order_id IN (?3, ?4) AND account IS ?5 AND outcome = 'ok'
                          AND kind = 'new'))";

// A rejection that came after the send was answered: the send that created the order no longer
// reads "ok", and its answer gains the broker's reason.
constexpr const char* kApplyRejection = R"(UPDATE sends SET
            outcome = 'rejected',
            answer = substr(COALESCE(answer, '') || ' — ' || ?1, 1, 1024)
            WHERE id = (SELECT MAX(id) FROM sends
                        WHERE broker_order_id = ?2 AND account IS ?3 AND outcome = 'ok' AND kind = 'new'))";

// The filled order a send created, when it was journalled before the send's row was written.
constexpr const char* kFindFill = R"(SELECT average_price, filled_quantity FROM orders
            WHERE (order_id = ?1 OR order_chain_id = ?1) AND account_id IS ?2 AND status = 'FILLED'
              AND average_price IS NOT NULL
            ORDER BY id DESC LIMIT 1)";

// A second journal on the same file (a new connection while the previous writer still drains its
// queue) must wait for the other's write to finish rather than lose its orders to SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;

// Runs a set-up statement. Switching a new file to WAL while another connection is doing the same
// can fail with SQLITE_BUSY without the busy handler ever being asked (SQLite will not wait while
// it holds a lock the other side needs), so the set-up statements are retried here within the
// same bound as the busy timeout.
int execute_setup(sqlite3* db, const char* sql) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        const int result = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if ((result & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class Database {
public:
    Database() = default;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database() { close(); }

    bool is_open() const { return db_ != nullptr && opened_; }

    // Steps 1 to 4 of the writer: folder, file, WAL mode, table, then the rows a program that is
    // gone left pending. The error text on failure, the database closed again.
    std::optional<std::string> open(const std::filesystem::path& path) {
        close();
        auto error = open_steps(path);
        if (error) {
            close();
            return error;
        }
        path_ = platform::path_to_utf8(path);
        opened_ = true;
        settle_pending();
        return std::nullopt;
    }

    // The text of the last failure that may pass (a full disk), for the trouble shown.
    const std::string& failure() const { return failure_; }

    // Writes one message; false when the disk failed it and it must be tried again later.
    bool write(const JournalMessage& message) {
        failure_.clear();
        if (const auto* log = std::get_if<journal::Log>(&message)) log_orders(*log);
        if (const auto* send = std::get_if<journal::Send>(&message)) log_send(*send);
        if (const auto* rejected = std::get_if<journal::Rejected>(&message)) log_rejection(*rejected);
        if (const auto* executions = std::get_if<journal::Executions>(&message)) log_executions(*executions);
        return failure_.empty();
    }

private:
    void close() {
        for (sqlite3_stmt** statement : {&insert_, &insert_send_, &complete_send_, &find_fill_, &apply_fill_,
                                         &apply_rejection_, &merge_execution_}) {
            if (*statement != nullptr) sqlite3_finalize(*statement);
            *statement = nullptr;
        }
        if (db_ != nullptr) sqlite3_close(db_);
        db_ = nullptr;
        opened_ = false;
    }

    // Notes a failed step: a failure of the disk makes the message one to try again.
    void failed(int code) {
        if (!disk_trouble(code)) return;
        failure_ = "cannot write " + path_ + ": " + std::string(sqlite3_errstr(code & 0xFF));
    }

    // Rows left pending by a program that ended before their answer: the broker may have the
    // order, so they read "unknown". Rows this process still waits on are left as they are.
    void settle_pending() {
        if (!has_sends_) return;
        std::string live;
        {
            PendingRows& pending = pending_rows();
            std::lock_guard lock(pending.mutex);
            for (const auto& [key, row] : pending.rows)
                if (row.first == path_) live += (live.empty() ? "" : ",") + std::to_string(row.second);
        }
        const std::string sql =
            "UPDATE sends SET outcome = 'unknown', answer = 'no answer journalled: the terminal ended first' "
            "WHERE outcome = 'pending'" +
            (live.empty() ? std::string() : " AND id NOT IN (" + live + ")");
        (void)execute_setup(db_, sql.c_str());
    }

    std::optional<std::string> open_steps(const std::filesystem::path& path) {
        const auto folder = path.parent_path();
        if (!folder.empty()) {
            std::error_code error;
            std::filesystem::create_directories(folder, error);
            if (error) return "Failed to create DB directory: " + error.message();
        }
        const int opened = sqlite3_open_v2(platform::path_to_utf8(path).c_str(), &db_,
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (opened != SQLITE_OK) {
            return "Failed to open orders DB: " +
                   std::string(db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(opened));
        }
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        if (execute_setup(db_, kWalPragma) != SQLITE_OK) {
            return "Failed to set WAL mode: " + std::string(sqlite3_errmsg(db_));
        }
        if (execute_setup(db_, kCreateTable) != SQLITE_OK) {
            return "Failed to create orders table: " + std::string(sqlite3_errmsg(db_));
        }
        // The sends table is added to an older file without touching its orders. A failure here
        // costs the sends, never the orders: the orders table goes on being written.
        upgrade_schema();
        return std::nullopt;
    }

    // Writes the orders in list order, each insert committing on its own; stops at the first
    // insert that does not finish. A filled order passes its fill to the send that created it.
    // Written again after a failure of the disk, the orders already in are unchanged.
    void log_orders(const journal::Log& message) {
        for (const Order& order : message.orders) {
            const Inserted inserted = insert(message.account_id, order);
            if (inserted == Inserted::Failed) return;
            // An unchanged order passed its fill on when it was first written.
            if (inserted == Inserted::Unchanged) continue;
            if (has_sends_ && order.status && *order.status == "FILLED" && order.averagePrice)
                apply_fill(
                    order.orderId, order.orderChainId, message.account_id, *order.averagePrice,
                    order.filledQuantity ? std::optional<double>(std::abs(*order.filledQuantity)) : order.quantity);
        }
    }

    // Merges each record into its execution's row, in order; stops at the first that fails. A
    // record merged again after a failure of the disk changes nothing more.
    void log_executions(const journal::Executions& message) {
        if (!has_sends_) return;
        if (!prepare(merge_execution_, kMergeExecution)) return failed(sqlite3_errcode(db_));
        sqlite3_stmt* st = merge_execution_;
        const auto text = [&](int index, const std::optional<std::string>& value) {
            if (value && !value->empty()) {
                sqlite3_bind_text64(st, index, value->data(), value->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            } else {
                sqlite3_bind_null(st, index);
            }
        };
        const auto real = [&](int index, const std::optional<double>& value) {
            if (value && std::isfinite(*value)) {
                sqlite3_bind_double(st, index, *value);
            } else {
                sqlite3_bind_null(st, index);
            }
        };
        for (const ExecutionRecord& e : message.executions) {
            if (e.exec_id.empty()) continue;
            sqlite3_bind_text64(st, 1, e.exec_id.data(), e.exec_id.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            text(2, e.order_id);
            text(3, e.account);
            text(4, e.symbol);
            text(5, e.side);
            real(6, e.quantity);
            real(7, e.price);
            text(8, e.time);
            text(9, e.exchange);
            real(10, usable_fill_money(e.commission));
            text(11, e.commission_currency);
            real(12, usable_fill_money(e.realized_pnl));
            text(13, e.liquidity);
            const int stepped = sqlite3_step(st);
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
            if (stepped != SQLITE_DONE) return failed(stepped);
        }
    }

    void log_rejection(const journal::Rejected& message) {
        if (!has_sends_) return;
        if (!prepare(apply_rejection_, kApplyRejection)) return;
        sqlite3_stmt* st = apply_rejection_;
        for (const auto& [index, value] :
             {std::pair<int, const std::string*>{1, &message.reason}, {2, &message.order_id}, {3, &message.account_id}})
            sqlite3_bind_text64(st, index, value->data(), value->size(), SQLITE_STATIC, SQLITE_UTF8);
        const int stepped = sqlite3_step(st);
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        if (stepped != SQLITE_DONE) failed(stepped);
        // The send's answer has not come yet: its row is written as rejected when it does.
        if (stepped == SQLITE_DONE && sqlite3_changes(db_) == 0)
            early_rejections_[{message.account_id, message.order_id}] = message.reason;
    }

    void log_send(const journal::Send& message) {
        if (!has_sends_) return;
        SendRecord r = message.record;
        if (r.outcome == "ok" && r.kind == "new" && r.broker_order_id) {
            const auto early = early_rejections_.find({r.account.value_or(""), *r.broker_order_id});
            if (early != early_rejections_.end()) {
                r.outcome = "rejected";
                r.answer += " — " + early->second;
                early_rejections_.erase(early);
            }
        }
        // A row begun as pending is completed in place, when this file holds it.
        std::optional<std::int64_t> row_id;
        if (r.key != 0 && r.outcome != "pending") {
            PendingRows& pending = pending_rows();
            std::lock_guard lock(pending.mutex);
            const auto found = pending.rows.find(r.key);
            if (found != pending.rows.end() && found->second.first == path_) row_id = found->second.second;
        }
        if (row_id && !prepare(complete_send_, kCompleteSend)) return failed(sqlite3_errcode(db_));
        if (!row_id && !prepare(insert_send_, kInsertSend)) return failed(sqlite3_errcode(db_));
        sqlite3_stmt* st = row_id ? complete_send_ : insert_send_;
        // Copied by SQLite: some of the texts below are temporaries.
        const auto text = [&](int index, const std::optional<std::string>& value) {
            if (value) {
                sqlite3_bind_text64(st, index, value->data(), value->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            } else {
                sqlite3_bind_null(st, index);
            }
        };
        const auto real = [&](int index, const std::optional<double>& value) {
            if (value && std::isfinite(*value)) {
                sqlite3_bind_double(st, index, *value);
            } else {
                sqlite3_bind_null(st, index);
            }
        };
        sqlite3_bind_int64(st, 1, r.sent_at_ms);
        sqlite3_bind_int64(st, 2, r.answered_at_ms);
        text(3, r.source);
        text(4, r.broker);
        text(5, r.account);
        text(6, r.symbol);
        text(7, r.side);
        text(8, r.order_type);
        text(9, r.tif);
        real(10, r.quantity);
        real(11, r.price);
        real(12, r.bid);
        real(13, r.ask);
        real(14, r.last);
        text(15, r.outcome);
        const std::string answer = cut_send_answer(r.answer);
        text(16, answer);
        text(17, r.broker_order_id);
        real(18, r.stop_price);
        text(19, r.parent_order_id);
        text(20, r.kind);
        if (row_id) sqlite3_bind_int64(st, 21, *row_id);
        const int stepped = sqlite3_step(st);
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        if (stepped != SQLITE_DONE) return failed(stepped);
        if (r.key != 0) {
            PendingRows& pending = pending_rows();
            std::lock_guard lock(pending.mutex);
            if (r.outcome == "pending")
                pending.rows[r.key] = {path_, sqlite3_last_insert_rowid(db_)};
            else
                pending.rows.erase(r.key);
        }
        if (!r.broker_order_id || r.outcome != "ok" || r.kind != "new") return;
        // The fill may have been journalled first (an order that filled at once, reported by the
        // stream before the place answer came back).
        if (!prepare(find_fill_, kFindFill)) return;
        sqlite3_bind_text64(find_fill_, 1, r.broker_order_id->data(), r.broker_order_id->size(), SQLITE_STATIC,
                            SQLITE_UTF8);
        text_bind(find_fill_, 2, r.account);
        std::optional<double> price, quantity;
        if (sqlite3_step(find_fill_) == SQLITE_ROW) {
            price = sqlite3_column_double(find_fill_, 0);
            if (sqlite3_column_type(find_fill_, 1) != SQLITE_NULL)
                quantity = std::abs(sqlite3_column_double(find_fill_, 1));
        }
        sqlite3_reset(find_fill_);
        sqlite3_clear_bindings(find_fill_);
        if (price) apply_fill(r.broker_order_id, std::nullopt, r.account.value_or(""), *price, quantity);
    }

private:
    static void text_bind(sqlite3_stmt* st, int index, const std::optional<std::string>& value) {
        if (value) {
            sqlite3_bind_text64(st, index, value->data(), value->size(), SQLITE_STATIC, SQLITE_UTF8);
        } else {
            sqlite3_bind_null(st, index);
        }
    }

    bool prepare(sqlite3_stmt*& statement, const char* sql) {
        if (statement != nullptr) return true;
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
            statement = nullptr;
            return false;
        }
        return true;
    }

    // Brings a file of an older schema to this one — the sends table added to a file without one,
    // the new columns to a file of the first sends schema, the executions table to every older
    // file — in one transaction with the version bump, so that a reader sees either the old schema
    // or the whole new one, its rows unchanged. A file of a newer schema is left as it is; its
    // sends and executions tables are then not written.
    void upgrade_schema() {
        const int version = user_version();
        if (version < 0) return;
        if (version >= kJournalSchemaVersion) {
            has_sends_ = version == kJournalSchemaVersion;
            return;
        }
        std::string steps;
        if (version == 0) steps += kCreateSends;
        if (version == 1) steps += kSendsVersion2;
        steps += kCreateExecutions;
        const std::string upgrade =
            "BEGIN IMMEDIATE;" + steps + "PRAGMA user_version = " + std::to_string(kJournalSchemaVersion) + ";COMMIT;";
        if (execute_setup(db_, upgrade.c_str()) != SQLITE_OK) {
            sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
            // Another writer may have upgraded the file meanwhile.
            has_sends_ = user_version() == kJournalSchemaVersion;
            return;
        }
        has_sends_ = true;
    }

    int user_version() {
        sqlite3_stmt* st = nullptr;
        int version = -1;
        if (sqlite3_prepare_v2(db_, "PRAGMA user_version;", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            version = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        return version;
    }

    void apply_fill(const std::optional<std::string>& order_id, const std::optional<std::string>& chain_id,
                    const std::string& account, double price, std::optional<double> quantity) {
        if (!order_id && !chain_id) return;
        if (!std::isfinite(price) || !prepare(apply_fill_, kApplyFill)) return;
        sqlite3_bind_double(apply_fill_, 1, price);
        if (quantity && std::isfinite(*quantity)) {
            sqlite3_bind_double(apply_fill_, 2, *quantity);
        } else {
            sqlite3_bind_null(apply_fill_, 2);
        }
        text_bind(apply_fill_, 3, order_id);
        text_bind(apply_fill_, 4, chain_id);
        sqlite3_bind_text64(apply_fill_, 5, account.data(), account.size(), SQLITE_STATIC, SQLITE_UTF8);
        (void)sqlite3_step(apply_fill_);
        sqlite3_reset(apply_fill_);
        sqlite3_clear_bindings(apply_fill_);
    }

    enum class Inserted { Written, Unchanged, Failed };

    Inserted insert(const std::string& account_id, const Order& order) {
        if (insert_ == nullptr &&
            sqlite3_prepare_v3(db_, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &insert_, nullptr) != SQLITE_OK) {
            insert_ = nullptr;
            failed(sqlite3_errcode(db_));
            return Inserted::Failed;
        }
        const std::string raw_json = order_to_json_text(order);

        // Texts are bound without a copy: the order and raw_json outlive the step below.
        const auto text = [&](int index, const std::string* value) {
            if (value != nullptr) {
                sqlite3_bind_text64(insert_, index, value->data(), value->size(), SQLITE_STATIC, SQLITE_UTF8);
            } else {
                sqlite3_bind_null(insert_, index);
            }
        };
        const auto opt = [](const std::optional<std::string>& value) { return value ? &*value : nullptr; };
        const auto real = [&](int index, const std::optional<double>& value) {
            if (value) {
                sqlite3_bind_double(insert_, index, *value);
            } else {
                sqlite3_bind_null(insert_, index);
            }
        };
        text(1, &account_id);
        text(2, opt(order.orderId));
        text(3, opt(order.orderChainId));
        if (order.version) {
            sqlite3_bind_int64(insert_, 4, *order.version);
        } else {
            sqlite3_bind_null(insert_, 4);
        }
        text(5, opt(order.instrument));
        text(6, opt(order.side));
        text(7, opt(order.type));
        text(8, opt(order.status));
        if (order.finalStatus) {
            sqlite3_bind_int(insert_, 9, *order.finalStatus ? 1 : 0);
        } else {
            sqlite3_bind_null(insert_, 9);
        }
        real(10, order.quantity);
        real(11, order.limitPrice);
        real(12, order.averagePrice);
        real(13, order.filledQuantity);
        text(14, opt(order.tif));
        text(15, opt(order.issueTime));
        text(16, opt(order.transactionTime));
        text(17, &raw_json);

        const int stepped = sqlite3_step(insert_);
        const bool written = sqlite3_changes(db_) > 0;
        sqlite3_reset(insert_);
        sqlite3_clear_bindings(insert_);
        if (stepped != SQLITE_DONE) {
            failed(stepped);
            return Inserted::Failed;
        }
        return written ? Inserted::Written : Inserted::Unchanged;
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* insert_send_ = nullptr;
    sqlite3_stmt* complete_send_ = nullptr;
    bool opened_ = false;
    std::string path_;
    std::string failure_;
    sqlite3_stmt* find_fill_ = nullptr;
    sqlite3_stmt* apply_fill_ = nullptr;
    sqlite3_stmt* apply_rejection_ = nullptr;
    sqlite3_stmt* merge_execution_ = nullptr;
    // The file is of this schema: its sends and executions tables are written.
    bool has_sends_ = false;
    // Rejections of orders whose send is not journalled yet, by account and order id.
    std::map<std::pair<std::string, std::string>, std::string> early_rejections_;
};

void run_writer(const std::filesystem::path& path, Receiver<JournalMessage> receiver, WriterTicket ticket,
                std::shared_ptr<JournalHealth> health) {
    platform::name_this_thread("order-logger");
    // Released after the database below is closed (locals end in reverse order).
    const WriterTicket held_ticket = std::move(ticket);
    Database database;
    // The messages not written yet, oldest first: one at a time while the file takes them, all
    // of them while it does not.
    std::deque<JournalMessage> held;
    std::size_t dropped = 0;
    const auto report = [&](std::string problem) {
        if (!problem.empty() && dropped > 0) problem += "; " + std::to_string(dropped) + " oldest rows dropped";
        std::lock_guard lock(health->mutex);
        health->problem = std::move(problem);
        health->held = held.size();
    };
    // Writes what is held, in order; false when the file still fails.
    const auto flush = [&]() -> bool {
        if (!database.is_open()) {
            if (auto error = database.open(path)) {
                report("cannot open " + platform::path_to_utf8(path) + ": " + *error);
                return false;
            }
        }
        while (!held.empty()) {
            if (!database.write(held.front())) {
                report(database.failure());
                return false;
            }
            held.pop_front();
        }
        dropped = 0;
        report({});
        return true;
    };
    (void)flush();
    for (;;) {
        JournalMessage message = journal::Stop{};
        if (held.empty()) {
            auto next = receiver.recv();
            if (!next) break;
            message = std::move(*next);
        } else {
            const RecvStatus status = receiver.recv_for(message, kRetryEvery);
            if (status == RecvStatus::Closed) break;
            if (status == RecvStatus::Empty) {
                (void)flush();
                continue;
            }
        }
        if (std::holds_alternative<journal::Stop>(message)) break;
        held.push_back(std::move(message));
        if (held.size() > kHeldLimit) {
            held.pop_front();
            ++dropped;
        }
        (void)flush();
    }
    // The last chance for what is still held: the program is ending or the journal was replaced.
    if (!held.empty()) (void)flush();
}

}  // namespace

std::expected<OrderJournal, std::string> OrderJournal::start(const std::filesystem::path& path) {
    auto [sender, receiver] = make_channel<JournalMessage>();
    auto health = std::make_shared<JournalHealth>();
    try {
        std::thread writer(run_writer, path, std::move(receiver), WriterTicket{}, health);
        // Named from here as well, so the name is in place by the time start returns (the thread
        // may not have run yet); it may also have ended already, which makes this a no-op.
        platform::name_thread(writer, "order-logger");
        writer.detach();
    } catch (const std::system_error& error) {
        return std::unexpected("Failed to spawn order-logger thread: " + std::string(error.what()));
    }
    return OrderJournal(std::move(sender), std::move(health));
}

std::optional<OrderJournal::Trouble> OrderJournal::trouble() const {
    if (!health_) return std::nullopt;
    std::lock_guard lock(health_->mutex);
    if (health_->problem.empty()) return std::nullopt;
    return Trouble{health_->problem, health_->held};
}

std::uint64_t OrderJournal::begin_send(const SendRecord& record) const {
    SendRecord row = record;
    {
        PendingRows& pending = pending_rows();
        std::lock_guard lock(pending.mutex);
        row.key = pending.next_key++;
    }
    row.answered_at_ms = row.sent_at_ms;
    row.outcome = "pending";
    row.answer.clear();
    const std::uint64_t key = row.key;
    sender_.send(journal::Send{std::move(row)});
    return key;
}

void OrderJournal::log_orders(const std::string& account_id, const std::vector<Order>& orders) const {
    if (orders.empty()) return;
    sender_.send(journal::Log{account_id, orders});
}

bool OrderJournal::wait_for_writers(std::chrono::milliseconds timeout) {
    WriterCount& count = writer_count();
    std::unique_lock lock(count.mutex);
    return count.ended.wait_for(lock, timeout, [&] { return count.running == 0; });
}

void OrderJournal::log_send(SendRecord record) const {
    sender_.send(journal::Send{std::move(record)});
}

void OrderJournal::log_executions(std::vector<ExecutionRecord> executions) const {
    if (executions.empty()) return;
    sender_.send(journal::Executions{std::move(executions)});
}

void OrderJournal::log_rejection(std::string account_id, std::string order_id, std::string reason) const {
    sender_.send(journal::Rejected{std::move(account_id), std::move(order_id), std::move(reason)});
}

const char* send_outcome(bool succeeded, bool timed_out) {
    if (succeeded) return "ok";
    return timed_out ? "unknown" : "error";
}

std::string cut_send_answer(std::string_view text) {
    if (text.size() <= kSendAnswerLimit) return std::string(text);
    std::size_t end = kSendAnswerLimit;
    // Back off continuation bytes so that a character is never cut in two.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

void OrderJournal::stop() {
    sender_.send(journal::Stop{});
    sender_.reset();
}

}  // namespace tessmoor
