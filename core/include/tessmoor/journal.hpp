// OrderJournal: writes every order the broker reports, and every order the terminal sends, to
// SQLite (orders.db) on its own "order-logger" thread, so the screen never waits for the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessmoor/channel.hpp"
#include "tessmoor/executions.hpp"
#include "tessmoor/records.hpp"

namespace tessmoor {

// The journal's schema version, kept in PRAGMA user_version: 0 is a file with only the orders
// table, 1 adds the sends table, 2 its stop price, parent order and kind of send, 3 the executions
// table. A reader refuses a file newer than this.
constexpr int kJournalSchemaVersion = 3;

// One order the terminal sent, as the sends table keeps it: what was sent, from where, at what
// quote on the screen, and what the broker answered how fast.
struct SendRecord {
    std::int64_t sent_at_ms = 0;      // the send started (ms since 1970-01-01 UTC)
    std::int64_t answered_at_ms = 0;  // the broker's answer (or the failure) arrived
    std::string source;               // "form", "close", or a hotkey's key text ("Shift+!")
    std::string broker;
    std::optional<std::string> account;
    std::string symbol;
    std::optional<std::string> side;        // BUY / SELL
    std::optional<std::string> order_type;  // LIMIT / MARKET / STOP / STOP_LIMIT
    std::optional<std::string> tif;         // DAY / GTC
    std::optional<double> quantity;
    std::optional<double> price;       // the limit price: none for a market or stop order
    std::optional<double> stop_price;  // the trigger price of a stop or stop-limit order
    // A bracket child's parent order id (the broker's); none for any other order.
    std::optional<std::string> parent_order_id;
    std::string kind = "new";   // "new", "replace" or "cancel"
    std::optional<double> bid;  // the quote on screen at the moment of sending
    std::optional<double> ask;
    std::optional<double> last;
    // "ok", "error", "unknown" (no answer in time: the order may be live), or "rejected": the
    // broker refused the order, in its answer or later (an "ok" send becomes "rejected", and its
    // answer gains the broker's reason).
    std::string outcome;
    std::string answer;  // the broker's answer text, at most kSendAnswerLimit bytes
    std::optional<std::string> broker_order_id;
    // The journal's handle on the row begun for this send (OrderJournal::begin_send): journalling
    // the record again completes that row. 0: the record is a whole row of its own.
    std::uint64_t key = 0;
};

constexpr std::size_t kSendAnswerLimit = 1024;

// The outcome word of a send: "ok", "unknown" for a time-out (the broker may have the order),
// "error" for any other failure.
const char* send_outcome(bool succeeded, bool timed_out);
// At most kSendAnswerLimit bytes of `text`, cut at a UTF-8 character boundary.
std::string cut_send_answer(std::string_view text);

namespace journal {
struct Log {
    std::string account_id;
    std::vector<Order> orders;
};
struct Send {
    SendRecord record;
};
// The broker refused an order after its send was answered (TWS says so only on its stream).
struct Rejected {
    std::string account_id;
    std::string order_id;
    std::string reason;
};
// Fills and commission reports, merged by execution id into the executions table.
struct Executions {
    std::vector<ExecutionRecord> executions;
};
struct Stop {};
}  // namespace journal

using JournalMessage = std::variant<journal::Log, journal::Send, journal::Rejected, journal::Executions, journal::Stop>;

// What the writer thread last found of the file, shared with the journal that reads it.
struct JournalHealth;

class OrderJournal {
public:
    // Starts the writer thread; the database is opened on that thread, so this succeeds even when
    // the file cannot be opened. Error: "Failed to spawn order-logger thread: {error}".
    static std::expected<OrderJournal, std::string> start(const std::filesystem::path& path);

    // Sends a copy of the orders; nothing when the list is empty. A failed send is ignored.
    void log_orders(const std::string& account_id, const std::vector<Order>& orders) const;

    // Queues one send for the sends table; a record with a key completes the row begun for it.
    // A failed send (the writer has ended) is ignored.
    void log_send(SendRecord record) const;

    // Queues the row of a send about to leave, with the outcome "pending" (answered_at is its
    // sent_at), so that a crash before the answer still leaves it on disk; returns the key that
    // the record must carry when log_send completes it. A row still pending when a later journal
    // opens the file belongs to a program that is gone: it is turned into "unknown" then.
    std::uint64_t begin_send(const SendRecord& record) const;

    // What the writer cannot do right now ("cannot write …: database or disk is full") and how
    // many rows it keeps in memory until it can; none while everything reaches the file.
    struct Trouble {
        std::string problem;
        std::size_t held = 0;
    };
    std::optional<Trouble> trouble() const;

    // Marks the latest "ok" send that created `order_id` in the account as "rejected", its answer
    // followed by " — {reason}"; a send journalled later (its answer came after the rejection)
    // is written so.
    void log_rejection(std::string account_id, std::string order_id, std::string reason) const;

    // Queues fills and commission reports for the executions table, where each merges into the row
    // of its execution id (a repeated execution, a commission before or after its execution). A
    // commission or P&L that is not a plausible figure is kept blank. Nothing when empty.
    void log_executions(std::vector<ExecutionRecord> executions) const;

    // Sends Stop and drops the sending end; orders queued before are still written.
    void stop();

    // Waits until every writer thread of this process has ended, at most `timeout`; true when they
    // have. Writer threads are detached, so a program that is about to exit calls this after
    // stopping its journal: otherwise the exit would cut off orders still queued for the disk.
    static bool wait_for_writers(std::chrono::milliseconds timeout);

private:
    OrderJournal(Sender<JournalMessage> sender, std::shared_ptr<JournalHealth> health)
        : sender_(std::move(sender)), health_(std::move(health)) {}
    Sender<JournalMessage> sender_;
    std::shared_ptr<JournalHealth> health_;
};

}  // namespace tessmoor
