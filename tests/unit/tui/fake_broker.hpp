// Test doubles for the terminal application: a Broker that records every call and answers from a
// script, an in-memory credential store, and helpers to build an App and records.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tessmoor/broker.hpp"

#include "app.hpp"
#include "term/keys.hpp"

namespace tessmoor::tui::fakes {

// One call as the broker saw it: the operation's name and its arguments as text.
struct Call {
    // The name of the Broker method, such as "place_order"; hold() and wait_for() match on this
    // same text.
    std::string op;
    std::vector<std::string> args;
    bool operator==(const Call&) const = default;
};

class RecordingBroker : public Broker {
public:
    // Scripted answers; an absent one means success with a default value.
    mutable std::optional<CoreError> place_error, cancel_error, close_error, switch_error, subscribe_error,
        positions_error, orders_error, history_error, replace_error;
    // An order's answer: its text and the id the broker acknowledges it by (none when empty).
    std::string place_result = "order-1";
    std::string place_id;
    // Stops, brackets and replacements, as IBKR has them.
    bool protective = false;
    Instrument instrument;
    // The symbol search's matches, and the symbols get_instrument knows nothing of.
    std::vector<DxTradeSuggest> suggests;
    std::set<std::string> unknown_symbols;
    OrderAck bracket_ack{
        .order_id = "10", .target_id = "11", .stop_id = "12", .text = "Bracket 10 submitted: target 11, stop 12"};
    // A close's answer and the id of the order that closes (none when empty).
    std::string close_result = "ok";
    std::string close_id;
    std::vector<Position> positions;
    std::vector<Order> orders;
    std::string name = "dxtrade";
    bool streamed_lists = false;
    // Set: a switch is in force when the call returns and says so on this channel, as IBKR does.
    Sender<BrokerEvent> switch_events;
    bool lists_arrive_on_stream() const override { return streamed_lists; }
    // The connector named `name` has these as its own unless a test sets them.
    std::optional<bool> close_operation, size_steps;
    bool has_close_operation() const override { return close_operation.value_or(name != "ibkr"); }
    bool states_size_steps() const override { return size_steps.value_or(name == "ibkr"); }
    bool reports_position_day_pnl() const override { return name == "ibkr"; }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> ops() const {
        std::vector<std::string> out;
        for (const Call& call : calls()) out.push_back(call.op);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
        accounts_.clear();
        orders_.clear();
    }
    // The account each order, bracket, replacement and close was sent to, in the order they came:
    // "place_order DEMO2" ("place_order " when the order named none).
    std::vector<std::string> sent_accounts() const {
        std::lock_guard lock(mutex_);
        return accounts_;
    }
    // The orders placed and replacements sent, exactly as they reached the broker.
    std::vector<NewOrder> sent_orders() const {
        std::lock_guard lock(mutex_);
        return orders_;
    }

    // A broker that does not answer: the calls named here are recorded and then held until
    // release(), as a platform that has stopped answering holds them.
    void hold(std::set<std::string> ops) {
        // Replaces the set given earlier and does not add to it.
        std::lock_guard lock(mutex_);
        held_ = std::move(ops);
    }
    void release() {
        {
            // The lock ends before the notification, so the woken calls do not run straight into a
            // mutex that is still held.
            std::lock_guard lock(mutex_);
            held_.clear();
        }
        changed_.notify_all();
    }
    // Waits until `n` calls of `op` have reached the broker; false at the deadline.
    bool wait_for(const std::string& op, std::size_t n,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
        // Counts all calls of `op` since the last clear(), not only new ones. Calls are recorded
        // before they are held, so a held call counts as having arrived. Each recorded call wakes
        // this wait to count again.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] {
            return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(),
                                                          [&](const Call& call) { return call.op == op; })) >= n;
        });
    }

    Result<OrderAck> place_order(const NewOrder& order) const override {
        note_account("place_order", order.account);
        keep(order);
        record("place_order", order_words(order));
        if (place_error) return fail(*place_error);
        return OrderAck{.order_id = place_id, .text = place_result};
    }
    bool has_protective_orders() const override { return protective; }
    Result<OrderAck> place_bracket(const BracketOrder& bracket) const override {
        if (!protective) return Broker::place_bracket(bracket);
        note_account("place_bracket", bracket.entry.account);
        auto words = order_words(bracket.entry);
        words.push_back(bracket.stop_loss ? number(*bracket.stop_loss) : std::string("none"));
        words.push_back(bracket.take_profit ? number(*bracket.take_profit) : std::string("none"));
        record("place_bracket", words);
        if (place_error) return fail(*place_error);
        return bracket_ack;
    }
    Result<OrderAck> replace_order(const std::string& order_id, const NewOrder& order) const override {
        if (!protective) return Broker::replace_order(order_id, order);
        note_account("replace_order", order.account);
        keep(order);
        auto words = order_words(order);
        words.insert(words.begin(), order_id);
        words.push_back(order.stop_price ? number(*order.stop_price) : std::string("none"));
        record("replace_order", words);
        if (replace_error) return fail(*replace_error);
        return OrderAck{.order_id = order_id, .text = "Order " + order_id + " replaced"};
    }
    Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) const override {
        record("cancel_order", {account_id, order_id});
        if (cancel_error) return fail(*cancel_error);
        return std::string("ok");
    }
    Result<OrderAck> close_position(const std::string& account_id, const std::string& position_id,
                                    const std::string& symbol) const override {
        note_account("close_position", account_id);
        record("close_position", {position_id, symbol});
        if (close_error) return fail(*close_error);
        return OrderAck{.order_id = close_id, .text = close_result};
    }
    Result<std::vector<DxTradeSuggest>> search_symbols(const std::string& query) const override {
        record("search_symbols", {query});
        return suggests;
    }
    Result<Instrument> get_instrument(const std::string& symbol) const override {
        record("get_instrument", {symbol});
        if (unknown_symbols.contains(symbol)) return fail(CoreError::unknown_symbol("Unknown symbol " + symbol));
        return instrument;
    }
    Result<void> switch_account(const std::string& account_id) const override {
        record("switch_account", {account_id});
        if (switch_error) return fail(*switch_error);
        if (switch_events) (void)switch_events.send(BrokerEvent(event::AccountSwitched{account_id}));
        return {};
    }
    Result<void> subscribe_quotes(const std::vector<std::string>& symbols) const override {
        record("subscribe_quotes", symbols);
        if (subscribe_error) return fail(*subscribe_error);
        return {};
    }
    Result<std::vector<Position>> fetch_positions() const override {
        record("fetch_positions", {});
        if (positions_error) return fail(*positions_error);
        return positions;
    }
    Result<std::vector<Order>> fetch_orders() const override {
        record("fetch_orders", {});
        if (orders_error) return fail(*orders_error);
        return orders;
    }
    std::string broker_name() const override { return name; }
    Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) const override {
        record("request_order_history", {std::to_string(from_ms), std::to_string(to_ms)});
        if (history_error) return fail(*history_error);
        return {};
    }
    void disconnect() const override { record("disconnect", {}); }

    // std::to_string gives six decimals, from which trailing zeros and then a bare point are cut:
    // 187.3 becomes "187.300000" and then "187.3", and 100 becomes "100". The cutting stops at the
    // point, so the zeros of whole numbers stay. Anything that rounds to zero at six decimals
    // reads "0".
    static std::string number(double value) {
        std::string text = std::to_string(value);
        while (!text.empty() && text.back() == '0') text.pop_back();
        if (!text.empty() && text.back() == '.') text.pop_back();
        return text;
    }

    // An order as place_order records it: symbol, side, type, quantity, limit, tif, effect, instrument.
    static std::vector<std::string> order_words(const NewOrder& order) {
        // Eight words in a fixed order, with "none" for what is absent, so that the positions
        // tests compare do not shift.
        return {order.symbol,
                side_text(order.side),
                type_text(order.type),
                number(order.quantity),
                order.limit_price ? number(*order.limit_price) : std::string("none"),
                tif_text(order.tif),
                order.position_effect.value_or("none"),
                order.instrument_id.value_or("none")};
    }

private:
    void note_account(const std::string& op, const std::string& account) const {
        std::lock_guard lock(mutex_);
        accounts_.push_back(op + " " + account);
    }
    void record(std::string op, std::vector<std::string> args) const {
        std::unique_lock lock(mutex_);
        calls_.push_back(Call{op, std::move(args)});
        changed_.notify_all();
        changed_.wait(lock, [&] { return held_.count(op) == 0; });
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::vector<Call> calls_;
    mutable std::vector<std::string> accounts_;
    mutable std::vector<NewOrder> orders_;
    void keep(const NewOrder& order) const {
        std::lock_guard lock(mutex_);
        orders_.push_back(order);
    }
    std::set<std::string> held_;
};

// Credential store in memory; counts saves.
struct MemoryCredentials {
    std::optional<Credentials> stored;
    std::optional<CoreError> load_error;
    std::optional<CoreError> save_error;
    int saves = 0;

    // Both functions keep a pointer to this object, so it must outlive the App that gets the store
    // and must stay where it is.
    CredentialStore store() {
        return CredentialStore{
            [this]() -> Result<Credentials> {
                // A scripted load error wins over stored credentials.
                if (load_error) return fail(*load_error);
                if (!stored) return fail(CoreError::config("Failed to load username from keyring: no entry"));
                return *stored;
            },
            [this](const std::string& username, const std::string& password) -> Result<void> {
                // Counted before the error check, so attempts that fail count too.
                ++saves;
                if (save_error) return fail(*save_error);
                stored = Credentials{username, password};
                return {};
            },
        };
    }
};

inline Config test_config() {
    Config config;
    config.broker.base_url = "https://dx.example";
    return config;
}

// An App that never reaches a real broker or credential store. Its broker calls run at once on the
// test's thread, so that every key's outcome is in place when the handler returns; the tests of
// requests in flight use the threaded runner.
inline App make_app(Config config = test_config(), CredentialStore credentials = {},
                    Requests::Runner runner = Requests::Runner::Inline) {
    Connectors none{
        [](const Config&) -> Result<BrokerConnection> { return fail(CoreError::config("no dxTrade here")); },
        [](const Config&) -> Result<BrokerConnection> { return fail(CoreError::config("no IBKR here")); },
    };
    if (!credentials.load) {
        credentials.load = []() -> Result<Credentials> { return fail(CoreError::config("no store")); };
        credentials.save = [](const std::string&, const std::string&) -> Result<void> { return {}; };
    }
    App app(std::move(config), std::move(none), std::move(credentials));
    app.session = Session(runner);
    app.jobs =
        ScreenJobs(runner == Requests::Runner::Inline ? ScreenJobs::Runner::Inline : ScreenJobs::Runner::Threads);
    return app;
}

// The App connected to `broker` (no event stream, no journal).
inline void connect(App& app, const std::shared_ptr<RecordingBroker>& broker) {
    app.session.attach(broker, broker->name);
}

inline DxTradeAccount account(std::string id, std::optional<bool> paper, std::optional<std::string> code = {}) {
    DxTradeAccount a;
    a.id = std::move(id);
    a.paperMoney = paper;
    a.accountCode = std::move(code);
    return a;
}

inline Position position(std::string symbol, std::optional<double> quantity, std::optional<std::string> uid = {}) {
    Position p;
    p.symbol = std::move(symbol);
    p.quantity = quantity;
    p.uid = std::move(uid);
    return p;
}

// Sets only the fields that identify an order. Version, side, quantities and legs stay at their
// defaults, and tests that need them fill them in.
inline Order order(std::string id, std::string symbol, std::optional<std::string> status, std::string time) {
    Order o;
    o.orderId = std::move(id);
    o.instrument = std::move(symbol);
    o.status = std::move(status);
    o.transactionTime = std::move(time);
    return o;
}

inline void set_accounts(App& app, std::vector<DxTradeAccount> accounts, std::optional<std::size_t> current) {
    event::Accounts e;
    // Copied out before the list is moved on the next line. `current` is an index into `accounts`
    // and must be within it; without one the state gets no current account.
    if (current) e.current = accounts[*current];
    e.available = std::move(accounts);
    app.session.state.apply(BrokerEvent(std::move(e)));
}

// The positions are filed under the account that is current now, or under an empty id when there
// is none. Call set_accounts() first when the account matters.
inline void set_positions(App& app, std::vector<Position> positions) {
    app.session.state.apply(
        BrokerEvent(event::Positions{app.session.state.current_account_id().value_or(""), std::move(positions)}));
}

inline void set_orders(App& app, std::vector<Order> orders) {
    app.session.state.apply(
        BrokerEvent(event::Orders{app.session.state.current_account_id().value_or(""), std::move(orders)}));
    // Applying the event changes only the session's state; this brings the App's own list of known
    // orders up to date with it.
    merge_known_orders(app);
}

// Applied as one price update; a side that is not quoted is passed as nullopt.
inline void set_quote(App& app, const std::string& symbol, std::optional<double> bid, std::optional<double> ask,
                      std::optional<double> last) {
    app.session.state.apply(BrokerEvent(event::PriceUpdate{symbol, bid, ask, last}));
}

inline term::KeyEvent ch(char32_t c, term::Modifiers mods = {}) {
    return term::KeyEvent::character(c, mods);
}
inline term::KeyEvent key(term::KeyCode code, term::Modifiers mods = {}) {
    return term::KeyEvent::key(code, mods);
}
// The flags stand in the order shift, alt, ctrl.
inline constexpr term::Modifiers kShift{true, false, false};
inline constexpr term::Modifiers kAlt{false, true, false};
inline constexpr term::Modifiers kCtrl{false, false, true};

}  // namespace tessmoor::tui::fakes
