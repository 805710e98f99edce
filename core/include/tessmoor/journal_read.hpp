// Reading the journal back, for the trader's own records: a read-only connection that never writes
// to the file (the terminal may be writing it at the same time), the export of one table as CSV or
// JSON, and the summary of one day per symbol.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessmoor/records.hpp"

struct sqlite3;

namespace tessmoor {

// A calendar date, as the trader types it ("2026-12-15").
struct LocalDate {
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
};

// "YYYY-MM-DD" with a real calendar date; none otherwise.
std::optional<LocalDate> parse_local_date(std::string_view text);
// Today in the machine's time zone.
LocalDate local_today();
// The start of `date` in the machine's time zone, in ms since 1970-01-01 UTC (daylight-saving
// days are 23 or 25 hours long, so the end of a day is the start of the next, never start + 24 h).
std::optional<std::int64_t> local_day_start_ms(const LocalDate& date);
LocalDate next_day(const LocalDate& date);

// A broker or SQLite time text ("2026-12-15T14:30:00Z", "2026-12-15 14:30:00", optional fraction)
// in ms since 1970-01-01 UTC; none when it is not one.
std::optional<std::int64_t> time_text_ms(std::string_view text);

// Times from `from_ms` inclusive to `to_ms` exclusive; an absent bound is open.
struct TimeRange {
    std::optional<std::int64_t> from_ms;
    std::optional<std::int64_t> to_ms;
    bool contains(std::int64_t ms) const { return (!from_ms || ms >= *from_ms) && (!to_ms || ms < *to_ms); }
};

class JournalReader {
public:
    // Opens the file read-only. Errors, one line each: the file is missing, is not an SQLite
    // database, is not a journal, is of a newer schema than this program reads, or is locked.
    static std::expected<JournalReader, std::string> open(const std::filesystem::path& path);

    JournalReader(JournalReader&&) noexcept;
    JournalReader& operator=(JournalReader&&) noexcept;
    ~JournalReader();

    int schema_version() const { return version_; }
    bool has_sends() const { return has_sends_; }
    bool has_executions() const { return has_executions_; }
    sqlite3* handle() const { return db_; }
    const std::filesystem::path& path() const { return path_; }

private:
    JournalReader() = default;
    sqlite3* db_ = nullptr;
    int version_ = 0;
    bool has_sends_ = false;
    bool has_executions_ = false;
    std::filesystem::path path_;
};

enum class JournalTable { Orders, Sends, Executions };
enum class ExportFormat { Csv, Json };

// Whether a spreadsheet would take a CSV text field starting this way for a formula: it starts
// with '=', '+', '-', '@', a tab or a carriage return.
bool csv_formula_start(std::string_view text);
// A CSV text field: one that a spreadsheet would run as a formula gets a leading apostrophe (shown
// as text, the apostrophe hidden), then RFC 4180 quoting where needed. For text only: numbers are
// written as they are, so that a P&L of -12.5 stays a number.
std::string csv_text_field(std::string_view text);

// Writes the rows of one table whose time falls in `range` to `out`, oldest first, every column:
// CSV with a header line (RFC 4180: CRLF line ends, fields with a comma, quote or line break
// quoted, quotes doubled, NULL as an empty field; text fields made safe by csv_text_field) or a
// JSON array of objects (NULL as null; bytes of stored text that are not UTF-8 become U+FFFD). An
// order's time is its transaction time, else its issue time, else when it was journalled; a send's
// is when it started; an execution's is the broker's time of the fill, else when it was journalled.
// The error text on failure (a read or write error).
std::expected<void, std::string> export_journal(const JournalReader& journal, JournalTable table, ExportFormat format,
                                                const TimeRange& range, std::FILE* out);

// The realised P&L rule of the orders table: closing fills matched against opening fills, keyed
// by order key. Passed in, so that the summary uses the very rule the screen shows.
using RealisedPnlRule = std::function<std::unordered_map<std::string, double>(const std::vector<const Order*>&)>;

struct SummaryLine {
    std::string symbol;  // "TOTAL" for the total line
    int sent = 0;        // sends started in the range
    int filled = 0;      // orders that reached FILLED in the range
    int rejected = 0;    // orders the broker reported REJECTED in the range
    int errors = 0;      // sends answered with an error (never reached the broker's book)
    double volume = 0;   // filled quantity
    double realised_pnl = 0;
    // The commissions of the fills in the range, as the broker reported them (in its currency).
    double commission = 0;
    std::optional<std::int64_t> median_ack_ms;  // of the sends the broker answered
    std::optional<std::int64_t> worst_ack_ms;
    std::optional<double> average_slippage;  // price units, positive = worse for the trader
};

// The realised P&L less the commissions.
inline double net_pnl(const SummaryLine& line) {
    return line.realised_pnl - line.commission;
}

struct JournalSummary {
    std::vector<SummaryLine> symbols;  // by symbol
    SummaryLine total;
};

// An order as the journal last logged it, and the account it was logged under.
struct RecalledOrder {
    std::string account;
    Order order;
};
// The last logged version of every order logged at `from_ms` or later, oldest first: what this
// terminal saw of the day's orders. The error text when the journal cannot be read.
std::expected<std::vector<RecalledOrder>, std::string> recall_orders_since(const JournalReader& journal,
                                                                           std::int64_t from_ms);

// The summary of the orders and sends whose time falls in `range`. Orders are taken at their last
// journalled version, per account; the realised P&L of a close in the range is the rule's answer
// over that account's orders up to the end of the range.
std::expected<JournalSummary, std::string> summarize_journal(const JournalReader& journal, const TimeRange& range,
                                                             const RealisedPnlRule& realised_pnl);

}  // namespace tessmoor
