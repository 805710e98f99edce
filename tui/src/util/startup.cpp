// Start-up: command line, configuration, credential migration.
#include "startup.hpp"

#include <cstdio>
#include <exception>
#include <iostream>
#include <utility>

#include <CLI/CLI.hpp>

#include "tessmoor/credentials.hpp"
#include "tessmoor/platform.hpp"
#include "tessmoor/version.hpp"

namespace tessmoor::tui {

std::optional<Credentials> take_file_login(Config& config) {
    auto username = std::exchange(config.broker.username, std::nullopt);
    auto password = std::exchange(config.broker.password, std::nullopt);
    // Only a complete login is moved; half of one is dropped from memory and the file is left as it is.
    if (!username || !password || username->empty() || password->empty()) return std::nullopt;
    return Credentials{*std::move(username), *std::move(password)};
}

namespace {

// A login written into the configuration file by hand is moved into the credential store once,
// and the file is rewritten without it. Nothing is shown: the trader sees the outcome on the
// configuration screen and at the next connect.
void migrate_credentials(Config& config, const std::filesystem::path& config_file) {
    auto login = take_file_login(config);
    if (!login) return;
    if (!save_credentials(login->username, login->password)) return;
    // Rewritten at the very path it was read from, whatever bytes that path is made of: writing
    // to another file instead would leave the password in this one.
    (void)save_config(config, config_file);
}

}  // namespace

std::variant<Startup, int> start_up(int argc, char** argv) {
    CLI::App cli{"Quillmere Trader TUI", "tessmoor-tui"};
    cli.set_version_flag("-V,--version", std::string("tessmoor-tui ") + kVersionText);
    std::optional<std::string> config_arg;
    std::optional<std::string> debug_log_arg;
    cli.add_option("-c,--config", config_arg, "Path to config file")->type_name("CONFIG");
    cli.add_option("--debug-log", debug_log_arg, "Write debug logs to this file (overrides config tui.debug_log)")
        ->type_name("DEBUG_LOG");
    cli.footer(
        "Reading the order journal (no broker, configuration or keyring needed):\n"
        "  tessmoor-tui journal export [--from DATE] [--to DATE] [--what orders|sends] [--format csv|json]\n"
        "                              [--out FILE] [--journal PATH]\n"
        "  tessmoor-tui journal summary [--day DATE] [--format table|csv] [--journal PATH]\n"
        "  tessmoor-tui journal export --help    (and summary --help) for the details");

    try {
        cli.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return cli.exit(e);  // help or version, printed to standard output
    } catch (const CLI::ParseError& e) {
        cli.exit(e);
        return 2;
    }

    std::optional<std::filesystem::path> given;
    if (config_arg) given = platform::path_from_utf8(*config_arg);

    auto loaded = load_config(given);
    if (!loaded) {
        std::cerr << "Config error: " << loaded.error().message() << '\n';
        return 1;
    }

    Startup s;
    s.config = *std::move(loaded);
    if (given) {
        s.config_file = *given;
    } else if (auto def = config_path()) {
        s.config_file = *def;
    }

    migrate_credentials(s.config, s.config_file);

    s.debug_log = debug_log_arg ? debug_log_arg : s.config.tui.debug_log;
    return s;
}

}  // namespace tessmoor::tui
