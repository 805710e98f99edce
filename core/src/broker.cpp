// What a broker without protective orders answers for them.
#include "tessmoor/broker.hpp"

namespace tessmoor {

namespace {
CoreError not_available(const Broker& broker) {
    const std::string name = broker.broker_name();
    return CoreError::config("Not available on " + (name == "dxtrade" ? std::string("dxTrade") : name));
}
}  // namespace

Result<std::string> Broker::place_bracket(const BracketOrder&) const {
    return fail(not_available(*this));
}

Result<std::string> Broker::replace_order(const std::string&, const NewOrder&) const {
    return fail(not_available(*this));
}

}  // namespace tessmoor
