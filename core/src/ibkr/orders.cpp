// Orders: placing, cancelling, the open-order snapshot, the TWS-to-Order conversion and the
// order stream thread.
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "ibkr/ibkr.hpp"
#include "tessmoor/diag.hpp"
#include "tessmoor/journal_read.hpp"
#include "tessmoor/order_status.hpp"
#include "tessmoor/valuation.hpp"

namespace tessmoor::ibkr {

tws::Contract stock_contract(const std::string& symbol) {
    tws::Contract c;
    c.symbol = symbol;
    c.sec_type = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

std::string map_status(std::string_view s) {
    if (const auto status = tws_order_status(s)) return status_text(*status);
    std::string upper(s);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

std::string map_order_type(std::string_view t) {
    if (t == "MKT") return "MARKET";
    if (t == "LMT") return "LIMIT";
    if (t == "STP") return "STOP";
    if (t == "STP LMT") return "STOP_LIMIT";
    return std::string(t);
}

Order to_order(const tws::OpenOrder& oo, const tws::OrderStatus* status) {
    Order o;
    std::string id = std::to_string(oo.order_id);
    o.account = oo.account;
    o.orderId = id;
    o.orderChainId = id;
    o.type = map_order_type(oo.order_type);
    o.instrument = oo.contract.symbol;
    o.status = map_status(status ? status->status : oo.status);
    if (oo.action == "BUY")
        o.side = "BUY";
    else if (oo.action == "SELL" || oo.action == "SSHORT" || oo.action == "SLONG")
        o.side = "SELL";
    else
        o.side = oo.action;
    std::string tif = (oo.tif == "GTC" || oo.tif == "IOC" || oo.tif == "GTD") ? oo.tif : "DAY";
    o.tif = tif;
    o.timeInForce = tif;
    o.quantity = oo.total_quantity;
    if (oo.order_type == "LMT" || oo.order_type == "STP LMT") o.limitPrice = oo.limit_price;
    if (oo.order_type == "STP" || oo.order_type == "STP LMT") o.stopPrice = oo.aux_price;
    if (oo.parent_id != 0) o.parentId = std::to_string(oo.parent_id);
    if (status) {
        o.filledQuantity = status->filled;
        o.remainingQuantity = status->remaining;
        if (status->avg_fill_price > 0.0) o.averagePrice = status->avg_fill_price;
    }
    return o;
}

Order rejected_order(std::int32_t order_id, const PlacedOrder& placed) {
    const tws::OrderRequest& r = placed.request;
    Order o;
    const std::string id = std::to_string(order_id);
    o.account = r.account;
    o.orderId = id;
    o.orderChainId = id;
    o.type = map_order_type(r.order_type);
    o.instrument = placed.symbol;
    o.status = "REJECTED";
    o.side = r.action;
    o.tif = r.tif;
    o.timeInForce = r.tif;
    o.quantity = r.total_quantity;
    o.filledQuantity = 0.0;
    o.remainingQuantity = 0.0;
    if (r.order_type == "LMT" || r.order_type == "STP LMT") o.limitPrice = r.limit_price;
    if (r.order_type == "STP" || r.order_type == "STP LMT") o.stopPrice = r.aux_price;
    if (r.parent_id != 0) o.parentId = std::to_string(r.parent_id);
    return o;
}

bool refuses_unreported_order(std::int32_t code) {
    // 202: cancelled; 399: a warning, the order still goes; 404: held until shares can be
    // located; 10147 / 10148: a cancel's refusal; 2xxx: notices about farms and data.
    if (code == 202 || code == 399 || code == 404 || code == 10147 || code == 10148) return false;
    return code < 1000 || (code >= 10000 && code < 11000);
}

std::optional<event::BrokerNotice> broker_notice(const tws::ErrorNotice& notice) {
    using What = event::BrokerNotice::What;
    const std::string text = tws::notice_error(notice).text;
    switch (notice.code) {
        case 1100:
        case 2110: return event::BrokerNotice{What::LinkLost, text};
        case 1101: return event::BrokerNotice{What::LinkRestoredDataLost, text};
        case 1102: return event::BrokerNotice{What::LinkRestored, text};
        case 100: return event::BrokerNotice{What::RateExceeded, text};
        default: return std::nullopt;
    }
}

void IbkrBroker::remember_placed(std::int32_t order_id, PlacedOrder placed) const {
    std::lock_guard lock(orders_mutex_);
    placed_.insert_or_assign(order_id, std::move(placed));
}

std::optional<PlacedOrder> IbkrBroker::placed(std::int32_t order_id) const {
    std::lock_guard lock(orders_mutex_);
    const auto it = placed_.find(order_id);
    if (it == placed_.end()) return std::nullopt;
    return it->second;
}

void IbkrBroker::remember_listed(const std::vector<Order>& orders) const {
    std::lock_guard lock(orders_mutex_);
    for (const Order& order : orders)
        if (auto id = order.orderId ? parse_order_id(*order.orderId) : std::nullopt)
            listed_.insert_or_assign(*id, order);
}

std::optional<Order> IbkrBroker::listed(std::int32_t order_id) const {
    std::lock_guard lock(orders_mutex_);
    const auto it = listed_.find(order_id);
    if (it == listed_.end()) return std::nullopt;
    return it->second;
}

namespace {
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Gives `order` the time of the row kept under its id, else its send time, else now; then keeps it.
Order keep_row(std::map<std::int32_t, Order>& rows, const std::map<std::int32_t, PlacedOrder>& placed, std::int32_t id,
               Order order) {
    const auto kept = rows.find(id);
    if (!order.issueTime && kept != rows.end() && kept->second.issueTime) order.issueTime = kept->second.issueTime;
    if (!order.issueTime) {
        const auto sent = placed.find(id);
        const std::int64_t at = sent != placed.end() && sent->second.sent_ms > 0 ? sent->second.sent_ms : now_ms();
        order.issueTime = millis_to_text(at);
    }
    rows.insert_or_assign(id, order);
    return order;
}
}  // namespace

Order IbkrBroker::remember_row(Order order) const {
    const auto id = order.orderId ? parse_order_id(*order.orderId) : std::nullopt;
    if (!id) return order;
    const std::string account = order.account && !order.account->empty() ? *order.account : current_account();
    std::lock_guard lock(orders_mutex_);
    return keep_row(day_rows_[account], placed_, *id, std::move(order));
}

std::vector<Order> IbkrBroker::remember_rows(std::vector<Order> orders) const {
    for (Order& order : orders) order = remember_row(std::move(order));
    return orders;
}

std::vector<Order> IbkrBroker::day_rows(const std::string& account) const {
    std::lock_guard lock(orders_mutex_);
    std::vector<Order> out;
    if (const auto it = day_rows_.find(account); it != day_rows_.end())
        for (const auto& [id, row] : it->second) out.push_back(row);
    return out;
}

std::vector<Order> IbkrBroker::learn_executions(const std::string& account,
                                                const std::vector<tws::Execution>& executions) const {
    std::vector<Order> learned;
    std::lock_guard lock(orders_mutex_);
    auto& rows = day_rows_[account];
    for (Order& row : orders_from_executions(executions)) {
        const auto id = parse_order_id(row.orderId.value_or(""));
        if (!row.account || row.account->empty()) row.account = account;
        // A row the stream or a list gave says more than an execution does.
        if (!id || *row.account != account || rows.contains(*id)) continue;
        from_executions_.emplace(account, *id);
        learned.push_back(keep_row(rows, placed_, *id, std::move(row)));
    }
    return learned;
}

void IbkrBroker::recall_orders(const std::string& account, const std::vector<Order>& orders) const {
    std::vector<Order> taken;
    {
        std::lock_guard lock(orders_mutex_);
        auto& rows = day_rows_[account];
        for (const Order& order : orders) {
            const auto id = parse_order_id(order.orderId.value_or(""));
            if (!id || (order.account && !order.account->empty() && *order.account != account)) continue;
            const auto kept = rows.find(*id);
            // What this connection saw itself stands, but for its time: the journal may have seen
            // the order earlier (sent before a restart, first seen by an earlier session).
            if (kept != rows.end() && !from_executions_.contains({account, *id})) {
                const auto was = order.issueTime ? time_text_ms(*order.issueTime) : std::nullopt;
                const auto now = kept->second.issueTime ? time_text_ms(*kept->second.issueTime) : std::nullopt;
                if (was && (!now || *was < *now)) {
                    kept->second.issueTime = order.issueTime;
                    taken.push_back(kept->second);
                }
                continue;
            }
            // Of the rest, only the finished: a working order TWS does not list is not working.
            // An execution's row knows less than the journal's (no type, no limit).
            if (!order.status || !is_final_status(*order.status)) continue;
            from_executions_.erase({account, *id});
            Order row = order;
            if (!row.account || row.account->empty()) row.account = account;
            taken.push_back(keep_row(rows, placed_, *id, std::move(row)));
        }
    }
    // The whole list of the account: an Orders event is its snapshot.
    if (!taken.empty()) report_day_rows(account);
}

void IbkrBroker::report_day_rows(const std::string& account) const {
    std::lock_guard lock(events_mutex_);
    if (auto rows = day_rows(account); !rows.empty())
        events_.send(BrokerEvent(event::Orders{account, std::move(rows)}));
}

bool IbkrBroker::take_executions_turn(const std::string& account) const {
    std::lock_guard lock(orders_mutex_);
    return executions_read_.insert(account).second;
}

std::optional<std::int64_t> execution_time_ms(std::string_view text) {
    // "yyyymmdd hh:mm:ss" and a zone name; older builds write two spaces and TWS's local time.
    const auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
        if (at + length > text.size()) return std::nullopt;
        int value = 0;
        auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + length, value);
        if (ec != std::errc{} || end != text.data() + at + length) return std::nullopt;
        return value;
    };
    if (text.size() < 17 || text[8] != ' ' || text[11] != ':' || text[14] != ':') return std::nullopt;
    const std::string_view zone = text.substr(17);
    if (zone != " UTC" && zone != " GMT" && zone != " Etc/UTC" && zone != " Etc/GMT") return std::nullopt;
    const auto y = number(0, 4), mo = number(4, 2), d = number(6, 2);
    const auto h = number(9, 2), mi = number(12, 2), se = number(15, 2);
    if (!y || !mo || !d || !h || !mi || !se || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                           std::chrono::day(static_cast<unsigned>(*d))};
    if (!date.ok()) return std::nullopt;
    const auto at =
        std::chrono::sys_days(date) + std::chrono::hours(*h) + std::chrono::minutes(*mi) + std::chrono::seconds(*se);
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

std::vector<Order> orders_from_executions(const std::vector<tws::Execution>& executions) {
    std::map<std::int32_t, Order> rows;
    std::map<std::int32_t, std::int64_t> first_ms;
    for (const tws::Execution& e : executions) {
        if (e.order_id <= 0) continue;
        const std::string id = std::to_string(e.order_id);
        Order& o = rows[e.order_id];
        o.account = e.account;
        o.orderId = id;
        o.orderChainId = id;
        o.instrument = e.contract.symbol;
        o.side = e.side == "BOT" ? "BUY" : e.side == "SLD" ? "SELL" : e.side;
        o.status = "FILLED";
        const double cumulative = e.cum_qty.value_or(e.shares.value_or(0.0));
        if (!o.filledQuantity || cumulative >= *o.filledQuantity) {
            o.filledQuantity = cumulative;
            o.quantity = cumulative;
            o.remainingQuantity = 0.0;
            if (e.avg_price > 0.0) o.averagePrice = e.avg_price;
        }
        if (const auto ms = execution_time_ms(e.time)) {
            auto [it, fresh] = first_ms.try_emplace(e.order_id, *ms);
            if (!fresh && *ms < it->second) it->second = *ms;
        }
    }
    std::vector<Order> out;
    for (auto& [id, row] : rows) {
        if (const auto it = first_ms.find(id); it != first_ms.end()) row.issueTime = millis_to_text(it->second);
        out.push_back(std::move(row));
    }
    return out;
}

ExecutionRecord execution_record(const tws::Execution& e) {
    ExecutionRecord r;
    r.exec_id = e.exec_id;
    // 0: an order placed outside the API (TWS's own window), which has no id of this connection.
    if (e.order_id > 0) r.order_id = std::to_string(e.order_id);
    if (!e.account.empty()) r.account = e.account;
    if (!e.contract.symbol.empty()) r.symbol = e.contract.symbol;
    if (e.side == "BOT") r.side = "BUY";
    if (e.side == "SLD") r.side = "SELL";
    if (e.shares && std::isfinite(*e.shares) && *e.shares > 0) r.quantity = *e.shares;
    if (std::isfinite(e.price) && e.price > 0 && e.price <= kMaxQuotePrice) r.price = e.price;
    if (const auto ms = execution_time_ms(e.time)) {
        r.time = millis_to_text(*ms);
    } else if (!e.time.empty()) {
        r.time = e.time;
    }
    if (!e.exchange.empty()) r.exchange = e.exchange;
    r.liquidity = liquidity_text(e.last_liquidity);
    return r;
}

ExecutionRecord commission_record(const tws::CommissionReport& c) {
    ExecutionRecord r;
    r.exec_id = c.exec_id;
    r.commission = usable_fill_money(c.commission);
    if (r.commission && !c.currency.empty()) r.commission_currency = c.currency;
    r.realized_pnl = usable_fill_money(c.realized_pnl);
    return r;
}

void IbkrBroker::follow_elsewhere(std::int32_t order_id, std::optional<std::string> status) const {
    if (placed(order_id)) return;  // this connection's own: the order stream follows it
    auto row = listed(order_id);
    if (!row) return;
    const std::string account = row->account && !row->account->empty() ? *row->account : current_account();
    std::vector<BrokerEvent> reports;
    if (status) {
        row->status = map_status(*status);
        row->remainingQuantity = 0.0;
        remember_listed({*row});
        reports.emplace_back(event::Orders{account, {remember_row(*row)}});
    }
    if (auto client = live_client()) {
        if (auto orders = complete_open_orders(**client)) {
            remember_listed(*orders);
            if (auto own = orders_of(remember_rows(std::move(*orders)), current_account()); !own.empty())
                reports.emplace_back(event::Orders{current_account(), std::move(own)});
        }
    }
    std::lock_guard lock(events_mutex_);
    for (auto& report : reports) events_.send(std::move(report));
}

void IbkrBroker::set_link_lost(std::optional<std::string> text) const {
    std::lock_guard lock(orders_mutex_);
    link_lost_ = std::move(text);
}

std::optional<std::string> IbkrBroker::link_lost() const {
    std::lock_guard lock(orders_mutex_);
    return link_lost_;
}

Result<tws::OrderRequest> make_order_request(const NewOrder& order, const std::string& account) {
    if (auto refused = order_refusal(order)) return fail(config_error(std::string("Not sent: ") + *refused));
    tws::OrderRequest r;
    r.action = side_text(order.side);
    r.total_quantity = order.quantity;
    switch (order.type) {
        case OrderType::Market: r.order_type = "MKT"; break;
        case OrderType::Limit: r.order_type = "LMT"; break;
        case OrderType::Stop: r.order_type = "STP"; break;
        case OrderType::StopLimit: r.order_type = "STP LMT"; break;
    }
    // Written without float noise: 180.63000000000002 is off any tick TWS checks.
    if (has_limit_price(order.type) && order.limit_price) r.limit_price = clean_price(*order.limit_price);
    if (has_stop_price(order.type) && order.stop_price) r.aux_price = clean_price(*order.stop_price);
    if (order.parent_id) {
        auto parent = parse_order_id(*order.parent_id);
        if (!parent || *parent <= 0) return fail(config_error("Invalid parent order ID: " + *order.parent_id));
        r.parent_id = *parent;
    }
    r.tif = tif_text(order.tif);
    // The account fixed at the trader's key goes first: a switch that lands while the order is on
    // its way must not move the order to the new account.
    r.account = order.account.empty() ? account : order.account;
    return r;
}

std::optional<std::int32_t> parse_order_id(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

namespace {
// A send that ran out of time may have gone out in part: only TWS can say what became of the
// order, so it is never reported as refused.
CoreError send_error(const tws::Error& e) {
    if (e.kind == tws::ErrorKind::Timeout) return CoreError::order_outcome_unknown(e.bound);
    return config_error("Failed to place order: " + e.text);
}
}  // namespace

Result<OrderAck> IbkrBroker::place_order(const NewOrder& order) const {
    auto request = make_order_request(order, current_account());
    if (!request) return fail(request.error());
    if (auto lost = link_lost()) return fail(config_error("Not sent: " + *lost));
    auto client = live_client();
    if (!client) return fail(client.error());
    std::int32_t id = (*client)->next_order_id();
    const tws::Contract contract = stock_contract(order.symbol);
    // Known before it leaves: TWS may refuse or report it before the send returns.
    remember_placed(id, PlacedOrder{order.symbol, *request, {}, now_ms()});
    note_working(id, contract, *request);
    if (auto sent = (*client)->place_order(id, contract, *request); !sent) {
        if (sent.error().kind != tws::ErrorKind::Timeout) forget_working(id);
        return fail(send_error(sent.error()));
    }
    const std::string named = std::to_string(id);
    return OrderAck{.order_id = named, .text = "Order " + named + " submitted"};
}

std::optional<double> what_if_figure(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    double value = 0.0;
    const char* begin = text.data();
    if (*begin == '+') ++begin;
    auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
    // Out of range reads as the sentinel it is ("1.7976931348623157E309" never comes, but no
    // spelling of Double.MAX may pass as a figure).
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return reported_figure(value);
}

bool preview_complete(const tws::OrderStateFigures& state) {
    return what_if_figure(state.init_margin_change).has_value();
}

OrderPreview preview_from_state(const tws::OrderStateFigures& state) {
    OrderPreview p;
    p.init_margin_change = what_if_figure(state.init_margin_change);
    p.maint_margin_change = what_if_figure(state.maint_margin_change);
    p.equity_with_loan_after = what_if_figure(state.equity_with_loan_after);
    p.commission = reported_figure(state.commission);
    p.commission_min = reported_figure(state.min_commission);
    p.commission_max = reported_figure(state.max_commission);
    if (p.commission || p.commission_min || p.commission_max) p.commission_currency = state.commission_currency;
    p.warning = state.warning_text;
    return p;
}

Result<OrderPreview> IbkrBroker::preview_order(const NewOrder& order) const {
    auto request = make_order_request(order, current_account());
    if (!request) return fail(request.error());
    if (auto lost = link_lost()) return fail(config_error(*lost));
    auto client = live_client();
    if (!client) return fail(client.error());
    // An id of its own, never one a real order goes under: whether TWS then counts it as used is
    // not known, so it is never reused. It is not remembered as placed: the order stream knows no
    // order of that id, and an error for it never makes a rejected row.
    const std::int32_t id = (*client)->next_order_id();
    request->what_if = true;
    const auto bound = (*client)->request_timeout();
    auto answers = (*client)->what_if_order(id, stock_contract(order.symbol), *request);
    if (!answers) {
        if (answers.error().kind == tws::ErrorKind::Timeout) return fail(CoreError::timed_out("preview", bound));
        return fail(config_error(answers.error().text));
    }
    client->reset();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // TWS may answer first with a warning alone, then with the figures.
    std::optional<OrderPreview> partial;
    const auto ran_out = [&]() -> Result<OrderPreview> {
        answers->close();
        if (partial) return *partial;
        return fail(CoreError::timeout("no answer from TWS within " + CoreError::seconds_text(bound) + " s"));
    };
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ran_out();
        auto answer = answers->next(left);
        if (!answer) {
            if (answer.error().kind == tws::ErrorKind::Timeout) return ran_out();
            return fail(config_error(answer.error().text));
        }
        if (!*answer) return fail(config_error("no answer from TWS"));
        if (const auto* oo = std::get_if<tws::OpenOrder>(&**answer)) {
            partial = preview_from_state(oo->state);
            if (preview_complete(oo->state)) break;
        } else if (const auto* notice = std::get_if<tws::ErrorNotice>(&**answer)) {
            // Whatever TWS says about a what-if refuses it: a read-only API, a price off the tick.
            answers->close();
            return fail(config_error(notice->text));
        }
    }
    answers->close();
    return *partial;
}

Result<OrderAck> IbkrBroker::place_bracket(const BracketOrder& bracket) const {
    // A limit entry's children are judged against its price here; a market entry's against the
    // quote, by the caller, who has one.
    if (bracket.entry.type == OrderType::Limit)
        if (auto refused = bracket_refusal(bracket, bracket.entry.limit_price))
            return fail(config_error(std::string("Not sent: ") + *refused));
    auto entry = make_order_request(bracket.entry, current_account());
    if (!entry) return fail(entry.error());
    if (!bracket.stop_loss && !bracket.take_profit)
        return fail(config_error("Not sent: a bracket needs a stop loss or a take profit"));
    NewOrder child = bracket.entry;
    child.side = opposite(bracket.entry.side);
    child.limit_price.reset();
    std::vector<std::pair<const char*, tws::OrderRequest>> children;
    if (bracket.take_profit) {
        child.type = OrderType::Limit;
        child.limit_price = bracket.take_profit;
        auto target = make_order_request(child, current_account());
        if (!target) return fail(target.error());
        children.emplace_back("target", *target);
        child.limit_price.reset();
    }
    if (bracket.stop_loss) {
        child.type = OrderType::Stop;
        child.stop_price = bracket.stop_loss;
        auto stop = make_order_request(child, current_account());
        if (!stop) return fail(stop.error());
        children.emplace_back("stop", *stop);
    }
    if (auto lost = link_lost()) return fail(config_error("Not sent: " + *lost));
    auto client = live_client();
    if (!client) return fail(client.error());
    // The ids come from the client's own counter, so the children name their parent before any is
    // sent. Only the last order transmits: TWS then takes the group as one, and holds the children
    // until the entry fills.
    const std::int32_t parent_id = (*client)->next_order_id();
    entry->transmit = false;
    const tws::Contract contract = stock_contract(bracket.entry.symbol);
    remember_placed(parent_id, PlacedOrder{bracket.entry.symbol, *entry, {}, now_ms()});
    note_working(parent_id, contract, *entry);
    if (auto sent = (*client)->place_order(parent_id, contract, *entry); !sent) return fail(send_error(sent.error()));
    OrderAck ack{.order_id = std::to_string(parent_id)};
    ack.text = "Bracket " + ack.order_id + " submitted:";
    for (std::size_t i = 0; i < children.size(); ++i) {
        auto& [role, request] = children[i];
        request.parent_id = parent_id;
        request.transmit = i + 1 == children.size();
        const std::int32_t id = (*client)->next_order_id();
        remember_placed(id, PlacedOrder{bracket.entry.symbol, request, role, now_ms()});
        note_working(id, contract, request);
        if (auto sent = (*client)->place_order(id, contract, request); !sent) {
            // The entry was not transmitted without its last child; what TWS holds is untransmitted
            // and never reaches the market. A time-out leaves it open, as for any order.
            if (sent.error().kind == tws::ErrorKind::Timeout) return fail(send_error(sent.error()));
            return fail(config_error("Failed to place the bracket's " + std::string(role) + " (entry " +
                                     std::to_string(parent_id) + " not transmitted): " + sent.error().text));
        }
        const std::string child_id = std::to_string(id);
        ack.text += std::string(i == 0 ? " " : ", ") + role + " " + child_id;
        (std::string_view(role) == "target" ? ack.target_id : ack.stop_id) = child_id;
    }
    return ack;
}

namespace {
// TWS's notices that refuse a replacement: the order filled, does not match, or cannot change now.
bool refuses_replace(std::int32_t code) {
    return code == 103 || code == 104 || code == 105 || code == 135 || code == 161 || code == 201 || code == 10147 ||
           code == 10148;
}

// Whether TWS's report of an order shows the replacement's prices and size.
bool carries(const tws::OpenOrder& reported, const tws::OrderRequest& sent) {
    const auto same = [](const std::optional<double>& a, const std::optional<double>& b) {
        return !b || (a && std::abs(*a - *b) < 1e-9);
    };
    return same(reported.limit_price, sent.limit_price) && same(reported.aux_price, sent.aux_price) &&
           same(reported.total_quantity, sent.total_quantity);
}
}  // namespace

tws::OrderRequest request_of(const tws::OpenOrder& oo) {
    tws::OrderRequest r;
    r.action = oo.action;
    r.total_quantity = oo.total_quantity.value_or(0.0);
    r.order_type = oo.order_type;
    if (oo.order_type == "LMT" || oo.order_type == "STP LMT") r.limit_price = oo.limit_price;
    if (oo.order_type == "STP" || oo.order_type == "STP LMT") r.aux_price = oo.aux_price;
    r.tif = oo.tif;
    r.account = oo.account;
    r.parent_id = oo.parent_id;
    r.oca_group = oo.oca_group;
    r.oca_type = oo.oca_type;
    return r;
}

Result<tws::OrderRequest> replacement_request(const tws::OrderRequest& working, const tws::OrderRequest& moved) {
    // A short sale TWS reports as SSHORT is the SELL the screen shows; it is resent as TWS holds it.
    const auto side = [](const std::string& action) {
        return action == "SSHORT" || action == "SLONG" ? std::string("SELL") : action;
    };
    if (side(moved.action) != side(working.action) || moved.order_type != working.order_type)
        return fail(config_error("Not sent: a replacement keeps the order's side and type (" + working.action + " " +
                                 working.order_type + ")"));
    tws::OrderRequest r = working;
    r.total_quantity = moved.total_quantity;
    r.limit_price = moved.limit_price;
    r.aux_price = moved.aux_price;
    if (!moved.tif.empty()) r.tif = moved.tif;
    // The order works already: a replacement held back would leave the old price in the market.
    r.transmit = true;
    return r;
}

void IbkrBroker::note_working(std::int32_t order_id, const tws::Contract& contract,
                              const tws::OrderRequest& request) const {
    std::lock_guard lock(working_mutex_);
    working_.insert_or_assign(order_id, WorkingOrder{contract, request, true});
}

void IbkrBroker::note_open_order(const tws::OpenOrder& oo) const {
    if (oo.order_id <= 0 || oo.what_if) return;
    std::lock_guard lock(working_mutex_);
    // What this session sent is kept as sent; TWS's report stands for the orders placed elsewhere
    // (an earlier session, TWS's own window).
    const auto it = working_.find(oo.order_id);
    if (it != working_.end() && it->second.sent_here) return;
    working_.insert_or_assign(oo.order_id, WorkingOrder{stock_contract(oo.contract.symbol), request_of(oo), false});
}

void IbkrBroker::forget_working(std::int32_t order_id) const {
    std::lock_guard lock(working_mutex_);
    working_.erase(order_id);
}

std::optional<WorkingOrder> IbkrBroker::working_order(std::int32_t order_id) const {
    std::lock_guard lock(working_mutex_);
    const auto it = working_.find(order_id);
    if (it == working_.end()) return std::nullopt;
    return it->second;
}

Result<OrderAck> IbkrBroker::replace_order(const std::string& order_id, const NewOrder& order) const {
    auto id = parse_order_id(order_id);
    if (!id || *id <= 0) return fail(config_error("Invalid order ID: " + order_id));
    auto moved = make_order_request(order, current_account());
    if (!moved) return fail(moved.error());
    // A moved price is an order TWS must pass on to IB: refused while it cannot, as a new order is.
    if (auto lost = link_lost()) return fail(config_error("Not sent: " + *lost));
    // The order as it was placed, with only the moved values changed; an order neither sent here
    // nor reported by TWS is sent as the caller describes it.
    tws::Contract contract = stock_contract(order.symbol);
    auto request = moved;
    if (auto working = working_order(*id)) {
        request = replacement_request(working->request, *moved);
        if (!request) return fail(request.error());
        contract = working->contract;
    }
    auto client = live_client();
    if (!client) return fail(client.error());
    auto answers = (*client)->replace_order(*id, contract, *request);
    if (!answers) return fail(send_error(answers.error()));
    client->reset();
    // A replacement is done when TWS reports the order with the new values; a refusal names the
    // order and leaves it as it was. Running out of time leaves it open: the order stream shows
    // which price stands.
    const auto deadline = std::chrono::steady_clock::now() + timing_.cancel_wait;
    const auto unknown = [&] {
        return CoreError::timeout("Replacement of order " + std::to_string(*id) + " unconfirmed after " +
                                  CoreError::seconds_text(timing_.cancel_wait) + " s — check the orders table");
    };
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail(unknown());
        auto answer = answers->next(left);
        if (!answer) {
            if (answer.error().kind == tws::ErrorKind::Timeout) return fail(unknown());
            return fail(
                config_error("Failed to replace order: no confirmation from TWS (" + answer.error().text + ")"));
        }
        if (!*answer) return fail(config_error("Failed to replace order: no confirmation from TWS"));
        if (const auto* oo = std::get_if<tws::OpenOrder>(&**answer)) {
            if (carries(*oo, *request)) {
                note_working(*id, contract, *request);
                break;
            }
        } else if (const auto* st = std::get_if<tws::OrderStatus>(&**answer)) {
            if (st->status == "Filled" || st->status == "Cancelled" || st->status == "ApiCancelled")
                return fail(
                    config_error("Failed to replace order: order " + std::to_string(*id) + " is " + st->status));
        } else if (const auto* notice = std::get_if<tws::ErrorNotice>(&**answer)) {
            if (refuses_replace(notice->code))
                return fail(config_error("Failed to replace order: " + tws::notice_error(*notice).text));
        }
    }
    answers->close();
    const std::string named = std::to_string(*id);
    return OrderAck{.order_id = named, .text = "Order " + named + " replaced"};
}

namespace {
// TWS's notices that refuse a cancel: the order is not known, or not in a state that can be
// cancelled (filled, already cancelled, a cancel already pending).
bool refuses_cancel(std::int32_t code) {
    return code == 135 || code == 161 || code == 10147 || code == 10148;
}
// TWS's notice that the order was cancelled; it follows the Cancelled status, and may come alone.
constexpr std::int32_t ORDER_CANCELLED = 202;
}  // namespace

Result<std::string> IbkrBroker::cancel_order(const std::string&, const std::string& order_id) const {
    auto id = parse_order_id(order_id);
    if (!id) return fail(config_error("Invalid order ID: " + order_id));
    auto client = live_client();
    if (!client) return fail(client.error());
    auto answers = (*client)->cancel_order(*id);
    if (!answers) return fail(request_error("cancel_order", answers.error(), "Failed to cancel order: "));
    client->reset();
    // Wait (bounded) for TWS to confirm or refuse; only a confirmation is a success. Running out
    // of time, or the connection ending first, leaves the order's fate open: the trader is told,
    // and the order stream reports the order's final state either way.
    const auto deadline = std::chrono::steady_clock::now() + timing_.cancel_wait;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail(CoreError::timed_out("cancel_order", timing_.cancel_wait));
        auto answer = answers->next(left);
        if (!answer) {
            if (answer.error().kind == tws::ErrorKind::Timeout)
                return fail(CoreError::timed_out("cancel_order", timing_.cancel_wait));
            return fail(config_error("Failed to cancel order: no confirmation from TWS (" + answer.error().text + ")"));
        }
        if (!*answer) return fail(config_error("Failed to cancel order: no confirmation from TWS"));
        if (const auto* st = std::get_if<tws::OrderStatus>(&**answer)) {
            if (st->status == "Cancelled" || st->status == "ApiCancelled") break;
        } else if (const auto* notice = std::get_if<tws::ErrorNotice>(&**answer)) {
            if (notice->code == ORDER_CANCELLED) break;
            if (refuses_cancel(notice->code)) {
                answers->close();
                follow_elsewhere(*id, std::nullopt);
                return fail(config_error("Failed to cancel order: " + tws::notice_error(*notice).text));
            }
            // Anything else TWS says about the order (a warning) leaves the cancel open.
        }
    }
    answers->close();
    follow_elsewhere(*id, "Cancelled");
    return "Order " + std::to_string(*id) + " cancelled";
}

Result<OrderAck> IbkrBroker::close_position(const std::string& account_id, const std::string& position_id,
                                            const std::string& symbol) const {
    // TWS has no close of its own: a close is the opposite market order for the whole position.
    // Its size comes from TWS's own list, asked for now, not from what the screen last showed: a
    // position that was closed or changed meanwhile must not be reversed or over-closed.
    auto client = live_client();
    if (!client) return fail(client.error());
    const std::string account = account_id.empty() ? current_account() : account_id;
    auto positions = complete_positions_for(**client, account);
    client->reset();
    if (!positions) return fail(request_error("close_position", positions.error(), "Failed to read the position: "));
    const Position* found = nullptr;
    for (const Position& p : *positions)
        if (p.uid == position_id || (position_id.empty() && p.symbol == symbol)) found = &p;
    if (found == nullptr || !found->quantity || !std::isfinite(*found->quantity) || *found->quantity == 0.0)
        return fail(config_error("No open position in " + symbol + " to close"));
    const double quantity = *found->quantity;
    NewOrder close;
    close.account = account;
    close.symbol = found->symbol.value_or(symbol);
    close.side = quantity < 0 ? OrderSide::Buy : OrderSide::Sell;
    close.type = OrderType::Market;
    close.quantity = std::fabs(quantity);
    return place_order(close);
}

tws::Result<std::vector<Order>> complete_open_orders(tws::Client& client, const IbkrBroker* broker) {
    auto request = client.req_all_open_orders();
    if (!request) {
        note("failed to fetch open orders: " + request.error().text);
        return std::unexpected(request.error());
    }
    std::vector<Order> orders;
    std::map<std::int32_t, tws::OrderStatus> statuses;
    for (;;) {
        auto answer = request->next_answer();
        if (!answer) return std::unexpected(answer.error());
        if (!*answer) break;
        if (const auto* st = std::get_if<tws::OrderStatus>(&**answer)) {
            statuses[st->order_id] = *st;
        } else if (const auto* oo = std::get_if<tws::OpenOrder>(&**answer)) {
            // A preview's answer that arrives while the list is being read is no order of it.
            if (oo->what_if) continue;
            if (broker != nullptr) broker->note_open_order(*oo);
            auto it = statuses.find(oo->order_id);
            orders.push_back(to_order(*oo, it == statuses.end() ? nullptr : &it->second));
        } else if (std::holds_alternative<tws::OpenOrderEnd>(**answer)) {
            return orders;
        }
    }
    return tws::fail(tws::ErrorKind::Protocol, "open orders answer ended before its end marker");
}

tws::Result<std::vector<tws::Execution>> complete_executions(tws::Client& client, const std::string& account) {
    auto request = client.req_executions(account);
    if (!request) return std::unexpected(request.error());
    std::vector<tws::Execution> executions;
    for (;;) {
        auto answer = request->next_answer();
        if (!answer) return std::unexpected(answer.error());
        if (!*answer) return executions;  // the end marker
        if (const auto* e = std::get_if<tws::Execution>(&**answer)) {
            if (e->account.empty() || e->account == account) executions.push_back(*e);
        } else if (const auto* notice = std::get_if<tws::ErrorNotice>(&**answer)) {
            return std::unexpected(tws::notice_error(*notice));
        }
    }
}

std::vector<Order> orders_of(std::vector<Order> orders, const std::string& account) {
    std::erase_if(orders, [&](const Order& o) { return o.account && !o.account->empty() && *o.account != account; });
    return orders;
}

Result<std::vector<Order>> IbkrBroker::fetch_orders() const {
    auto client = live_client();
    if (!client) return fail(client.error());
    // A refresh replaces the orders table: a list cut short would drop working orders from it.
    auto orders = complete_open_orders(**client, this);
    if (!orders) return fail(request_error("fetch_orders", orders.error(), "Failed to fetch open orders: "));
    remember_listed(*orders);
    (void)remember_rows(std::move(*orders));
    // TWS lists the open orders of every account of the login; the table is the current one's,
    // with the rows of the day that have left the list (filled, cancelled, rejected).
    return day_rows(current_account());
}

void order_stream_loop(tws::Subscription updates, const std::shared_ptr<IbkrBroker>& broker,
                       const std::shared_ptr<StopSignal>& shutdown, const Sender<BrokerEvent>& events) {
    const auto idle = broker->timing().order_idle;
    std::map<std::int32_t, tws::OpenOrder> open_orders;
    std::map<std::int32_t, tws::OrderStatus> statuses;
    std::set<std::int32_t> rejected_ids;  // told once each
    // Builds the order a message changes and sends it; false once the receiver is gone.
    auto forward = [&](tws::Message& message) {
        // A fill and its commission reach the journal as they come, in whichever order TWS sends
        // them: it merges them by execution id.
        if (const auto* e = std::get_if<tws::Execution>(&message); e != nullptr && !e->exec_id.empty())
            return events.send(BrokerEvent(event::Executions{{execution_record(*e)}}));
        if (const auto* c = std::get_if<tws::CommissionReport>(&message); c != nullptr && !c->exec_id.empty())
            return events.send(BrokerEvent(event::Executions{{commission_record(*c)}}));
        std::optional<Order> built;
        // A preview's answer: no order was placed, so there is no row to make or keep.
        if (const auto* oo = std::get_if<tws::OpenOrder>(&message); oo != nullptr && oo->what_if) return true;
        if (auto* oo = std::get_if<tws::OpenOrder>(&message)) {
            auto st = statuses.find(oo->order_id);
            built = to_order(*oo, st == statuses.end() ? nullptr : &st->second);
            broker->note_open_order(*oo);
            open_orders.insert_or_assign(oo->order_id, std::move(*oo));
        } else if (auto* st = std::get_if<tws::OrderStatus>(&message)) {
            if (st->status == "Filled" || st->status == "Cancelled" || st->status == "ApiCancelled")
                broker->forget_working(st->order_id);
            auto it = statuses.insert_or_assign(st->order_id, std::move(*st)).first;
            auto oo = open_orders.find(it->first);
            if (oo != open_orders.end()) {
                built = to_order(oo->second, &it->second);
            } else if (auto row = broker->listed(it->first)) {
                // An order placed elsewhere, known from the open-orders list: TWS tells this
                // connection only its status (a cancel from here, for one).
                const tws::OrderStatus& now = it->second;
                row->status = map_status(now.status);
                row->filledQuantity = now.filled;
                row->remainingQuantity = now.remaining;
                if (now.avg_fill_price > 0.0) row->averagePrice = now.avg_fill_price;
                built = std::move(row);
            }
        } else if (auto* notice = std::get_if<tws::ErrorNotice>(&message)) {
            if (notice->id == -1) {
                auto said = broker_notice(*notice);
                if (!said) return true;
                if (said->what == event::BrokerNotice::What::LinkLost)
                    broker->set_link_lost("TWS has lost its connection to IB (" + said->text + ")");
                else if (said->what != event::BrokerNotice::What::RateExceeded)
                    broker->set_link_lost(std::nullopt);
                return events.send(BrokerEvent(std::move(*said)));
            }
            if (notice->code == 100) {
                auto said = broker_notice(*notice);
                return events.send(BrokerEvent(std::move(*said)));
            }
            // An order of this connection that TWS refuses before ever reporting it: it is not
            // live, and its row says so. A notice about an order TWS reported (a refused
            // replacement, a warning) leaves the order as the stream shows it.
            if (open_orders.contains(notice->id) || !refuses_unreported_order(notice->code)) return true;
            auto placed = broker->placed(notice->id);
            if (!placed || !rejected_ids.insert(notice->id).second) return true;
            Order row = broker->remember_row(rejected_order(notice->id, *placed));
            const std::string account = row.account && !row.account->empty() ? *row.account : broker->current_account();
            event::OrderRejected rejected{account, *row.orderId, row.parentId, placed->role,
                                          tws::notice_error(*notice).text};
            if (!events.send(BrokerEvent(event::Orders{account, {std::move(row)}}))) return false;
            return events.send(BrokerEvent(std::move(rejected)));
        }
        if (!built) return true;
        built = broker->remember_row(std::move(*built));
        // An order is reported under the account it went to: after a switch, the updates of the
        // other account's orders still reach its journal rows, and never the current table.
        std::string account = built->account && !built->account->empty() ? *built->account : broker->current_account();
        return events.send(BrokerEvent(event::Orders{std::move(account), {std::move(*built)}}));
    };
    // A fill changes a position: it is asked for now rather than at the next poll.
    auto on_fill = [&](const tws::Message& message) {
        const auto* st = std::get_if<tws::OrderStatus>(&message);
        if (std::holds_alternative<tws::Execution>(message) || (st != nullptr && st->status == "Filled"))
            shutdown->wake();
    };
    bool receiver_gone = false;
    bool ended = false;
    while (!shutdown->raised()) {
        if (ended) {
            // The subscription ends with the connection, whose end raises the signal.
            shutdown->wait_for(idle);
            continue;
        }
        // A timed wait rather than a poll: an update is forwarded as soon as it arrives, and the
        // stop signal is still looked at every `idle`.
        auto answer = updates.next(idle);
        if (!answer) {
            if (answer.error().kind != tws::ErrorKind::Timeout) ended = true;
            continue;
        }
        if (!*answer) {
            ended = true;
            continue;
        }
        on_fill(**answer);
        if (!forward(**answer)) {
            receiver_gone = true;
            break;
        }
    }
    // What TWS said before the connection ended still reaches the screen: an order's last status
    // (a fill just before the close) must not be lost.
    while (!receiver_gone) {
        auto answer = updates.next(std::chrono::milliseconds(0));
        if (!answer || !*answer) break;
        receiver_gone = !forward(**answer);
    }
    open_orders.clear();
    statuses.clear();
    updates.close();
    note("order stream thread exited");
}

}  // namespace tessmoor::ibkr
