// Account figures, positions and the P&L stream.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "ibkr/ibkr.hpp"
#include "tessmoor/diag.hpp"

namespace tessmoor::ibkr {

const char* const ACCOUNT_SUMMARY_TAGS =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue,"
    "PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,MaintMarginReq,"
    "AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,"
    "FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
    "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";

Position to_position(const tws::PositionRow& row) {
    Position p;
    std::string con_id = std::to_string(row.contract.con_id);
    p.uid = row.account + "-" + con_id;
    p.accountId = row.account;
    p.positionKey = PositionKey{con_id, row.contract.symbol};
    p.quantity = row.position;
    // Signed with the position, as dxTrade reports it: a short's cost is below zero.
    if (row.position) p.cost = row.avg_cost * *row.position;
    p.costBasis = row.avg_cost;
    p.symbol = row.contract.symbol;
    return p;
}

event::PositionPnl position_pnl_event(const tws::PnLSingle& update, const std::string& account,
                                      const std::string& position_id) {
    return event::PositionPnl{account, position_id, update.daily, update.unrealized, update.value};
}

void IbkrBroker::follow_position_pnl(const std::string& account, const std::vector<Position>& positions) const {
    std::vector<PnlPosition> wanted;
    for (const Position& p : positions) {
        if (!p.uid || !p.positionKey || !p.positionKey->instrumentId) continue;
        if (!p.quantity || *p.quantity == 0.0) continue;
        const std::string& text = *p.positionKey->instrumentId;
        std::int32_t con_id = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), con_id);
        if (ec != std::errc{} || end != text.data() + text.size() || con_id <= 0) continue;
        wanted.push_back({con_id, *p.uid});
    }
    std::lock_guard lock(pnl_positions_mutex_);
    pnl_account_ = account;
    pnl_positions_ = std::move(wanted);
}

std::pair<std::string, std::vector<IbkrBroker::PnlPosition>> IbkrBroker::position_pnl_wanted() const {
    std::lock_guard lock(pnl_positions_mutex_);
    return {pnl_account_, pnl_positions_};
}

std::optional<double> parse_summary_value(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double value = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<AccountMetrics> metrics_from_summary(const std::map<std::string, double>& values) {
    if (values.empty()) return std::nullopt;
    auto get = [&](const char* tag) -> std::optional<double> {
        auto it = values.find(tag);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
    AccountMetrics m;
    m.availableFunds = get("AvailableFunds");
    m.openPl = get("UnrealizedPnL");
    m.equity = get("EquityWithLoanValue");
    m.initialMargin = get("InitMarginReq");
    m.maintenanceMargin = get("MaintMarginReq");
    m.netLiquidation = get("NetLiquidation");
    m.cashWithoutLoan = get("TotalCashValue");
    m.stockBuyingPower = get("BuyingPower");
    m.dayClosedPl = get("RealizedPnL");
    return m;
}

AccountMetrics metrics_from_pnl(const std::optional<AccountMetrics>& summary, const tws::PnL& update) {
    AccountMetrics m = summary.value_or(AccountMetrics{});
    m.openPl = update.unrealized;
    m.dayClosedPl = update.realized.value_or(0.0);
    m.dayNetPl = update.daily;
    m.settledFunds.reset();
    m.dayOpenPl.reset();
    return m;
}

std::optional<AccountMetrics> account_summary(tws::Client& client, const std::string& account) {
    auto request = client.req_account_summary("All", ACCOUNT_SUMMARY_TAGS);
    if (!request) return std::nullopt;
    std::map<std::string, double> values;
    for (;;) {
        auto answer = request->next_answer();
        if (!answer || !*answer) break;
        if (const auto* row = std::get_if<tws::AccountSummaryRow>(&**answer)) {
            if (row->account != account) continue;
            if (auto value = parse_summary_value(row->value)) values[row->tag] = *value;
            continue;
        }
        break;  // the end marker, an error notice or anything else ends the reading
    }
    request->close();
    return metrics_from_summary(values);
}

tws::Result<std::vector<Position>> complete_positions_for(tws::Client& client, const std::string& account) {
    auto request = client.req_positions();
    if (!request) {
        note("failed to fetch positions: " + request.error().text);
        return std::unexpected(request.error());
    }
    std::vector<Position> out;
    for (;;) {
        auto answer = request->next_answer();
        if (!answer) return std::unexpected(answer.error());
        if (!*answer) break;
        if (const auto* row = std::get_if<tws::PositionRow>(&**answer)) {
            if (row->account != account) continue;
            if (row->position && *row->position == 0.0) continue;
            out.push_back(to_position(*row));
            continue;
        }
        if (std::holds_alternative<tws::PositionEnd>(**answer)) return out;
        break;
    }
    return tws::fail(tws::ErrorKind::Protocol, "positions answer ended before its end marker");
}

Result<std::vector<Position>> IbkrBroker::fetch_positions() const {
    auto client = live_client();
    if (!client) return fail(client.error());
    // A refresh that got no complete answer fails rather than showing an empty list: an empty list
    // would tell the trader the account is flat when the gateway merely did not answer.
    auto positions = complete_positions_for(**client, current_account());
    if (!positions) return fail(request_error("fetch_positions", positions.error(), ""));
    return std::move(*positions);
}

void position_polling_loop(const std::shared_ptr<IbkrBroker>& broker, const Sender<BrokerEvent>& events) {
    const Timing& timing = broker->timing();
    const auto& shutdown = broker->shutdown_flag();
    for (;;) {
        // The account's executions of the day, once per account and connection: after a restart
        // they bring back the orders filled before it, which TWS's open orders no longer list.
        // Asked for here, off the connect and the switch, so that a late answer holds up nothing.
        if (const std::string account = broker->current_account(); broker->take_executions_turn(account)) {
            auto client = broker->live_client();
            if (!client) break;
            auto executions = complete_executions(**client, account);
            client->reset();
            if (!executions) {
                note("executions of " + account + " not read: " + executions.error().text);
            } else {
                // Fills made while this terminal was away reach the journal now; those it has
                // already merge into their rows. Their commissions come on the order stream.
                event::Executions fills;
                for (const tws::Execution& e : *executions)
                    if (!e.exec_id.empty()) fills.executions.push_back(execution_record(e));
                if (!fills.executions.empty() && !events.send(BrokerEvent(std::move(fills)))) break;
                // The whole list of the account: an Orders event is its snapshot.
                if (!broker->learn_executions(account, *executions).empty()) broker->report_day_rows(account);
            }
        }
        // Wakes at once on disconnect or when TWS closes the connection, and for a fill or an
        // account switch, whose positions the trader must see now, not at the next poll.
        if (shutdown->wait_for_wake(timing.poll_tick * timing.poll_ticks)) break;
        auto client = broker->live_client();
        if (!client) break;
        std::string account = broker->current_account();
        // Only a complete answer replaces the positions on screen: a request that failed or was
        // cut off says nothing about what the account holds.
        auto positions = complete_positions_for(**client, account);
        client->reset();
        if (!positions) continue;
        broker->follow_position_pnl(account, *positions);
        if (!events.send(BrokerEvent(event::Positions{account, std::move(*positions)}))) break;
    }
    // The last worker to hold the channel for the broker: with the workers gone, the channel
    // closes and the trader is told.
    broker->detach_events();
    note("position polling thread exited");
}

namespace {

// The P&L subscriptions of single positions (pnlSingle), one per position of the account's last
// list: asked for when a position appears, cancelled when it goes or the account changes. A
// position TWS refused is not asked for again until the account changes.
class PositionPnlFollower {
public:
    // Brings the subscriptions in line with the positions wanted; false once the client is gone.
    bool follow(const IbkrBroker& broker) {
        auto [account, wanted] = broker.position_pnl_wanted();
        // After a switch, until the new account's positions are listed, none is followed: the old
        // account's figures must not run on.
        if (account != broker.current_account()) {
            account = broker.current_account();
            wanted.clear();
        }
        if (account != account_) {
            running_.clear();
            refused_.clear();
            account_ = account;
        }
        for (auto it = running_.begin(); it != running_.end();) {
            const bool kept =
                std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) { return w.con_id == it->first; });
            it = kept ? std::next(it) : running_.erase(it);  // the subscription's close cancels it
        }
        for (const auto& w : wanted) {
            if (running_.contains(w.con_id) || refused_.contains(w.con_id)) continue;
            auto client = broker.live_client();
            if (!client) return false;
            auto started = (*client)->req_pnl_single(account_, "", w.con_id);
            if (!started) {
                note("P&L of position " + w.position_id + " not asked for: " + started.error().text);
                refused_.insert(w.con_id);
                continue;
            }
            running_.emplace(w.con_id, Running{w.position_id, std::move(*started)});
        }
        return true;
    }

    // Sends the figures that have come; false once the receiver is gone.
    bool drain(const Sender<BrokerEvent>& events) {
        for (auto it = running_.begin(); it != running_.end();) {
            bool dropped = false;
            for (;;) {
                auto item = it->second.answers.next(std::chrono::milliseconds(0));
                if (!item || !*item) {
                    // Nothing more now (a time-out), or the subscription ended.
                    if (!item && item.error().kind == tws::ErrorKind::Timeout) break;
                    dropped = true;
                    break;
                }
                if (const auto* notice = std::get_if<tws::ErrorNotice>(&**item)) {
                    // TWS serves no figures for it: the screen works them out from the quote.
                    note("P&L of position " + it->second.position_id + ": " + tws::notice_error(*notice).text);
                    refused_.insert(it->first);
                    dropped = true;
                    break;
                }
                const auto* update = std::get_if<tws::PnLSingle>(&**item);
                if (update == nullptr) continue;
                if (!events.send(BrokerEvent(position_pnl_event(*update, account_, it->second.position_id))))
                    return false;
            }
            it = dropped ? running_.erase(it) : std::next(it);
        }
        return true;
    }

private:
    struct Running {
        std::string position_id;
        tws::Subscription answers;
    };
    std::string account_;
    std::map<std::int32_t, Running> running_;
    std::set<std::int32_t> refused_;
};

}  // namespace

void pnl_stream_loop(tws::Subscription pnl, const std::shared_ptr<IbkrBroker>& broker,
                     const Sender<BrokerEvent>& events) {
    const auto idle = broker->timing().order_idle;
    const auto& shutdown = broker->shutdown_flag();
    PositionPnlFollower positions;
    // The subscription is for the account chosen at connect; a switch replaces it with one for the
    // new account, so that the figures on screen are always the current account's.
    std::string account = broker->current_account();
    while (!shutdown->raised()) {
        if (!positions.follow(*broker) || !positions.drain(events)) break;
        if (const std::string now = broker->current_account(); now != account) {
            account = now;
            pnl.close();
            auto client = broker->live_client();
            if (!client) break;
            if (auto fresh = (*client)->req_pnl(account, "")) {
                pnl = std::move(*fresh);
            } else {
                pnl = tws::Subscription{};
                note("P&L stream for " + account + " not started: " + fresh.error().text);
            }
            // The new account's figures before its first P&L update.
            auto summary = account_summary(**client, account);
            client->reset();
            if (summary && !events.send(BrokerEvent(event::AccountMetrics{std::move(*summary), account}))) break;
            continue;
        }
        if (!pnl.valid()) {
            shutdown->wait_for(idle);
            continue;
        }
        // A timed wait, so that a switch is seen while no update comes.
        auto item = pnl.next(idle);
        if (!item && item.error().kind == tws::ErrorKind::Timeout) continue;
        if (!item || !*item) break;
        // TWS refuses a subscription it cannot serve with an error notice after the request; the
        // figures from the account summary stay as they were.
        if (const auto* notice = std::get_if<tws::ErrorNotice>(&**item))
            note("P&L stream: " + tws::notice_error(*notice).text);
        const auto* update = std::get_if<tws::PnL>(&**item);
        if (update == nullptr) continue;
        auto client = broker->live_client();
        if (!client) break;
        auto summary = account_summary(**client, account);
        client->reset();
        if (!events.send(BrokerEvent(event::AccountMetrics{metrics_from_pnl(summary, *update), account}))) break;
    }
    pnl.close();
    note("P&L stream thread exited");
}

}  // namespace tessmoor::ibkr
