// The two connect functions. Each runs on the connection worker thread, applies the live-account
// guard, and returns a BrokerConnection or the CoreError the status line shows.
#pragma once

#include <chrono>

#include "tessmoor/broker.hpp"
#include "tessmoor/config.hpp"

namespace tessmoor {

namespace dxtrade {
Result<BrokerConnection> login(const Config& config);
}  // namespace dxtrade

namespace ibkr {
Result<BrokerConnection> connect(const Config& config);
// Waits until the connections disconnect() closed have finished closing (their reader threads
// ended), or `timeout`; true when none is left. Before the process ends.
bool wait_for_closes(std::chrono::milliseconds timeout);
}  // namespace ibkr

}  // namespace tessmoor
