// The risk gate: the client-side limits an order must pass before the terminal sends it. Pure —
// the caller hands in the position, quote and P&L it sees, so every case is a table row in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tessmoor/config.hpp"

namespace tessmoor::risk {

struct Order {
    std::string symbol;
    bool buy = true;
    double quantity = 0;
    std::optional<double> limit_price;  // none for a market or stop order
    std::optional<double> stop_price;   // the trigger of a stop or stop-limit order
    // Its price was taken from the quote (a hotkey's), not typed by the trader: it is only as good
    // as that quote is fresh.
    bool priced_from_quote = false;
};

// What the terminal knows when the order is about to leave.
struct Context {
    // Signed quantity held in the symbol (0 when none), with every order on the order's own side
    // that may still fill counted as filled: the worst the position can become before this order.
    double position = 0;
    std::optional<double> bid;
    std::optional<double> ask;
    // Day realised P&L plus open P&L of the account; none when the broker has not said.
    std::optional<double> day_pl;
    // Orders sent in the last minute, this one not counted.
    std::size_t sent_last_minute = 0;
    // How long ago a price of the symbol's quote last arrived; none without a quote.
    std::optional<std::chrono::milliseconds> quote_age;
};

enum class Verdict { Pass, Confirm, Refuse };

struct Decision {
    Verdict verdict = Verdict::Pass;
    // For a refusal: which limit and the numbers ("quantity 500 is above max_order_quantity 100").
    // For a confirmation: the value that needs it.
    std::string reason;
    // The order's value when one is known (quantity at valuation_price).
    std::optional<double> value;
};

// The price the order is valued at: the price it can fill at. A market order at the quote's side
// it trades against (a buy at the ask, a sell at the bid; the other side when that one is
// unknown); a limit order at the lower of its limit and the ask for a buy, the higher of its limit
// and the bid for a sell, so that a marketable limit is valued where it fills. Its limit alone
// when the quote is unknown; nothing for a market order without a quote. A stop trades once the
// market reaches its trigger, or at once when the market is already past it: a buy stop at the
// higher of its trigger and the ask, a sell stop at the lower of its trigger and the bid (its
// trigger alone without a quote); a stop-limit at its limit when that is higher.
std::optional<double> valuation_price(const Order& order, const Context& context);

// True when the order only makes an existing position smaller (never flips or opens one).
bool reduces_position(const Order& order, double position);

// True when the day's P&L is at or below minus the configured daily loss limit.
bool loss_limit_reached(const RiskConfig& limits, std::optional<double> day_pl);

// True when max_quote_age_ms is set and the quote is older: nothing may be priced from it.
bool quote_too_old(const RiskConfig& limits, std::optional<std::chrono::milliseconds> age);

Decision check(const RiskConfig& limits, const Order& order, const Context& context);

// Closes the broker has been sent but has not yet shown in its positions. Until it does, the
// position the terminal judges by is the reported one plus these: a second close, a close-half
// pressed again or a flatten pressed twice must never sell what is already being sold, which would
// open the opposite position. As the broker reports the position moving in a close's direction,
// that much of the close is done; a close also stops counting when its send failed or its order
// ended unfilled.
class ClosesInFlight {
public:
    using Id = std::uint64_t;
    // A close of `signed_quantity` (negative sells) sent for `symbol` while the broker's position
    // was `position`. `position_key`: the position the broker's close operation takes (its close
    // id), where it takes one; empty for a close sent as an order in the symbol.
    Id sent(const std::string& symbol, double position, double signed_quantity, const std::string& position_key = {});
    // The send's answer: a failed send never reached the broker; an order id lets the order's end
    // settle it.
    void answered(Id id, bool failed, const std::optional<std::string>& order_id);
    // The broker's positions now (the quantity held in a symbol, 0 for none).
    void positions_reported(const std::function<double(const std::string&)>& position_of);
    // An order that ended without filling (rejected, cancelled, expired).
    void order_ended(const std::string& order_id);
    // The signed quantity still in flight for `symbol`; 0 when none.
    double pending(const std::string& symbol) const;
    // Whether a close in flight may take part of the position `position_key` of `symbol`: one sent
    // for that position, or one sent as an order in the symbol (which any of its positions may
    // answer). A close of another position of the symbol (an account that holds several) does not.
    bool takes_position(const std::string& symbol, const std::string& position_key) const;
    bool empty() const { return closes_.empty(); }
    void clear();

private:
    struct Close {
        Id id;
        std::string symbol;
        double quantity;
        std::optional<std::string> order_id;
        std::string position_key;
    };
    void forget_settled();
    std::vector<Close> closes_;
    // The last position the broker reported for each symbol with closes in flight.
    std::map<std::string, double> reported_;
    Id next_ = 1;
};

// One order as the broker lists it, for the exposure below.
struct ListedOrder {
    std::string id;
    // Another id the broker's answer to its send may name it by (dxTrade: order id and chain id).
    std::string alias;
    std::string symbol;
    bool buy = true;
    double quantity = 0;  // the whole order, unsigned
    double filled = 0;
    bool final = false;  // filled, cancelled, rejected, expired: nothing more of it can fill
    // An order of this symbol and side is on its way from the terminal, its answer not yet in: an
    // order first listed now may be that one, whose fills the positions may not show yet.
    bool sending = false;
};

// What may still change the position in each symbol beyond what the broker's positions show, side
// by side: orders the broker accepted but does not list yet, the unfilled rest of its working
// orders (whoever placed them: a working order fills whatever sent it), and fills it has reported
// that its positions do not show yet. A fill is counted once: as the unfilled rest of its order
// until it is reported, then as a fill until the position moves its way.
class Exposure {
public:
    // An order the broker answered (or may have taken: a send that timed out), of `signed_quantity`
    // (negative sells), while the broker's position in the symbol was `position`; `order_id` once
    // known, to find it in the broker's list. `closing` marks a close, which the closes in flight
    // count already.
    void sent(const std::string& symbol, double signed_quantity, const std::optional<std::string>& order_id,
              double position, bool closing = false);
    // Orders as the broker reports them (all of them, or the ones that changed). An order first
    // listed already filled counts its fills only when the terminal sent it: any other (the day
    // before the connection, an order placed elsewhere) is taken as shown in the positions.
    void orders_reported(const std::vector<ListedOrder>& orders,
                         const std::function<double(const std::string&)>& position_of);
    // One positions report: the quantity held in a symbol, 0 for none.
    void positions_reported(const std::function<double(const std::string&)>& position_of);
    // The quantity on one side (always 0 or more) that may still reach the position in `symbol`.
    // Without closes: a close's own side is judged by the closes in flight.
    double on_side(const std::string& symbol, bool buy, bool with_closes = true) const;
    void clear();

private:
    struct Sent {
        std::string symbol;
        double quantity;  // signed
        std::optional<std::string> order_id;
        bool closing;
    };
    struct Working {
        std::string symbol;
        bool buy = true;
        double rest = 0;    // unfilled, 0 once final
        double filled = 0;  // as last reported
    };
    struct Unshown {
        double quantity = 0;  // 0 or more, on its side
        // Positions reports since the last fill: the position shows a fill within a report or
        // two; a fill it never shows (its move hidden by an opposite fill) would otherwise hold
        // the side back for good.
        int reports = 0;
    };
    void watch(const std::string& symbol, double position);
    std::vector<Sent> sent_;
    std::map<std::string, Working> orders_;  // by order id
    std::set<std::string> aliases_;
    std::map<std::pair<std::string, bool>, Unshown> unshown_;  // by symbol and side (true: buys)
    // The last reported position of each symbol with orders that may still fill, to measure moves by.
    std::map<std::string, double> positions_;
    // A move the last report showed that no reported fill explained yet, by symbol and side: the
    // fill's own report may come just after the position's. Kept until the next report.
    std::map<std::pair<std::string, bool>, double> early_;
};

// Counts sends over a sliding minute, for max_orders_per_minute.
class SendCounter {
public:
    using Clock = std::chrono::steady_clock;
    std::size_t in_last_minute(Clock::time_point now);
    void note(Clock::time_point now);

private:
    std::deque<Clock::time_point> sends_;
};

}  // namespace tessmoor::risk
