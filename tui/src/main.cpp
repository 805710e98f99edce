// tessmoor-tui: the program's entry point.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <variant>
#include <vector>

#include "app.hpp"
#include "arguments.hpp"
#include "config_screen.hpp"
#include "debug_log.hpp"
#include "journal_cli.hpp"
#include "startup.hpp"
#include "tessmoor/connectors.hpp"
#include "tessmoor/journal.hpp"

namespace {

// The two connect functions; a connector that is not built in says so when chosen.
tessmoor::tui::Connectors built_in_connectors() {
    tessmoor::tui::Connectors connectors;
#ifdef TESSMOOR_HAVE_DXTRADE
    connectors.dxtrade = [](const tessmoor::Config& config) { return tessmoor::dxtrade::login(config); };
#else
    connectors.dxtrade = [](const tessmoor::Config&) -> tessmoor::Result<tessmoor::BrokerConnection> {
        return tessmoor::fail(tessmoor::CoreError::config("dxTrade connector is not built in"));
    };
#endif
#ifdef TESSMOOR_HAVE_IBKR
    connectors.ibkr = [](const tessmoor::Config& config) { return tessmoor::ibkr::connect(config); };
#else
    connectors.ibkr = [](const tessmoor::Config&) -> tessmoor::Result<tessmoor::BrokerConnection> {
        return tessmoor::fail(tessmoor::CoreError::config("IBKR connector is not built in"));
    };
#endif
    return connectors;
}

}  // namespace

int main(int argc, char** argv) {
    auto arguments = tessmoor::tui::utf8_arguments(argc, argv);
    // The journal subcommands read orders.db and end: no configuration, credential store or
    // broker is touched on their way.
    if (tessmoor::tui::is_journal_command(arguments)) return tessmoor::tui::run_journal_command(arguments);
    std::vector<char*> pointers;
    for (auto& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    auto started = tessmoor::tui::start_up(static_cast<int>(arguments.size()), pointers.data());
    if (auto* status = std::get_if<int>(&started)) return *status;
    auto& startup = std::get<tessmoor::tui::Startup>(started);

    // A debug log that cannot be opened is not a reason to stop.
    if (startup.debug_log) (void)tessmoor::tui::open_debug_log(*startup.debug_log);

    tessmoor::tui::App app(std::move(startup.config), built_in_connectors(), tessmoor::tui::CredentialStore::system(),
                           std::move(startup.config_file));
    const auto result = tessmoor::tui::run(app);
    // The journal writes on a detached thread: let it finish the orders still queued before the
    // process ends, or they would never reach orders.db. Bounded, so a stuck disk cannot hold the
    // exit for long.
    if (app.session.journal) {
        app.session.journal->stop();
        app.session.journal.reset();
    }
    (void)tessmoor::OrderJournal::wait_for_writers(std::chrono::seconds(10));
    // A TWS connection dropped by the screen finishes closing on a thread of its own.
    (void)tessmoor::ibkr::wait_for_closes(std::chrono::seconds(5));
    const int status = result ? 0 : 1;
    if (!result) std::fprintf(stderr, "TUI error: %s\n", result.error().c_str());
    // Requests given up at quit still run on their own threads inside the broker's calls, which
    // the process's global destructors would pull from under them: end here, once every file is
    // written (the journal above, the streams below).
    if (app.left_requests) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
