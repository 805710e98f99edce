// Connecting to TWS / IB Gateway.
#include "tessmoor/connectors.hpp"

namespace tessmoor::ibkr {

Result<BrokerConnection> connect(const Config& /*config*/) {
    return fail(CoreError::io("IBKR connector not available yet"));
}

}  // namespace tessmoor::ibkr
