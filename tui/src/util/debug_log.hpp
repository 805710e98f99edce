// The terminal application's own debug log: one optional process-wide file, appended to, written
// a whole line at a time under a lock. Each line starts with the UTC time it was written, to the
// millisecond ("2027-01-04T21:26:18.123Z "); lines carry no levels, and never a secret.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace tessmoor::tui {

// The value of HOME, or "." when it is unset or not valid UTF-8: a path built from bytes that are
// not text could not be shown to the trader, and may not be the folder the trader means.
std::string home_folder();

// Opens `path` for appending ("~/" at the start means $HOME) and installs it as the debug log,
// closing any file installed before. On failure the previous file stays installed.
std::expected<void, std::string> open_debug_log(std::string_view path);

// "2027-01-04T21:26:18.123Z": `when` in UTC, milliseconds cut off (not rounded), so that a line
// never carries a time later than the moment it was written.
std::string debug_time_stamp(std::chrono::system_clock::time_point when);

// Writes the time stamp, a space, `line` and a line feed when a debug log is installed; write errors are ignored.
void debug_line(std::string_view line);

// Uninstalls and closes the debug log (tests; the program keeps it until it ends).
void close_debug_log();

}  // namespace tessmoor::tui
