// The simulator's market model: see market.hpp.
#include "market.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

namespace tessmoor::sim {

namespace {

// splitmix64: tiny, fast and the same on every standard library, so a seed gives the same market
// everywhere (std::uniform_int_distribution is not portable between implementations).
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    // The state moves on by a fixed odd step, so it runs through all 2^64 values before it
    // repeats; the shifts and multiplications then scatter its bits. Unsigned arithmetic wraps by
    // definition, which keeps the sequence the same on every platform.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform in [lo, hi].
    std::int64_t between(std::int64_t lo, std::int64_t hi) {
        // The remainder picks one of hi - lo + 1 values: between(-2, 2) takes next() % 5, which is
        // 0 to 4, and adds -2. It needs hi >= lo, and it uses up exactly one draw, which tick()
        // relies on to keep its sequence steady.
        return lo + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(hi - lo + 1));
    }

private:
    std::uint64_t state_;
};

// Serves both as cents per dollar for rounding money and as ticks per dollar for prices, so a tick
// is one cent for every instrument here.
constexpr double kCents = 100.0;
constexpr double kMarginRate = 0.25;  // Reg T intraday: 4x buying power
// Lower than the initial rate, so excess liquidity does not fall below available funds.
constexpr double kMaintenanceRate = 0.20;
constexpr std::int64_t kMinute = 60'000;

// Rounds to whole cents, halves away from zero. Cash and realised P&L pass through it at each
// booking, so that binary fractions do not build up over many fills.
double money(double value) {
    return std::round(value * kCents) / kCents;
}
double ticks_to_price(std::int64_t ticks) {
    return static_cast<double>(ticks) / kCents;
}
// Gives nullopt for a price that is not a whole number of cents. The tolerance absorbs binary
// error: 0.29 * 100 comes out a hair under 29 and is still 29 ticks, while 10.005 gives 1000.5 and
// is refused. Expects a finite price, which callers check first.
std::optional<std::int64_t> price_to_ticks(double price) {
    const double ticks = price * kCents;
    const double rounded = std::round(ticks);
    if (std::fabs(ticks - rounded) > 1e-6) return std::nullopt;
    return static_cast<std::int64_t>(rounded);
}
// Zero counts as positive, so execute() tests for a zero quantity before it compares signs.
double sign(double value) {
    return value < 0 ? -1.0 : 1.0;
}
bool has_limit(OrderType type) {
    return type == OrderType::limit || type == OrderType::stop_limit;
}
bool is_stop(OrderType type) {
    return type == OrderType::stop || type == OrderType::stop_limit;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // std::tolower is only defined for unsigned char values and EOF, so a char that may be
    // negative has to be converted first.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string price_text(double price) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", price);
    return buffer;
}

// The integer bid and ask are the source, and the prices in the quote are derived from them by
// refresh_quote(). Whoever changes the ticks must call it afterwards, or orders would be matched
// against old prices.
struct InstrumentState {
    Instrument instrument;
    std::int64_t bid = 0;  // ticks
    std::int64_t ask = 0;
    Quote quote;
};

// Everything booked to one account. Its orders live in State::orders and only their ids are kept
// here, in creation order. Positions are keyed by symbol, and a position that goes flat is erased,
// so an entry found between calls has a non-zero quantity.
struct AccountState {
    Account account;
    double cash = 0.0;
    std::map<std::string, Position, std::less<>> positions;
    std::vector<std::int64_t> order_ids;
    std::vector<Fill> fills;
    double realised = 0.0;
    double day_realised = 0.0;
    double day_start_equity = 0.0;
};

using Notification = std::variant<MarketUpdate, AccountChange>;

// The generated instruments: "WL001" ... with a description of their own, ids well away from the
// built-in ones, and a start price that depends on the number alone (so that "WL007" is the same
// instrument whatever the count), spread between 8 and 500 dollars.
constexpr std::int64_t kExtraInstrumentIdBase = 4100;
constexpr std::int64_t kExtraConIdBase = 900'000'000;
// A different stream from the built-in walk: the same seed gives unrelated numbers.
constexpr std::uint64_t kExtraStreamSalt = 0x5741'5443'484c'4953ULL;

Instrument extra_instrument(int number) {
    char symbol[16];
    std::snprintf(symbol, sizeof symbol, "WL%03d", number);
    char description[48];
    std::snprintf(description, sizeof description, "Watchlist Sample Company %03d", number);
    Instrument i;
    i.symbol = symbol;
    i.instrument_id = kExtraInstrumentIdBase + number;
    i.con_id = kExtraConIdBase + number;
    i.description = description;
    i.type = "STOCK";
    i.exchange = "SMART";
    i.primary_exchange = number % 2 == 1 ? "NASDAQ" : "NYSE";
    i.currency = "USD";
    i.tick_size = 0.01;
    // 8.00 .. 499.99 in cents, scattered by a multiplier prime to the range.
    const std::int64_t cents = 800 + (static_cast<std::int64_t>(number) * 7919) % 49200;
    // Number 1 gives 800 + 7919 = 8719 cents, or 87.19. Number 7 gives 55433 % 49200 = 6233, plus
    // 800, or 70.33. As 7919 and 49200 share no factor, prices repeat only after 49200 numbers.
    i.start_price = ticks_to_price(cents);
    return i;
}

}  // namespace

// The data behind Market and the work done on it. Apart from deliver(), which locks for itself,
// the methods expect the caller to hold `mutex` once threads can be running. They only queue
// notifications; the public methods call deliver() after letting `mutex` go. The lock order is
// `notify_mutex` before `mutex`, so nothing may deliver or register listeners while it holds
// `mutex`.
struct Market::State {
    MarketOptions options;
    mutable std::mutex mutex;  // guards everything below up to the listeners
    Random random;             // the built-in instruments' walk
    Random extra_random;       // the generated instruments' walk
    std::size_t built_in = 0;  // the first instruments are the built-in ones
    // Grows only in the Market constructor, so the pointers and references that find_instrument()
    // hands out stay valid afterwards.
    std::vector<InstrumentState> instruments;
    std::map<std::string, AccountState, std::less<>> accounts;
    std::vector<std::string> account_order;  // creation order, for listings
    // Orders in every status, across all accounts. A map keeps references to its elements valid
    // while others are added or erased, and the fill code holds an Order& across such changes.
    std::map<std::int64_t, Order> orders;
    // Ids of the orders whose status is working, held children included. Code that moves an order
    // out of that status must also erase it here. The ids run in ascending order, so older orders
    // get the first chance to trade.
    std::set<std::int64_t> working;
    std::int64_t next_order_id = 500'000'001;
    std::int64_t next_position_id = 70'000'001;
    std::int64_t next_exec_seq = 1;
    // Filled under `mutex` in the order things happened, and emptied from the front by deliver().
    std::deque<Notification> pending;

    // Delivery of notifications: one at a time, in order, outside `mutex`. Recursive so that a
    // listener may place an order (whose notifications it then delivers itself).
    std::recursive_mutex notify_mutex;
    // One counter serves both listener maps, so an id belongs to one listener only and
    // remove_listener() need not know its kind. The counter and both maps are guarded by
    // `notify_mutex`.
    ListenerId next_listener = 1;
    // Shared pointers let deliver() copy the map cheaply and keep a function alive while it runs,
    // even if the listener removes itself.
    std::map<ListenerId, std::shared_ptr<std::function<void(const MarketUpdate&)>>> market_listeners;
    std::map<ListenerId, std::shared_ptr<std::function<void(const AccountChange&)>>> account_listeners;

    std::mutex tick_mutex;
    std::condition_variable tick_cv;
    // Guarded by `tick_mutex`, and the condition that `tick_cv` waits for.
    bool tick_stop = false;
    std::thread tick_thread;

    explicit State(MarketOptions opts) : options(opts), random(opts.seed), extra_random(opts.seed ^ kExtraStreamSalt) {}

    // ---- reference data --------------------------------------------------------------------

    InstrumentState* find_instrument(std::string_view symbol) {
        for (auto& i : instruments)
            if (i.instrument.symbol == symbol) return &i;
        return nullptr;
    }
    const InstrumentState* find_instrument(std::string_view symbol) const {
        // Reuses the lookup above, which changes nothing, so casting the const away does not lead
        // to a write.
        return const_cast<State*>(this)->find_instrument(symbol);
    }

    void add_instrument(Instrument instrument) {
        InstrumentState state;
        // The start price must lie on the tick, since the optional is dereferenced unchecked. The
        // first quote is two ticks wide around it: 187.00 is 18700 ticks, giving 186.99 bid and
        // 187.01 ask.
        const auto mid = *price_to_ticks(instrument.start_price);
        state.bid = mid - 1;
        state.ask = mid + 1;
        // The start price has to be read before this move; the lines below take their values from
        // state.instrument instead.
        state.instrument = std::move(instrument);
        state.quote.symbol = state.instrument.symbol;
        state.quote.prev_close = state.instrument.start_price;
        state.quote.last = state.instrument.start_price;
        state.quote.bid_size = 300;
        state.quote.ask_size = 300;
        refresh_quote(state, now_ms());
        instruments.push_back(std::move(state));
    }

    // Carries the ticks over into the quote's prices and stamps the time. Last price, sizes and
    // volume are left to the caller.
    static void refresh_quote(InstrumentState& state, std::int64_t now) {
        state.quote.bid = ticks_to_price(state.bid);
        state.quote.ask = ticks_to_price(state.ask);
        state.quote.time_ms = now;
    }

    // The price a position is valued at. An unknown symbol counts as 0, so it adds nothing to
    // market value.
    double mark(std::string_view symbol) const {
        const auto* i = find_instrument(symbol);
        return i ? i->quote.mark() : 0.0;
    }

    // ---- accounts ---------------------------------------------------------------------------

    AccountState* find_account(std::string_view id) {
        auto it = accounts.find(id);
        return it == accounts.end() ? nullptr : &it->second;
    }
    const AccountState* find_account(std::string_view id) const { return const_cast<State*>(this)->find_account(id); }

    // Worked out afresh from cash and positions at the current quotes. With 90,000 in cash and 100
    // shares that cost 10,000 and are marked at 110, equity is 101,000, open P&L 1,000, initial
    // margin 2,750, available funds 98,250 and buying power 393,000. Working orders do not enter
    // into it.
    Metrics metrics_of(const AccountState& a) const {
        Metrics m;
        m.cash = money(a.cash);
        double market_value = 0.0;
        for (const auto& [symbol, p] : a.positions) {
            // A short has a negative quantity and so a negative value, which offsets the cash its
            // sale brought in. Gross value takes the size alone, so longs and shorts both need
            // margin.
            const double value = p.quantity * mark(symbol);
            market_value += value;
            m.gross_position_value += std::fabs(value);
            // Cost carries the sign of the position, so one formula serves both sides: a short of
            // 20 sold at 100 costs -2,000, and marked at 95 it is worth -1,900, a gain of 100.
            m.open_pnl += value - p.cost;
        }
        m.open_pnl = money(m.open_pnl);
        m.gross_position_value = money(m.gross_position_value);
        m.equity = money(a.cash + market_value);
        m.net_liquidation = m.equity;
        m.realised_pnl = money(a.realised);
        m.day_realised_pnl = money(a.day_realised);
        m.daily_pnl = money(m.equity - a.day_start_equity);
        m.margin_rate = kMarginRate;
        m.initial_margin = money(m.gross_position_value * kMarginRate);
        m.maintenance_margin = money(m.gross_position_value * kMaintenanceRate);
        m.available_funds = money(m.equity - m.initial_margin);
        m.excess_liquidity = money(m.equity - m.maintenance_margin);
        // Negative available funds give a buying power of zero, not a negative one.
        m.buying_power = money(std::max(0.0, m.available_funds) / kMarginRate);
        return m;
    }

    // Expects an id that is not in use: emplace would keep the old account, while the id would be
    // listed twice. `index` selects the shape of the seeded history. The returned reference points
    // into the map and outlives later insertions.
    AccountState& create_account(Account account, double cash, int index) {
        const std::string id = account.id;
        AccountState state;
        state.account = std::move(account);
        state.account.starting_cash = cash;
        state.cash = cash;
        account_order.push_back(id);
        auto& a = accounts.emplace(id, std::move(state)).first->second;
        seed_account(a, index);
        a.day_start_equity = cash;  // the day began before the seeded fills
        return a;
    }

    // A short history: an opening fill and a partial closing fill (so realised P&L shows), a
    // second open position, and a working limit order far from the market. Live accounts get the
    // same shape; their trader simply is not allowed to touch them unless the configuration says so.
    void seed_account(AccountState& a, int index) {
        // Index 0 buys 100 AAPL at 185.50 and sells 50 at 186.20, realising 35.00, then buys 20
        // MSFT at 413.00 and leaves a buy limit for 10 NVDA at 114.00. Odd indexes go short in the
        // second instrument and rest a sell limit instead.
        const auto now = now_ms();
        // From the built-in instruments only: an account looks the same with or without generated ones.
        const auto n = static_cast<std::size_t>(index);
        // The remainder wraps round the built-in instruments however many accounts there are. It
        // needs `built_in` to be set, so the constructor adds instruments before accounts.
        const auto& first = instruments[n % built_in];
        const auto& second = instruments[(n + 1) % built_in];
        const auto& third = instruments[(n + 3) % built_in];
        const double p1 = first.instrument.start_price;
        const double q1 = 100.0 + 50.0 * static_cast<double>(n % 3);
        const bool short_second = index % 2 == 1;

        seed_fill(a, first.instrument.symbol, Side::buy, q1, money(p1 - 1.50), now - 120 * kMinute);
        seed_fill(a, first.instrument.symbol, Side::sell, q1 / 2, money(p1 - 0.80), now - 60 * kMinute);
        seed_fill(a, second.instrument.symbol, short_second ? Side::sell : Side::buy, 20.0,
                  money(second.instrument.start_price + (short_second ? 2.0 : -2.0)), now - 30 * kMinute);
        const auto extra_positions = static_cast<std::size_t>(std::max(0, options.extra_positions));
        // Stops at the last generated instrument, so asking for more positions than there are
        // generated symbols gives one in each.
        for (std::size_t k = 0; k < extra_positions && built_in + k < instruments.size(); ++k) {
            const auto& generated = instruments[built_in + k].instrument;
            seed_fill(a, generated.symbol, Side::buy, 10.0, generated.start_price, now - 10 * kMinute);
        }

        // Stored directly, without create() and try_fill(): the order has no margin check, sends
        // no notification and cannot trade until a later quote reaches it.
        Order o = new_order(a.account.id, third.instrument.symbol, index % 2 == 0 ? Side::buy : Side::sell,
                            OrderType::limit, 10.0, TimeInForce::gtc, now - 20 * kMinute);
        // A buy rests 5% below the start price and a sell 5% above, so neither can trade at the
        // first quotes.
        const double away = index % 2 == 0 ? 0.95 : 1.05;
        o.limit_price = money(third.instrument.start_price * away);
        o.position_effect = predicted_effect(a, o.symbol, o.side);
        store_order(a, std::move(o));
    }

    void seed_fill(AccountState& a, const std::string& symbol, Side side, double quantity, double price,
                   std::int64_t when) {
        Order o = new_order(a.account.id, symbol, side, OrderType::market, quantity, TimeInForce::day, when);
        // The id is read before the order is moved away. execute() then gets the stored order,
        // because it writes the fill figures and the status into it.
        const auto id = o.id;
        store_order(a, std::move(o));
        execute(a, orders.at(id), quantity, price, when, /*notify=*/false);
    }

    // Takes the next id at once, so an order that ends up rejected uses one too. The permanent id
    // is the order id plus a fixed offset: 500,000,001 becomes 1,500,000,001. Prices, links and
    // any status other than the default are for the caller to set before storing.
    Order new_order(const std::string& account, const std::string& symbol, Side side, OrderType type, double quantity,
                    TimeInForce tif, std::int64_t when) {
        Order o;
        o.id = next_order_id++;
        o.chain_id = o.id;
        o.perm_id = 1'000'000'000 + o.id;
        o.account_id = account;
        o.symbol = symbol;
        o.side = side;
        o.type = type;
        o.quantity = quantity;
        o.tif = tif;
        o.created_ms = when;
        o.modified_ms = when;
        return o;
    }

    // The status must be final when this is called: it decides whether the order joins `working`.
    // A rejected order is still kept and listed, but the matching code never looks at it.
    void store_order(AccountState& a, Order o) {
        if (o.status == OrderStatus::working) working.insert(o.id);
        a.order_ids.push_back(o.id);
        orders.emplace(o.id, std::move(o));
    }

    // Looks at direction only: a buy against a short, or a sell against a long, is closing even if
    // it is larger than the position. It is a forecast for the order's display, and execute()
    // replaces it with the effect of the actual fill.
    PositionEffect predicted_effect(const AccountState& a, std::string_view symbol, Side side) const {
        auto it = a.positions.find(symbol);
        if (it == a.positions.end() || it->second.quantity == 0) return PositionEffect::opening;
        const bool reduces = (side == Side::buy) == (it->second.quantity < 0);
        return reduces ? PositionEffect::closing : PositionEffect::opening;
    }

    // The part of a new order that would open or extend a position, and so needs margin.
    double opening_quantity(const AccountState& a, std::string_view symbol, Side side, double quantity) const {
        // Holding 50, a sell of 80 opens 30, a sell of 40 opens nothing, and a buy of 80 opens all
        // 80.
        auto it = a.positions.find(symbol);
        if (it == a.positions.end()) return quantity;
        const double held = it->second.quantity;
        const bool reduces = (side == Side::buy) == (held < 0);
        return reduces ? std::max(0.0, quantity - std::fabs(held)) : quantity;
    }

    // ---- fills ------------------------------------------------------------------------------

    // Applies one execution to the account: cash, position (average cost), realised P&L, and the
    // order's fill figures.
    void execute(AccountState& a, Order& o, double quantity, double price, std::int64_t when, bool notify) {
        // Positive for a buy and negative for a sell; the position and its cost use the same sign
        // throughout.
        const double signed_qty = o.side == Side::buy ? quantity : -quantity;
        // A buy of 10 at 50 takes 500 out of cash and a sell puts 500 in, also when the sale opens
        // a short.
        a.cash = money(a.cash - signed_qty * price);

        // Finds the position or inserts an empty one, so opening and changing a position share the
        // code below.
        auto [it, created] = a.positions.try_emplace(o.symbol);
        Position& p = it->second;
        if (created || p.quantity == 0) {
            p = Position{};
            p.account_id = a.account.id;
            p.symbol = o.symbol;
            p.position_id = next_position_id++;
            p.open_time_ms = when;
        }
        double realised = 0.0;
        PositionEffect effect = PositionEffect::opening;
        // Opening or extending on the same side. Buying 100 at 10 and then 100 at 12 gives a cost
        // of 2,200 over 200, a basis of 11. For a short, cost and quantity are both negative, so
        // the basis is still a positive price.
        if (p.quantity == 0 || sign(p.quantity) == sign(signed_qty)) {
            p.cost = p.cost + signed_qty * price;
            p.quantity += signed_qty;
            p.cost_basis = p.cost / p.quantity;
        } else {
            effect = PositionEffect::closing;
            // Only the overlap is closed. Long 100 at a basis of 11, a sell of 150 at 13 closes
            // 100 and realises 200, and the remaining 50 become a short with a basis of 13 and a
            // cost of -650.
            const double closed = std::min(std::fabs(signed_qty), std::fabs(p.quantity));
            // The sign turns the price difference into a gain for a short when the price fell. It
            // has to be taken before the next line changes the quantity.
            realised = money(closed * (price - p.cost_basis) * sign(p.quantity));
            p.quantity += sign(signed_qty) * closed;
            const double rest = std::fabs(signed_qty) - closed;
            // Clears rounding residue, because the tests for a flat position here and below
            // compare with exactly zero.
            if (std::fabs(p.quantity) < 1e-9) p.quantity = 0;
            if (p.quantity == 0 && rest > 1e-9) {
                // Through zero: the rest opens a new position on the other side.
                p.quantity = sign(signed_qty) * rest;
                p.cost_basis = price;
                p.open_time_ms = when;
                p.position_id = next_position_id++;
            }
            // A partial close keeps the average basis and shrinks the cost in proportion; a flat
            // position ends with a cost of 0.
            p.cost = p.quantity * p.cost_basis;
        }
        p.modified_time_ms = when;
        a.realised = money(a.realised + realised);
        a.day_realised = money(a.day_realised + realised);

        const double before = o.filled_quantity;
        o.filled_quantity += quantity;
        // The average weighted by quantity: 10 at 50 and then 30 at 52 give (500 + 1,560) / 40 =
        // 51.50. The earlier quantity is saved above because the total has already been raised
        // here.
        o.average_price = (o.average_price * before + price * quantity) / o.filled_quantity;
        o.realised_pnl = money(o.realised_pnl + realised);
        o.position_effect = effect;
        o.last_fill_ms = when;
        o.modified_ms = when;
        ++o.version;
        // A tolerance, so that fractional quantities which add up to almost the whole order still
        // complete it.
        if (o.remaining() <= 1e-9) {
            o.status = OrderStatus::filled;
            working.erase(o.id);
        }

        Fill f;
        f.exec_seq = next_exec_seq++;
        f.order_id = o.id;
        f.account_id = a.account.id;
        f.symbol = o.symbol;
        f.side = o.side;
        f.quantity = quantity;
        f.price = price;
        f.position_effect = effect;
        f.realised_pnl = realised;
        f.cumulative_quantity = o.filled_quantity;
        f.average_price = o.average_price;
        f.time_ms = when;
        a.fills.push_back(f);

        // A copy, since `p` refers to the map entry that the next line may erase. Listeners thus
        // still get the closed position, with a quantity of 0.
        Position after = p;
        if (p.quantity == 0) a.positions.erase(it);
        // Seeded history passes false and queues nothing. Otherwise a single change carries order,
        // fill and position together, copied after the updates above so that they agree with one
        // another.
        if (notify) {
            AccountChange change;
            change.account_id = a.account.id;
            change.order = o;
            change.fill = f;
            change.position = after;
            change.metrics = true;
            pending.emplace_back(std::move(change));
        }
    }

    // The price a working order fills at now, if it can: market orders (and triggered stops) at
    // the touch; limit orders (and triggered stop-limits) when the touch reaches them — at the
    // touch when they cross on arrival, at their own price when the market comes to them while
    // they rest.
    std::optional<double> fill_price(const Order& o, bool arriving) const {
        const auto* i = find_instrument(o.symbol);
        if (!i) return std::nullopt;
        const double touch = o.side == Side::buy ? i->quote.ask : i->quote.bid;
        // Plain stops leave here too: they have no limit price, and the line below dereferences
        // it.
        if (o.type == OrderType::market || o.type == OrderType::stop) return touch;
        const double limit = *o.limit_price;
        // The small slack makes a limit equal to the touch count as reached despite rounding.
        const bool crosses = o.side == Side::buy ? limit >= touch - 1e-9 : limit <= touch + 1e-9;
        if (!crosses) return std::nullopt;
        // With the ask at 100.00, an arriving buy limit of 100.50 pays 100.00. A buy limit resting
        // at 99.95 when the ask drops to 99.90 pays its own 99.95.
        return arriving ? touch : limit;
    }

    // A buy stop triggers when the ask is at or above its stop price, a sell stop when the bid is
    // at or below it.
    bool stop_reached(const Order& o) const {
        const auto* i = find_instrument(o.symbol);
        // An order without a stop price, or for an unknown symbol, never triggers.
        if (!i || !o.stop_price) return false;
        return o.side == Side::buy ? i->quote.ask >= *o.stop_price - 1e-9 : i->quote.bid <= *o.stop_price + 1e-9;
    }

    // The one route by which a live order trades. If the order is held, finished, not triggered or
    // not reached by the market, it returns and leaves the order for a later quote. When it does
    // trade, it takes the whole remaining quantity at one price. The reference must be to the
    // stored order, since the fill is written into it.
    void try_fill(Order& o, bool arriving, std::int64_t now) {
        if (o.status != OrderStatus::working || o.held) return;
        if (is_stop(o.type) && !o.triggered) {
            if (!stop_reached(o)) return;
            // From here on the order is a market order (stop) or a limit order just arrived
            // (stop-limit).
            o.triggered = true;
            // `triggered` stays set, so a stop-limit that does not cross now rests as an ordinary
            // limit order, and later quotes skip the stop test.
            o.modified_ms = now;
            ++o.version;
            arriving = true;
        }
        auto price = fill_price(o, arriving);
        if (!price) return;
        auto* a = find_account(o.account_id);
        if (!a) return;
        // Taken before execute(), which brings the remaining quantity down to zero; the OCA
        // reduction needs the amount that traded.
        const double quantity = o.remaining();
        execute(*a, o, quantity, *price, now, /*notify=*/true);
        // Comes after execute() because it reads the order's new status to decide whether children
        // are released.
        after_fill(o, quantity, now);
    }

    // The links of an order that has just filled: a filled parent sets its held children working;
    // the other children of its parent are cancelled; the other members of its OCA group are
    // cancelled (type 1) or reduced by the quantity filled (types 2 and 3).
    void after_fill(const Order& filled, double quantity, std::int64_t now) {
        const auto id = filled.id;
        const auto parent = filled.parent_id;
        const auto account = filled.account_id;
        const auto group = filled.oca_group;
        const auto oca_type = filled.oca_type;
        const bool done = filled.status == OrderStatus::filled;
        // A copy of the ids, because cancelling and filling erase from `working` while the loops
        // run. For the same reason each order's status is checked again when its turn comes: an
        // earlier step may have finished it.
        std::vector<std::int64_t> others(working.begin(), working.end());
        for (auto other_id : others) {
            if (other_id == id) continue;
            Order& other = orders.at(other_id);
            if (other.status != OrderStatus::working) continue;
            // Siblings under one parent cancel each other whatever their OCA settings, so when a
            // bracket's profit target fills, its stop goes. A parent id of 0 means no parent and
            // must not match.
            if (parent != 0 && other.parent_id == parent) {
                cancel_order(other, now);
            } else if (!group.empty() && oca_type != 0 && other.account_id == account && other.oca_group == group) {
                // For types 2 and 3, a fill of 40 takes an order with 100 remaining down to 60,
                // while one with 40 or less remaining would have nothing left and is cancelled.
                if (oca_type == 1 || other.remaining() - quantity <= 1e-9) {
                    cancel_order(other, now);
                } else {
                    other.quantity -= quantity;
                    other.modified_ms = now;
                    ++other.version;
                    notify_order(other);
                }
            }
        }
        // Children wait for the complete fill of their parent; a partial one does not release
        // them.
        if (!done) return;
        for (auto child_id : others) {
            Order& child = orders.at(child_id);
            // The status test matters here because a child released a moment ago may fill at once,
            // and its own after_fill() then cancels the siblings still to come in this list.
            if (child.parent_id != id || !child.held || child.status != OrderStatus::working) continue;
            child.held = false;
            child.modified_ms = now;
            ++child.version;
            // Queued before the attempt to fill, so listeners see the child go live before they
            // see it trade.
            notify_order(child);
            try_fill(child, /*arriving=*/true, now);
        }
    }

    // Cancels a working order and the working children it has.
    void cancel_order(Order& o, std::int64_t now) {
        // Makes a repeated cancel harmless and stops the recursion at orders that have already
        // finished.
        if (o.status != OrderStatus::working) return;
        o.status = OrderStatus::cancelled;
        o.modified_ms = now;
        ++o.version;
        working.erase(o.id);
        notify_order(o);
        // A copy again, since each nested cancel erases ids from `working`. Children are found by
        // parent id, held or not, and their own children go the same way.
        std::vector<std::int64_t> others(working.begin(), working.end());
        for (auto other_id : others) {
            Order& child = orders.at(other_id);
            if (child.parent_id == o.id) cancel_order(child, now);
        }
    }

    // Why a request cannot be an order, or nullopt when it can.
    std::optional<std::string> refusal(const OrderRequest& request) const {
        // The first failed check gives the message. A refusal here means no order is stored and no
        // id is used, unlike a shortage of margin, which create() records as a rejected order.
        if (!find_account(request.account_id)) return "Unknown account " + request.account_id;
        if (!find_instrument(request.symbol)) return "Unknown symbol " + request.symbol;
        if (!std::isfinite(request.quantity) || request.quantity <= 0) return std::string("Quantity must be above 0");
        if (has_limit(request.type)) {
            // Presence, finiteness and sign are tested before the tick check below, which expects
            // a real number.
            if (!request.limit_price || !std::isfinite(*request.limit_price) || *request.limit_price <= 0)
                return std::string("A limit order needs a limit price above 0");
            if (!price_to_ticks(*request.limit_price))
                return "Limit price " + std::to_string(*request.limit_price) +
                       " is not a multiple of the tick size 0.01";
        }
        if (is_stop(request.type)) {
            if (!request.stop_price || !std::isfinite(*request.stop_price) || *request.stop_price <= 0)
                return std::string("A stop order needs a stop price above 0");
            if (!price_to_ticks(*request.stop_price))
                return "Stop price " + std::to_string(*request.stop_price) + " is not a multiple of the tick size 0.01";
        }
        // A group name with type 0 is accepted and has no effect, as after_fill() ignores type 0.
        if (request.oca_type < 0 || request.oca_type > 3 || (request.oca_type != 0 && request.oca_group.empty()))
            return std::string("An OCA type is 1, 2 or 3, with a group");
        return std::nullopt;
    }

    // Records a new order from a checked request (working, or rejected when the account cannot
    // carry it or `rejected_for` names a reason) and tells the listeners; returns it as stored.
    Order& create(const OrderRequest& request, std::int64_t now, std::int64_t parent_id, bool held,
                  std::optional<std::string> rejected_for = std::nullopt) {
        // Both lookups are dereferenced unchecked, so refusal() must have passed under the same
        // lock.
        auto& a = *find_account(request.account_id);
        const auto& i = *find_instrument(request.symbol);
        Order o =
            new_order(a.account.id, request.symbol, request.side, request.type, request.quantity, request.tif, now);
        if (has_limit(request.type)) o.limit_price = *request.limit_price;
        if (is_stop(request.type)) o.stop_price = *request.stop_price;
        o.client_order_id = request.client_order_id;
        o.tws_order_id = request.tws_order_id;
        o.tws_client_id = request.tws_client_id;
        o.parent_id = parent_id;
        o.held = held;
        o.oca_group = request.oca_group;
        o.oca_type = request.oca_type;
        o.position_effect = predicted_effect(a, o.symbol, o.side);

        // Margin for what the order would open, at the price it would trade at. A held child
        // trades only after its parent, whose fill it mostly undoes: it is not charged.
        const double reference =
            o.limit_price.value_or(o.stop_price.value_or(o.side == Side::buy ? i.quote.ask : i.quote.bid));
        // A buy of 100 at a limit of 200 with no position needs 100 * 200 * 0.25 = 5,000. Against
        // a short of 40 only 60 would open, so it needs 3,000.
        const double needed = held ? 0.0 : opening_quantity(a, o.symbol, o.side, o.quantity) * reference * kMarginRate;
        const auto m = metrics_of(a);
        // A reason given by the caller wins over the margin test. That test is skipped when
        // nothing would open, so an account with no funds left can still close its positions.
        if (rejected_for) {
            o.status = OrderStatus::rejected;
            o.held = false;
            o.reject_reason = *rejected_for;
        } else if (needed > 0 && needed > m.available_funds + 1e-9) {
            o.status = OrderStatus::rejected;
            o.reject_reason = "Insufficient buying power: the order needs " + price_text(needed) +
                              " of initial margin, " + price_text(std::max(0.0, m.available_funds)) + " is available";
        }
        // The id is kept because the order is moved away on the next line. From there on the
        // stored order is the one to change, and the returned reference lets the caller fill it in
        // place.
        const auto id = o.id;
        store_order(a, std::move(o));
        auto& stored = orders.at(id);
        notify_order(stored);
        return stored;
    }

    // Queues a copy of the order as it is now, so each notification shows its own step even if the
    // order changes again before delivery.
    void notify_order(const Order& o) {
        AccountChange change;
        change.account_id = o.account_id;
        change.order = o;
        pending.emplace_back(std::move(change));
    }

    // ---- the walk ---------------------------------------------------------------------------

    void tick() {
        // One timestamp for the whole tick, shared by its quotes, trades and fills.
        const auto now = now_ms();
        std::set<std::string> moved;
        for (std::size_t k = 0; k < instruments.size(); ++k) {
            auto& i = instruments[k];
            // Every instrument draws the same four numbers each tick, whatever happens, so the
            // sequence of quotes depends on the seed and the number of ticks only.
            auto& rng = k < built_in ? random : extra_random;
            const auto move = rng.between(-2, 2);
            const auto spread = rng.between(1, 4);
            const auto trade_roll = rng.between(0, 3);
            const auto sizes = rng.next();

            // Doubling keeps a mid that falls between two ticks exact. From 18699 / 18701 with a
            // move of 1 and a spread of 3, this is 37402; the bid becomes 37399 / 2 = 18699,
            // rounded down, and the ask 18702.
            const std::int64_t mid2 = i.bid + i.ask + 2 * move;  // twice the mid, in ticks
            std::int64_t bid = (mid2 - spread) / 2;
            // Keeps the bid at one tick or more. The ask is set from the bid and a spread of at
            // least 1, so the quote cannot cross.
            bid = std::max<std::int64_t>(bid, 1);
            i.bid = bid;
            i.ask = bid + spread;
            // Separate bits of one draw supply three sizes: bid and ask sizes from 100 to 2,000
            // and trade sizes from 100 to 500, in steps of 100.
            i.quote.bid_size = static_cast<double>(1 + sizes % 20) * 100.0;
            i.quote.ask_size = static_cast<double>(1 + (sizes >> 8) % 20) * 100.0;
            refresh_quote(i, now);

            MarketUpdate update;
            // Two of the four rolls bring a trade: 0 at the bid and 1 at the ask.
            if (trade_roll < 2) {
                Trade t;
                t.symbol = i.instrument.symbol;
                t.price = trade_roll == 0 ? i.quote.bid : i.quote.ask;
                t.size = static_cast<double>(1 + (sizes >> 16) % 5) * 100.0;
                // Compares with the previous trade, so it must come before `last` is overwritten
                // below.
                t.direction = t.price > i.quote.last ? 1 : (t.price < i.quote.last ? -1 : 0);
                t.time_ms = now;
                i.quote.last = t.price;
                i.quote.last_size = t.size;
                i.quote.volume += t.size;
                update.trade = t;
            }
            // Copied after the trade is booked, so the update already has the new last price and
            // volume.
            update.quote = i.quote;
            pending.emplace_back(std::move(update));
            moved.insert(i.instrument.symbol);
        }

        // Runs once every instrument has moved. Fills and margin then see one consistent set of
        // quotes, and the quote updates stand in the queue ahead of the order changes they cause.
        react(moved, now);
    }

    // After quotes moved: resting orders and stops the market has reached trade, and the accounts
    // holding something that moved have new figures.
    void react(const std::set<std::string>& moved, std::int64_t now) {
        // A copy, because fills and OCA cancels erase from `working`. The ids stay valid in
        // `orders`, and try_fill() passes over those that finished earlier in the loop.
        std::vector<std::int64_t> ids(working.begin(), working.end());
        for (auto id : ids) {
            auto& o = orders.at(id);
            if (moved.contains(o.symbol)) try_fill(o, /*arriving=*/false, now);
        }
        for (const auto& id : account_order) {
            const auto& a = accounts.at(id);
            for (const auto& [symbol, p] : a.positions) {
                if (moved.contains(symbol)) {
                    AccountChange change;
                    change.account_id = id;
                    change.metrics = true;
                    pending.emplace_back(std::move(change));
                    // One notice per account is enough, however many of its positions moved.
                    break;
                }
            }
        }
    }

    // ---- notification delivery ----------------------------------------------------------------

    void deliver() {
        // Must be called without `mutex`, which is taken again below. Holding this lock until the
        // queue is empty keeps two threads from interleaving their notifications.
        std::unique_lock notify(notify_mutex);
        for (;;) {
            Notification next;
            {
                // Held only to take one item off, so listeners run without it and may query the
                // market or place orders. If a listener does place one, the nested call drains the
                // queue and this loop then finds it empty.
                std::lock_guard lock(mutex);
                if (pending.empty()) return;
                next = std::move(pending.front());
                pending.pop_front();
            }
            if (auto* update = std::get_if<MarketUpdate>(&next)) {
                // Iterates over a copy, as a listener may add or remove listeners while it runs.
                // The lookup below skips one that an earlier listener has just removed; one just
                // added starts with the next notification.
                auto listeners = market_listeners;
                for (auto& [id, fn] : listeners)
                    if (market_listeners.contains(id)) (*fn)(*update);
            } else {
                const auto& change = std::get<AccountChange>(next);
                auto listeners = account_listeners;
                for (auto& [id, fn] : listeners)
                    if (account_listeners.contains(id)) (*fn)(change);
            }
        }
    }
};

// ---- Market ------------------------------------------------------------------------------------

Market::Market(MarketOptions options) : state_(std::make_unique<State>(options)) {
    // The order of the steps matters: built-in instruments, then their count, then generated ones,
    // then the accounts, whose seeded history draws on all three.
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    s.add_instrument({"AAPL", 4001, 265598, "Apple Inc.", "STOCK", "SMART", "NASDAQ", "USD", 0.01, 187.00});
    s.add_instrument({"MSFT", 4002, 272093, "Microsoft Corporation", "STOCK", "SMART", "NASDAQ", "USD", 0.01, 415.00});
    s.add_instrument({"TSLA", 4003, 76792991, "Tesla, Inc.", "STOCK", "SMART", "NASDAQ", "USD", 0.01, 250.00});
    s.add_instrument({"NVDA", 4004, 4815747, "NVIDIA Corporation", "STOCK", "SMART", "NASDAQ", "USD", 0.01, 120.00});
    s.add_instrument({"SPY", 4005, 756733, "SPDR S&P 500 ETF Trust", "ETF", "SMART", "ARCA", "USD", 0.01, 540.00});
    s.add_instrument({"QQQ", 4006, 320227571, "Invesco QQQ Trust", "ETF", "SMART", "NASDAQ", "USD", 0.01, 470.00});
    s.built_in = s.instruments.size();
    // A negative setting gives none, and one above the maximum is cut down to it.
    const int extra = std::clamp(s.options.extra_symbols, 0, kMaxExtraSymbols);
    for (int number = 1; number <= extra; ++number) s.add_instrument(extra_instrument(number));

    // The index decides each account's seeded positions, and ids are handed out in this order.
    // Putting a new account in the middle would change the history and ids of those after it.
    int index = 0;
    s.create_account({"default:DEMO1", Protocol::dxtrade, "DEMO1", true, "USD", 0}, 100'000.0, index++);
    s.create_account({"default:DEMO2", Protocol::dxtrade, "DEMO2", true, "USD", 0}, 50'000.0, index++);
    s.create_account({"default:LIVE1", Protocol::dxtrade, "LIVE1", false, "USD", 0}, 25'000.0, index++);
    s.create_account({"DU1234567", Protocol::tws, "DU1234567", true, "USD", 0}, 100'000.0, index++);
    s.create_account({"DU7654321", Protocol::tws, "DU7654321", true, "USD", 0}, 50'000.0, index++);
    s.create_account({"U1234567", Protocol::tws, "U1234567", false, "USD", 0}, 25'000.0, index++);
}

// The tick thread uses this object, so it must be joined before the state goes; destroying a
// thread that is still joinable would also end the program.
Market::~Market() {
    stop();
}

void Market::start() {
    auto& s = *state_;
    // A period of zero or less means no thread, and time then moves only through step(). A second
    // call while the thread exists does nothing.
    if (s.options.tick_period.count() <= 0 || s.tick_thread.joinable()) return;
    {
        std::lock_guard lock(s.tick_mutex);
        // Cleared so that the market can be started again after a stop().
        s.tick_stop = false;
    }
    s.tick_thread = std::thread([this] {
        auto& st = *state_;
        std::unique_lock lock(st.tick_mutex);
        // The wait returns false when the period has passed, which runs a tick, and true once a
        // stop is requested, which ends the loop.
        while (!st.tick_cv.wait_for(lock, st.options.tick_period, [&] { return st.tick_stop; })) {
            // Released during the tick so that stop() can set its flag without waiting for the
            // listeners to finish.
            lock.unlock();
            step(1);
            lock.lock();
        }
    });
}

// Waits for a tick in progress, so no further tick comes from the thread once this returns. Does
// nothing harmful when the thread was never started. It must not be called from a listener on the
// tick thread, as a thread cannot join itself.
void Market::stop() {
    auto& s = *state_;
    {
        // Setting the flag under the lock closes the gap between the thread's check of it and its
        // going to sleep, where the wake-up could otherwise be lost.
        std::lock_guard lock(s.tick_mutex);
        s.tick_stop = true;
    }
    s.tick_cv.notify_all();
    if (s.tick_thread.joinable()) s.tick_thread.join();
}

// Each tick is delivered before the next begins, so a listener can react to one tick before the
// next moves prices. A count of zero or less does nothing.
void Market::step(int ticks) {
    for (int i = 0; i < ticks; ++i) {
        {
            std::lock_guard lock(state_->mutex);
            state_->tick();
        }
        state_->deliver();
    }
}

// Like the other queries, returns copies made under the lock, so the caller can use them while the
// market moves on.
std::vector<Instrument> Market::instruments() const {
    std::lock_guard lock(state_->mutex);
    std::vector<Instrument> out;
    for (const auto& i : state_->instruments) out.push_back(i.instrument);
    return out;
}

std::optional<Instrument> Market::instrument(std::string_view symbol) const {
    std::lock_guard lock(state_->mutex);
    if (const auto* i = state_->find_instrument(symbol)) return i->instrument;
    return std::nullopt;
}

std::optional<Instrument> Market::instrument_by_id(std::int64_t instrument_id) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& i : state_->instruments)
        if (i.instrument.instrument_id == instrument_id) return i.instrument;
    return std::nullopt;
}

std::optional<Instrument> Market::instrument_by_con_id(std::int64_t con_id) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& i : state_->instruments)
        if (i.instrument.con_id == con_id) return i.instrument;
    return std::nullopt;
}

// Ignores case and matches the start of a symbol or any part of a description: "ap" finds AAPL
// through "Apple Inc.", although the symbol itself does not start with it.
std::vector<Instrument> Market::search(std::string_view text) const {
    const auto needle = lower(text);
    std::lock_guard lock(state_->mutex);
    std::vector<Instrument> out;
    // Without this, an empty text would match every instrument.
    if (needle.empty()) return out;
    for (const auto& i : state_->instruments) {
        const auto symbol = lower(i.instrument.symbol);
        const auto description = lower(i.instrument.description);
        if (symbol.starts_with(needle) || description.find(needle) != std::string::npos) out.push_back(i.instrument);
    }
    return out;
}

std::optional<Quote> Market::quote(std::string_view symbol) const {
    std::lock_guard lock(state_->mutex);
    if (const auto* i = state_->find_instrument(symbol)) return i->quote;
    return std::nullopt;
}

std::vector<Quote> Market::quotes() const {
    std::lock_guard lock(state_->mutex);
    std::vector<Quote> out;
    for (const auto& i : state_->instruments) out.push_back(i.quote);
    return out;
}

std::vector<Account> Market::accounts(Protocol protocol) const {
    std::lock_guard lock(state_->mutex);
    std::vector<Account> out;
    for (const auto& id : state_->account_order) {
        const auto& a = state_->accounts.at(id).account;
        if (a.protocol == protocol) out.push_back(a);
    }
    return out;
}

std::optional<Account> Market::account(std::string_view account_id) const {
    std::lock_guard lock(state_->mutex);
    if (const auto* a = state_->find_account(account_id)) return a->account;
    return std::nullopt;
}

// Makes the given ids the accounts of one protocol. Accounts already there keep their orders and
// positions, missing ones are created with a seeded history, and other protocols are untouched.
// Nothing is queued for listeners.
void Market::set_accounts(Protocol protocol, const std::vector<std::string>& account_ids) {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    // Drop the protocol's accounts that are not wanted, with their orders.
    std::vector<std::string> kept;
    for (const auto& id : s.account_order) {
        auto& a = s.accounts.at(id);
        const bool wanted = std::find(account_ids.begin(), account_ids.end(), id) != account_ids.end();
        if (a.account.protocol != protocol || wanted) {
            kept.push_back(id);
            continue;
        }
        for (auto order_id : a.order_ids) {
            // Both containers must lose the id: react() looks up each working id in `orders` with
            // at(), which throws when it is missing.
            s.orders.erase(order_id);
            s.working.erase(order_id);
        }
        s.accounts.erase(id);
    }
    s.account_order = std::move(kept);
    // Numbering goes on from the accounts that remain, so with three kept, the first new one gets
    // the history for index 3.
    int index = static_cast<int>(s.account_order.size());
    for (const auto& id : account_ids) {
        // Also catches an id given twice, since the first has been created by then, and an id that
        // belongs to the other protocol.
        if (id.empty() || s.accounts.contains(id)) continue;
        Account account;
        account.id = id;
        account.protocol = protocol;
        if (protocol == Protocol::tws) {
            account.account_code = id;
            account.paper = id.starts_with("D");
        } else {
            // The code is the part after the first colon, or the whole id without one:
            // "default:LIVE1" gives "LIVE1", which is then not a paper account.
            const auto colon = id.find(':');
            account.account_code = colon == std::string::npos ? id : id.substr(colon + 1);
            account.paper = !account.account_code.starts_with("LIVE");
        }
        s.create_account(std::move(account), account.paper ? 100'000.0 : 25'000.0, index++);
    }
}

// Sorted by symbol, as the map is; an unknown account gives an empty list.
std::vector<Position> Market::positions(std::string_view account_id) const {
    std::lock_guard lock(state_->mutex);
    std::vector<Position> out;
    if (const auto* a = state_->find_account(account_id))
        for (const auto& [symbol, p] : a->positions) out.push_back(p);
    return out;
}

std::optional<Position> Market::position(std::string_view account_id, std::string_view symbol) const {
    std::lock_guard lock(state_->mutex);
    if (const auto* a = state_->find_account(account_id)) {
        auto it = a->positions.find(symbol);
        if (it != a->positions.end()) return it->second;
    }
    return std::nullopt;
}

// In creation order and in every status, so filled, cancelled and rejected orders are included.
std::vector<Order> Market::orders(std::string_view account_id) const {
    std::lock_guard lock(state_->mutex);
    std::vector<Order> out;
    if (const auto* a = state_->find_account(account_id))
        for (auto id : a->order_ids) out.push_back(state_->orders.at(id));
    return out;
}

// Both ends of the range count. An order created earlier still appears if its latest change falls
// inside, but changes before the latest are not remembered.
std::vector<Order> Market::orders_between(std::string_view account_id, std::int64_t from_ms, std::int64_t to_ms) const {
    std::lock_guard lock(state_->mutex);
    std::vector<Order> out;
    if (const auto* a = state_->find_account(account_id)) {
        for (auto id : a->order_ids) {
            const auto& o = state_->orders.at(id);
            const bool created = o.created_ms >= from_ms && o.created_ms <= to_ms;
            const bool modified = o.modified_ms >= from_ms && o.modified_ms <= to_ms;
            if (created || modified) out.push_back(o);
        }
    }
    return out;
}

std::optional<Order> Market::order(std::int64_t order_id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->orders.find(order_id);
    if (it == state_->orders.end()) return std::nullopt;
    return it->second;
}

// Both ids must match, since different clients may use the same order number. If several orders do
// match, the oldest is returned.
std::optional<Order> Market::order_by_tws_id(std::string_view account_id, int tws_client_id,
                                             std::int64_t tws_order_id) const {
    std::lock_guard lock(state_->mutex);
    if (const auto* a = state_->find_account(account_id)) {
        for (auto id : a->order_ids) {
            const auto& o = state_->orders.at(id);
            if (o.tws_order_id == tws_order_id && o.tws_client_id == tws_client_id) return o;
        }
    }
    return std::nullopt;
}

std::vector<Fill> Market::fills(std::string_view account_id) const {
    std::lock_guard lock(state_->mutex);
    if (const auto* a = state_->find_account(account_id)) return a->fills;
    return {};
}

std::optional<Metrics> Market::metrics(std::string_view account_id) const {
    std::lock_guard lock(state_->mutex);
    if (const auto* a = state_->find_account(account_id)) return state_->metrics_of(*a);
    return std::nullopt;
}

// An error means the request was unusable and nothing was stored. A shortage of margin is not an
// error: the caller gets an order with status rejected, so success here does not mean that the
// order is live.
std::expected<Order, std::string> Market::place(const OrderRequest& request) {
    auto& s = *state_;
    Order placed;
    {
        std::lock_guard lock(s.mutex);
        if (auto why = s.refusal(request)) return std::unexpected(*why);
        bool held = false;
        if (request.parent_id != 0) {
            auto it = s.orders.find(request.parent_id);
            // A parent in another account is reported as not found.
            if (it == s.orders.end() || it->second.account_id != request.account_id)
                return std::unexpected("Parent order " + std::to_string(request.parent_id) + " not found in account " +
                                       request.account_id);
            const auto& parent = it->second;
            // A cancelled or rejected parent will never fill, so a child could only wait for ever.
            // With a filled parent the child goes live at once; with a working one it is held.
            if (parent.status != OrderStatus::working && parent.status != OrderStatus::filled)
                return std::unexpected("Parent order " + std::to_string(request.parent_id) + " is " +
                                       lower(to_string(parent.status)));
            held = parent.status == OrderStatus::working;
        }
        const auto now = now_ms();
        auto& stored = s.create(request, now, request.parent_id, held);
        // Has no effect on an order that was rejected or is held.
        s.try_fill(stored, /*arriving=*/true, now);
        // Copied after the attempt to fill and still under the lock, so the caller sees an
        // immediate fill in the result.
        placed = stored;
    }
    // The lock is gone by now, as deliver() requires. The queue is drained before the caller gets
    // the order back, so listeners may hear of it first.
    s.deliver();
    return placed;
}

std::expected<std::vector<Order>, std::string> Market::place_bracket(const OrderRequest& parent,
                                                                     const std::vector<OrderRequest>& children) {
    auto& s = *state_;
    std::vector<Order> placed;
    {
        std::lock_guard lock(s.mutex);
        // All requests are checked before the first is stored, so an unusable child leaves no lone
        // parent behind.
        if (auto why = s.refusal(parent)) return std::unexpected(*why);
        for (const auto& child : children) {
            if (auto why = s.refusal(child)) return std::unexpected(*why);
            if (child.account_id != parent.account_id)
                return std::unexpected(std::string("A bracket's orders belong to one account"));
        }
        const auto now = now_ms();
        auto& first = s.create(parent, now, 0, false);
        const auto parent_id = first.id;
        // When the parent lacks margin, the children are still recorded, as rejected with a
        // reason, so the caller gets one order per request either way.
        const bool rejected = first.status == OrderStatus::rejected;
        std::vector<std::int64_t> ids{parent_id};
        for (const auto& child : children) {
            auto reason = rejected ? std::optional<std::string>("Parent order rejected") : std::nullopt;
            ids.push_back(s.create(child, now, parent_id, true, std::move(reason)).id);
        }
        // Only now, with the children stored: a parent that fills at once has to find them in
        // after_fill() to release them.
        s.try_fill(s.orders.at(parent_id), /*arriving=*/true, now);
        // Read again at the end, because the parent's fill may have released, filled or cancelled
        // children. The parent comes first, then the children in the order given.
        for (auto id : ids) placed.push_back(s.orders.at(id));
    }
    s.deliver();
    return placed;
}

std::expected<Order, std::string> Market::cancel(std::string_view account_id, std::int64_t order_id) {
    auto& s = *state_;
    Order cancelled;
    {
        std::lock_guard lock(s.mutex);
        auto it = s.orders.find(order_id);
        // An order of another account gets the same answer as one that does not exist.
        if (it == s.orders.end() || it->second.account_id != account_id)
            return std::unexpected("Order " + std::to_string(order_id) + " not found in account " +
                                   std::string(account_id));
        Order& o = it->second;
        if (o.status != OrderStatus::working)
            return std::unexpected("Order " + std::to_string(order_id) + " cannot be cancelled: it is already " +
                                   lower(to_string(o.status)));
        // Takes the order's working children with it; the result shows only the order itself, and
        // listeners hear about the rest.
        s.cancel_order(o, now_ms());
        cancelled = o;
    }
    s.deliver();
    return cancelled;
}

std::expected<Order, std::string> Market::modify(std::string_view account_id, std::int64_t order_id, double quantity,
                                                 std::optional<double> limit_price, std::optional<double> stop_price) {
    auto& s = *state_;
    Order modified;
    {
        std::lock_guard lock(s.mutex);
        auto it = s.orders.find(order_id);
        if (it == s.orders.end() || it->second.account_id != account_id)
            return std::unexpected("Order " + std::to_string(order_id) + " not found in account " +
                                   std::string(account_id));
        Order& o = it->second;
        if (o.status != OrderStatus::working)
            return std::unexpected("Order " + std::to_string(order_id) + " cannot be modified: it is already " +
                                   lower(to_string(o.status)));
        // The quantity is the new total, not what remains: with 40 filled, 100 leaves 60 to trade,
        // and 40 or less is refused.
        if (!std::isfinite(quantity) || quantity <= o.filled_quantity)
            return std::unexpected(std::string("Quantity must be above the filled quantity"));
        auto valid = [](const std::optional<double>& price) {
            return price && std::isfinite(*price) && *price > 0 && price_to_ticks(*price);
        };
        // A price that the order type uses must be given again even if it stays the same; one that
        // the type does not use is ignored. All checks come before the first assignment, so a
        // refused change leaves the order as it was.
        if (has_limit(o.type) && !valid(limit_price))
            return std::unexpected(std::string("A limit order needs a limit price above 0 on the tick"));
        if (is_stop(o.type) && !valid(stop_price))
            return std::unexpected(std::string("A stop order needs a stop price above 0 on the tick"));
        if (has_limit(o.type)) o.limit_price = *limit_price;
        if (is_stop(o.type)) o.stop_price = *stop_price;
        o.quantity = quantity;
        o.modified_ms = now_ms();
        ++o.version;
        // Queued before the attempt to fill, so listeners see the change first and a resulting
        // fill second.
        s.notify_order(o);
        // Treated like a new arrival: a limit moved through the market trades at the touch, not at
        // its own price.
        s.try_fill(o, /*arriving=*/true, o.modified_ms);
        modified = o;
    }
    s.deliver();
    return modified;
}

std::expected<Quote, std::string> Market::set_quote(std::string_view symbol, double bid, double ask,
                                                    std::optional<double> last) {
    auto& s = *state_;
    Quote quote;
    {
        std::lock_guard lock(s.mutex);
        auto* i = s.find_instrument(symbol);
        if (!i) return std::unexpected("Unknown symbol " + std::string(symbol));
        auto on_tick = [](double price) { return std::isfinite(price) && price > 0 && price_to_ticks(price); };
        // The strict comparison keeps at least one tick between bid and ask, as the walk does.
        if (!on_tick(bid) || !on_tick(ask) || bid >= ask)
            return std::unexpected(std::string("A quote needs 0 < bid < ask, both on the tick"));
        if (last && !on_tick(*last)) return std::unexpected(std::string("A last price must be above 0 on the tick"));
        const auto now = now_ms();
        // The ticks are set as well as the prices, so the next tick() walks on from this quote.
        i->bid = *price_to_ticks(bid);
        i->ask = *price_to_ticks(ask);
        s.refresh_quote(*i, now);
        MarketUpdate update;
        if (last) {
            Trade t;
            t.symbol = i->instrument.symbol;
            t.price = *last;
            t.size = 100;
            // Must be worked out before `last` takes the new price below.
            t.direction = t.price > i->quote.last ? 1 : (t.price < i->quote.last ? -1 : 0);
            t.time_ms = now;
            i->quote.last = t.price;
            i->quote.last_size = t.size;
            i->quote.volume += t.size;
            update.trade = t;
        }
        update.quote = i->quote;
        quote = i->quote;
        // Queued ahead of react(), so listeners get the quote before the fills it causes.
        s.pending.emplace_back(std::move(update));
        // Orders reached by the new quote count as resting, so limits fill at their own price.
        s.react({i->instrument.symbol}, now);
    }
    s.deliver();
    return quote;
}

std::expected<Order, std::string> Market::close_position(std::string_view account_id, std::string_view symbol,
                                                         std::optional<double> quantity) {
    OrderRequest request;
    {
        std::lock_guard lock(state_->mutex);
        const auto* a = state_->find_account(account_id);
        if (!a) return std::unexpected("Unknown account " + std::string(account_id));
        auto it = a->positions.find(symbol);
        if (it == a->positions.end())
            return std::unexpected("No open position in " + std::string(symbol) + " for account " +
                                   std::string(account_id));
        const double held = it->second.quantity;
        // Capped at what is held, so a close cannot turn the position round, and the sign of the
        // given quantity does not matter: -500 against a holding of 100 closes 100. A quantity of
        // 0 is refused later by place().
        const double amount = quantity ? std::min(std::fabs(*quantity), std::fabs(held)) : std::fabs(held);
        request.account_id = std::string(account_id);
        request.symbol = std::string(symbol);
        request.side = held > 0 ? Side::sell : Side::buy;
        request.type = OrderType::market;
        request.quantity = amount;
    }
    // Called after the block has released `mutex`, which place() locks again and which is not
    // recursive.
    return place(request);
}

ListenerId Market::on_market(std::function<void(const MarketUpdate&)> listener) {
    // Waits for a delivery running on another thread, while a listener may register another from
    // inside its own call because the mutex is recursive.
    std::lock_guard notify(state_->notify_mutex);
    const auto id = state_->next_listener++;
    state_->market_listeners.emplace(id,
                                     std::make_shared<std::function<void(const MarketUpdate&)>>(std::move(listener)));
    return id;
}

ListenerId Market::on_account(std::function<void(const AccountChange&)> listener) {
    std::lock_guard notify(state_->notify_mutex);
    const auto id = state_->next_listener++;
    state_->account_listeners.emplace(id,
                                      std::make_shared<std::function<void(const AccountChange&)>>(std::move(listener)));
    return id;
}

// Once this returns, the listener gets no new calls: another thread's delivery has finished, and
// one in progress on this thread checks the map before each call. The id can be in only one of the
// maps, and an unknown id does nothing.
void Market::remove_listener(ListenerId id) {
    std::lock_guard notify(state_->notify_mutex);
    state_->market_listeners.erase(id);
    state_->account_listeners.erase(id);
}

// Wall-clock milliseconds since the Unix epoch. The system clock can be set back, so these times
// need not rise from one call to the next; ids and sequence numbers give the order.
std::int64_t Market::now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string_view to_string(Side side) {
    return side == Side::buy ? "BUY" : "SELL";
}
std::string_view to_string(OrderType type) {
    switch (type) {
        case OrderType::limit: return "LIMIT";
        case OrderType::market: return "MARKET";
        case OrderType::stop: return "STOP";
        case OrderType::stop_limit: return "STOP_LIMIT";
    }
    // Reached only by a value outside the enumeration.
    return "LIMIT";
}
std::string_view to_string(TimeInForce tif) {
    return tif == TimeInForce::day ? "DAY" : "GTC";
}
std::string_view to_string(OrderStatus status) {
    switch (status) {
        case OrderStatus::working: return "WORKING";
        case OrderStatus::filled: return "FILLED";
        // Error messages pass these names through lower(), so this one appears there as
        // "canceled".
        case OrderStatus::cancelled: return "CANCELED";
        case OrderStatus::rejected: return "REJECTED";
    }
    return "WORKING";
}
std::string_view to_string(PositionEffect effect) {
    return effect == PositionEffect::opening ? "OPENING" : "CLOSING";
}

std::string upper(std::string_view text) {
    std::string out(text);
    // The conversion to unsigned char is needed for the same reason as in lower(): std::toupper is
    // not defined for other negative values.
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace tessmoor::sim
