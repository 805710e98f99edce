// Running the trader's `[broker] login_command`, one file per system (posix_spawn on Linux,
// CreateProcess on Windows). The command runs without a shell: the first word is the program
// (looked up on PATH), the rest are its arguments, passed as they are. Its standard input is
// empty, its error output is discarded, and its standard output is handed back only to the caller:
// it holds a password and is never logged or written anywhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tessmoor::credentials_command {

// At most this much of the output is kept; a user name and a password are far shorter.
inline constexpr std::size_t kMaxOutput = 64 * 1024;

struct Outcome {
    // Set when the command could not be started: the system's reason.
    std::optional<std::string> not_started;
    bool timed_out = false;  // killed at the deadline
    std::optional<int> exit_status;
    std::optional<int> signal;  // ended by this signal (POSIX only)
    std::string output;         // standard output, at most kMaxOutput bytes
};

// Runs `argv` (not empty) and waits up to `deadline` for it to end; past it the command is killed.
Outcome run(const std::vector<std::string>& argv, std::chrono::milliseconds deadline);

}  // namespace tessmoor::credentials_command
