// The IBKR connector's inside: the broker, its stream starter and worker threads, and the pure
// conversions from TWS data to the core's records. Built on the TWS wire client (tws/).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessmoor/broker.hpp"
#include "tessmoor/config.hpp"
#include "tws/client.hpp"

namespace tessmoor::ibkr {

// A request TWS refused or that cannot be made as asked: an error for the trader to read, never
// retried on its own.
inline CoreError config_error(std::string text) {
    return CoreError::config(std::move(text));
}

inline constexpr const char* DEFAULT_GATEWAY_ADDRESS = "127.0.0.1:4002";
inline constexpr std::int32_t DEFAULT_CLIENT_ID = 2001;
// The most tickers the connector keeps running at TWS at once: the active symbol, the watched ones,
// then the symbols of the positions, in that order. Past the account's market-data line limit (100
// by default, less on some accounts) TWS refuses the request with 101, and that symbol shows no data.
inline constexpr std::size_t MAX_TICKERS = 51;

// The tags asked for by account_summary, in request order.
extern const char* const ACCOUNT_SUMMARY_TAGS;

// Starts `body` on a new detached thread; throws (std::system_error) when the system cannot.
using ThreadSpawner = std::function<void(std::move_only_function<void()> body)>;
void spawn_detached(std::move_only_function<void()> body);

// How long the worker threads and waits take, and how the workers are started. The defaults are
// the program's; tests shorten them, and make starting a thread fail.
struct Timing {
    std::chrono::milliseconds poll_tick{1000};  // the position poll comes every poll_ticks x poll_tick
    int poll_ticks = 10;
    std::chrono::milliseconds order_idle{100};  // the order stream thread's longest idle wait
    // How long cancel_order waits for TWS to confirm the cancel.
    std::chrono::milliseconds cancel_wait{10000};
    tws::ClientOptions client;
    ThreadSpawner spawn = spawn_detached;
};

// The workers' stop signal: raised by disconnect, and by the TWS client the moment the connection
// ends, so that a waiting worker ends at once and the event channel closes (the trader then sees
// that the stream is gone instead of a connection that only looks alive).
// It also carries the position poll's wake-up: a fill or an account switch asks for the positions
// at once instead of at the next poll.
class StopSignal {
public:
    void raise();
    bool raised() const { return raised_.load(); }
    // Waits up to `timeout`; true once raised.
    bool wait_for(std::chrono::milliseconds timeout) const;
    // Ends the poll's current wait_for_wake early (or its next one, when it is not waiting).
    void wake();
    // Waits up to `timeout` for raise() or wake(), and takes the wake; true once raised.
    bool wait_for_wake(std::chrono::milliseconds timeout);

private:
    std::atomic<bool> raised_{false};
    bool woken_ = false;  // guarded by mutex_
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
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

// An order this connection handed to TWS, as it was sent: enough to show and journal it when TWS
// refuses it before ever reporting it. `role` is "stop" or "target" for a bracket child.
struct PlacedOrder {
    std::string symbol;
    tws::OrderRequest request;
    std::string role;
    // When it was handed to TWS, in ms since 1970-01-01 UTC: the time its row shows.
    std::int64_t sent_ms = 0;
};
// The row of a placed order that TWS refused, with status REJECTED.
Order rejected_order(std::int32_t order_id, const PlacedOrder& placed);
// Whether an error notice for an order TWS has not reported yet refuses it: any error but a
// warning (399, the 2xxx notices), a cancel's answer (202) or a cancel's refusal.
bool refuses_unreported_order(std::int32_t code);
// What a connection-level notice (id -1) says about TWS's own link or the message rate; nullopt
// for any other notice.
std::optional<event::BrokerNotice> broker_notice(const tws::ErrorNotice& notice);
// The TWS order for an order, or the error text the trader sees. It goes to the order's own
// account, else to `account`.
Result<tws::OrderRequest> make_order_request(const NewOrder& order, const std::string& account);
std::optional<std::int32_t> parse_order_id(std::string_view text);

// The figures of a what-if's answer; a figure TWS marks as unknown (empty, or Double.MAX in any
// spelling) is left out. `complete` is set when the answer carries the margin change, the figure
// TWS sends last: a first answer may hold only a warning.
OrderPreview preview_from_state(const tws::OrderStateFigures& state);
bool preview_complete(const tws::OrderStateFigures& state);
// A margin figure as TWS writes it, as a number; nullopt for empty, unknown or not a number.
std::optional<double> what_if_figure(std::string_view text);

Position to_position(const tws::PositionRow& row);
// One position's figures as TWS sent them (pnlSingle) for the row `position_id` of `account`.
event::PositionPnl position_pnl_event(const tws::PnLSingle& update, const std::string& account,
                                      const std::string& position_id);
// A value text of the account summary as a number ("1e5", "100000.00"); nullopt when it is none.
std::optional<double> parse_summary_value(std::string_view text);
std::optional<AccountMetrics> metrics_from_summary(const std::map<std::string, double>& values);
AccountMetrics metrics_from_pnl(const std::optional<AccountMetrics>& summary, const tws::PnL& update);

std::string security_type_name(std::string_view code);
DxTradeSuggest to_suggest(const tws::ContractDescription& description);
Instrument to_instrument(const tws::ContractDetails& details);

// TWS's tick price for "no price for this side now".
inline constexpr double NO_PRICE_NOW = -1.0;

// What one market-data message means for the screen, for the symbol of its ticker: a PriceUpdate
// (bid from tick 1 or 66, ask from 2 or 67, last from 4 or 68, the previous close from 9 or 75,
// delayed for the 6x / 7x ones and for notices 10167 / 10090 and market data types 3 / 4), a
// QuoteUnavailable for the notices after which no prices come (354, 10168, 10089, 10197, and 101:
// the line limit), or nothing. A price of -1 withdraws its
// side; any other price that is not quotable (0, negative, not finite, past kMaxQuotePrice) gives
// nothing and writes one "[quotes]" line.
std::optional<BrokerEvent> market_data_event(const tws::Message& message, const std::string& symbol);

// --- requests on a live client -----------------------------------------------------------------

// What was collected within the request bound; nothing when no row for the account came.
std::optional<AccountMetrics> account_summary(tws::Client& client, const std::string& account);
// Snapshots: the list only when TWS's end marker closed it. A list cut short (time-out, failure,
// connection gone) says nothing about what the account holds, so it is an error, never shown.
tws::Result<std::vector<Position>> complete_positions_for(tws::Client& client, const std::string& account);
// The day's executions of `account` as TWS keeps them, up to execDetailsEnd.
tws::Result<std::vector<tws::Execution>> complete_executions(tws::Client& client, const std::string& account);
// The time of an execution ("20250102 09:41:07 UTC") in ms since 1970-01-01 UTC; nullopt for a
// time in another zone or in TWS's local time, which this connector cannot place.
std::optional<std::int64_t> execution_time_ms(std::string_view text);
// One FILLED row per order among the executions (orders without an API id left out): the size
// and average price of its last execution, the time of its first.
std::vector<Order> orders_from_executions(const std::vector<tws::Execution>& executions);
// The journal's record of an execution, and of a commission report (the execution it names and its
// figures alone). Sides read BUY / SELL, an execution time in UTC as ISO text (another zone's as
// TWS wrote it), and every figure that is not plausible (NaN, TWS's "not available") is absent.
ExecutionRecord execution_record(const tws::Execution& execution);
ExecutionRecord commission_record(const tws::CommissionReport& report);

// With `broker`, each order reported is noted as the working order a replacement resends.
class IbkrBroker;
tws::Result<std::vector<Order>> complete_open_orders(tws::Client& client, const IbkrBroker* broker = nullptr);
// The orders of `account` (and those that name no account) among the open orders of the login.
std::vector<Order> orders_of(std::vector<Order> orders, const std::string& account);

// The error a Broker operation reports for a failed TWS request: a time-out names the operation
// and the bound that ran out (kind Timeout); anything else is `prefix` and the client's text.
CoreError request_error(std::string_view operation, const tws::Error& e, const std::string& prefix);

// --- replacements -------------------------------------------------------------------------------

// A working order as it was placed: a replacement sends every field of it again, and changes only
// the prices, the size and the time in force. TWS takes a change of anything else (its parent, its
// OCA group, its account) as a different order, or detaches it from its bracket.
struct WorkingOrder {
    tws::Contract contract;
    tws::OrderRequest request;
    bool sent_here = false;  // placed by this session, as opposed to read from TWS's report
};

// The request TWS's report of an order describes.
tws::OrderRequest request_of(const tws::OpenOrder& oo);

// `working` sent again with `moved`'s prices, size and time in force, transmitted; refused when
// `moved` changes the side or the type, which no replacement can.
Result<tws::OrderRequest> replacement_request(const tws::OrderRequest& working, const tws::OrderRequest& moved);

// --- the broker --------------------------------------------------------------------------------

class IbkrBroker final : public Broker {
public:
    // `stop` is the signal the client raises when its connection ends (ClientOptions::on_closed).
    IbkrBroker(std::shared_ptr<tws::Client> client, std::string account_id, Timing timing,
               std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>());

    Result<OrderAck> place_order(const NewOrder& order) const override;
    bool has_protective_orders() const override { return true; }
    Result<OrderAck> place_bracket(const BracketOrder& bracket) const override;
    Result<OrderAck> replace_order(const std::string& order_id, const NewOrder& order) const override;
    // A what-if under an order id of its own: TWS answers the figures in an openOrder and never
    // places the order; the order stream and the open-order lists leave that answer out.
    Result<OrderPreview> preview_order(const NewOrder& order) const override;
    Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) const override;
    Result<OrderAck> close_position(const std::string& account_id, const std::string& position_id,
                                    const std::string& symbol) const override;
    bool has_close_operation() const override { return false; }
    bool states_size_steps() const override { return true; }
    bool reports_position_day_pnl() const override { return true; }
    Result<std::vector<DxTradeSuggest>> search_symbols(const std::string& query) const override;
    Result<Instrument> get_instrument(const std::string& symbol) const override;
    Result<void> switch_account(const std::string& account_id) const override;
    Result<void> subscribe_quotes(const std::vector<std::string>& symbols) const override;
    bool quotes_report_unknown_symbols() const override { return true; }
    Result<std::vector<Position>> fetch_positions() const override;
    Result<std::vector<Order>> fetch_orders() const override;
    std::string broker_name() const override;
    Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) const override;
    // The finished orders (filled, cancelled, rejected) this connection has no row of, or only an
    // execution's, are kept and reported: after a restart TWS lists none of its cancelled orders.
    void recall_orders(const std::string& account_id, const std::vector<Order>& orders) const override;
    void disconnect() const override;

    // A reference to the live client for one operation, or "IBKR client disconnected" (also once
    // TWS has closed the connection).
    Result<std::shared_ptr<tws::Client>> live_client() const;
    // The account orders go to and figures are asked for.
    std::string current_account() const;
    // The event channel switch_account reports on: given by the stream starter, given up when the
    // position poll ends (with the other workers), so that the channel still closes with them.
    void attach_events(Sender<BrokerEvent> events) const;
    void detach_events() const;
    const std::shared_ptr<StopSignal>& shutdown_flag() const { return shutdown_; }
    const Timing& timing() const { return timing_; }

    // The symbol of a running ticker, or nullopt (never requested, or cancelled since).
    std::optional<std::string> ticker_symbol(std::int32_t ticker_id) const;
    // The running tickers, by id.
    std::map<std::int32_t, std::string> tickers() const;
    // Symbols whose ticker was cancelled and that no running ticker serves: their quotes must go.
    std::vector<std::string> take_stopped_symbols() const;
    // TWS refused the ticker (no line free, not entitled, no such contract): it holds nothing there,
    // and the next subscription asks for its symbol again.
    void forget_ticker(std::int32_t ticker_id) const;

    // The positions whose own P&L the P&L stream follows (pnlSingle): those of the account's last
    // complete positions list. Set with every list, read by the stream.
    struct PnlPosition {
        std::int32_t con_id = 0;
        std::string position_id;  // the row's uid
        bool operator==(const PnlPosition&) const = default;
    };
    void follow_position_pnl(const std::string& account, const std::vector<Position>& positions) const;
    // The account and its positions to follow, as last set.
    std::pair<std::string, std::vector<PnlPosition>> position_pnl_wanted() const;

    // Orders handed to TWS by this connection, by id (see PlacedOrder).
    void remember_placed(std::int32_t order_id, PlacedOrder placed) const;
    std::optional<PlacedOrder> placed(std::int32_t order_id) const;
    // The rows of the last open-orders lists, by id: the orders placed elsewhere among them reach
    // the order stream only as statuses, which update these rows.
    void remember_listed(const std::vector<Order>& orders) const;
    std::optional<Order> listed(std::int32_t order_id) const;
    // The day's rows of every account, as this connection last reported them: TWS lists only the
    // open orders, so the filled, cancelled and rejected rows of an account would otherwise leave
    // its table with a switch or a refresh. Each row gets its time here when it has none: the send
    // time of an order sent by this connection, else the time it was first seen. Returns the row
    // as kept, the one to report.
    Order remember_row(Order order) const;
    std::vector<Order> remember_rows(std::vector<Order> orders) const;
    // The rows kept for `account`, oldest id first.
    std::vector<Order> day_rows(const std::string& account) const;
    // Reports the rows kept for `account` as its list, read and sent in one step with every other
    // such report, so that a list read earlier never lands after one read later.
    void report_day_rows(const std::string& account) const;
    // The orders TWS's executions name that no kept row of `account` holds, kept now and returned:
    // after a restart they are the account's filled orders of the day.
    std::vector<Order> learn_executions(const std::string& account,
                                        const std::vector<tws::Execution>& executions) const;
    // Whether the executions of `account` were read on this connection; marks them read.
    bool take_executions_turn(const std::string& account) const;
    // After a cancel answered for an order placed elsewhere (which the order stream does not
    // follow): its row follows the answer (`status`: TWS's, when it confirmed), and the open
    // orders are asked for again and reported, so that the rows of such orders show what TWS holds.
    void follow_elsewhere(std::int32_t order_id, std::optional<std::string> status) const;
    // While TWS has lost its link to IB: the text every order is refused with; nullopt when up.
    void set_link_lost(std::optional<std::string> text) const;
    std::optional<std::string> link_lost() const;
    // The working orders a replacement resends: what this session placed, else what TWS reported.
    void note_working(std::int32_t order_id, const tws::Contract& contract, const tws::OrderRequest& request) const;
    void note_open_order(const tws::OpenOrder& oo) const;
    void forget_working(std::int32_t order_id) const;
    std::optional<WorkingOrder> working_order(std::int32_t order_id) const;

private:
    std::shared_ptr<StopSignal> shutdown_;
    mutable std::mutex client_mutex_;
    mutable std::shared_ptr<tws::Client> client_;
    mutable std::shared_mutex account_mutex_;
    mutable std::string account_id_;
    // Guards the switch as a whole: the account change and its report leave in the same order.
    mutable std::mutex switch_mutex_;
    mutable std::mutex events_mutex_;
    mutable Sender<BrokerEvent> events_;
    Timing timing_;
    mutable std::mutex tickers_mutex_;
    mutable std::map<std::int32_t, std::string> tickers_;
    mutable std::vector<std::string> stopped_;
    mutable std::mutex orders_mutex_;
    mutable std::map<std::int32_t, PlacedOrder> placed_;
    mutable std::map<std::int32_t, Order> listed_;
    mutable std::map<std::string, std::map<std::int32_t, Order>> day_rows_;  // by account, then id
    mutable std::set<std::string> executions_read_;
    mutable std::set<std::pair<std::string, std::int32_t>> from_executions_;  // rows an execution alone gave
    mutable std::optional<std::string> link_lost_;
    mutable std::mutex pnl_positions_mutex_;
    mutable std::string pnl_account_;
    mutable std::vector<PnlPosition> pnl_positions_;
    mutable std::mutex working_mutex_;
    mutable std::map<std::int32_t, WorkingOrder> working_;
};

// Starts the workers (order stream, P&L stream, position polling, and market data when given). A worker that cannot be
// started fails start() with an error value; the broker is then disconnected, which ends the
// workers already running.
class IbkrStreamStarter final : public StreamStarter {
public:
    IbkrStreamStarter(tws::Subscription order_updates, tws::Subscription pnl, std::shared_ptr<IbkrBroker> broker,
                      tws::Subscription market_data = {});
    Result<Receiver<BrokerEvent>> start() override;

private:
    tws::Subscription order_updates_;
    tws::Subscription pnl_;
    tws::Subscription market_data_;
    std::shared_ptr<IbkrBroker> broker_;
    std::shared_ptr<StopSignal> shutdown_;
    bool started_ = false;
};

// The worker threads' bodies (each runs until its end condition, then writes its exit line).
void position_polling_loop(const std::shared_ptr<IbkrBroker>& broker, const Sender<BrokerEvent>& events);
void order_stream_loop(tws::Subscription updates, const std::shared_ptr<IbkrBroker>& broker,
                       const std::shared_ptr<StopSignal>& shutdown, const Sender<BrokerEvent>& events);
void pnl_stream_loop(tws::Subscription pnl, const std::shared_ptr<IbkrBroker>& broker,
                     const Sender<BrokerEvent>& events);
void market_data_loop(tws::Subscription ticks, const std::shared_ptr<IbkrBroker>& broker,
                      const Sender<BrokerEvent>& events);

// connect with explicit timings.
Result<BrokerConnection> connect_with(const Config& config, const Timing& timing);
// The program's timing with the configured request deadline (`broker.request_timeout_s`).
Timing configured_timing(const Config& config);

// Writes "[ibkr] {text}".
void note(std::string_view text);

}  // namespace tessmoor::ibkr
