// One execution (a fill, or part of one) of an order as the journal keeps it, with its commission
// and the broker's realised P&L: the row of the journal's executions table. The broker's pieces
// arrive apart (TWS sends the execution and its commission report as two messages, in either
// order, and again in every reqExecutions answer): a record carries only what one message said,
// and the journal merges records of the same execution id into one row.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tessmoor {

struct ExecutionRecord {
    std::string exec_id;  // the key: required
    std::optional<std::string> order_id;
    std::optional<std::string> account;
    std::optional<std::string> symbol;
    std::optional<std::string> side;  // "BUY" / "SELL"
    std::optional<double> quantity;   // of this fill, above zero
    std::optional<double> price;
    // "2025-01-02T14:41:07Z" where the broker's time reads as one, else the broker's own text.
    std::optional<std::string> time;
    std::optional<std::string> exchange;
    std::optional<double> commission;
    std::optional<std::string> commission_currency;
    std::optional<double> realized_pnl;    // the broker's figure, closing fills only
    std::optional<std::string> liquidity;  // "ADDED", "REMOVED", "ROUTED_OUT", or the broker's code
    bool operator==(const ExecutionRecord&) const = default;
};

// The largest money figure (a commission, a realised P&L) taken from a broker for one fill.
inline constexpr double kMaxFillMoney = 1e10;

// A money figure as it may be stored: finite and of plausible size; none otherwise (a feed's NaN,
// its "not available" 1.7976931348623157E308, a shifted exponent).
std::optional<double> usable_fill_money(std::optional<double> value);

// The liquidity word of a fill's code (1 added, 2 removed, 3 routed out); none for 0 (not given),
// the code's digits for any other.
std::optional<std::string> liquidity_text(int code);

}  // namespace tessmoor
