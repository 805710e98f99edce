// Stand-in until the simulated TWS gateway is built: refuses to start.
#include "tws_gateway.hpp"

#include <iostream>

namespace tessmoor::sim {

struct TwsGatewayOptions {};

std::shared_ptr<TwsGatewayOptions> add_tws_gateway_options(CLI::App&) { return std::make_shared<TwsGatewayOptions>(); }

std::unique_ptr<TwsGateway> start_tws_gateway(Market&, const TwsGatewayOptions&, std::uint16_t) {
    std::cerr << "tessmoor-sim: the TWS gateway is not built yet\n";
    return nullptr;
}

}  // namespace tessmoor::sim
