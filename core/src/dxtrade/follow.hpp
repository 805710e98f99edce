// Following the orders this connector placed in accounts the session has left. The platform's
// stream reports only the session's current account: an order placed in one account and filled
// after a switch to another would never be reported, and its journal row would never learn its
// fill. So the connector remembers the orders it placed until it sees them final, and when the
// session leaves an account that still has some (or has one on its way), it follows that account
// on a login of its own until they are all final, handing their reports to the main stream.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dxtrade/auth.hpp"
#include "tessmoor/config.hpp"
#include "tessmoor/events.hpp"
#include "tessmoor/records.hpp"

namespace tessmoor::dxtrade {

// The orders placed from here that are not known final yet, per account. Not thread-safe: the
// owner locks.
class OwnOrders {
public:
    // A place request for the account is about to leave.
    void placing(const std::string& account);
    // Its answer: the platform's ids of the order (orderId, orderChainId); none when the order was
    // refused or its outcome is unknown.
    void placed(const std::string& account, const std::vector<std::string>& ids);
    // Orders the platform reported in the account: those in a final state are settled.
    void seen(const std::string& account, const std::vector<Order>& orders);
    // True while an order placed in the account is on its way or not known final.
    bool unsettled(const std::string& account) const;

private:
    struct Account {
        int in_flight = 0;
        // One entry per order: its ids (an order is matched by either).
        std::vector<std::vector<std::string>> open;
        // Ids reported final before the place answer named them.
        std::set<std::string> final_ids;
    };
    std::map<std::string, Account> accounts_;
};

// The place answer's order ids: "orderId" and "orderChainId", as texts.
std::vector<std::string> placed_order_ids(std::string_view answer);

// What the connector, its stream thread and its followers share.
class OrderFollowing : public std::enable_shared_from_this<OrderFollowing> {
public:
    // `config` logs the followers in; `timings` are the session's own.
    OrderFollowing(Config config, LoginTimings timings);

    void placing(const std::string& account);
    void placed(const std::string& account, std::string_view answer);
    // The same with the answer's ids read already (placed_order_ids).
    void placed(const std::string& account, const std::vector<std::string>& ids);
    void place_failed(const std::string& account);
    // An event of the session's stream, before it is handed on.
    void observe(const BrokerEvent& event);
    // The account the session's stream reports from now on (its login's, then each switch it
    // announces): its orders come from that stream, and a follower's reports of it are dropped,
    // so that an older report never replaces a newer one on the screen.
    void stream_on(const std::string& account);
    // The session moved from `left` to another account: follows `left` while it has unsettled
    // orders. Nothing when it has none or is followed already.
    void left_account(const std::string& left);
    // Reports of followed accounts not handed on yet, in the order they came, but for the
    // account the session's stream reports itself.
    std::vector<BrokerEvent> take_reports();
    // The session ended (its stream or a disconnect): the followers stop.
    void end();
    bool ended() const { return ended_.load(); }
    bool unsettled(const std::string& account) const;
    bool following(const std::string& account) const;
    // A follower's report of the orders of `account`, queued for the session's stream.
    void deliver(const std::string& account, std::vector<Order> orders);

private:
    void follow(const std::string& account);

    const Config config_;
    const LoginTimings timings_;
    mutable std::mutex mutex_;
    OwnOrders own_;
    std::set<std::string> followed_;
    std::string stream_account_;
    std::vector<BrokerEvent> reports_;
    std::atomic<bool> ended_{false};
};

}  // namespace tessmoor::dxtrade
