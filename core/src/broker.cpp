// What a broker without protective orders answers for them, and the configured account's note.
#include "tessmoor/broker.hpp"

namespace tessmoor {

namespace {
// The error carries the broker's own name, except that "dxtrade" is respelled: "ibkr" gives "Not
// available on ibkr".
CoreError not_available(const Broker& broker) {
    const std::string name = broker.broker_name();
    return CoreError::config("Not available on " + (name == "dxtrade" ? std::string("dxTrade") : name));
}
}  // namespace

// Fails at once, with the order unread and nothing sent.
Result<OrderAck> Broker::place_bracket(const BracketOrder&) const {
    return fail(not_available(*this));
}

Result<OrderAck> Broker::replace_order(const std::string&, const NewOrder&) const {
    return fail(not_available(*this));
}

Result<OrderPreview> Broker::preview_order(const NewOrder&) const {
    return fail(not_available(*this));
}

std::string AccountNote::text() const {
    const std::string head = "[account] id " + configured;
    switch (reason) {
        case Reason::Refused: return head + " could not be made current \u2014 connected to " + connected;
        // Leaves the switch for the final return, which also covers a value outside the enum.
        case Reason::NotOfLogin: break;
    }
    return head + " is not an account of this login \u2014 connected to " + connected;
}

// The result points into `accounts`, so it lasts only while that vector is unchanged; null when
// nothing matches.
const DxTradeAccount* find_account(const std::vector<DxTradeAccount>& accounts, std::string_view name) {
    for (const DxTradeAccount& account : accounts)
        if (account.id == name) return &account;
    // A separate pass, so an id outranks an earlier account's code: with code "9" first and id "9"
    // second, "9" finds the second.
    for (const DxTradeAccount& account : accounts)
        if (account.accountCode && *account.accountCode == name) return &account;
    return nullptr;
}

}  // namespace tessmoor
