// The order journal: an "order-logger" thread that owns one SQLite connection and writes every
// order list it is handed into orders.db, so the screen never waits for the disk. Its failures stay
// inside it: a database that cannot be opened ends the thread quietly, a failed insert skips the
// rest of that list.
#include "tessmoor/journal.hpp"
#include "tessmoor/platform.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <sqlite3.h>

namespace tessmoor {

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

constexpr const char* kInsert = R"(INSERT OR REPLACE INTO orders (
            account_id, order_id, order_chain_id, version, instrument, side, order_type, status,
            final_status, quantity, limit_price, average_price, filled_quantity, tif, issue_time,
            transaction_time, raw_json
            ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17))";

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
    ~Database() {
        if (insert_ != nullptr) sqlite3_finalize(insert_);
        if (db_ != nullptr) sqlite3_close(db_);
    }

    // Steps 1 to 4 of the writer: folder, file, WAL mode, table. The error text on failure.
    std::optional<std::string> open(const std::filesystem::path& path) {
        const auto folder = path.parent_path();
        if (!folder.empty()) {
            std::error_code error;
            std::filesystem::create_directories(folder, error);
            if (error) return "Failed to create DB directory: " + error.message();
        }
        const int opened = sqlite3_open_v2(platform::path_to_utf8(path).c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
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
        return std::nullopt;
    }

    // Writes the orders in list order, each insert committing on its own; stops at the first
    // insert that does not finish.
    void log(const journal::Log& message) {
        for (const Order& order : message.orders) {
            if (!insert(message.account_id, order)) return;
        }
    }

private:
    bool insert(const std::string& account_id, const Order& order) {
        if (insert_ == nullptr &&
            sqlite3_prepare_v3(db_, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &insert_, nullptr) != SQLITE_OK) {
            insert_ = nullptr;
            return false;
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
        sqlite3_reset(insert_);
        sqlite3_clear_bindings(insert_);
        return stepped == SQLITE_DONE;
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

void run_writer(const std::filesystem::path& path, Receiver<JournalMessage> receiver, WriterTicket ticket) {
    platform::name_this_thread("order-logger");
    // Released after the database below is closed (locals end in reverse order).
    const WriterTicket held = std::move(ticket);
    Database database;
    if (database.open(path)) {
        // The journal never reports to the screen; the receiver closes as the thread ends, so
        // later sends fail and are ignored by the sender.
        return;
    }
    while (auto message = receiver.recv()) {
        if (std::holds_alternative<journal::Stop>(*message)) break;
        database.log(std::get<journal::Log>(*message));
    }
}

}  // namespace

std::expected<OrderJournal, std::string> OrderJournal::start(const std::filesystem::path& path) {
    auto [sender, receiver] = make_channel<JournalMessage>();
    try {
        std::thread writer(run_writer, path, std::move(receiver), WriterTicket{});
        // Named from here as well, so the name is in place by the time start returns (the thread
        // may not have run yet); it may also have ended already, which makes this a no-op.
        platform::name_thread(writer, "order-logger");
        writer.detach();
    } catch (const std::system_error& error) {
        return std::unexpected("Failed to spawn order-logger thread: " + std::string(error.what()));
    }
    return OrderJournal(std::move(sender));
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

void OrderJournal::stop() {
    sender_.send(journal::Stop{});
    sender_.reset();
}

}  // namespace tessmoor
