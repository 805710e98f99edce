// Start-up of tessmoor-tui before the terminal is touched: the command line, the configuration,
// and moving a login found in the configuration file into the credential store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "tessmoor/config.hpp"
#include "tessmoor/credentials.hpp"

namespace tessmoor::tui {

struct Startup {
    // The loaded configuration, without user name and password.
    Config config;
    // Where the configuration was loaded from.
    std::filesystem::path config_file;
    // The debug-log path to open: --debug-log, else tui.debug_log.
    std::optional<std::string> debug_log;
};

// The login a configuration file carries, taken out of `config`: its user name and password are
// cleared whatever they held, and returned only when both are present and not empty (only such a
// login is moved into the credential store, and the file then rewritten without it).
std::optional<Credentials> take_file_login(Config& config);

// Parses the command line, loads the configuration and migrates credentials. Returns Startup, or
// the process exit status after printing: 0 for help and version, 2 for a malformed command line
// (the parser's message), 1 for a configuration error ("Config error: {e}" on standard error).
std::variant<Startup, int> start_up(int argc, char** argv);

}  // namespace tessmoor::tui
