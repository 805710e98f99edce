// The TWS API client: one connection to TWS / IB Gateway, one reader thread that decodes every
// incoming message and routes it to the request, subscription or order id it belongs to, and the
// requests the terminal uses. Knows nothing of the trading core's records.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tws/error.hpp"
#include "tws/messages.hpp"

namespace tessmoor::tws {

namespace detail {
class Core;
struct Mailbox;
}  // namespace detail

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{10000};
    // Bounds the wait for the server's version answer and for the first next valid order id.
    std::chrono::milliseconds handshake_timeout{10000};
    // The longest a one-shot request (accounts, positions, summary, ...) may take overall: waiting
    // for its turn, sending, and every answer up to its end marker.
    std::chrono::milliseconds request_timeout{30000};
    // The longest handing one message to the socket may take, waiting for an earlier message
    // included. Past it the connection is closed: part of the frame may have gone out.
    std::chrono::milliseconds send_timeout{10000};
    // Receives a line for every incoming message that had to be dropped as malformed.
    std::function<void(std::string_view)> diagnostics;
    // Called once, on the reader thread, the moment the connection ends (TWS closed it, a read
    // failed, or the client was dropped), after every open subscription has been ended.
    std::function<void()> on_closed;
};

// The answers of one request or subscription, in arrival order. Closing it (or dropping it) ends
// the request at TWS where TWS has a cancel for it, and releases the route.
class Subscription {
public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

    // The next answer; nullopt once the request has ended normally (after its end marker); an
    // error when the connection ended, or Timeout when nothing came within `timeout` (waits
    // without bound when `timeout` is nullopt).
    Result<std::optional<Message>> next(std::optional<std::chrono::milliseconds> timeout);

    // The next answer of a one-shot request, waiting no later than the request's overall deadline
    // (fixed when it was asked for): Timeout, naming the request, once that has passed. A
    // subscription without a deadline waits without bound.
    Result<std::optional<Message>> next_answer();

    void close();
    bool valid() const { return static_cast<bool>(box_); }
    std::int32_t request_id() const { return id_; }

private:
    friend class Client;
    friend class detail::Core;
    std::shared_ptr<detail::Mailbox> box_;
    std::function<void()> on_close_;
    std::int32_t id_ = -1;
    std::string name_;  // the request, as time-out texts name it
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::chrono::milliseconds bound_{0};
};

// The error an error notice stands for: kind Notice with its code.
Error notice_error(const ErrorNotice& notice);

class Client {
public:
    // Connects, performs the handshake, starts the API session and waits for the first next
    // valid order id. `address` is "host:port".
    static Result<std::shared_ptr<Client>> connect(std::string_view address, std::int32_t client_id,
                                                   ClientOptions options = {});

    // Closes the connection: every open subscription ends with NotConnected.
    ~Client();

    // Closes the socket at once and leaves the rest of the close (the wait for the reader thread
    // to end) to a thread of its own, so that the caller never waits on it. The caller's
    // reference goes; the close finishes when the last one has gone.
    static void close_in_background(std::shared_ptr<Client> client);
    // Waits until every close handed to close_in_background has finished, or `timeout`; true when
    // none is left. Before the process ends.
    static bool wait_for_background_closes(std::chrono::milliseconds timeout);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int server_version() const;
    const std::string& connection_time() const;
    std::int32_t client_id() const;
    bool is_connected() const;
    std::chrono::milliseconds request_timeout() const;
    std::chrono::milliseconds send_timeout() const;

    // A fresh order id from the counter TWS seeded (atomic increment).
    std::int32_t next_order_id();

    // Every request below fails with Timeout when its message cannot be handed to the socket
    // within the send bound; the one-shot ones are answered through next_answer() within the
    // request bound, counted from the call.

    // reqManagedAccts and its answer. An error 1100 (TWS lost its connection) or the socket
    // dropping while waiting gives ErrorKind::ConnectionReset.
    Result<std::vector<std::string>> managed_accounts();

    // Hands the order to TWS; no answer is awaited. A Timeout means the frame may have gone out in
    // part, and the connection has been closed.
    Result<void> place_order(std::int32_t order_id, const Contract& contract, const OrderRequest& order);
    // Sends the order again under the id of a working one (TWS replaces it) and returns the answers
    // for that id (open orders, order statuses, notices).
    Result<Subscription> replace_order(std::int32_t order_id, const Contract& contract, const OrderRequest& order);
    // Sends a what-if of the order (OrderRequest::what_if set) under an order id of its own and
    // returns the answers for that id: the openOrder carrying the figures, or the notices refusing it.
    Result<Subscription> what_if_order(std::int32_t order_id, const Contract& contract, const OrderRequest& order);
    // Sends the cancel and returns the answers for that order id (order statuses, notices).
    Result<Subscription> cancel_order(std::int32_t order_id);
    // openOrder / orderStatus answers up to openOrderEnd. One at a time per connection: waiting for
    // an earlier one counts against the request bound.
    Result<Subscription> req_all_open_orders();
    // position rows up to positionEnd; closing sends cancelPositions. One at a time per connection.
    Result<Subscription> req_positions();
    // execDetails answers of `account` (empty: every account) up to execDetailsEnd: the day's
    // executions as TWS keeps them.
    Result<Subscription> req_executions(std::string_view account);
    // accountSummary rows up to accountSummaryEnd; closing sends cancelAccountSummary.
    Result<Subscription> req_account_summary(std::string_view group, std::string_view tags);
    // pnl updates until closed; closing sends cancelPnL.
    Result<Subscription> req_pnl(std::string_view account, std::string_view model_code);
    // pnlSingle updates of one position (by its contract id) until closed; closing sends
    // cancelPnLSingle.
    Result<Subscription> req_pnl_single(std::string_view account, std::string_view model_code, std::int32_t con_id);
    // Every order-related message of this connection from now on: openOrder, orderStatus,
    // executions, commissions and notices not tied to a request.
    Result<Subscription> order_updates();
    // One symbolSamples answer (or an error notice).
    Result<Subscription> req_matching_symbols(std::string_view pattern);
    // contractData answers up to contractDataEnd.
    Result<Subscription> req_contract_details(const Contract& contract);

    // Market data. The type applies to every later reqMktData of this connection.
    Result<void> req_market_data_type(int type);
    // A ticker id, drawn from the request ids, so that notices naming it can be routed.
    std::int32_t new_ticker_id();
    // reqMktData for a contract under `ticker_id`; the ticks arrive on market_data().
    Result<void> req_mkt_data(std::int32_t ticker_id, const Contract& contract);
    Result<void> cancel_mkt_data(std::int32_t ticker_id);
    // Every tick, marketDataType and tickReqParams of this connection, whatever its ticker, and
    // the notices naming a request id that no open request holds (those of tickers among them).
    // The reader tells its tickers apart; ticks of a cancelled ticker may still come.
    Result<Subscription> market_data();

private:
    explicit Client(std::shared_ptr<detail::Core> core);
    std::shared_ptr<detail::Core> core_;
};

}  // namespace tessmoor::tws
