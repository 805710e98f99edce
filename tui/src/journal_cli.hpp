// The journal subcommands: `tessmoor-tui journal export` and `tessmoor-tui journal summary`. They
// read the journal only (never a broker, the credential store or the configuration file) and
// never write to it.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tessmoor/journal_read.hpp"

namespace tessmoor::tui {

// Whether the command line asks for a journal subcommand (its first argument is "journal").
bool is_journal_command(const std::vector<std::string>& arguments);

// Runs the subcommand; the process exit status: 0 done, 1 the journal cannot be read or the
// output cannot be written (one line on standard error), 2 a malformed command line or date.
int run_journal_command(const std::vector<std::string>& arguments);

// The summary as an aligned table, or as CSV lines (CRLF, like the export).
std::string summary_table(const JournalSummary& summary);
std::string summary_csv(const JournalSummary& summary);

}  // namespace tessmoor::tui
