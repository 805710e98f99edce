// Connecting to TWS / IB Gateway: the connect steps, the broker's connection-level operations,
// the stream starter that starts the worker threads.
#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "ibkr/ibkr.hpp"
#include "tessmoor/connectors.hpp"
#include "tessmoor/diag.hpp"
#include "tessmoor/state.hpp"
#include "tws/wire.hpp"

namespace tessmoor::ibkr {

namespace {
std::atomic<std::uint32_t> connect_counter{0};

// A failed connect step. A time-out keeps its kind, so the trader reads it as one. A gateway that
// is not there yet, or that refused, reset or dropped the connection, is an I/O error: it may be up
// again in a moment, and reconnecting goes on trying. Anything else (an address that is not one, a
// version TWS does not speak) is for the trader to fix, and reconnecting stops on it.
CoreError step_error(std::string text, const tws::Error& e) {
    switch (e.kind) {
        case tws::ErrorKind::Timeout: return CoreError::timeout(std::move(text));
        case tws::ErrorKind::Io:
        case tws::ErrorKind::ConnectionReset:
        case tws::ErrorKind::NotConnected: return CoreError::io(std::move(text));
        default: return config_error(std::move(text));
    }
}
}  // namespace

void spawn_detached(std::move_only_function<void()> body) {
    std::thread([body = std::move(body)]() mutable { body(); }).detach();
}

void StopSignal::raise() {
    {
        std::lock_guard lock(mutex_);
        raised_.store(true);
    }
    changed_.notify_all();
}

bool StopSignal::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return raised_.load(); });
}

void StopSignal::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    changed_.notify_all();
}

bool StopSignal::wait_for_wake(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return raised_.load() || woken_; });
    woken_ = false;
    return raised_.load();
}

CoreError request_error(std::string_view operation, const tws::Error& e, const std::string& prefix) {
    if (e.kind == tws::ErrorKind::Timeout) return CoreError::timed_out(operation, e.bound);
    return config_error(prefix + e.text);
}

void note(std::string_view text) {
    diag_line("[ibkr] " + std::string(text));
}

std::uint32_t take_connect_attempt() {
    return connect_counter.fetch_add(1);
}

std::int32_t attempt_client_id(std::int32_t base, std::uint32_t attempt) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(base) + attempt);
}

std::string connect_hint(const std::string& t) {
    if (t.find("fill whole buffer") != std::string::npos || t.find("connection reset") != std::string::npos)
        return " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
               "Check that TWS is running and API connections are enabled.";
    if (t.find("Connection refused") != std::string::npos || t.find("No connection") != std::string::npos)
        return " \u2014 is TWS/Gateway running and accepting API connections?";
    return {};
}

DxTradeAccount account_record(const std::string& number) {
    DxTradeAccount a;
    a.id = number;
    a.accountCode = number;
    a.paperMoney = number.starts_with("DU");
    a.currency = "USD";
    return a;
}

std::string choose_account(const std::vector<std::string>& accounts, const std::optional<std::string>& preferred) {
    if (preferred)
        for (const auto& a : accounts)
            if (a == *preferred) return a;
    return accounts.front();
}

// --- IbkrBroker: the connection-level operations -----------------------------------------------

IbkrBroker::IbkrBroker(std::shared_ptr<tws::Client> client, std::string account_id, Timing timing,
                       std::shared_ptr<StopSignal> stop)
    : shutdown_(std::move(stop)),
      client_(std::move(client)),
      account_id_(std::move(account_id)),
      timing_(std::move(timing)) {}

Result<std::shared_ptr<tws::Client>> IbkrBroker::live_client() const {
    std::lock_guard lock(client_mutex_);
    // A connection TWS has closed never comes back, so it counts as no client: every operation
    // says so, and the worker threads end, which closes the event channel and tells the trader.
    if (!client_ || !client_->is_connected()) return fail(config_error("IBKR client disconnected"));
    return client_;
}

std::string IbkrBroker::current_account() const {
    std::shared_lock lock(account_mutex_);
    return account_id_;
}

void IbkrBroker::attach_events(Sender<BrokerEvent> events) const {
    std::lock_guard lock(events_mutex_);
    events_ = std::move(events);
}

void IbkrBroker::detach_events() const {
    std::lock_guard lock(events_mutex_);
    events_.reset();
}

Result<void> IbkrBroker::switch_account(const std::string& account_id) const {
    std::lock_guard switching(switch_mutex_);
    {
        std::unique_lock lock(account_mutex_);
        account_id_ = account_id;
    }
    // Every order from here on names the new account, so the screen follows at once: the switch
    // is on the channel before this call returns, ahead of any figure of the new account, and
    // the application reads it before its next key. The workers then bring the new account's
    // positions (now), and its P&L and summary (from its own subscription).
    // The rows of the day this connection has seen for the account follow at once: the table is
    // whole again while TWS's lists are still on their way.
    {
        std::lock_guard lock(events_mutex_);
        events_.send(BrokerEvent(event::AccountSwitched{account_id}));
        if (auto rows = day_rows(account_id); !rows.empty())
            events_.send(BrokerEvent(event::Orders{account_id, std::move(rows)}));
    }
    shutdown_->wake();
    note("switched to account " + account_id);
    return {};
}

Result<void> IbkrBroker::request_order_history(std::int64_t, std::int64_t) const {
    return {};
}

std::string IbkrBroker::broker_name() const {
    return "ibkr";
}

void IbkrBroker::disconnect() const {
    note("disconnect: setting shutdown flag");
    shutdown_->raise();
    detach_events();
    std::shared_ptr<tws::Client> taken;
    {
        std::lock_guard lock(client_mutex_);
        taken = std::move(client_);
        client_.reset();
    }
    if (taken) {
        // Closing the connection (when this was the last reference) ends every subscription. The
        // socket closes now; the wait for its reader thread is left to a thread of its own, as the
        // caller may be the screen.
        tws::Client::close_in_background(std::move(taken));
        note("disconnect: client dropped, subscriptions will unblock");
    } else {
        note("disconnect: client already gone");
    }
}

// --- stream starter and supervisor -------------------------------------------------------------

IbkrStreamStarter::IbkrStreamStarter(tws::Subscription order_updates, tws::Subscription pnl,
                                     std::shared_ptr<IbkrBroker> broker, tws::Subscription market_data)
    : order_updates_(std::move(order_updates)),
      pnl_(std::move(pnl)),
      market_data_(std::move(market_data)),
      broker_(std::move(broker)),
      shutdown_(broker_->shutdown_flag()) {}

Result<Receiver<BrokerEvent>> IbkrStreamStarter::start() {
    if (started_) return fail(config_error("IBKR streams already started"));
    started_ = true;
    auto [tx, rx] = make_channel<BrokerEvent>();
    broker_->attach_events(tx);
    const ThreadSpawner& spawn = broker_->timing().spawn ? broker_->timing().spawn : ThreadSpawner(spawn_detached);
    try {
        spawn([updates = std::move(order_updates_), broker = broker_, shutdown = shutdown_, tx]() mutable {
            order_stream_loop(std::move(updates), broker, shutdown, tx);
        });
        spawn([pnl = std::move(pnl_), broker = broker_, tx]() mutable { pnl_stream_loop(std::move(pnl), broker, tx); });
        spawn([broker = broker_, tx] { position_polling_loop(broker, tx); });
        if (market_data_.valid())
            spawn([ticks = std::move(market_data_), broker = broker_, tx]() mutable {
                market_data_loop(std::move(ticks), broker, tx);
            });
    } catch (const std::exception& e) {
        // Without all three workers the screen would show a connection that is not fully served.
        // Dropping the client ends the workers already started, and the TWS connection with them.
        note(std::string("cannot start the stream threads: ") + e.what());
        broker_->disconnect();
        return fail(config_error(std::string("Failed to start the IBKR stream threads: ") + e.what()));
    }
    return std::move(rx);
}

// --- connect -----------------------------------------------------------------------------------

Timing configured_timing(const Config& config) {
    Timing timing;
    const std::chrono::milliseconds deadline = std::chrono::seconds(config.broker.request_timeout_s);
    timing.client.request_timeout = deadline;
    // Connecting, the handshake and handing one message to the socket are parts of a request: none
    // may outlast the trader's deadline, though a longer deadline does not stretch them either.
    timing.client.connect_timeout = std::min(timing.client.connect_timeout, deadline);
    timing.client.handshake_timeout = std::min(timing.client.handshake_timeout, deadline);
    timing.client.send_timeout = std::min(timing.client.send_timeout, deadline);
    timing.cancel_wait = std::min(timing.cancel_wait, deadline);
    return timing;
}

Result<BrokerConnection> connect_with(const Config& config, const Timing& timing) {
    const std::string address = config.broker.gateway_address.value_or(DEFAULT_GATEWAY_ADDRESS);
    const std::int32_t base = config.broker.client_id.value_or(DEFAULT_CLIENT_ID);
    // An address that is not host:port is the configuration's fault, never worth another attempt.
    if (auto parsed = tws::split_address(address); !parsed)
        return fail(config_error("Failed to connect to TWS/Gateway at " + address + ": " + parsed.error().text));
    const std::int32_t id = attempt_client_id(base, take_connect_attempt());
    note("connecting to " + address + " with client_id=" + std::to_string(id));

    tws::ClientOptions options = timing.client;
    if (!options.diagnostics) options.diagnostics = [](std::string_view text) { note(text); };
    // The reader that sees TWS close the socket stops the workers at once.
    auto stop = std::make_shared<StopSignal>();
    options.on_closed = [stop, chained = std::move(options.on_closed)] {
        stop->raise();
        if (chained) chained();
    };
    auto connected = tws::Client::connect(address, id, options);
    if (!connected) {
        const std::string& t = connected.error().text;
        return fail(step_error("Failed to connect to TWS/Gateway at " + address + " (client_id=" + std::to_string(id) +
                                   "): " + t + connect_hint(t),
                               connected.error()));
    }
    std::shared_ptr<tws::Client> client = std::move(*connected);
    note("connected successfully (server_version=" + std::to_string(client->server_version()) + ")");

    // TWS answers a managed-accounts request with error 1100 while it is reconnecting to IB;
    // asking again at once usually succeeds.
    tws::Result<std::vector<std::string>> accounts = client->managed_accounts();
    for (int repeat = 0; repeat < 3 && !accounts && accounts.error().kind == tws::ErrorKind::ConnectionReset; ++repeat)
        accounts = client->managed_accounts();
    if (!accounts)
        return fail(step_error("Failed to get managed accounts: " + accounts.error().text, accounts.error()));
    if (accounts->empty()) return fail(config_error("No managed accounts returned by TWS"));

    const std::string chosen = choose_account(*accounts, config.account.id);
    TradingState state;
    {
        event::Accounts ev;
        ev.current = account_record(chosen);
        for (const auto& a : *accounts) ev.available.push_back(account_record(a));
        state.apply(BrokerEvent(std::move(ev)));
    }
    if (auto guard = check_live_guard(config.account.allow_live, state.current_account()); !guard)
        return fail(guard.error());

    // The first snapshot follows the poll's rule: only a complete list is the account's. A list
    // cut short is left out, and the first poll brings the positions.
    if (auto positions = complete_positions_for(*client, chosen); !positions)
        note("positions not loaded at connect, the next poll brings them: " + positions.error().text);
    else if (!positions->empty())
        state.apply(BrokerEvent(event::Positions{chosen, std::move(*positions)}));
    std::vector<Order> listed;
    if (auto orders = complete_open_orders(*client); !orders)
        note("open orders not loaded at connect, a refresh loads them: " + orders.error().text);
    else
        listed = std::move(*orders);
    if (auto metrics = account_summary(*client, chosen))
        state.apply(BrokerEvent(event::AccountMetrics{std::move(*metrics), chosen}));

    auto updates = client->order_updates();
    if (!updates)
        return fail(step_error("Failed to start order update stream: " + updates.error().text, updates.error()));
    // A subscription TWS refuses later (an error notice) is the P&L thread's to report; connect
    // fails only when the request cannot be made.
    auto pnl = client->req_pnl(chosen, "");
    if (!pnl) return fail(step_error("Failed to start P&L stream: " + pnl.error().text, pnl.error()));

    // Quotes: live where the account is entitled, delayed elsewhere (TWS says which, per ticker).
    // Without them the trader can still trade from the form, so a refusal here only says so.
    tws::Subscription ticks;
    if (auto type = client->req_market_data_type(tws::market_data_type::DELAYED); !type)
        note("market data type not set, quotes may be refused: " + type.error().text);
    if (auto subscribed = client->market_data())
        ticks = std::move(*subscribed);
    else
        note("market data not started: " + subscribed.error().text);

    auto broker = std::make_shared<IbkrBroker>(std::move(client), chosen, timing, std::move(stop));
    broker->remember_listed(listed);
    // Each position's own P&L is asked for by the P&L thread, from its start.
    broker->follow_position_pnl(chosen, state.positions());
    if (auto own = orders_of(broker->remember_rows(std::move(listed)), chosen); !own.empty())
        state.apply(BrokerEvent(event::Orders{chosen, std::move(own)}));
    BrokerConnection connection;
    connection.state = std::move(state);
    connection.broker = broker;
    connection.stream_starter =
        std::make_unique<IbkrStreamStarter>(std::move(*updates), std::move(*pnl), broker, std::move(ticks));
    // A configured account TWS does not manage leaves the first one current: the screen says so.
    if (config.account.id && *config.account.id != chosen)
        connection.account_note = AccountNote{*config.account.id, chosen, AccountNote::Reason::NotOfLogin};
    return connection;
}

Result<BrokerConnection> connect(const Config& config) {
    return connect_with(config, configured_timing(config));
}

bool wait_for_closes(std::chrono::milliseconds timeout) {
    return tws::Client::wait_for_background_closes(timeout);
}

}  // namespace tessmoor::ibkr
