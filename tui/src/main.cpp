// tessmoor-tui: the program's entry point.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app.hpp"
#include "arguments.hpp"
#include "config_screen.hpp"
#include "debug_log.hpp"
#include "format.hpp"
#include "journal_cli.hpp"
#include "startup.hpp"
#include "tessmoor/connectors.hpp"
#include "tessmoor/journal.hpp"
#include "workers.hpp"

namespace {

// How long the exit waits for the broker's calls still running.
constexpr auto kExitWait = std::chrono::seconds(1);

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

    // Outlives every connection: the requests of a dropped one may still be inside the broker's
    // calls when the trader quits.
    const auto workers = std::make_shared<tessmoor::tui::Workers>();
    tessmoor::tui::App app(std::move(startup.config), built_in_connectors(), tessmoor::tui::CredentialStore::system(),
                           std::move(startup.config_file), workers);
    const auto result = tessmoor::tui::run(app);
    // The journal writes on a detached thread: let it finish the orders still queued before the
    // process ends, or they would never reach orders.db. Bounded, so a stuck disk cannot hold the
    // exit for long.
    app.session.stop_journal();
    (void)tessmoor::OrderJournal::wait_for_writers(std::chrono::seconds(10));
    // A TWS connection dropped by the screen finishes closing on a thread of its own.
    (void)tessmoor::ibkr::wait_for_closes(std::chrono::seconds(5));
    const int status = result ? 0 : 1;
    if (!result) std::fprintf(stderr, "TUI error: %s\n", result.error().c_str());
    // Requests given up at quit (or at a disconnect before it) may still be inside the broker's
    // calls: they get a moment to end, then are let go, holding only what they share. Short, since
    // the trader asked to leave now.
    if (const std::size_t given_up = workers->finish(std::chrono::steady_clock::now() + kExitWait); given_up > 0) {
        const std::string text =
            tessmoor::tui::fmt("gave up {} request{} still running", given_up, given_up == 1 ? "" : "s");
        tessmoor::tui::debug_line(text);
        std::fprintf(stderr, "%s\n", text.c_str());
        // A call that ends during the exit writes no line into a log being torn down.
        tessmoor::tui::close_debug_log();
    }
    return status;
}
