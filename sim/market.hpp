// The simulator's market model, shared by the simulated dxTrade platform and the simulated TWS
// gateway: instruments, quotes moving as a seeded random walk, trades, accounts of both
// protocols with cash, positions, orders and fills, the matching rule, and account metrics that
// move with prices and fills. Everything is guarded by one mutex; listeners hear about every
// change so the servers can push what changed.
//
// Listener rules: callbacks run on the thread that caused the change (the tick thread, or the
// server thread that placed or cancelled an order), after the market's state lock is released,
// one at a time and in the order the changes happened. A callback may read the market and may even
// place or cancel orders (those notifications are then delivered from inside that call), but it
// must not block on a lock that another thread holds while calling remove_listener, or wait for
// another thread that is itself calling into the market.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessmoor::sim {

enum class Protocol { dxtrade, tws };
enum class Side { buy, sell };
// Stops (stop, stop_limit) rest untriggered until the touch reaches their stop price: a buy stop
// when the ask is at or above it, a sell stop when the bid is at or below it. Then a stop trades as
// a market order and a stop-limit works as a limit order at its limit price.
enum class OrderType { limit, market, stop, stop_limit };
enum class TimeInForce { day, gtc };
enum class OrderStatus { working, filled, cancelled, rejected };
enum class PositionEffect { opening, closing };

struct Instrument {
    std::string symbol;
    std::int64_t instrument_id = 0;  // dxTrade's numeric instrument id
    std::int64_t con_id = 0;         // TWS contract id
    std::string description;
    std::string type;  // "STOCK" or "ETF" (TWS security type is "STK" for both)
    std::string exchange = "SMART";
    std::string primary_exchange;  // "NASDAQ", "ARCA", "NYSE"
    std::string currency = "USD";
    double tick_size = 0.01;
    double start_price = 0.0;  // the mid price at start
};

struct Quote {
    std::string symbol;
    double bid = 0.0;
    double ask = 0.0;
    double bid_size = 0.0;
    double ask_size = 0.0;
    double last = 0.0;  // price of the latest trade (start price before any trade)
    double last_size = 0.0;
    double volume = 0.0;  // traded quantity today
    double prev_close = 0.0;
    // The mid price, on the half tick (no binary noise such as 186.89499999999998).
    double mark() const { return std::round((bid + ask) * 100.0) / 200.0; }
    std::int64_t time_ms = 0;
};

// A print on the tape (not one of our accounts' fills).
struct Trade {
    std::string symbol;
    double price = 0.0;
    double size = 0.0;
    int direction = 0;  // +1 uptick, -1 downtick, 0 unchanged
    std::int64_t time_ms = 0;
};

struct Account {
    std::string id;  // dxTrade "default:DEMO1"; TWS "DU1234567"
    Protocol protocol = Protocol::dxtrade;
    std::string account_code;  // dxTrade accountCode ("DEMO1"); TWS the id itself
    bool paper = true;
    std::string currency = "USD";
    double starting_cash = 0.0;
};

struct Position {
    std::string account_id;
    std::string symbol;
    std::int64_t position_id = 0;  // dxTrade position uid / positionCode
    double quantity = 0.0;         // signed: negative is short
    double cost = 0.0;             // sum of qty*price of the open lots (signed like quantity)
    double cost_basis = 0.0;       // average open price
    std::int64_t open_time_ms = 0;
    std::int64_t modified_time_ms = 0;
};

struct Order {
    std::int64_t id = 0;            // dxTrade orderId; also the basis of the TWS perm id
    std::int64_t chain_id = 0;      // dxTrade orderChainId (the id of the first order of the chain)
    std::string client_order_id;    // dxTrade requestId as sent, or empty
    std::int64_t tws_order_id = 0;  // the order id chosen by the TWS API client; 0 when none
    int tws_client_id = 0;
    std::int64_t perm_id = 0;
    std::string account_id;
    std::string symbol;
    Side side = Side::buy;
    OrderType type = OrderType::limit;
    double quantity = 0.0;  // always positive; the side gives the direction
    std::optional<double> limit_price;
    std::optional<double> stop_price;  // the trigger of a stop / stop-limit
    bool triggered = false;            // a stop the market has reached
    // Bracket and one-cancels-other links. A child waits (held) while its parent works, starts
    // working when the parent has filled, and the children of one parent cancel each other on a
    // fill. Members of one OCA group of an account: type 1 cancels the others on a fill, types 2
    // and 3 reduce them by the filled quantity.
    std::int64_t parent_id = 0;  // the parent's market id; 0 when none
    bool held = false;           // working status, but not in the market yet: waits for its parent
    std::string oca_group;
    int oca_type = 0;
    TimeInForce tif = TimeInForce::day;
    OrderStatus status = OrderStatus::working;
    std::string reject_reason;  // set when rejected
    double filled_quantity = 0.0;
    double average_price = 0.0;  // average fill price; 0 before any fill
    double realised_pnl = 0.0;   // realised P&L of the order's closing fills
    PositionEffect position_effect = PositionEffect::opening;
    std::int64_t version = 1;  // incremented on every change
    std::int64_t created_ms = 0;
    std::int64_t modified_ms = 0;
    std::int64_t last_fill_ms = 0;  // 0 before any fill
    double remaining() const { return quantity - filled_quantity; }
    bool final() const { return status != OrderStatus::working; }
};

// One execution of one of our accounts' orders.
struct Fill {
    std::int64_t exec_seq = 0;  // market-wide, increasing; the basis of TWS execution ids
    std::int64_t order_id = 0;
    std::string account_id;
    std::string symbol;
    Side side = Side::buy;
    double quantity = 0.0;
    double price = 0.0;
    PositionEffect position_effect = PositionEffect::opening;
    double realised_pnl = 0.0;         // realised by the closing part of this fill
    double cumulative_quantity = 0.0;  // of the order, after this fill
    double average_price = 0.0;        // of the order, after this fill
    std::int64_t time_ms = 0;
};

struct Metrics {
    double cash = 0.0;
    double equity = 0.0;           // cash + market value of the positions
    double net_liquidation = 0.0;  // same as equity for a cash-settled stock account
    double gross_position_value = 0.0;
    double open_pnl = 0.0;  // unrealised P&L of the open positions at mark
    double day_realised_pnl = 0.0;
    double realised_pnl = 0.0;  // all closing fills since start
    double daily_pnl = 0.0;     // equity now minus equity at the start of the day
    double initial_margin = 0.0;
    double maintenance_margin = 0.0;
    double available_funds = 0.0;   // equity - initial margin
    double excess_liquidity = 0.0;  // equity - maintenance margin
    double buying_power = 0.0;      // 4x available funds
    double margin_rate = 0.25;
};

struct OrderRequest {
    std::string account_id;
    std::string symbol;
    Side side = Side::buy;
    OrderType type = OrderType::limit;
    double quantity = 0.0;  // positive
    std::optional<double> limit_price;
    std::optional<double> stop_price;  // stop and stop_limit
    std::int64_t parent_id = 0;        // the parent's market id (a bracket child); 0 when none
    std::string oca_group;
    int oca_type = 0;
    TimeInForce tif = TimeInForce::day;
    std::string client_order_id;
    std::int64_t tws_order_id = 0;
    int tws_client_id = 0;
};

struct MarketUpdate {
    Quote quote;
    std::optional<Trade> trade;
};

// One change in one account. `order` is set when an order changed (placed, filled, cancelled,
// rejected, modified); `fill` and `position` when it filled (the position after the fill, with
// quantity 0 when the fill closed it); `metrics` when the account's figures moved (fills and
// price ticks of symbols the account holds).
struct AccountChange {
    std::string account_id;
    std::optional<Order> order;
    std::optional<Fill> fill;
    std::optional<Position> position;
    bool metrics = false;
};

// The most generated instruments a market takes (see MarketOptions::extra_symbols).
inline constexpr int kMaxExtraSymbols = 200;

struct MarketOptions {
    std::uint64_t seed = 1;
    // 0: the market never moves by itself; tests call step().
    std::chrono::milliseconds tick_period{500};
    // Generated instruments after the built-in ones ("WL001", "WL002", ...; at most
    // kMaxExtraSymbols), for watching many symbols at once. They walk on a random stream of their
    // own, so the built-in instruments move exactly as they do without them.
    int extra_symbols = 0;
    // Every account also holds a long position of 10 in each of the first this many generated
    // instruments, for a book of many positions at once.
    int extra_positions = 0;
};

using ListenerId = std::uint64_t;

class Market {
public:
    explicit Market(MarketOptions options = {});
    ~Market();
    Market(const Market&) = delete;
    Market& operator=(const Market&) = delete;

    // Starts the tick thread (when the tick period is above 0); stop() or the destructor ends it.
    void start();
    void stop();
    // Moves the market by `ticks` ticks at once, as the tick thread does, with notifications.
    void step(int ticks = 1);

    // Reference data: the built-in instruments, then the generated ones.
    std::vector<Instrument> instruments() const;
    std::optional<Instrument> instrument(std::string_view symbol) const;
    std::optional<Instrument> instrument_by_id(std::int64_t instrument_id) const;
    std::optional<Instrument> instrument_by_con_id(std::int64_t con_id) const;
    // Instruments whose symbol starts with, or whose description contains, `text` (case-blind).
    std::vector<Instrument> search(std::string_view text) const;

    std::optional<Quote> quote(std::string_view symbol) const;
    std::vector<Quote> quotes() const;

    // Accounts. The dxTrade accounts ("default:DEMO1", "default:DEMO2" paper, "default:LIVE1"
    // live) and TWS accounts ("DU1234567", "DU7654321" paper, "U1234567" live) exist from the start.
    std::vector<Account> accounts(Protocol protocol) const;
    std::optional<Account> account(std::string_view account_id) const;
    // Replaces the accounts of one protocol with these ids (kept where they exist, created with
    // their opening state otherwise). A TWS id starting with "D" is a paper account; a dxTrade id is
    // live when its code starts with "LIVE". Meant for start-up, before anyone listens.
    void set_accounts(Protocol protocol, const std::vector<std::string>& account_ids);

    std::vector<Position> positions(std::string_view account_id) const;  // open ones, by symbol
    std::optional<Position> position(std::string_view account_id, std::string_view symbol) const;
    std::vector<Order> orders(std::string_view account_id) const;  // all, oldest first
    // Orders created or modified in [from_ms, to_ms].
    std::vector<Order> orders_between(std::string_view account_id, std::int64_t from_ms, std::int64_t to_ms) const;
    std::optional<Order> order(std::int64_t order_id) const;
    std::optional<Order> order_by_tws_id(std::string_view account_id, int tws_client_id,
                                         std::int64_t tws_order_id) const;
    std::vector<Fill> fills(std::string_view account_id) const;
    std::optional<Metrics> metrics(std::string_view account_id) const;

    // Places an order. A request that cannot be an order (unknown account or symbol, quantity not
    // above 0, a limit order without a positive limit price, a stop without a positive stop price,
    // a price off the tick, a parent that is not an order of the account) is refused with a text and
    // recorded nowhere. An accepted order is working, and fills at once when it crosses (market
    // orders always do; a stop whose trigger is already reached trades at once too). A child of a
    // working parent is held until the parent fills; a child of a filled parent works at once.
    // Orders beyond the account's buying power are recorded as rejected.
    std::expected<Order, std::string> place(const OrderRequest& request);
    // Places a bracket as one: the parent, then its children (their parent_id is ignored: they
    // belong to this parent), all checked before any is placed, the children held until the parent
    // fills. The parent may fill on arrival, which sets the children working. Returns the orders
    // as placed, parent first. A parent rejected for buying power takes its children with it.
    std::expected<std::vector<Order>, std::string> place_bracket(const OrderRequest& parent,
                                                                 const std::vector<OrderRequest>& children);
    // Cancels a working order of that account; refuses (with a text) an order that is not working.
    // The working children of a cancelled parent are cancelled with it.
    std::expected<Order, std::string> cancel(std::string_view account_id, std::int64_t order_id);
    // Changes quantity, limit price and/or stop price of a working order (the prices its type
    // has); it may then trigger or fill at once.
    std::expected<Order, std::string> modify(std::string_view account_id, std::int64_t order_id, double quantity,
                                             std::optional<double> limit_price,
                                             std::optional<double> stop_price = std::nullopt);
    // Puts the touch of a symbol where a test wants it (prices on the tick, 0 < bid < ask), with an
    // optional trade print at `last`; resting orders and stops react as they do to a tick.
    std::expected<Quote, std::string> set_quote(std::string_view symbol, double bid, double ask,
                                                std::optional<double> last = std::nullopt);
    // Closes (all of, or `quantity` of) a position with a market order.
    std::expected<Order, std::string> close_position(std::string_view account_id, std::string_view symbol,
                                                     std::optional<double> quantity = std::nullopt);

    ListenerId on_market(std::function<void(const MarketUpdate&)> listener);
    ListenerId on_account(std::function<void(const AccountChange&)> listener);
    // After it returns the listener is not called again (unless called from inside that listener).
    void remove_listener(ListenerId id);

    // Milliseconds since 1970 by the system clock.
    static std::int64_t now_ms();

    struct State;

private:
    std::unique_ptr<State> state_;
};

std::string_view to_string(Side side);              // "BUY" / "SELL"
std::string_view to_string(OrderType type);         // "LIMIT" / "MARKET" / "STOP" / "STOP_LIMIT"
std::string_view to_string(TimeInForce tif);        // "DAY" / "GTC"
std::string_view to_string(OrderStatus status);     // "WORKING" / "FILLED" / "CANCELED" / "REJECTED"
std::string_view to_string(PositionEffect effect);  // "OPENING" / "CLOSING"

// ASCII letters in capitals: symbols and the platforms' enumerations are matched that way.
std::string upper(std::string_view text);

}  // namespace tessmoor::sim
