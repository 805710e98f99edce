// OrderJournal: writes every order the broker reports to SQLite (orders.db) on its own
// "order-logger" thread, so the screen never waits for the disk.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "tessmoor/channel.hpp"
#include "tessmoor/records.hpp"

namespace tessmoor {

namespace journal {
struct Log {
    std::string account_id;
    std::vector<Order> orders;
};
struct Stop {};
}  // namespace journal

using JournalMessage = std::variant<journal::Log, journal::Stop>;

class OrderJournal {
public:
    // Starts the writer thread; the database is opened on that thread, so this succeeds even when
    // the file cannot be opened. Error: "Failed to spawn order-logger thread: {error}".
    static std::expected<OrderJournal, std::string> start(const std::filesystem::path& path);

    // Sends a copy of the orders; nothing when the list is empty. A failed send is ignored.
    void log_orders(const std::string& account_id, const std::vector<Order>& orders) const;

    // Sends Stop and drops the sending end; orders queued before are still written.
    void stop();

    // Waits until every writer thread of this process has ended, at most `timeout`; true when they
    // have. Writer threads are detached, so a program that is about to exit calls this after
    // stopping its journal: otherwise the exit would cut off orders still queued for the disk.
    static bool wait_for_writers(std::chrono::milliseconds timeout);

private:
    explicit OrderJournal(Sender<JournalMessage> sender) : sender_(std::move(sender)) {}
    Sender<JournalMessage> sender_;
};

}  // namespace tessmoor
