// The journal subcommands: argument parsing and printing; the reading itself is the core's.
#include "journal_cli.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <system_error>

#include <CLI/CLI.hpp>

#include "tessmoor/trading_rules.hpp"

#include "export_file.hpp"
#include "format.hpp"
#include "journal_path.hpp"
#include "tessmoor/platform.hpp"

namespace tessmoor::tui {

namespace {

// A usage error: the parser's way of saying it, exit status 2.
struct UsageError {
    std::string text;
};

LocalDate date_option(const std::optional<std::string>& text, const char* option, const LocalDate& fallback) {
    if (!text) return fallback;
    const auto date = parse_local_date(*text);
    if (!date) throw UsageError{fmt("{}: expected a date as YYYY-MM-DD, got '{}'", option, *text)};
    return *date;
}

std::int64_t day_start(const LocalDate& date, const char* option) {
    const auto start = local_day_start_ms(date);
    if (!start) throw UsageError{fmt("{}: the date is out of range", option)};
    return *start;
}

void error_line(const std::string& text) {
    platform::write_stderr("tessmoor-tui journal: " + text + "\n");
}

std::string dash_or(const std::optional<std::int64_t>& ms) {
    return ms ? std::to_string(*ms) + " ms" : "-";
}

// Slippage in price units: four decimals, since it is often a fraction of a cent.
std::string fixed4(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", value == 0 ? 0.0 : value);
    return text;
}

std::string slippage_text(const std::optional<double>& value) {
    return value ? fixed4(*value) : "-";
}

std::vector<std::string> summary_cells(const SummaryLine& line) {
    return {line.symbol,
            std::to_string(line.sent),
            std::to_string(line.filled),
            std::to_string(line.rejected),
            std::to_string(line.errors),
            fmt1(line.volume),
            fmt2(line.realised_pnl),
            fmt2(line.commission),
            fmt2(net_pnl(line)),
            dash_or(line.median_ack_ms),
            dash_or(line.worst_ack_ms),
            slippage_text(line.average_slippage)};
}

const std::vector<std::string>& summary_headers() {
    static const std::vector<std::string> headers = {"SYMBOL",  "SENT",       "FILLED",       "REJECTED",
                                                     "ERRORS",  "VOLUME",     "REALISED P&L", "COMMISSION",
                                                     "NET P&L", "MEDIAN ACK", "WORST ACK",    "AVG SLIPPAGE"};
    return headers;
}

// Whether `--out` may name this: a new name, or a regular file to replace. A folder, a device, a
// pipe or a symbolic link (whose replacement would drop the link) is refused. A place whose kind
// cannot be read passes: creating the export beside it reports the reason.
bool replaceable(const std::filesystem::path& path) {
    std::error_code error;
    switch (std::filesystem::symlink_status(path, error).type()) {
        case std::filesystem::file_type::none:
        case std::filesystem::file_type::not_found:
        case std::filesystem::file_type::regular: return true;
        default: return false;
    }
}

// The export into a new file beside `target`, moved over it only once complete and on the disk:
// a failure at any point removes that new file (and only it) and leaves `target` as it was.
int export_to_file(const JournalReader& journal, JournalTable table, ExportFormat format, const TimeRange& range,
                   const std::filesystem::path& target, const std::string& target_text) {
    const auto cannot_write = [&](const std::string& reason) {
        error_line(fmt("cannot write {}: {}", target_text, reason));
        return 1;
    };
    std::random_device random;
    std::filesystem::path temporary;
    std::FILE* out = nullptr;
    int open_error = 0;
    for (int attempt = 0; attempt < 100 && out == nullptr; ++attempt) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(random()));
        temporary = target;
        temporary.replace_filename(
            platform::path_from_utf8(fmt(".{}.{}.tmp", platform::path_to_utf8(target.filename()), tag)));
        out = create_new_file(temporary);
        open_error = out == nullptr ? errno : 0;
        if (out == nullptr && open_error != EEXIST) break;
    }
    if (out == nullptr) return cannot_write(std::strerror(open_error));

    const auto discard = [&] {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
    };
    auto exported = export_journal(journal, table, format, range, out);
    if (exported) {
        const int synced = std::fflush(out) != 0 ? errno : platform::sync_file(out);
        if (synced != 0) exported = std::unexpected(fmt("cannot write {}: {}", target_text, std::strerror(synced)));
    }
    if (std::fclose(out) != 0 && exported)
        exported = std::unexpected(fmt("cannot write {}: {}", target_text, std::strerror(errno)));
    if (!exported) {
        // Half an export must not pass for a whole one; the target keeps what it had.
        discard();
        error_line(exported.error());
        return 1;
    }
    std::error_code error;
    const auto existing = std::filesystem::symlink_status(target, error);
    // A file replaced keeps who may read it: an export of a private journal stays private.
    if (existing.type() == std::filesystem::file_type::regular)
        std::filesystem::permissions(temporary, existing.permissions(), error);
    // Checked again: the target may have changed while the export ran.
    if (!replaceable(target)) {
        discard();
        return cannot_write("it is no longer a regular file; nothing was written");
    }
    if (const std::error_code moved = replace_file(temporary, target)) {
        discard();
        return cannot_write(moved.message());
    }
    return 0;
}

}  // namespace

bool is_journal_command(const std::vector<std::string>& arguments) {
    return arguments.size() >= 2 && arguments[1] == "journal";
}

std::string summary_table(const JournalSummary& summary) {
    std::vector<std::vector<std::string>> rows = {summary_headers()};
    for (const SummaryLine& line : summary.symbols) rows.push_back(summary_cells(line));
    rows.push_back(summary_cells(summary.total));
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            const std::string pad(widths[i] - row[i].size(), ' ');
            if (i > 0) line += "  ";
            // Symbols read from the left, figures line up on their last digit.
            line += i == 0 ? row[i] + pad : pad + row[i];
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

std::string summary_csv(const JournalSummary& summary) {
    std::string out =
        "symbol,sent,filled,rejected,errors,volume,realised_pnl,commission,net_pnl,median_ack_ms,worst_ack_ms,"
        "avg_slippage\r\n";
    const auto add = [&](const SummaryLine& line) {
        // The symbol is the one text field; the figures are numbers and stay so, signs and all.
        const std::string symbol = csv_text_field(line.symbol);
        out += fmt("{},{},{},{},{},{},{},{},{},{},{},{}\r\n", symbol, line.sent, line.filled, line.rejected,
                   line.errors, fmt1(line.volume), fmt2(line.realised_pnl), fmt2(line.commission), fmt2(net_pnl(line)),
                   line.median_ack_ms ? std::to_string(*line.median_ack_ms) : "",
                   line.worst_ack_ms ? std::to_string(*line.worst_ack_ms) : "",
                   line.average_slippage ? fixed4(*line.average_slippage) : std::string());
    };
    for (const SummaryLine& line : summary.symbols) add(line);
    add(summary.total);
    return out;
}

int run_journal_command(const std::vector<std::string>& arguments) {
    CLI::App cli{"Reads the order journal: export its tables, or sum up a day", "tessmoor-tui journal"};
    cli.require_subcommand(1);
    std::optional<std::string> journal_arg;
    // The default is named in full, so that the trader knows which file is read (on Windows it
    // may be the one an earlier version left below the home folder).
    const std::string journal_help = fmt("The journal file (default: {})", platform::path_to_utf8(journal_path()));

    auto* export_cmd =
        cli.add_subcommand("export", "Write the orders, the sends or the executions of a date range as CSV or JSON");
    std::optional<std::string> from_arg, to_arg, out_arg;
    std::string format = "csv", what = "orders";
    export_cmd->add_option("--from", from_arg, "First local date (YYYY-MM-DD), inclusive")->type_name("DATE");
    export_cmd->add_option("--to", to_arg, "Last local date (YYYY-MM-DD), inclusive")->type_name("DATE");
    export_cmd->add_option("--format", format, "csv (RFC 4180) or json")
        ->check(CLI::IsMember({"csv", "json"}))
        ->capture_default_str();
    export_cmd->add_option("--out", out_arg, "Write to this file instead of standard output")->type_name("FILE");
    export_cmd->add_option("--what", what, "Which table: orders, sends or executions")
        ->check(CLI::IsMember({"orders", "sends", "executions"}))
        ->capture_default_str();
    export_cmd->add_option("--journal", journal_arg, journal_help)->type_name("PATH");

    auto* summary_cmd = cli.add_subcommand("summary",
                                           "Per symbol and in total: sent, filled, rejected, volume, "
                                           "realised P&L, commission, net P&L, acknowledgement times, slippage");
    std::optional<std::string> day_arg;
    std::string summary_format = "table";
    summary_cmd->add_option("--day", day_arg, "The local date (YYYY-MM-DD); today when left out")->type_name("DATE");
    summary_cmd->add_option("--format", summary_format, "table or csv")
        ->check(CLI::IsMember({"table", "csv"}))
        ->capture_default_str();
    summary_cmd->add_option("--journal", journal_arg, journal_help)->type_name("PATH");

    // "journal" stands in for the program name: the parser skips its first word.
    std::vector<const char*> argv;
    for (std::size_t i = 1; i < arguments.size(); ++i) argv.push_back(arguments[i].c_str());
    try {
        cli.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::Success& e) {
        return cli.exit(e);
    } catch (const CLI::ParseError& e) {
        cli.exit(e);
        return 2;
    }

    TimeRange range;
    try {
        if (export_cmd->parsed()) {
            const LocalDate no_default{};
            if (from_arg) range.from_ms = day_start(date_option(from_arg, "--from", no_default), "--from");
            if (to_arg) range.to_ms = day_start(next_day(date_option(to_arg, "--to", no_default)), "--to");
            if (range.from_ms && range.to_ms && *range.from_ms >= *range.to_ms)
                throw UsageError{"--from: the first date is after the last (--to)"};
        } else {
            const LocalDate day = date_option(day_arg, "--day", local_today());
            range.from_ms = day_start(day, "--day");
            range.to_ms = day_start(next_day(day), "--day");
        }
    } catch (const UsageError& error) {
        std::cerr << error.text << "\nRun with --help for more information.\n";
        return 2;
    }

    const std::filesystem::path journal_file = journal_arg ? platform::path_from_utf8(*journal_arg) : journal_path();
    auto journal = JournalReader::open(journal_file);
    if (!journal) {
        error_line(journal.error());
        return 1;
    }

    if (summary_cmd->parsed()) {
        auto summary = summarize_journal(*journal, range, realised_pnl);
        if (!summary) {
            error_line(summary.error());
            return 1;
        }
        const std::string text = summary_format == "csv" ? summary_csv(*summary) : summary_table(*summary);
        platform::binary_stdout();
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
            error_line(fmt("cannot write the summary: {}", std::strerror(errno)));
            return 1;
        }
        return 0;
    }

    const JournalTable table = what == "sends"        ? JournalTable::Sends
                               : what == "executions" ? JournalTable::Executions
                                                      : JournalTable::Orders;
    const ExportFormat export_format = format == "json" ? ExportFormat::Json : ExportFormat::Csv;
    if (!out_arg) {
        platform::binary_stdout();
        const auto exported = export_journal(*journal, table, export_format, range, stdout);
        if (!exported) {
            error_line(exported.error());
            return 1;
        }
        return 0;
    }

    const std::filesystem::path out_path = platform::path_from_utf8(*out_arg);
    if (out_path.filename().empty() || out_path.filename() == "." || out_path.filename() == "..") {
        std::cerr << "--out: expected a file name, got '" << *out_arg << "'\nRun with --help for more information.\n";
        return 2;
    }
    // Writing the export over the journal (or its WAL) would destroy what it reads.
    std::error_code same_error;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::path part = journal_file;
        part += suffix;
        if (std::filesystem::equivalent(out_path, part, same_error)) {
            std::cerr << "--out: that is the journal itself; choose another file\n"
                         "Run with --help for more information.\n";
            return 2;
        }
    }
    if (!replaceable(out_path)) {
        std::cerr << "--out: " << *out_arg
                  << " is not a regular file; give a new file name or a file to replace\n"
                     "Run with --help for more information.\n";
        return 2;
    }
    return export_to_file(*journal, table, export_format, range, out_path, *out_arg);
}

}  // namespace tessmoor::tui
