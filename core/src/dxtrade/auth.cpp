// dxTrade login: start page, CSRF token, login post, stream connection and account switch.
#include "tessmoor/connectors.hpp"

namespace tessmoor::dxtrade {

Result<BrokerConnection> login(const Config&) {
    return fail(CoreError::login_failed("the dxTrade connector is not available in this build yet"));
}

}  // namespace tessmoor::dxtrade
