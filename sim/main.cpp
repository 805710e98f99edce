// tessmoor-sim: a simulated dxTrade platform and a simulated TWS gateway over one moving market,
// for tessmoor's tests and its demo. Prints one line per listener ("dxtrade http://127.0.0.1:PORT",
// "tws 127.0.0.1:PORT"), then serves until SIGINT or SIGTERM (on Windows: Ctrl+C, Ctrl+Break or
// closing the console).
#include <atomic>
#include <cstdint>
#include <iostream>
#include <optional>
#include <random>

#include <CLI/CLI.hpp>

#include "dxtrade_server.hpp"
#include "market.hpp"
#include "stop_signal.hpp"
#include "tws_gateway.hpp"

int main(int argc, char** argv) {
    using namespace tessmoor::sim;

    CLI::App app{"tessmoor-sim: a simulated dxTrade platform and TWS gateway over one simulated market"};
    std::optional<std::uint16_t> dxtrade_port;
    std::optional<std::uint16_t> tws_port;
    std::optional<std::uint64_t> seed;
    std::int64_t tick_ms = 500;
    int extra_symbols = 0;
    int extra_positions = 0;
    DxTradeOptions dxtrade_options;
    app.add_option("--dxtrade-port", dxtrade_port, "serve the dxTrade platform on this port (0: a free one)");
    app.add_option("--tws-port", tws_port, "serve the TWS gateway on this port (0: a free one)");
    app.add_option("--seed", seed, "seed of the market's random walk (a run with the same seed repeats)");
    app.add_option("--tick-ms", tick_ms, "milliseconds between market ticks (0: the market never moves)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option("--extra-symbols", extra_symbols,
                   "add N generated instruments (WL001, WL002, ...) after the built-in ones, quoted and tradeable "
                   "like them")
        ->capture_default_str()
        ->check(CLI::Range(0, kMaxExtraSymbols));
    app.add_option("--extra-positions", extra_positions,
                   "open a long position of 10 in each of the first N generated instruments, in every account")
        ->capture_default_str()
        ->check(CLI::Range(0, kMaxExtraSymbols));
    add_dxtrade_options(app, dxtrade_options);
    auto tws_options = add_tws_gateway_options(app);
    CLI11_PARSE(app, argc, argv);

    // Only this thread takes the stop request: prepared before any other thread starts.
    prepare_for_stop();

    MarketOptions market_options;
    market_options.seed = seed.value_or(std::random_device{}());
    market_options.tick_period = std::chrono::milliseconds(tick_ms);
    market_options.extra_symbols = extra_symbols;
    market_options.extra_positions = extra_positions;
    Market market(market_options);

    std::unique_ptr<DxTradeServer> dxtrade;
    std::unique_ptr<TwsGateway> tws;
    // The dxTrade listener's /__sim/control steers the gateway as well: one endpoint for a test.
    std::atomic<TwsGateway*> gateway{nullptr};
    dxtrade_options.on_control = [&gateway](const nlohmann::json& control) {
        if (auto* g = gateway.load()) g->control(control);
    };
    dxtrade_options.tws_requests = [&gateway](bool clear) -> std::optional<nlohmann::json> {
        if (auto* g = gateway.load()) return g->requests(clear);
        return std::nullopt;
    };
    if (dxtrade_port) {
        std::string error;
        dxtrade = start_dxtrade_server(market, dxtrade_options, *dxtrade_port, error);
        if (!dxtrade) {
            std::cerr << "tessmoor-sim: dxtrade: " << error << '\n';
            return 1;
        }
    }
    if (tws_port) {
        tws = start_tws_gateway(market, *tws_options, *tws_port);
        if (!tws) {
            if (dxtrade) dxtrade->stop();
            return 1;  // the gateway has said why
        }
        gateway = tws.get();
    }
    if (dxtrade) std::cout << "dxtrade " << dxtrade->url() << '\n';
    if (tws) std::cout << "tws 127.0.0.1:" << tws->port() << '\n';
    std::cout.flush();

    market.start();
    wait_for_stop();

    market.stop();
    gateway = nullptr;
    if (tws) tws->stop();
    if (dxtrade) dxtrade->stop();
    return 0;
}
