// TradingState: what the program knows about the broker (accounts, the current account, its
// metrics, positions and orders, instruments, quotes), changed only by apply(BrokerEvent).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessmoor/events.hpp"
#include "tessmoor/records.hpp"

namespace tessmoor {

struct Quote {
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> last;
    bool delayed = false;  // the prices are delayed, not live
    // The broker withdrew the side (no price now): it shows as such, and nothing that needs that
    // side prices from another value instead. Cleared by the side's next price.
    bool bid_withdrawn = false;
    bool ask_withdrawn = false;
    std::optional<double> close = std::nullopt;  // the previous session's close, where the broker sends one
    bool has_price() const { return bid || ask || last; }
    bool operator==(const Quote&) const = default;
};

class TradingState {
public:
    TradingState() = default;  // a new, empty state

    using Clock = std::chrono::steady_clock;

    // Applies one event by the store's rules; never fails. `received` is when it arrived: a price
    // update stamps its symbol's quote with it, for the quote's age.
    void apply(const BrokerEvent& event);
    void apply(BrokerEvent&& event, Clock::time_point received = Clock::now());

    // The current account's id, or nullopt.
    std::optional<std::string> current_account_id() const;

    // True when `account_id` is empty, there is no current account, or it equals the current id.
    bool matches_current(std::string_view account_id) const;

    const std::optional<AccountMetrics>& metrics() const { return metrics_; }
    const std::vector<DxTradeAccount>& accounts() const { return accounts_; }
    const std::vector<Position>& positions() const { return positions_; }
    const std::vector<Order>& orders() const { return orders_; }
    const std::vector<Instrument>& instruments() const { return instruments_; }
    const std::vector<std::string>& short_locate_destinations() const { return short_locate_destinations_; }
    const std::optional<DxTradeAccount>& current_account() const { return current_account_; }
    const std::unordered_map<std::string, Quote>& quotes() const { return quotes_; }
    // The quote of a symbol, or nullptr.
    const Quote* quote(const std::string& symbol) const;
    // When a price of the symbol's quote last arrived; nullopt without a quote.
    std::optional<Clock::time_point> quote_received(const std::string& symbol) const;
    // The broker's own figures of a position of the current account, by its uid; nullptr when none came.
    const event::PositionPnl* position_pnl(const std::string& position_id) const;
    const std::unordered_map<std::string, AccountMetrics>& metrics_cache() const { return metrics_cache_; }
    const std::unordered_map<std::string, std::vector<Position>>& pending_positions() const {
        return pending_positions_;
    }
    const std::unordered_map<std::string, std::vector<Order>>& pending_orders() const { return pending_orders_; }

private:
    std::optional<AccountMetrics> metrics_;
    std::vector<DxTradeAccount> accounts_;
    std::vector<Position> positions_;
    std::vector<Order> orders_;
    std::vector<Instrument> instruments_;
    std::vector<std::string> short_locate_destinations_;
    std::optional<DxTradeAccount> current_account_;
    std::unordered_map<std::string, Quote> quotes_;
    std::unordered_map<std::string, Clock::time_point> quote_received_;
    std::unordered_map<std::string, AccountMetrics> metrics_cache_;
    // Of the current account only: an account change empties it, a positions list keeps those
    // of its own positions.
    std::unordered_map<std::string, event::PositionPnl> position_pnl_;
    std::unordered_map<std::string, std::vector<Position>> pending_positions_;
    std::unordered_map<std::string, std::vector<Order>> pending_orders_;
};

}  // namespace tessmoor
