// DxTradeBroker: the dxTrade implementation of Broker (REST operations under "/api/"), and the
// pure builders of its request bodies and request ids.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dxtrade/auth.hpp"
#include "dxtrade/follow.hpp"
#include "dxtrade/http.hpp"
#include "tessmoor/broker.hpp"

namespace tessmoor::dxtrade {

// What place_order puts into its body.
struct OrderBodyInput {
    std::string account_id;  // empty when no account is active
    std::string symbol;
    std::string side;
    std::string order_type;
    double quantity = 0;
    std::optional<double> limit_price;
    std::string time_in_force;
    std::optional<std::string> position_effect;
    std::optional<std::string> instrument_id;
    std::string request_id;
};

// Compact JSON, members in ascending key order, decimals in shortest round-trip form.
std::string order_body(const OrderBodyInput& input);
std::string close_body(const std::optional<std::string>& account_id, const std::string& position_code,
                       const std::string& symbol, const std::string& request_id);

// The magnitude of `quantity`, negative for side "SELL"; an integer when it is a non-zero whole
// number (clamped to 64 bits), a float otherwise.
Json signed_quantity(double quantity, std::string_view side);

// An optional sign, then digits only, within 64 bits.
std::optional<std::int64_t> parse_instrument_id(std::string_view text);

// "gwt-uid-" + n + "-" + suffix. n counts up by one with every id the process makes, from a start
// drawn once from 1000..4999: no two requests of a run share an id (a platform that drops a
// repeated id would drop the order), and the first 5,000 ids keep four digits.
std::string request_id(std::string_view suffix);
// A random version-4 UUID, lower case, hyphenated.
std::string random_uuid();

// How long the order pre-check may take (or the request deadline, when that is shorter). The
// check never changes the outcome, so past it the order goes on without its answer rather than
// reaching the platform seconds after the trader's key, at a price no longer on the screen.
inline constexpr std::chrono::milliseconds kPrecheckDeadline{1'000};

class DxTradeBroker final : public Broker {
public:
    DxTradeBroker(std::string base_url, std::string csrf_token, std::string tracking_id,
                  std::shared_ptr<HttpAgent> agent, std::shared_ptr<CookieJar> cookie_jar,
                  std::optional<std::string> account_id);

    Result<OrderAck> place_order(const NewOrder& order) const override;
    // The pre-check alone, with the order's body: its figures, and no order placed.
    Result<OrderPreview> preview_order(const NewOrder& order) const override;
    Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) const override;
    Result<OrderAck> close_position(const std::string& account_id, const std::string& position_id,
                                    const std::string& symbol) const override;
    Result<std::vector<DxTradeSuggest>> search_symbols(const std::string& query) const override;
    Result<Instrument> get_instrument(const std::string& symbol) const override;
    Result<void> switch_account(const std::string& account_id) const override;
    Result<void> subscribe_quotes(const std::vector<std::string>& symbols) const override;
    Result<std::vector<Position>> fetch_positions() const override;
    Result<std::vector<Order>> fetch_orders() const override;
    std::string broker_name() const override;
    bool lists_arrive_on_stream() const override { return true; }
    Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) const override;
    // From here on the connector sends nothing: every operation that has not yet put its request
    // on the wire (an order waiting on its pre-check) gives up with "not sent". Requests already
    // out are not called back.
    void disconnect() const override;

    const std::string& base_url() const { return base_url_; }
    const std::string& tracking_id() const { return tracking_id_; }
    std::optional<std::string> account_id() const;
    // The orders placed from here are followed in every account the session leaves before they
    // are final (login sets this; without it nothing is followed).
    void follow_orders_with(std::shared_ptr<OrderFollowing> following) { following_ = std::move(following); }
    const std::shared_ptr<OrderFollowing>& following() const { return following_; }

private:
    HeaderList headers() const;
    Result<HttpResponse> send(std::string_view method, const std::string& url,
                              const std::optional<std::string>& body = std::nullopt,
                              std::optional<std::chrono::milliseconds> deadline = std::nullopt) const;
    bool closed() const { return closed_.load(); }

    const std::string base_url_;
    const std::string csrf_token_;
    const std::string tracking_id_;
    const std::shared_ptr<HttpAgent> agent_;
    const std::shared_ptr<CookieJar> cookie_jar_;
    mutable std::mutex account_mutex_;
    mutable std::optional<std::string> account_id_;
    // Set by disconnect; read by every request right before it is handed to the agent.
    mutable std::atomic<bool> closed_{false};
    std::shared_ptr<OrderFollowing> following_;
};

}  // namespace tessmoor::dxtrade
