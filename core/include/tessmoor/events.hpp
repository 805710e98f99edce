// BrokerEvent: the updates a connector pushes to the application through its event channel.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessmoor/executions.hpp"
#include "tessmoor/records.hpp"

namespace tessmoor {

// The highest price any instrument is taken to trade at. A feed value past it (1e308, a shifted
// exponent) is a fault of the feed, never a price to show or to send an order at.
inline constexpr double kMaxQuotePrice = 1e9;

// Whether a price from a feed may stand in a quote: finite, above zero and at most kMaxQuotePrice.
inline bool quotable_price(double price) {
    return std::isfinite(price) && price > 0.0 && price <= kMaxQuotePrice;
}

// The "[quotes]" diagnostic line of a feed price that was dropped as not quotable.
std::string dropped_price_line(std::string_view symbol, std::string_view side, double price);

namespace event {

struct Accounts {
    std::optional<DxTradeAccount> current;
    std::vector<DxTradeAccount> available;
    bool operator==(const Accounts&) const = default;
};

struct AccountSwitched {
    std::string account_id;
    bool operator==(const AccountSwitched&) const = default;
};

struct AccountMetrics {
    tessmoor::AccountMetrics metrics;
    std::string account_id;
    bool operator==(const AccountMetrics&) const = default;
};

// Snapshot: replaces the whole order list of the account.
struct Orders {
    std::string account_id;
    std::vector<Order> orders;
    bool operator==(const Orders&) const = default;
};

// Snapshot: replaces the whole position list of the account.
struct Positions {
    std::string account_id;
    std::vector<Position> positions;
    bool operator==(const Positions&) const = default;
};

struct Instruments {
    std::vector<Instrument> instruments;
    bool operator==(const Instruments&) const = default;
};

// Only the values the message carried; an absent value leaves the stored one unchanged.
struct PriceUpdate {
    std::string symbol;
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> last;
    // Whether the prices are delayed rather than live, when the connector knows it (IBKR);
    // absent leaves the stored marker unchanged.
    std::optional<bool> delayed = std::nullopt;
    // Sides the broker says have no price now (TWS's -1, e.g. no ask outside the session): the
    // stored value goes, so that nothing is priced from it. A side is never both set and withdrawn.
    bool bid_withdrawn = false;
    bool ask_withdrawn = false;
    bool last_withdrawn = false;
    // The previous session's closing price, where the broker sends one (IBKR).
    std::optional<double> close = std::nullopt;
    bool operator==(const PriceUpdate&) const = default;
};

struct ShortLocateDestinations {
    std::vector<std::string> destinations;
    bool operator==(const ShortLocateDestinations&) const = default;
};

// Sent after every read time-out without data; a failed send tells the stream thread that the
// application stopped listening.
struct StreamIdle {
    bool operator==(const StreamIdle&) const = default;
};

// The broker sends no prices for the symbol (not entitled, no data now, or its stream was stopped):
// the stored quote goes, so that nothing is priced from a value that no longer moves. `reason` is
// the broker's own text for the trader, empty when the stream was simply stopped.
struct QuoteUnavailable {
    enum class Why {
        Stopped,        // the stream was stopped by the program
        Refused,        // the broker refused (not entitled, no data now)
        LineLimit,      // the account's market-data line limit is reached
        UnknownSymbol,  // the broker knows no instrument of the symbol
    };
    std::string symbol;
    std::string reason;
    Why why = Why::Refused;
    bool operator==(const QuoteUnavailable&) const = default;
};

// The broker refused an order after its send was answered (TWS says so only with an error notice
// for the order's id): the order is not live. A bracket child names its parent and its role.
struct OrderRejected {
    std::string account_id;
    std::string order_id;
    std::optional<std::string> parent_id;
    std::string role;    // "stop" or "target" for a bracket child, else empty
    std::string reason;  // the broker's words, e.g. "TWS error 110: The price does not conform …"
    bool operator==(const OrderRejected&) const = default;
};

// What the broker says about its own side of the connection: TWS lost or regained its link to IB
// (orders cannot reach the market meanwhile), or the terminal sent messages faster than allowed.
struct BrokerNotice {
    enum class What {
        LinkLost,              // 1100, 2110
        LinkRestored,          // 1102: nothing was lost
        LinkRestoredDataLost,  // 1101: the lists and quotes must be asked for again
        RateExceeded,          // 100
    };
    What what = What::LinkLost;
    std::string text;  // "TWS error 1100: Connectivity between IB and Trader Workstation has been lost."
    bool operator==(const BrokerNotice&) const = default;
};

// Executions the broker reported (live fills, the day's list at a connect, commission reports):
// each record says only what its message said, for the journal to merge by execution id.
struct Executions {
    std::vector<ExecutionRecord> executions;
    bool operator==(const Executions&) const = default;
};

// The broker's own figures for one position of the account (TWS's pnlSingle), by the position's
// uid: each absent when not sent; a figure not known yet may come as TWS's sentinel (the largest
// double), which readers take as absent (reported_figure).
struct PositionPnl {
    std::string account_id;
    std::string position_id;
    std::optional<double> daily;
    std::optional<double> unrealized;
    std::optional<double> value;
    bool operator==(const PositionPnl&) const = default;
};

}  // namespace event

using BrokerEvent =
    std::variant<event::Accounts, event::AccountSwitched, event::AccountMetrics, event::Orders, event::Positions,
                 event::Instruments, event::PriceUpdate, event::ShortLocateDestinations, event::StreamIdle,
                 event::QuoteUnavailable, event::OrderRejected, event::BrokerNotice, event::Executions,
                 event::PositionPnl>;

}  // namespace tessmoor
