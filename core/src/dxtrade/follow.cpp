// Following the orders of an account the session has left: the connector's own orders are
// remembered from their place request until the platform reports them final; a follower is a
// login of its own on that account, whose reports go to the main stream and whose stream ends
// once nothing placed there is left open. Its "[orders]" lines are written with TESSMOOR_DEBUG,
// like the other order-list lines, but for a follower that fails: that means fills that will not
// reach the journal, and is always said.
#include "dxtrade/follow.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "tessmoor/diag.hpp"
#include "tessmoor/orders.hpp"

namespace tessmoor::dxtrade {

namespace {

// How often a follower looks whether it may stop, between the reports of its stream.
constexpr std::chrono::milliseconds kFollowerLook{250};

bool names(const Order& order, const std::string& id) {
    return (order.orderId && *order.orderId == id) || (order.orderChainId && *order.orderChainId == id);
}

}  // namespace

void OwnOrders::placing(const std::string& account) {
    ++accounts_[account].in_flight;
}

void OwnOrders::placed(const std::string& account, const std::vector<std::string>& ids) {
    Account& a = accounts_[account];
    if (a.in_flight > 0) --a.in_flight;
    if (ids.empty()) return;
    // Reported final before its answer came: nothing is left to follow.
    for (const std::string& id : ids)
        if (a.final_ids.erase(id) > 0) return;
    a.open.push_back(ids);
}

void OwnOrders::seen(const std::string& account, const std::vector<Order>& orders) {
    const auto found = accounts_.find(account);
    if (found == accounts_.end()) return;
    Account& a = found->second;
    for (const Order& order : orders) {
        if (!order.status || !is_final_status(*order.status)) continue;
        const auto before = a.open.size();
        std::erase_if(a.open, [&](const std::vector<std::string>& ids) {
            return std::ranges::any_of(ids, [&](const std::string& id) { return names(order, id); });
        });
        // An order still on its way may be this one: kept until its answer names it.
        if (a.open.size() == before && a.in_flight > 0) {
            if (order.orderId) a.final_ids.insert(*order.orderId);
            if (order.orderChainId) a.final_ids.insert(*order.orderChainId);
        }
    }
}

bool OwnOrders::unsettled(const std::string& account) const {
    const auto found = accounts_.find(account);
    return found != accounts_.end() && (found->second.in_flight > 0 || !found->second.open.empty());
}

std::vector<std::string> placed_order_ids(std::string_view answer) {
    std::vector<std::string> ids;
    const auto parsed = nlohmann::json::parse(answer, nullptr, false);
    if (!parsed.is_object()) return ids;
    for (const char* name : {"orderId", "orderChainId"}) {
        const auto found = parsed.find(name);
        if (found == parsed.end()) continue;
        std::string id;
        if (found->is_string()) id = found->get<std::string>();
        if (found->is_number_integer()) id = std::to_string(found->get<std::int64_t>());
        if (found->is_number_unsigned()) id = std::to_string(found->get<std::uint64_t>());
        if (!id.empty() && std::ranges::find(ids, id) == ids.end()) ids.push_back(std::move(id));
    }
    return ids;
}

OrderFollowing::OrderFollowing(Config config, LoginTimings timings)
    : config_(std::move(config)), timings_(std::move(timings)) {}

void OrderFollowing::placing(const std::string& account) {
    std::lock_guard lock(mutex_);
    own_.placing(account);
}

void OrderFollowing::placed(const std::string& account, std::string_view answer) {
    placed(account, placed_order_ids(answer));
}

void OrderFollowing::placed(const std::string& account, const std::vector<std::string>& ids) {
    std::lock_guard lock(mutex_);
    own_.placed(account, ids);
}

void OrderFollowing::place_failed(const std::string& account) {
    std::lock_guard lock(mutex_);
    own_.placed(account, {});
}

void OrderFollowing::observe(const BrokerEvent& event) {
    if (const auto* switched = std::get_if<event::AccountSwitched>(&event)) return stream_on(switched->account_id);
    if (const auto* accounts = std::get_if<event::Accounts>(&event); accounts != nullptr && accounts->current)
        return stream_on(accounts->current->id);
    const auto* orders = std::get_if<event::Orders>(&event);
    if (orders == nullptr) return;
    std::lock_guard lock(mutex_);
    own_.seen(orders->account_id, orders->orders);
}

void OrderFollowing::stream_on(const std::string& account) {
    std::lock_guard lock(mutex_);
    stream_account_ = account;
}

bool OrderFollowing::unsettled(const std::string& account) const {
    std::lock_guard lock(mutex_);
    return own_.unsettled(account);
}

bool OrderFollowing::following(const std::string& account) const {
    std::lock_guard lock(mutex_);
    return followed_.contains(account);
}

std::vector<BrokerEvent> OrderFollowing::take_reports() {
    std::lock_guard lock(mutex_);
    std::vector<BrokerEvent> out = std::exchange(reports_, {});
    std::erase_if(
        out, [&](const BrokerEvent& report) { return std::get<event::Orders>(report).account_id == stream_account_; });
    return out;
}

void OrderFollowing::end() {
    ended_.store(true);
}

void OrderFollowing::deliver(const std::string& account, std::vector<Order> orders) {
    std::lock_guard lock(mutex_);
    // Back on the session's stream: it reports the account itself, and settles its orders.
    if (account == stream_account_) return;
    own_.seen(account, orders);
    reports_.emplace_back(event::Orders{account, std::move(orders)});
}

void OrderFollowing::left_account(const std::string& left) {
    if (left.empty() || ended()) return;
    {
        std::lock_guard lock(mutex_);
        if (!own_.unsettled(left) || !followed_.insert(left).second) return;
    }
    if (diag_enabled(DiagModule::Rest))
        diag_line("[orders] following " + left + ": orders placed there are not final yet");
    try {
        std::thread([self = shared_from_this(), left] { self->follow(left); }).detach();
    } catch (const std::system_error& e) {
        diag_line("[orders] cannot follow " + left + ": " + e.what());
        std::lock_guard lock(mutex_);
        followed_.erase(left);
    }
}

void OrderFollowing::follow(const std::string& account) {
    const auto done = [&](const std::string& why, bool failed = false) {
        if (failed || diag_enabled(DiagModule::Rest)) diag_line("[orders] stopped following " + account + ": " + why);
        std::lock_guard lock(mutex_);
        followed_.erase(account);
    };
    Config config = config_;
    config.account.id = account;
    auto connection = login_with(config, timings_);
    if (!connection) return done("the login failed: " + connection.error().message(), true);
    const BrokerHandle broker = connection->broker;
    // The session ended while the follower logged in: nothing of it may reach a later one.
    if (ended()) {
        broker->disconnect();
        return done("the session ended");
    }
    if (connection->state.current_account_id() != account) {
        broker->disconnect();
        return done("the platform did not make it current", true);
    }
    // What the login's windows brought: the account's orders as they stand, fills included.
    deliver(account, connection->state.orders());
    auto stream = connection->stream_starter->start();
    if (!stream) {
        broker->disconnect();
        return done("its stream failed: " + stream.error().message(), true);
    }
    std::string why = "its orders are final";
    bool failed = false;
    while (unsettled(account)) {
        if (ended()) {
            why = "the session ended";
            break;
        }
        BrokerEvent event;
        const RecvStatus got = stream->recv_for(event, kFollowerLook);
        if (got == RecvStatus::Closed) {
            why = "its stream ended";
            failed = true;
            break;
        }
        if (got != RecvStatus::Value) continue;
        if (auto* orders = std::get_if<event::Orders>(&event); orders != nullptr && orders->account_id == account)
            deliver(account, std::move(orders->orders));
    }
    broker->disconnect();
    done(why, failed);
}

}  // namespace tessmoor::dxtrade
