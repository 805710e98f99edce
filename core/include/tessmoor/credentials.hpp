// The broker login: in the operating system's credential store (service "tessmoor", entries
// "username" and "password"), or printed by the trader's own `[broker] login_command` where no
// store can be reached (a server over SSH). Never a file, never the environment.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tessmoor/config.hpp"
#include "tessmoor/error.hpp"

namespace tessmoor {

struct Credentials {
    std::string username;
    std::string password;
};

Result<Credentials> load_credentials();
Result<void> save_credentials(const std::string& username, const std::string& password);

// Runs `command` (the program, then its arguments; no shell) and takes the user name from the
// first line of its output and the password from the second. A command that cannot start, exits
// other than 0, does not end within `deadline` or prints fewer than two lines fails with a text
// that never includes its output.
Result<Credentials> run_login_command(const std::vector<std::string>& command, std::chrono::milliseconds deadline);

// The dxTrade login for `config`: from `broker.login_command` when it is set (bounded by
// `broker.request_timeout_s`), else from the credential store.
Result<Credentials> load_login(const Config& config);

}  // namespace tessmoor
