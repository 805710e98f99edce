// The Broker interface both connectors implement, the one-shot StreamStarter, and the
// BrokerConnection a successful connect hands to the application.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessmoor/channel.hpp"
#include "tessmoor/error.hpp"
#include "tessmoor/events.hpp"
#include "tessmoor/orders.hpp"
#include "tessmoor/records.hpp"
#include "tessmoor/state.hpp"

namespace tessmoor {

// The longest any one request to a broker may take, overall (connect, send, answer). Past it the
// operation fails with a CoreError of kind Timeout; for an order the outcome is then unknown,
// never "rejected", and nothing is re-sent.
inline constexpr std::chrono::milliseconds kRequestDeadline{30'000};

// A broker's acknowledgement of an order it took: the ids it gave, as the connector knows them
// (the id it allocated, the field it read from the platform's answer), and the answer's words as
// the trader reads them on the status line and the journal keeps them.
struct OrderAck {
    // The order's id at the broker; empty when its answer named none.
    std::string order_id;
    // A bracket's protective children, by the broker's ids; empty for a child not sent.
    std::string target_id;
    std::string stop_id;
    // "Order 2010 submitted", "Bracket 2010 submitted: target 2011, stop 2012", or the
    // platform's answer body: the journal's answer.
    std::string text;
    // What the screen says of the answer where `text` is no sentence (a platform's JSON body):
    // "Order 4711 accepted". Empty: `text` says it.
    std::string words;
    // What the status line shows of the answer.
    const std::string& shown() const { return words.empty() ? text : words; }
    bool operator==(const OrderAck&) const = default;
};

// What an order would do to the account, as the broker works it out without placing the order.
// Every figure is optional: a broker leaves out what it does not know, and a figure it marks as
// unknown is never shown as a number.
struct OrderPreview {
    std::optional<double> init_margin_change;
    std::optional<double> maint_margin_change;
    std::optional<double> equity_with_loan_after;
    // The funds left for trading after the order, where the broker states them (dxTrade).
    std::optional<double> available_funds;
    // The commission, or the range it lies in when the exact one is not known yet (tiered rates).
    std::optional<double> commission;
    std::optional<double> commission_min;
    std::optional<double> commission_max;
    std::string commission_currency;
    // The broker's warning about the order (a margin call ahead, say); empty when none.
    std::string warning;
    bool operator==(const OrderPreview&) const = default;
};

// Every operation is const and safe to call from any thread: the application shares the connector
// with the connector's own stream threads, so implementations guard their mutable state.
class Broker {
public:
    virtual ~Broker() = default;

    virtual Result<OrderAck> place_order(const NewOrder& order) const = 0;
    // Stop and stop-limit orders, brackets and replacing a working order: a broker that has them
    // says so here; the others refuse them with "Not available on {broker}" and send nothing.
    virtual bool has_protective_orders() const { return false; }
    // The entry and its protective children as one group; the acknowledgement names every id.
    virtual Result<OrderAck> place_bracket(const BracketOrder& bracket) const;
    // Replaces the working order `order_id` with `order` under the same id; confirmed by the broker
    // or refused with its words (an order filled or cancelled meanwhile), nothing changed then.
    virtual Result<OrderAck> replace_order(const std::string& order_id, const NewOrder& order) const;
    // What `order` would do to the margin and what it would cost, asked of the broker without
    // placing it: nothing is sent to the market, nothing is journalled or counted as an order.
    // A broker without one answers "Not available on {broker}".
    virtual Result<OrderPreview> preview_order(const NewOrder& order) const;
    virtual Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) const = 0;
    // The whole position of `account_id` (empty: the connector's current account) in `symbol`.
    // The acknowledgement names the order that closes it, when the broker says which.
    virtual Result<OrderAck> close_position(const std::string& account_id, const std::string& position_id,
                                            const std::string& symbol) const = 0;
    // True when the broker has a close operation of its own, taking a position by its key. Without
    // one (TWS), close_position is an opposite market order for the position's size, and flatten
    // sends those orders itself.
    virtual bool has_close_operation() const { return true; }
    // True when the broker's instruments state the size step its orders must keep to (get_instrument's
    // quantityIncrement); elsewhere orders go in whole units and the step is never asked for.
    virtual bool states_size_steps() const { return false; }
    // True when the broker reports each position's P&L of the day (TWS's pnlSingle): the positions
    // table then has a Day P&L column, which a broker without the figure would leave empty.
    virtual bool reports_position_day_pnl() const { return false; }
    virtual Result<std::vector<DxTradeSuggest>> search_symbols(const std::string& query) const = 0;
    virtual Result<Instrument> get_instrument(const std::string& symbol) const = 0;
    virtual Result<void> switch_account(const std::string& account_id) const = 0;
    virtual Result<void> subscribe_quotes(const std::vector<std::string>& symbols) const = 0;
    virtual Result<std::vector<Position>> fetch_positions() const = 0;
    virtual Result<std::vector<Order>> fetch_orders() const = 0;
    // "dxtrade" or "ibkr"; never fails.
    virtual std::string broker_name() const = 0;
    // True when the broker's positions and orders arrive only on its stream, so that
    // fetch_positions and fetch_orders answer with nothing by design: a refresh must then never
    // apply their empty lists over what the stream delivered.
    virtual bool lists_arrive_on_stream() const { return false; }
    // True when the broker's quote stream says which subscribed symbols it knows no instrument of
    // (a QuoteUnavailable of kind UnknownSymbol); otherwise get_instrument is the way to find out.
    virtual bool quotes_report_unknown_symbols() const { return false; }
    virtual Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) const = 0;
    // The orders of the day this terminal journalled for `account_id`, handed over after a
    // connect: a broker whose lists hold only the open orders (IBKR) takes the finished ones it
    // has no row of and reports them with the account's rows; the others have their own history.
    virtual void recall_orders(const std::string& account_id, const std::vector<Order>& orders) const {
        (void)account_id;
        (void)orders;
    }
    // Stops the connector's streams and threads; never fails. The last call on a connector.
    virtual void disconnect() const = 0;
};

using BrokerHandle = std::shared_ptr<const Broker>;

// One-shot: start() spawns the connector's stream thread(s) and returns the receiving end of the
// event channel. Calling it a second time fails.
class StreamStarter {
public:
    virtual ~StreamStarter() = default;
    virtual Result<Receiver<BrokerEvent>> start() = 0;
};

// The configured `[account] id` the connection could not make current, and the account it is on
// instead: the trader must see it, or the header would name one account while orders go to another.
struct AccountNote {
    enum class Reason { NotOfLogin, Refused };
    std::string configured;
    std::string connected;  // as the screen names it
    Reason reason = Reason::NotOfLogin;

    std::string text() const;
    bool operator==(const AccountNote&) const = default;
};

// The account of `accounts` the trader's `name` means: its id, else its accountCode (the name the
// screen shows), case as written; nullptr when none is.
const DxTradeAccount* find_account(const std::vector<DxTradeAccount>& accounts, std::string_view name);

struct BrokerConnection {
    TradingState state;
    BrokerHandle broker;
    std::unique_ptr<StreamStarter> stream_starter;
    std::optional<AccountNote> account_note;
};

}  // namespace tessmoor
