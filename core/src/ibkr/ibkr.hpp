// The IBKR connector's inside: the broker, its stream starter and worker threads, and the pure
// conversions from TWS data to the core's records. Built on the TWS wire client (tws/).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tessmoor/broker.hpp"
#include "tessmoor/config.hpp"
#include "tws/client.hpp"

namespace tessmoor::ibkr {

inline constexpr const char* DEFAULT_GATEWAY_ADDRESS = "127.0.0.1:4002";
inline constexpr std::int32_t DEFAULT_CLIENT_ID = 2001;

// The tags asked for by account_summary, in request order.
extern const char* const ACCOUNT_SUMMARY_TAGS;

// How long the worker threads and waits take. The defaults are the program's; tests shorten them.
struct Timing {
    std::chrono::milliseconds poll_tick{1000};  // the polling loop looks at the shutdown flag this often
    int poll_ticks = 10;                        // ... and polls after this many ticks
    std::chrono::milliseconds order_idle{100};  // the order stream thread's longest idle wait
    std::chrono::milliseconds cancel_wait{10000};
    // How long connect waits for TWS to refuse the P&L subscription before taking it as open.
    std::chrono::milliseconds pnl_refusal_wait{2000};
    tws::ClientOptions client;
};

// --- pure conversions --------------------------------------------------------------------------

// Reads and advances the process-wide attempt counter in one atomic step.
std::uint32_t take_connect_attempt();
std::int32_t attempt_client_id(std::int32_t base, std::uint32_t attempt);
// The hint appended to a failed TWS connect, chosen from the client's error text.
std::string connect_hint(const std::string& error_text);
DxTradeAccount account_record(const std::string& account_number);
std::string choose_account(const std::vector<std::string>& accounts, const std::optional<std::string>& preferred);

tws::Contract stock_contract(const std::string& symbol);
std::string map_status(std::string_view tws_status);
std::string map_order_type(std::string_view tws_order_type);
Order to_order(const tws::OpenOrder& open_order, const tws::OrderStatus* status);
// The TWS order for the order form's request, or the error text the trader sees.
Result<tws::OrderRequest> make_order_request(const std::string& side, const std::string& order_type, double quantity,
                                             std::optional<double> limit_price, const std::string& time_in_force,
                                             const std::string& account);
std::optional<std::int32_t> parse_order_id(std::string_view text);

Position to_position(const tws::PositionRow& row);
// A value text of the account summary as a number ("1e5", "100000.00"); nullopt when it is none.
std::optional<double> parse_summary_value(std::string_view text);
std::optional<AccountMetrics> metrics_from_summary(const std::map<std::string, double>& values);
AccountMetrics metrics_from_pnl(const std::optional<AccountMetrics>& summary, const tws::PnL& update);

std::string security_type_name(std::string_view code);
DxTradeSuggest to_suggest(const tws::ContractDescription& description);
Instrument to_instrument(const tws::ContractDetails& details);

// --- requests on a live client -----------------------------------------------------------------

std::optional<AccountMetrics> account_summary(tws::Client& client, const std::string& account);
// Never fails: a failure gives what was collected (or an empty list and a diagnostic line).
std::vector<Position> positions_for(tws::Client& client, const std::string& account);
// The same request, telling a complete answer (ended by TWS's end marker) from a failure.
Result<std::vector<Position>> complete_positions_for(tws::Client& client, const std::string& account);
std::vector<Order> all_open_orders(tws::Client& client);

// --- the broker --------------------------------------------------------------------------------

class IbkrBroker final : public Broker {
public:
    IbkrBroker(std::shared_ptr<tws::Client> client, std::string account_id, Timing timing);

    Result<std::string> place_order(const std::string& symbol, const std::string& side, const std::string& order_type,
                                    double quantity, std::optional<double> limit_price,
                                    const std::string& time_in_force, const std::optional<std::string>& position_effect,
                                    const std::optional<std::string>& instrument_id) const override;
    Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) const override;
    Result<std::string> close_position(const std::string& position_id, const std::string& symbol) const override;
    Result<std::vector<DxTradeSuggest>> search_symbols(const std::string& query) const override;
    Result<Instrument> get_instrument(const std::string& symbol) const override;
    Result<void> switch_account(const std::string& account_id) const override;
    Result<void> subscribe_quotes(const std::vector<std::string>& symbols) const override;
    Result<std::vector<Position>> fetch_positions() const override;
    Result<std::vector<Order>> fetch_orders() const override;
    std::string broker_name() const override;
    Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) const override;
    void disconnect() const override;

    // A reference to the live client for one operation, or "IBKR client disconnected" (also once
    // TWS has closed the connection).
    Result<std::shared_ptr<tws::Client>> live_client() const;
    std::string current_account() const;
    const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return shutdown_; }
    const Timing& timing() const { return timing_; }

private:
    std::shared_ptr<std::atomic<bool>> shutdown_ = std::make_shared<std::atomic<bool>>(false);
    mutable std::mutex client_mutex_;
    mutable std::shared_ptr<tws::Client> client_;
    mutable std::shared_mutex account_mutex_;
    mutable std::string account_id_;
    Timing timing_;
};

class IbkrStreamStarter final : public StreamStarter {
public:
    IbkrStreamStarter(tws::Subscription order_updates, tws::Subscription pnl, std::shared_ptr<IbkrBroker> broker);
    Result<Receiver<BrokerEvent>> start() override;

private:
    tws::Subscription order_updates_;
    tws::Subscription pnl_;
    std::shared_ptr<IbkrBroker> broker_;
    std::shared_ptr<std::atomic<bool>> shutdown_;
    bool started_ = false;
};

// The worker threads' bodies (each runs until its end condition, then writes its exit line).
void position_polling_loop(const std::shared_ptr<IbkrBroker>& broker, const Sender<BrokerEvent>& events);
void order_stream_loop(tws::Subscription updates, const std::shared_ptr<IbkrBroker>& broker,
                       const std::shared_ptr<std::atomic<bool>>& shutdown, const Sender<BrokerEvent>& events);
void pnl_stream_loop(tws::Subscription pnl, const std::shared_ptr<IbkrBroker>& broker,
                     const Sender<BrokerEvent>& events);

// connect with explicit timings.
Result<BrokerConnection> connect_with(const Config& config, const Timing& timing);

// Writes "[ibkr] {text}".
void note(std::string_view text);

}  // namespace tessmoor::ibkr
