// Reading the journal back: a read-only SQLite connection (the terminal's writer may be busy with
// the same file; WAL lets both go on), the streaming export, and the day summary.
#include "tessmoor/journal_read.hpp"
#include "tessmoor/journal.hpp"
#include "tessmoor/platform.hpp"
#include "tessmoor/records_json.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <span>
#include <system_error>
#include <utility>

#include <sqlite3.h>

namespace tessmoor {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as months of the year before, so that the leap day falls at the
    // very end of the counting year. 1970-01-01 becomes year 1969 with era 4, year of era 369, day
    // of year 306 and day of era 135080; 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    // Division truncates towards zero, so a negative year is moved down by 399 first to land in
    // the right 400-year era.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Months run from March = 0, and (153 * m + 2) / 5 gives the days before each one: 0 for
    // March, 31 for April, 61 for May.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must be 1 to 12, because it indexes the table unchecked; parse_local_date tests it
// before calling.
unsigned days_in_month(int year, unsigned month) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

// Reads `count` digits at `text[at]`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    // Text that is too short is refused here, before the loop indexes it. Signs and blanks are
    // refused below as well, so "+5" or " 5" is not a number.
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

std::string path_text(const std::filesystem::path& path) {
    return platform::path_to_utf8(path);
}

// One line saying what is wrong with the journal file, from an SQLite result.
std::string read_failure(sqlite3* db, int result, const std::filesystem::path& path) {
    const std::string where = path_text(path);
    // The low byte of an SQLite result is its primary code, so extended codes land in the same
    // cases: 517 (SQLITE_BUSY_SNAPSHOT) & 0xFF is 5, SQLITE_BUSY.
    switch (result & 0xFF) {
        case SQLITE_NOTADB: return where + " is not an SQLite database";
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return where + " is locked by another program; try again when it lets go";
        case SQLITE_CANTOPEN: return "cannot open journal " + where;
        default:
            // sqlite3_errmsg describes the latest call on the connection, so this has to run
            // before anything else uses `db`. Without a connection only the general text of the
            // code is available.
            return "cannot read journal " + where + ": " +
                   (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(result));
    }
}

// A statement that finalises itself.
class Statement {
public:
    // When preparing fails, `st_` is null and finalising it does nothing, so the destructor needs
    // no check. Callers test ok() before they step, and take result() for the error text.
    Statement(sqlite3* db, const char* sql) : db_(db) { result_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
    ~Statement() { sqlite3_finalize(st_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return result_ == SQLITE_OK; }
    int result() const { return result_; }
    sqlite3_stmt* get() const { return st_; }
    // The places are fixed: ?1 is the start and ?2 the end, even when only one of them is in the
    // SQL. The query must name exactly the bounds the range has, as export_sql and
    // summarize_journal do from the same two tests.
    void bind_range(const TimeRange& range) {
        if (range.from_ms) sqlite3_bind_int64(st_, 1, *range.from_ms);
        if (range.to_ms) sqlite3_bind_int64(st_, 2, *range.to_ms);
    }

private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
    int result_;
};

// Keeps NULL apart from an empty string, and copies the text so that it outlives the next step of
// the statement. The text is fetched before its byte count, since fetching may convert the value
// and change its length.
std::optional<std::string> column_text(sqlite3_stmt* st, int index) {
    if (sqlite3_column_type(st, index) == SQLITE_NULL) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, index));
    return std::string(text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(st, index)));
}

// Output through a large buffer of our own: the export writes millions of small pieces.
class Output {
public:
    // The room above one chunk takes the last small piece that crosses the limit, so that the
    // buffer seldom has to grow.
    explicit Output(std::FILE* out) : out_(out) { buffer_.reserve(kChunk + 4096); }
    void put(std::string_view bytes) {
        buffer_.append(bytes);
        if (buffer_.size() >= kChunk) flush();
    }
    void put(char c) {
        buffer_.push_back(c);
        if (buffer_.size() >= kChunk) flush();
    }
    bool flush() {
        // A short write sets `failed_` for good, but the buffer is emptied all the same: the
        // export can run on without using more memory, and the failure comes out at finish().
        if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), out_) != buffer_.size()) failed_ = true;
        buffer_.clear();
        return !failed_;
    }
    // The stream has a buffer of its own, so a full disk may show only at fflush. The stream is
    // not closed here; it stays the caller's.
    bool finish() { return flush() && std::fflush(out_) == 0 && !failed_; }

private:
    static constexpr std::size_t kChunk = 1 << 20;
    std::FILE* out_;
    std::string buffer_;
    bool failed_ = false;
};

// Quotes the field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a"b is written as "a""b". Empty text writes nothing at all.
void put_csv_field(Output& out, std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out.put(text);
        return;
    }
    out.put('"');
    for (char c : text) {
        if (c == '"') out.put('"');
        out.put(c);
    }
    out.put('"');
}

// A text field, made safe for a spreadsheet first (see csv_text_field).
void put_csv_text(Output& out, std::string_view text) {
    // Only text that starts like a formula pays for building a new string; other text goes
    // straight to the buffer.
    if (csv_formula_start(text)) {
        out.put(csv_text_field(text));
    } else {
        put_csv_field(out, text);
    }
}

// The length of the well-formed UTF-8 character at the start of `text` (shortest form, no
// surrogates, at most U+10FFFF); 0 when it is not one.
std::size_t utf8_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // `text` must not be empty, since its first byte is read unchecked; put_json_string calls this
    // only with a byte left.
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    // Leads 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong
    // forms; all of them fall through to the 0 below.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // UTF-16 surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // The size is tested first, so that a character cut off at the end of the text is refused
    // before its missing bytes are read. E2 82 AC gives 3; E0 80 80 gives 0, because its second
    // byte is below 0xA0.
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if ((byte(i) & 0xC0) != 0x80) return 0;
    return length;
}

// A JSON string of `text`. Bytes that are not UTF-8 (a broker's answer in another encoding, a
// file edited by hand) become U+FFFD each, so that the export always parses.
void put_json_string(Output& out, std::string_view text) {
    out.put('"');
    // Start of the run that needs no escape and is not yet written. Such a run goes out in one
    // piece, when an escape interrupts it or the text ends.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8_length(text.substr(i));
            if (length > 0) {
                i += length;
                continue;
            }
            out.put(text.substr(plain, i - plain));
            out.put("\\ufffd");
            plain = ++i;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.put(text.substr(plain, i - plain));
        // The run restarts after this character before its escape is written, so the cases below
        // only have to add the escape itself.
        plain = ++i;
        switch (c) {
            case '"': out.put("\\\""); break;
            case '\\': out.put("\\\\"); break;
            case '\n': out.put("\\n"); break;
            case '\r': out.put("\\r"); break;
            case '\t': out.put("\\t"); break;
            default: {
                static constexpr char hex[] = "0123456789abcdef";
                const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                out.put(std::string_view(escaped, sizeof escaped));
            }
        }
    }
    // The run after the last escape. `plain` is at most the size of the text, where substr gives
    // an empty view, so text that ends in an escape is fine.
    out.put(text.substr(plain));
    out.put('"');
}

// Like column_text but without a copy: the view points into SQLite's memory and holds only until
// the statement steps, is finalised or converts the column again. NULL comes back as empty text.
std::string_view text_of(sqlite3_stmt* st, int index) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, index));
    return {text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(st, index))};
}

// The columns of the sends table, for the export of a journal written before sends were kept.
constexpr const char* kSendsColumns[] = {"id",          "sent_at",
                                         "answered_at", "source",
                                         "broker",      "account",
                                         "symbol",      "side",
                                         "order_type",  "tif",
                                         "quantity",    "price",
                                         "bid",         "ask",
                                         "last",        "outcome",
                                         "answer",      "broker_order_id",
                                         "fill_price",  "filled_quantity",
                                         "slippage",    "slippage_money",
                                         "stop_price",  "parent_order_id",
                                         "kind"};

// Used for the CSV header alone, when the journal has no executions table; otherwise the header
// comes from the columns of the query.
constexpr const char* kExecutionsColumns[] = {"exec_id",      "logged_at", "order_id",   "account",
                                              "symbol",       "side",      "quantity",   "price",
                                              "time",         "exchange",  "commission", "commission_currency",
                                              "realized_pnl", "liquidity"};

// An execution's time for ranges: the broker's, else when it was journalled (a commission report
// that came before its execution has no time of its own yet).
constexpr const char* kExecutionTimeMs =
    "(CAST(COALESCE(strftime('%s', time), strftime('%s', logged_at)) AS INTEGER) * 1000)";

// An order's time for ranges: transaction time, else issue time, else when it was journalled.
constexpr const char* kOrderTimeMs =
    "(CAST(strftime('%s', COALESCE(transaction_time, issue_time, logged_at)) AS INTEGER) * 1000)";

// The order an export of orders reads in: oldest first by the order's own time, to the fraction of a
// second. Row ids follow the writes, not the orders: a newer version of an order replaces its row
// under a new id, and a refresh journals a whole list at once. Each time is read on its own, so a
// text SQLite cannot read falls back to the next one; rows of one instant keep the order written.
constexpr const char* kOrderTimeOrder =
    " ORDER BY COALESCE(julianday(transaction_time), julianday(issue_time), julianday(logged_at)), id";

// Builds the query that export_journal steps through. The range includes its start and excludes
// its end, so that ranges that touch share no row. Only fixed text goes into the SQL; the bounds
// themselves are bound later by Statement::bind_range.
std::string export_sql(JournalTable table, const TimeRange& range) {
    // The sends table is the default case. Its sent_at is compared with the millisecond bounds as
    // it stands, while the text times of the other tables are converted first.
    std::string time = "sent_at", sql = "SELECT * FROM sends", order = " ORDER BY id";
    if (table == JournalTable::Orders) {
        time = kOrderTimeMs;
        sql = "SELECT * FROM orders";
        order = kOrderTimeOrder;
    } else if (table == JournalTable::Executions) {
        time = kExecutionTimeMs;
        sql = "SELECT * FROM executions";
        // Times are whole seconds here, so fills of the same second are kept in row order by
        // rowid.
        order = std::string(" ORDER BY ") + kExecutionTimeMs + ", rowid";
    }
    std::string where;
    // A row whose time SQLite cannot read has a NULL time, and NULL passes no comparison: it drops
    // out once a bound is set, but is exported when there is none.
    if (range.from_ms) where += time + " >= ?1";
    if (range.to_ms) where += (where.empty() ? "" : " AND ") + time + " < ?2";
    if (!where.empty()) sql += " WHERE " + where;
    return sql + order;
}

}  // namespace

bool csv_formula_start(std::string_view text) {
    // The test for empty text comes first because front() needs at least one character.
    return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

std::string csv_text_field(std::string_view text) {
    // The apostrophe goes in before quoting, so that it ends up inside the quotes: =SUM(1,2)
    // becomes "'=SUM(1,2)". A spreadsheet then reads the field as text.
    std::string field = csv_formula_start(text) ? "'" : "";
    field += text;
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string quoted = "\"";
    for (char c : field) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// Accepts the form YYYY-MM-DD alone, from 1970 on: 2024-02-29 is a date, while 2023-02-29 and
// 2024-2-29 are refused.
std::optional<LocalDate> parse_local_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    if (!year || !month || !day || *year < 1970 || *month < 1 || *month > 12) return std::nullopt;
    // Tested only after the month is known to be 1 to 12, which days_in_month relies on.
    if (*day < 1 || static_cast<unsigned>(*day) > days_in_month(*year, static_cast<unsigned>(*month)))
        return std::nullopt;
    return LocalDate{*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)};
}

LocalDate local_today() {
    const std::time_t now = std::time(nullptr);
    // The command-line tools read the date on one thread only.
    const std::tm* found = std::localtime(&now);
    // localtime hands out a pointer to storage that its next call overwrites, so the value is
    // copied at once.
    const std::tm local = found != nullptr ? *found : std::tm{};
    return LocalDate{local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                     static_cast<unsigned>(local.tm_mday)};
}

std::optional<std::int64_t> local_day_start_ms(const LocalDate& date) {
    std::tm local{};
    // std::tm counts years from 1900 and months from 0, while LocalDate holds them as people write
    // them. The hour, minute and second stay 0, which asks for local midnight.
    local.tm_year = date.year - 1900;
    local.tm_mon = static_cast<int>(date.month) - 1;
    local.tm_mday = static_cast<int>(date.day);
    local.tm_isdst = -1;  // the zone's rule for that day decides
    const std::time_t start = std::mktime(&local);
    if (start == static_cast<std::time_t>(-1)) return std::nullopt;
    // Seconds to the milliseconds that TimeRange uses. A local day may last 23 or 25 hours where
    // clocks change, so adding 24 hours to this does not always reach the next midnight.
    return static_cast<std::int64_t>(start) * 1000;
}

// Expects a valid date and carries over month and year: 2024-02-28 gives 2024-02-29, and
// 2023-12-31 gives 2024-01-01.
LocalDate next_day(const LocalDate& date) {
    if (date.day < days_in_month(date.year, date.month)) return {date.year, date.month, date.day + 1};
    if (date.month < 12) return {date.year, date.month + 1, 1};
    return {date.year + 1, 1, 1};
}

// Reads YYYY-MM-DD, a T or a blank, then HH:MM:SS and an optional fraction, as milliseconds since
// 1970 with the fields taken as UTC. Both the broker's times and SQLite's logged_at have to pass
// through here to be compared.
std::optional<std::int64_t> time_text_ms(std::string_view text) {
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    const auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 || *d > 31) return std::nullopt;
    // 1970-01-02T00:00:01 is one day and one second: (1 * 86400 + 1) * 1000 = 86401000. The day
    // count is 64 bits wide, so the product does not overflow.
    std::int64_t ms = (days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 + *h * 3600 +
                       *mi * 60 + *s) *
                      1000;
    // A fraction of a second: its first three digits are the milliseconds.
    if (text.size() > 20 && text[19] == '.') {
        // The weight of the next digit: .25 adds 200 and 50. After three digits the weight is 0
        // and the loop ends, so .1239 is cut to 123 and not rounded.
        int scale = 100;
        for (std::size_t i = 20; i < text.size() && scale > 0 && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10)
            ms += (text[i] - '0') * scale;
    }
    return ms;
}

// Checks from the outside in: the path, the connection, the schema version, then the tables. Each
// early return destroys `reader`, which closes the connection, including the handle SQLite may
// leave behind when opening fails.
std::expected<JournalReader, std::string> JournalReader::open(const std::filesystem::path& path) {
    // With an error code the status call does not throw; a status that cannot be read counts as no
    // file below.
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status)) return std::unexpected("no journal at " + path_text(path));
    if (std::filesystem::is_directory(status)) return std::unexpected(path_text(path) + " is a folder, not a journal");

    JournalReader reader;
    reader.path_ = path;
    // Read-only: nothing here may ever change the trader's journal. Never created when missing.
    const int opened = sqlite3_open_v2(path_text(path).c_str(), &reader.db_, SQLITE_OPEN_READONLY, nullptr);
    if (opened != SQLITE_OK) return std::unexpected(read_failure(reader.db_, opened, path));
    // The terminal's writer holds its lock for one insert at a time; wait that long, not forever.
    sqlite3_busy_timeout(reader.db_, 2000);

    {
        // SQLite reads the file only when it is first needed, so a file that is not a database is
        // usually noticed here and not at opening. The block finalises the statement before the
        // next one begins.
        Statement version(reader.db_, "PRAGMA user_version;");
        if (!version.ok()) return std::unexpected(read_failure(reader.db_, version.result(), path));
        const int stepped = sqlite3_step(version.get());
        if (stepped != SQLITE_ROW) return std::unexpected(read_failure(reader.db_, stepped, path));
        reader.version_ = sqlite3_column_int(version.get(), 0);
    }
    // A newer schema may give the tables another meaning, so it is refused outright. Older ones
    // are read, with the flags below saying which tables they have.
    if (reader.version_ > kJournalSchemaVersion)
        return std::unexpected(path_text(path) + " was written by a newer tessmoor (journal schema " +
                               std::to_string(reader.version_) + ", this program reads up to " +
                               std::to_string(kJournalSchemaVersion) + ")");
    bool has_orders = false;
    {
        Statement tables(
            reader.db_,
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('orders', 'sends', 'executions')");
        if (!tables.ok()) return std::unexpected(read_failure(reader.db_, tables.result(), path));
        int stepped;
        while ((stepped = sqlite3_step(tables.get())) == SQLITE_ROW) {
            const std::string_view name = text_of(tables.get(), 0);
            if (name == "orders") has_orders = true;
            if (name == "sends") reader.has_sends_ = true;
            if (name == "executions") reader.has_executions_ = true;
        }
        // The loop ends on any result but a row; only SQLITE_DONE means that the list is complete.
        // The other read loops follow the same rule, so a lock or a damaged page is not taken for
        // the end of the data.
        if (stepped != SQLITE_DONE) return std::unexpected(read_failure(reader.db_, stepped, path));
    }
    // Only the orders table is required. The other two came later, and their flags let
    // export_journal and summarize_journal do without them.
    if (!has_orders) return std::unexpected(path_text(path) + " is an SQLite database but not a tessmoor journal");
    return reader;
}

// The source is left with a null handle, so that the connection has one owner and is closed once.
JournalReader::JournalReader(JournalReader&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      version_(other.version_),
      has_sends_(other.has_sends_),
      has_executions_(other.has_executions_),
      path_(std::move(other.path_)) {}

JournalReader& JournalReader::operator=(JournalReader&& other) noexcept {
    // Without this test, assigning a reader to itself would close the connection it goes on using.
    if (this != &other) {
        if (db_ != nullptr) sqlite3_close(db_);
        db_ = std::exchange(other.db_, nullptr);
        version_ = other.version_;
        has_sends_ = other.has_sends_;
        has_executions_ = other.has_executions_;
        path_ = std::move(other.path_);
    }
    return *this;
}

JournalReader::~JournalReader() {
    // sqlite3_close refuses while statements are still open, so every Statement on this connection
    // must be gone before the reader is.
    if (db_ != nullptr) sqlite3_close(db_);
}

// Streams the rows as they are read, so memory does not grow with the journal. On an error, part
// of the export may already be in `out`; the caller must not take it for a whole one.
std::expected<void, std::string> export_journal(const JournalReader& journal, JournalTable table, ExportFormat format,
                                                const TimeRange& range, std::FILE* out) {
    Output output(out);
    const auto write_failed = [&] {
        return std::unexpected("cannot write the export: " + std::string(std::strerror(errno)));
    };

    // A journal from before sends (or executions) were kept has none: the export is empty, with
    // its header.
    const bool sends_missing = table == JournalTable::Sends && !journal.has_sends();
    // Orders need no such test, because open refuses a journal without that table.
    const bool executions_missing = table == JournalTable::Executions && !journal.has_executions();
    if (sends_missing || executions_missing) {
        if (format == ExportFormat::Json) {
            output.put("[]\n");
        } else {
            bool first = true;
            const auto names = sends_missing ? std::span<const char* const>(kSendsColumns)
                                             : std::span<const char* const>(kExecutionsColumns);
            for (const char* name : names) {
                if (!first) output.put(',');
                first = false;
                output.put(name);
            }
            output.put("\r\n");
        }
        if (!output.finish()) return write_failed();
        return {};
    }

    const std::string sql = export_sql(table, range);
    Statement statement(journal.handle(), sql.c_str());
    if (!statement.ok()) return std::unexpected(read_failure(journal.handle(), statement.result(), journal.path()));
    // Has to come before the first step, since SQLite does not accept bindings on a running
    // statement.
    statement.bind_range(range);
    sqlite3_stmt* st = statement.get();
    // The query selects all columns, so the export has whatever columns this file's table has, in
    // its own order.
    const int columns = sqlite3_column_count(st);

    // Column names, written once: as the CSV header, or as each JSON object's keys.
    std::vector<std::string> keys;
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(st, i);
        keys.emplace_back(name != nullptr ? name : "");
    }
    if (format == ExportFormat::Csv) {
        for (int i = 0; i < columns; ++i) {
            if (i > 0) output.put(',');
            put_csv_field(output, keys[static_cast<std::size_t>(i)]);
        }
        output.put("\r\n");
    } else {
        for (auto& key : keys) {
            std::string quoted;
            // Keys are plain column names; escaped all the same.
            for (char c : key) {
                if (c == '"' || c == '\\') quoted += '\\';
                quoted += c;
            }
            // The key is stored ready to write, with quotes and colon, so that the row loop does
            // no escaping for keys.
            key = "\"" + quoted + "\":";
        }
        output.put('[');
    }

    int stepped;
    bool first_row = true;
    while ((stepped = sqlite3_step(st)) == SQLITE_ROW) {
        if (format == ExportFormat::Csv) {
            for (int i = 0; i < columns; ++i) {
                if (i > 0) output.put(',');
                // The type is asked before the text is fetched, because a conversion to text may
                // leave the type undefined. The JSON branch keeps the same order.
                switch (sqlite3_column_type(st, i)) {
                    // NULL leaves the field empty, so in CSV it looks the same as an empty string;
                    // JSON keeps them apart as null and "".
                    case SQLITE_NULL: break;
                    // Numbers stay numbers: a slippage of -0.01 is not a formula.
                    case SQLITE_INTEGER:
                    case SQLITE_FLOAT: put_csv_field(output, text_of(st, i)); break;
                    default: put_csv_text(output, text_of(st, i)); break;
                }
            }
            output.put("\r\n");
            continue;
        }
        // The separator goes before each object instead of after it, so that no comma is left
        // behind the last one.
        output.put(first_row ? "\n{" : ",\n{");
        first_row = false;
        for (int i = 0; i < columns; ++i) {
            if (i > 0) output.put(',');
            output.put(keys[static_cast<std::size_t>(i)]);
            switch (sqlite3_column_type(st, i)) {
                case SQLITE_NULL: output.put("null"); break;
                case SQLITE_INTEGER: output.put(text_of(st, i)); break;
                case SQLITE_FLOAT:
                    // JSON has no infinity or NaN.
                    if (std::isfinite(sqlite3_column_double(st, i)))
                        output.put(text_of(st, i));
                    else
                        output.put("null");
                    break;
                default: put_json_string(output, text_of(st, i)); break;
            }
        }
        output.put('}');
    }
    // Returns without the closing bracket and without writing what is still buffered, so a JSON
    // export that broke off does not parse as a complete one.
    if (stepped != SQLITE_DONE) return std::unexpected(read_failure(journal.handle(), stepped, journal.path()));
    // Without rows this closes as [] and a line break, the same bytes as for a missing table.
    if (format == ExportFormat::Json) output.put(first_row ? "]\n" : "\n]\n");
    if (!output.finish()) return write_failed();
    return {};
}

namespace {

// The figures of one line while rows are still being added. A median needs all its values and an
// average its sum and count, so these are kept beside the line until finish_line.
struct SymbolFigures {
    SummaryLine line;
    std::vector<std::int64_t> acks;
    double slippage_sum = 0;
    int slippage_count = 0;
};

void finish_line(SymbolFigures& figures) {
    auto& acks = figures.acks;
    if (!acks.empty()) {
        std::sort(acks.begin(), acks.end());
        const std::size_t n = acks.size();
        // An even count takes the mean of the middle two, in whole milliseconds: 10, 20, 40 gives
        // 20, while 10, 15 gives 12.
        figures.line.median_ack_ms = n % 2 == 1 ? acks[n / 2] : (acks[n / 2 - 1] + acks[n / 2]) / 2;
        figures.line.worst_ack_ms = acks.back();
    }
    // Without a single known slippage the average keeps its initial value, and a division by zero
    // is avoided.
    if (figures.slippage_count > 0) figures.line.average_slippage = figures.slippage_sum / figures.slippage_count;
}

// An order read back from the journal, with the time it counts at.
struct JournalledOrder {
    Order order;
    std::string account;
    // Empty when neither the order nor its row gives a readable time; such an order is in no
    // range.
    std::optional<std::int64_t> time_ms;
};

// Expects raw_json as the fourth column, so both queries that use it must select it there. A row
// whose JSON is empty, broken or not an order gives nothing, and the callers skip it instead of
// failing the whole read.
std::optional<Order> order_of_row(sqlite3_stmt* st) {
    const std::string_view raw = text_of(st, 3);
    if (raw.empty()) return std::nullopt;
    auto json = parse_json(raw);
    if (!json) return std::nullopt;
    auto order = read_order(*json);
    if (!order) return std::nullopt;
    return *std::move(order);
}

}  // namespace

// Gives one entry per account and order key: placed where the order first appeared, with the
// content of its last version.
std::expected<std::vector<RecalledOrder>, std::string> recall_orders_since(const JournalReader& journal,
                                                                           std::int64_t from_ms) {
    // logged_at is SQLite's UTC "YYYY-MM-DD HH:MM:SS": the bound in that form compares as text.
    const std::string from = millis_to_text(from_ms);
    if (from.size() < 19) return std::vector<RecalledOrder>{};
    // Joins date and time of day with a blank, as in 2024-03-05 14:30:00. A T sorts after a blank,
    // so a bound with a T would wrongly leave out rows of the same day.
    const std::string bound = from.substr(0, 10) + " " + from.substr(11, 8);
    Statement rows(journal.handle(),
                   "SELECT id, account_id, logged_at, raw_json FROM orders WHERE logged_at >= ?1 ORDER BY id");
    if (!rows.ok()) return std::unexpected(read_failure(journal.handle(), rows.result(), journal.path()));
    sqlite3_bind_text(rows.get(), 1, bound.c_str(), static_cast<int>(bound.size()), SQLITE_TRANSIENT);
    std::vector<RecalledOrder> out;
    // Maps account and order key to a place in `out`. An index stays right when the vector grows,
    // which a pointer would not.
    std::map<std::pair<std::string, std::string>, std::size_t> latest;
    int stepped;
    while ((stepped = sqlite3_step(rows.get())) == SQLITE_ROW) {
        auto order = order_of_row(rows.get());
        if (!order) continue;
        const auto key = order_key(*order);
        // An order without a key cannot be matched with its other versions, so it is left out.
        if (!key || key->empty()) continue;
        RecalledOrder entry{column_text(rows.get(), 1).value_or(""), *std::move(order)};
        // out.size() is the place the entry takes if it is new; when the key is already there,
        // try_emplace leaves the old place alone.
        auto [slot, inserted] = latest.try_emplace({entry.account, *key}, out.size());
        if (inserted) {
            out.push_back(std::move(entry));
            continue;
        }
        // The last version, with the earliest time any version gave: a later session that first
        // saw the order again logs a later one.
        Order& last = out[slot->second].order;
        // Copied, because the next line overwrites the order it comes from.
        const std::optional<std::string> earliest = last.issueTime;
        last = std::move(entry.order);
        const auto then = earliest ? time_text_ms(*earliest) : std::nullopt;
        const auto now = last.issueTime ? time_text_ms(*last.issueTime) : std::nullopt;
        // With 09:30 known and 11:00 in the newer version, 09:30 stays. The earlier time also
        // stands in when the newer version has none that can be read.
        if (then && (!now || *then < *now)) last.issueTime = earliest;
    }
    if (stepped != SQLITE_DONE) return std::unexpected(read_failure(journal.handle(), stepped, journal.path()));
    return out;
}

// Makes three passes, over sends, executions and orders, that add to the same per-symbol figures
// and to the total. Medians and averages are worked out only after the last pass.
std::expected<JournalSummary, std::string> summarize_journal(const JournalReader& journal, const TimeRange& range,
                                                             const RealisedPnlRule& realised_pnl) {
    std::map<std::string, SymbolFigures> by_symbol;
    SymbolFigures total;
    total.line.symbol = "TOTAL";
    const auto figures_of = [&](const std::string& symbol) -> SymbolFigures& {
        // Makes the line on first use. References into a std::map survive later insertions, so the
        // one returned stays good while other symbols are added.
        SymbolFigures& figures = by_symbol[symbol];
        figures.line.symbol = symbol;
        return figures;
    };

    if (journal.has_sends()) {
        // Orders sent and replaced count; a cancel is no order sent.
        std::string sql = "SELECT symbol, outcome, answered_at - sent_at, slippage FROM sends";
        std::vector<std::string> conditions;
        // Below version 2 the query does not touch the kind column, and every send counts.
        if (journal.schema_version() >= 2) conditions.push_back("kind != 'cancel'");
        if (range.from_ms) conditions.push_back("sent_at >= ?1");
        if (range.to_ms) conditions.push_back("sent_at < ?2");
        // The first condition takes WHERE and the others AND, whichever of them are present.
        for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
        Statement sends(journal.handle(), sql.c_str());
        if (!sends.ok()) return std::unexpected(read_failure(journal.handle(), sends.result(), journal.path()));
        sends.bind_range(range);
        int stepped;
        while ((stepped = sqlite3_step(sends.get())) == SQLITE_ROW) {
            sqlite3_stmt* st = sends.get();
            const std::string symbol = column_text(st, 0).value_or("");
            const std::string_view outcome = text_of(st, 1);
            // Each send is added to its symbol and to the total directly. The total's median
            // therefore comes from all times together and not from the medians of the symbols.
            for (SymbolFigures* figures : {&figures_of(symbol), &total}) {
                ++figures->line.sent;
                if (outcome == "error") ++figures->line.errors;
                // A send without an answer (outcome unknown, or still pending: its answer never
                // reached the journal) has no acknowledgement time.
                if (outcome != "unknown" && outcome != "pending") figures->acks.push_back(sqlite3_column_int64(st, 2));
                // A missing slippage is unknown, not zero, so it enters neither the sum nor the
                // count.
                if (sqlite3_column_type(st, 3) != SQLITE_NULL) {
                    figures->slippage_sum += sqlite3_column_double(st, 3);
                    ++figures->slippage_count;
                }
            }
        }
        if (stepped != SQLITE_DONE) return std::unexpected(read_failure(journal.handle(), stepped, journal.path()));
    }

    if (journal.has_executions()) {
        // The commissions of the fills in the range. One whose execution has not reached the
        // journal yet names no symbol: it counts in the total alone.
        std::string sql = std::string("SELECT symbol, commission FROM executions WHERE commission IS NOT NULL");
        if (range.from_ms) sql += std::string(" AND ") + kExecutionTimeMs + " >= ?1";
        if (range.to_ms) sql += std::string(" AND ") + kExecutionTimeMs + " < ?2";
        Statement fills(journal.handle(), sql.c_str());
        if (!fills.ok()) return std::unexpected(read_failure(journal.handle(), fills.result(), journal.path()));
        fills.bind_range(range);
        int stepped;
        while ((stepped = sqlite3_step(fills.get())) == SQLITE_ROW) {
            const double commission = sqlite3_column_double(fills.get(), 1);
            // One infinite value would spoil the sum of the whole symbol and of the total.
            if (!std::isfinite(commission)) continue;
            if (const auto symbol = column_text(fills.get(), 0); symbol && !symbol->empty())
                figures_of(*symbol).line.commission += commission;
            total.line.commission += commission;
        }
        if (stepped != SQLITE_DONE) return std::unexpected(read_failure(journal.handle(), stepped, journal.path()));
    }

    // Every journalled order at its last written version, per account: the journal keeps one row
    // per version, the screen one per order.
    std::vector<JournalledOrder> orders;
    std::map<std::pair<std::string, std::string>, std::size_t> latest;
    {
        // Reads all orders without a range: positions opened before it may be closed inside it,
        // and only the last version of an order tells its status. The range is applied further
        // down.
        Statement rows(journal.handle(), "SELECT id, account_id, logged_at, raw_json FROM orders ORDER BY id");
        if (!rows.ok()) return std::unexpected(read_failure(journal.handle(), rows.result(), journal.path()));
        int stepped;
        while ((stepped = sqlite3_step(rows.get())) == SQLITE_ROW) {
            sqlite3_stmt* st = rows.get();
            auto order = order_of_row(st);
            if (!order) continue;
            const auto key = order_key(*order);
            if (!key || key->empty()) continue;
            JournalledOrder entry{*std::move(order), column_text(st, 1).value_or(""), std::nullopt};
            const Order& o = entry.order;
            // Once a transaction time is present, the issue time is not tried, even if the former
            // cannot be read; the next step is then the time the row was logged.
            const std::optional<std::string>& broker_time = o.transactionTime ? o.transactionTime : o.issueTime;
            entry.time_ms = broker_time ? time_text_ms(*broker_time) : std::nullopt;
            if (!entry.time_ms) entry.time_ms = time_text_ms(text_of(st, 2));
            // As in recall_orders_since, a later row replaces the earlier one in its place; here
            // the time of the last version counts, not the earliest.
            auto [slot, inserted] = latest.try_emplace({entry.account, *key}, orders.size());
            if (inserted)
                orders.push_back(std::move(entry));
            else
                orders[slot->second] = std::move(entry);
        }
        if (stepped != SQLITE_DONE) return std::unexpected(read_failure(journal.handle(), stepped, journal.path()));
    }

    // Holds pointers into `orders`, which must not grow or be reordered from here on. Each list
    // keeps the order in which its orders first appeared in the journal.
    std::map<std::string, std::vector<const Order*>> by_account;
    for (const JournalledOrder& entry : orders) {
        const bool in_range = entry.time_ms && range.contains(*entry.time_ms);
        // Lots opened after the range must not close anything inside it.
        if (!entry.time_ms || !range.to_ms || *entry.time_ms < *range.to_ms)
            by_account[entry.account].push_back(&entry.order);
        // Such an order makes no figures here, but it may already be in its account's list, where
        // the profit rule still sees it.
        if (!in_range || !entry.order.status) continue;
        // Orders still working, cancelled or expired make no line of their own.
        if (*entry.order.status != "FILLED" && *entry.order.status != "REJECTED") continue;
        const std::string symbol = entry.order.instrument.value_or("");
        for (SymbolFigures* figures : {&figures_of(symbol), &total}) {
            if (*entry.order.status == "FILLED") {
                ++figures->line.filled;
                // Takes the filled quantity, else the ordered one, else 0. The sign is dropped, so
                // that -100 and 50 make a volume of 150 and do not offset each other.
                figures->line.volume += std::abs(entry.order.filledQuantity.value_or(entry.order.quantity.value_or(0)));
            } else if (*entry.order.status == "REJECTED") {
                ++figures->line.rejected;
            }
        }
    }
    // The rule is optional; without it the realised figures keep their initial value.
    if (realised_pnl) {
        // Leads from the keys the rule returns back to the order, for its time and symbol. The
        // account is part of the key, since two accounts may use the same order key.
        std::map<std::pair<std::string, std::string>, const JournalledOrder*> by_key;
        for (const JournalledOrder& entry : orders)
            if (auto key = order_key(entry.order)) by_key[{entry.account, *key}] = &entry;
        for (const auto& [account, list] : by_account) {
            // The rule gets one account at a time, so that positions of different accounts are not
            // closed against each other.
            for (const auto& [key, pnl] : realised_pnl(list)) {
                const auto found = by_key.find({account, key});
                if (found == by_key.end()) continue;
                const JournalledOrder& entry = *found->second;
                // The rule also sees orders from before the range, whose own results do not belong
                // in this summary.
                if (!entry.time_ms || !range.contains(*entry.time_ms)) continue;
                figures_of(entry.order.instrument.value_or("")).line.realised_pnl += pnl;
                total.line.realised_pnl += pnl;
            }
        }
    }

    JournalSummary summary;
    // The map is sorted by symbol, and so are the lines of the summary. Orders or sends without a
    // symbol share one line with an empty name.
    for (auto& [symbol, figures] : by_symbol) {
        finish_line(figures);
        summary.symbols.push_back(std::move(figures.line));
    }
    // The total goes through the same last step but is kept apart from the symbols, so that adding
    // up the lines does not count it twice.
    finish_line(total);
    summary.total = std::move(total.line);
    return summary;
}

}  // namespace tessmoor
