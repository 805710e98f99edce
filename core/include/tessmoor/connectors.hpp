// The two connect functions. Each runs on the connection worker thread, applies the live-account
// guard, and returns a BrokerConnection or the CoreError the status line shows.
#pragma once

#include "tessmoor/broker.hpp"
#include "tessmoor/config.hpp"

namespace tessmoor {

namespace dxtrade {
Result<BrokerConnection> login(const Config& config);
}  // namespace dxtrade

namespace ibkr {
Result<BrokerConnection> connect(const Config& config);
}  // namespace ibkr

}  // namespace tessmoor
