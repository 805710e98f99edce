// Encoders and decoders of the simulated gateway's messages, at the layouts of the server versions it
// negotiates (see kOldestServerVersion..kNewestServerVersion).
#include "tws_messages.hpp"

#include <cmath>
#include <limits>

#include "tws_wire.hpp"

namespace tessmoor::sim::tws {

namespace {

// Server-version gates the layouts depend on.
constexpr int kFaProfileDesupport = 177;
// Tested by encode_execution alone, which adds one trailing flag from this version on.
constexpr int kPendingPriceRevision = 178;
constexpr int kLastTradeDate = 182;
constexpr int kCustomerAccount = 183;
constexpr int kProfessionalCustomer = 184;
constexpr int kBondAccruedInterest = 185;
constexpr int kIneligibilityReasons = 186;
// This gate and kUndoRfqFields bound a half-open range: versions 187, 188 and 189 carry the RFQ
// fields in placeOrder and cancelOrder, and 190 drops them again. Testing the lower gate alone
// would read fields that newer clients don't send.
constexpr int kRfqFields = 187;
constexpr int kIncludeOvernight = 189;
constexpr int kUndoRfqFields = 190;
// From 192 placeOrder ends with manualOrderIndicator, and cancelOrder loses its version field and
// gains two others. openOrder follows one version later, at 193, so a connection at 192 sends the
// indicator but gets no such field back.
constexpr int kCmeTaggingFields = 192;
constexpr int kCmeTaggingFieldsInOpenOrder = 193;
// At this gate the error message changes at both ends: the message version near its front goes and
// a time is appended.
constexpr int kErrorTime = 194;

// Writes the seven contract fields that position, openOrder and execution messages share. The
// expiry, right and multiplier go out empty and the strike as 0, yet each must be written, since
// the client finds fields by position alone. encode_contract_data can't use this helper because
// its layout puts conId after the trading class.
void contract_head(FieldWriter& w, const ContractFields& c) {
    // conId, symbol, secType, lastTradeDateOrContractMonth, strike, right, multiplier
    w.num(c.con_id).str(c.symbol).str(c.sec_type).str("").dbl(0.0).str("").str("");
}

}  // namespace

// The handshake reply is the one message here without a message id: its first field is the server
// version itself, and the version passed in must be the one the other encoders and decoders then
// get as v.
std::string encode_server_hello(int version, std::string_view connection_time) {
    return FieldWriter{}.num(version).str(connection_time).framed();
}

// Both layouts have six fields after the message id or five, depending on the gate: at 193 the
// client reads 4, 2, id, code, text, reject JSON; at 194 it reads 4, id, code, text, reject JSON,
// time. The two version tests must stay exact complements, or a client would take the message
// version for the id.
std::string encode_error(int v, std::int64_t id, int code, std::string_view text, std::int64_t time_ms) {
    FieldWriter w;
    w.num(4);
    if (v < kErrorTime) w.num(2);
    w.num(id).num(code).str(text).str("");  // advancedOrderRejectJson
    if (v >= kErrorTime) w.num(time_ms);
    return w.framed();
}

std::string encode_next_valid_id(std::int64_t order_id) {
    return FieldWriter{}.num(9).num(1).num(order_id).framed();
}

std::string encode_managed_accounts(std::string_view accounts) {
    return FieldWriter{}.num(15).num(1).str(accounts).framed();
}

// Takes whole seconds since the epoch, unlike encode_error, whose time is in milliseconds.
std::string encode_current_time(std::int64_t epoch_seconds) {
    return FieldWriter{}.num(49).num(1).num(epoch_seconds).framed();
}

// The 3 after the message id is the message version, which tells the client that the trading class
// and the average cost are present. This layout is the same for each server version served, so no
// v is needed.
std::string encode_position(const PositionRow& row) {
    FieldWriter w;
    w.num(61).num(3).str(row.account);
    contract_head(w, row.contract);
    // exchange: TWS reports the primary listing here
    w.str(row.contract.primary_exchange).str(row.contract.currency).str(row.contract.local_symbol);
    w.str(row.contract.trading_class).decimal(row.position).dbl(row.avg_cost);
    return w.framed();
}

std::string encode_position_end() {
    return FieldWriter{}.num(62).num(1).framed();
}

std::string encode_account_summary(std::int64_t req_id, std::string_view account, std::string_view tag,
                                   std::string_view value, std::string_view currency) {
    return FieldWriter{}.num(63).num(1).num(req_id).str(account).str(tag).str(value).str(currency).framed();
}

std::string encode_account_summary_end(std::int64_t req_id) {
    return FieldWriter{}.num(64).num(1).num(req_id).framed();
}

// Unlike most short messages here, this one has no message version after its id: the request id
// follows 94 directly. The daily figure is required, while a missing unrealized or realized figure
// is sent as the unset marker, so that the client can tell it from a real 0.
std::string encode_pnl(std::int64_t req_id, double daily, std::optional<double> unrealized,
                       std::optional<double> realized) {
    FieldWriter w;
    w.num(94).num(req_id).dbl(daily);
    unrealized ? w.dbl(*unrealized) : w.unset_double();
    realized ? w.dbl(*realized) : w.unset_double();
    return w.framed();
}

std::string encode_pnl_single(std::int64_t req_id, double position, std::optional<double> daily,
                              std::optional<double> unrealized, std::optional<double> realized,
                              std::optional<double> value) {
    FieldWriter w;
    w.num(95).num(req_id).decimal(position);
    // The order in the braces is the wire order, and a missing figure still takes its place.
    // Leaving one out would make the client read the position's value as its realized P&L.
    for (const auto& figure : {daily, unrealized, realized, value}) figure ? w.dbl(*figure) : w.unset_double();
    return w.framed();
}

// Has no message version either. The fixed last two fields are whyHeld, empty, and mktCapPrice,
// unset. parent_id must agree with the one encode_open_order sends for the same order, as clients
// tie bracket children to their parent by it.
std::string encode_order_status(const OrderStatusData& s) {
    FieldWriter w;
    w.num(3).num(s.order_id).str(s.status).decimal(s.filled).decimal(s.remaining).dbl(s.avg_fill_price);
    w.num(s.perm_id).num(s.parent_id).dbl(s.last_fill_price).num(s.client_id).str("").unset_double();
    return w.framed();
}

// Writes the longest message, strictly by position. The field numbers in the comments below count
// the message id as 0, so order_id is 1, the contract takes 2 to 12 and the action is 13. A field
// added or dropped anywhere shifts all that follow, and the client then misreads values without an
// error at the place of the mistake.
std::string encode_open_order(int v, const OpenOrderData& o) {
    FieldWriter w;
    w.num(5).num(o.order_id);
    contract_head(w, o.contract);
    // Here the exchange is the contract's own routing exchange, where encode_position sends the
    // primary listing in the same slot.
    w.str(o.contract.exchange).str(o.contract.currency).str(o.contract.local_symbol).str(o.contract.trading_class);
    // 13..25: what a blotter needs
    w.str(o.action).decimal(o.total_quantity).str(o.order_type).dbl_or_empty(o.lmt_price).dbl_or_empty(o.aux_price);
    // The fixed values between account and client id are openClose, origin and orderRef (21 to
    // 23).
    w.str(o.tif).str(o.oca_group).str(o.account).str("").num(0).str("").num(o.client_id).num(o.perm_id);
    // 26..33: outsideRth, hidden, discretionaryAmt, goodAfterTime, sharesAllocation, faGroup, faMethod, faPercentage
    w.boolean(false).boolean(false).dbl(0.0).empties(5);
    // The field numbers of the comments hold from version 177 on. Below it faProfile takes place
    // 34, so modelCode moves to 35 and the rest shifts by one. decode_place_order uses the same
    // gate for the same field.
    if (v < kFaProfileDesupport) w.str("");  // faProfile
    // 34..47: modelCode, goodTillDate, rule80A, percentOffset, settlingFirm, shortSaleSlot,
    // designatedLocation, exemptCode, auctionStrategy, startingPrice, stockRefPrice, delta, stockRange x2
    w.empties(4).str("").num(0).str("").num(-1).num(0).empties(5);
    // 48..58: displaySize, blockOrder, sweepToFill, allOrNone, minQty, ocaType, eTradeOnly,
    // firmQuoteOnly, nbboPriceCap, parentId, triggerMethod
    w.str("").boolean(false).boolean(false).boolean(false).str("").num(o.oca_type).boolean(false).boolean(false);
    // nbboPriceCap, then the parent id that marks this order as a bracket child, then
    // triggerMethod.
    w.str("").num(o.parent_id).num(0);
    // 59..68: volatility, volatilityType, deltaNeutralOrderType (empty: no delta-neutral group),
    // deltaNeutralAuxPrice, continuousUpdate, referencePriceType, trailStopPrice, trailingPercent,
    // basisPoints, basisPointsType
    w.str("").num(0).str("").str("").num(0).num(0).empties(4);
    // 69..72: comboLegsDescription and the three empty combo lists
    w.str("").num(0).num(0).num(0);
    // 73..75: scale sizes and price increment (unset: no scale group)
    w.empties(3);
    // 76..84: hedgeType (empty), optOutSmartRouting, clearingAccount, clearingIntent, notHeld,
    // deltaNeutralContract (absent), algoStrategy (empty), solicited, whatIf
    w.str("").boolean(false).str("").str("").boolean(false).boolean(false).str("").boolean(false);
    // This flag and the branch below both follow from o.what_if, so a client that sees it set also
    // finds margin and commission figures in the order state.
    w.boolean(o.what_if.has_value());
    // 85..98: order state
    w.str(o.status);
    // Both branches must write 13 fields, 86 to 98: twelve figures and the commission currency.
    // Here these are 12 + 1, in the other branch 9 empty + 3 unset + 1 empty. A change to one
    // branch needs the same count in the other, or warningText and all after it move.
    if (o.what_if) {
        const WhatIfFigures& f = *o.what_if;
        const auto figure = [&](const std::optional<double>& value) {
            if (value)
                w.dbl(*value);
            else
                w.unset_double();
        };
        // The list order is the wire order: initial margin, maintenance margin and equity with
        // loan, first before the order, then their change, then after it, and last the commission
        // with its lower and upper bound. Pointers let the loop visit the optionals without
        // copying them.
        for (const auto* value :
             {&f.init_margin_before, &f.maint_margin_before, &f.equity_with_loan_before, &f.init_margin_change,
              &f.maint_margin_change, &f.equity_with_loan_change, &f.init_margin_after, &f.maint_margin_after,
              &f.equity_with_loan_after, &f.commission, &f.min_commission, &f.max_commission})
            figure(*value);
        w.str(f.commission_currency);
    } else {
        // An ordinary order has no figures. The nine margin fields go out as empty strings, but
        // the three commission fields as unset doubles.
        w.empties(9).unset_double().unset_double().unset_double().str("");
    }
    // 99..102: warningText, randomizeSize, randomizePrice, conditions count
    w.str(o.what_if ? o.what_if->warning_text : std::string()).boolean(false).boolean(false).num(0);
    // 103..110: adjusted order fields
    w.str("").unset_double().unset_double().unset_double().unset_double().unset_double().unset_double().num(0);
    // 111..114: softDollarTier (name, value, displayName), cashQty
    w.empties(3).unset_double();
    // 115..126
    w.boolean(false).boolean(false).boolean(false).boolean(false).unset_int().unset_int().boolean(false);
    // Fields 122 to 126: minTradeQty, minCompeteSize, competeAgainstBestOffset, midOffsetAtWhole
    // and midOffsetAtHalf. They are sent for each order type here, whereas decode_place_order
    // finds them only for certain types and exchanges.
    w.unset_int().unset_int().unset_double().unset_double().unset_double();
    // The tail grows with the version and must stay in this order, since a newer client reads each
    // addition after the older ones. At 182 the message ends with field 126; at 185 it has
    // customerAccount, professionalCustomer and bondAccruedInterest more; at 193 it has six more,
    // ending in extOperator and manualOrderIndicator.
    if (v >= kCustomerAccount) w.str("");
    if (v >= kProfessionalCustomer) w.boolean(false);
    if (v >= kBondAccruedInterest) w.str("");
    if (v >= kIncludeOvernight) w.boolean(false);
    if (v >= kCmeTaggingFieldsInOpenOrder) w.str("").unset_int();
    return w.framed();
}

std::string encode_open_order_end() {
    return FieldWriter{}.num(53).num(1).framed();
}

// Has no message version: the request id comes right after 11. The contract's exchange and the
// exchange of the fill are separate fields, and shares and price describe this fill while cum_qty
// and avg_price describe the order so far.
std::string encode_execution(int v, std::int64_t req_id, const ExecutionData& e) {
    FieldWriter w;
    w.num(11).num(req_id).num(e.order_id);
    contract_head(w, e.contract);
    w.str(e.contract.exchange).str(e.contract.currency).str(e.contract.local_symbol).str(e.contract.trading_class);
    w.str(e.exec_id).str(e.time).str(e.account).str(e.exchange).str(e.side).decimal(e.shares).dbl(e.price);
    // permId, clientId, liquidation, cumQty, avgPrice, orderRef, evRule, evMultiplier, modelCode, lastLiquidity
    w.num(e.perm_id).num(e.client_id).num(0).decimal(e.cum_qty).dbl(e.avg_price).str("").str("").str("").str("");
    w.num(1);
    if (v >= kPendingPriceRevision) w.boolean(false);
    return w.framed();
}

std::string encode_execution_end(std::int64_t req_id) {
    return FieldWriter{}.num(55).num(1).num(req_id).framed();
}

// Carries neither an order id nor a request id. The client matches it to an execution by exec_id,
// so this must be the very text that encode_execution sent.
std::string encode_commission_report(const CommissionData& c) {
    FieldWriter w;
    w.num(59).num(1).str(c.exec_id).dbl(c.commission).str(c.currency);
    // A fill without a realized result sends the unset marker, not 0, which would read as a trade
    // closed at break-even.
    c.realized_pnl ? w.dbl(*c.realized_pnl) : w.unset_double();
    w.unset_double().str("");  // yield, yieldRedemptionDate
    return w.framed();
}

// A list within a list, each preceded by its count, because the client has no other way to find
// where a sample ends. A sample with two derivative types takes 10 fields: five for the contract,
// the count 2, the two types, the description and the issuer id.
std::string encode_symbol_samples(std::int64_t req_id, const std::vector<SymbolSample>& samples) {
    FieldWriter w;
    w.num(79).num(req_id).num(static_cast<std::int64_t>(samples.size()));
    for (const auto& s : samples) {
        w.num(s.con_id).str(s.symbol).str(s.sec_type).str(s.primary_exchange).str(s.currency);
        w.num(static_cast<std::int64_t>(s.derivative_sec_types.size()));
        for (const auto& t : s.derivative_sec_types) w.str(t);
        w.str(s.description).str("");  // issuerId
    }
    return w.framed();
}

std::string encode_contract_data(int v, std::int64_t req_id, const ContractDetailsData& d) {
    const auto& c = d.contract;
    FieldWriter w;
    // This layout starts with the symbol rather than conId, and the empty last field is the
    // expiry.
    w.num(10).num(req_id).str(c.symbol).str(c.sec_type).str("");
    // From 182 a separate lastTradeDate follows the expiry. Both are empty here, but without the
    // second one the client would take the strike for it.
    if (v >= kLastTradeDate) w.str("");
    w.dbl(0.0).str("").str(c.exchange).str(c.currency).str(c.local_symbol).str(d.market_name).str(c.trading_class);
    // After the tick size come the multiplier, order types and exchanges, then priceMagnifier 1
    // and underConId 0.
    w.num(c.con_id).dbl(d.min_tick).str("").str(d.order_types).str(d.valid_exchanges).num(1).num(0);
    w.str(d.long_name).str(c.primary_exchange).str("").str(d.industry).str(d.category).str(d.subcategory);
    w.str(d.time_zone_id).str(d.trading_hours).str(d.liquid_hours).str("").str("");  // evRule, evMultiplier
    // The count is of tag and value pairs, not of fields: one ISIN entry gives 1 followed by two
    // fields.
    w.num(static_cast<std::int64_t>(d.sec_ids.size()));
    for (const auto& [tag, value] : d.sec_ids) w.str(tag).str(value);
    // aggGroup, underSymbol, underSecType, marketRuleIds, realExpirationDate, stockType
    w.num(1).str("").str("").str(d.market_rule_ids).str("").str(d.stock_type);
    // minSize, sizeIncrement, suggestedSizeIncrement
    w.decimal(d.size_increment).decimal(d.size_increment).decimal(100);
    // A count of ineligibility reasons; with 0 no reason fields follow.
    if (v >= kIneligibilityReasons) w.num(0);
    return w.framed();
}

std::string encode_contract_data_end(std::int64_t req_id) {
    return FieldWriter{}.num(52).num(1).num(req_id).framed();
}

std::string encode_tick_price(std::int64_t ticker_id, int tick_type, double price, double size, int attr_mask) {
    // Message version 6, as current TWS writes it: the size and the attribute mask follow.
    return FieldWriter{}.num(1).num(6).num(ticker_id).num(tick_type).dbl(price).decimal(size).num(attr_mask).framed();
}

std::string encode_tick_size(std::int64_t ticker_id, int tick_type, double size) {
    return FieldWriter{}.num(2).num(6).num(ticker_id).num(tick_type).decimal(size).framed();
}

std::string encode_tick_string(std::int64_t ticker_id, int tick_type, std::string_view value) {
    return FieldWriter{}.num(46).num(6).num(ticker_id).num(tick_type).str(value).framed();
}

std::string encode_market_data_type(std::int64_t req_id, int type) {
    return FieldWriter{}.num(58).num(1).num(req_id).num(type).framed();
}

std::string encode_tick_req_params(std::int64_t ticker_id, double min_tick, std::string_view bbo_exchange,
                                   int snapshot_permissions) {
    return FieldWriter{}.num(81).num(ticker_id).dbl(min_tick).str(bbo_exchange).num(snapshot_permissions).framed();
}

namespace {

// Runs a decoder body and turns the FieldError it throws at the first bad field into the error
// text of the expected. Other exceptions pass through to the caller. T must be named at each call,
// since it can't be deduced from the body.
template <class T, class F>
std::expected<T, std::string> reading(F&& body) {
    try {
        return body();
    } catch (const FieldError& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Demands that a decoder has used up the message. As fields have no names on the wire, a wrong
// version gate or a missed optional group often shows up only as fields left over, so this check
// keeps a shifted message from being accepted as a valid request.
void expect_end(const FieldReader& r, std::string_view message) {
    if (r.remaining() != 0)
        throw FieldError(cat(message, " has ", r.remaining(), " field(s) left over after field ", r.position() - 1));
}

// Reads eight fields, from conId to exchange, and stops there; the callers read primaryExchange
// and the rest themselves. Values that are not kept must still be read, because each call moves
// the reader on by one field.
ContractFields read_contract_without_primary(FieldReader& r) {
    ContractFields c;
    c.con_id = r.integer("conId");
    c.symbol = r.str("symbol");
    c.sec_type = r.str("secType");
    r.str("lastTradeDateOrContractMonth");
    r.dbl("strike");
    r.str("right");
    r.str("multiplier");
    c.exchange = r.str("exchange");
    return c;
}

}  // namespace

std::expected<StartApiRequest, std::string> decode_start_api(const std::vector<std::string>& fields) {
    return reading<StartApiRequest>([&] {
        FieldReader r(fields);
        r.integer("version");
        StartApiRequest req;
        auto id = r.integer("clientId");
        // Checked before the cast, which would otherwise turn an id such as 4294967297 into client
        // 1.
        if (id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max())
            throw FieldError("clientId is out of range");
        req.client_id = static_cast<int>(id);
        // The field may be absent altogether; one that is present but empty is read as an empty
        // string.
        if (r.remaining() > 0) req.optional_capabilities = r.str("optionalCapabilities");
        expect_end(r, "startApi");
        return req;
    });
}

// Walks the placeOrder layout field by field and keeps what the gateway acts on. The calls without
// a target are needed to reach the later fields. Some groups are present only when an earlier
// value says so, so each such value must be tested just as the client tested it when writing.
std::expected<PlaceOrderRequest, std::string> decode_place_order(const std::vector<std::string>& fields, int v) {
    return reading<PlaceOrderRequest>([&] {
        FieldReader r(fields);
        PlaceOrderRequest o;
        o.order_id = r.integer("orderId");
        o.contract = read_contract_without_primary(r);
        o.contract.primary_exchange = r.str("primaryExchange");
        o.contract.currency = r.str("currency");
        o.contract.local_symbol = r.str("localSymbol");
        o.contract.trading_class = r.str("tradingClass");
        r.str("secIdType");
        r.str("secId");
        o.action = r.str("action");
        auto quantity = r.dbl_or_unset("totalQuantity");
        // An empty quantity is refused here instead of being taken as 0. The number counts the
        // message id as field 0, so orderId is 1 and the action 16; it is fixed text and must
        // follow any change to the fields before it.
        if (!quantity) throw FieldError("field 17 (totalQuantity) is empty");
        o.total_quantity = *quantity;
        o.order_type = r.str("orderType");
        // Both prices stay optional, so an unset limit or stop price remains distinct from a price
        // of 0.
        o.lmt_price = r.dbl_or_unset("lmtPrice");
        o.aux_price = r.dbl_or_unset("auxPrice");
        o.tif = r.str("tif");
        o.oca_group = r.str("ocaGroup");
        o.account = r.str("account");
        r.str("openClose");
        r.integer("origin");
        r.str("orderRef");
        o.transmit = r.boolean("transmit");
        o.parent_id = r.integer("parentId");
        r.boolean("blockOrder");
        r.boolean("sweepToFill");
        r.integer("displaySize");
        r.integer("triggerMethod");
        r.boolean("outsideRth");
        r.boolean("hidden");
        // The test stands at this point because a combination order has its legs here, before
        // sharesAllocation. Reading on would take leg data for order fields.
        if (o.contract.sec_type == "BAG") throw FieldError("combination (BAG) orders are not served by this gateway");
        r.str("sharesAllocation");
        r.dbl("discretionaryAmt");
        r.str("goodAfterTime");
        r.str("goodTillDate");
        r.skip(3, "faGroup/faMethod/faPercentage");
        if (v < kFaProfileDesupport) r.str("faProfile");
        r.str("modelCode");
        r.integer("shortSaleSlot");
        r.str("designatedLocation");
        r.integer("exemptCode");
        o.oca_type = static_cast<int>(r.integer("ocaType"));
        r.str("rule80A");
        r.str("settlingFirm");
        r.boolean("allOrNone");
        r.int_or_unset("minQty");
        r.dbl_or_unset("percentOffset");
        o.etrade_only = r.boolean("eTradeOnly");
        o.firm_quote_only = r.boolean("firmQuoteOnly");
        r.dbl_or_unset("nbboPriceCap");
        r.int_or_unset("auctionStrategy");
        r.skip(5, "startingPrice/stockRefPrice/delta/stockRangeLower/stockRangeUpper");
        r.boolean("overridePercentageConstraints");
        r.dbl_or_unset("volatility");
        r.int_or_unset("volatilityType");
        auto delta_neutral_type = r.str("deltaNeutralOrderType");
        r.dbl_or_unset("deltaNeutralAuxPrice");
        // The group follows deltaNeutralAuxPrice, not the type that announces it, so the type is
        // kept until that field has been read.
        if (!delta_neutral_type.empty()) r.skip(8, "delta-neutral order fields");
        r.integer("continuousUpdate");
        r.int_or_unset("referencePriceType");
        r.dbl_or_unset("trailStopPrice");
        r.dbl_or_unset("trailingPercent");
        r.int_or_unset("scaleInitLevelSize");
        r.int_or_unset("scaleSubsLevelSize");
        auto scale_increment = r.dbl_or_unset("scalePriceIncrement");
        // Seven more fields follow only for a positive increment: 0.05 brings them, 0 or an unset
        // value does not.
        if (scale_increment && *scale_increment > 0.0) r.skip(7, "scale fields");
        r.str("scaleTable");
        r.str("activeStartTime");
        r.str("activeStopTime");
        // hedgeParam is on the wire only when hedgeType is not empty, so an order without a hedge
        // takes one field here and a hedged one two.
        if (!r.str("hedgeType").empty()) r.str("hedgeParam");
        r.boolean("optOutSmartRouting");
        r.str("clearingAccount");
        r.str("clearingIntent");
        r.boolean("notHeld");
        if (r.boolean("deltaNeutralContract")) r.skip(3, "delta-neutral contract");
        if (!r.str("algoStrategy").empty()) {
            auto count = r.integer("algoParams count");
            // Bounds the count before it is cast: a negative one would become a huge unsigned
            // number in the skip below. Each parameter is a tag and a value, so 3 parameters skip
            // 6 fields. An empty algoStrategy has no count at all.
            if (count < 0 || count > 1000) throw FieldError("algoParams count is out of range");
            r.skip(static_cast<std::size_t>(count) * 2, "algoParams");
        }
        r.str("algoId");
        o.what_if = r.boolean("whatIf");
        r.str("orderMiscOptions");
        r.boolean("solicited");
        r.boolean("randomizeSize");
        r.boolean("randomizePrice");
        if (o.order_type == "PEG BENCH") r.skip(5, "peg-to-benchmark fields");
        // Conditions have layouts that differ by type, so their length can't be derived from the
        // count. An order with conditions is therefore refused instead of being accepted without
        // them.
        if (r.integer("conditions count") != 0)
            throw FieldError("orders with conditions are not served by this gateway");
        r.str("adjustedOrderType");
        r.skip(5, "triggerPrice/lmtPriceOffset/adjustedStopPrice/adjustedStopLimitPrice/adjustedTrailingAmount");
        r.integer("adjustableTrailingUnit");
        r.str("extOperator");
        r.skip(2, "softDollarTier");
        r.dbl_or_unset("cashQty");
        r.skip(4, "mifid2 fields");
        r.boolean("dontUseAutoPriceForHedge");
        r.boolean("isOmsContainer");
        r.boolean("discretionaryUpToLimitPrice");
        r.boolean("usePriceMgmtAlgo");
        r.int_or_unset("duration");
        r.int_or_unset("postToAts");
        r.boolean("autoCancelParent");
        r.str("advancedErrorOverride");
        r.str("manualOrderTime");
        // Tells whether the two mid-offset fields follow. PEG MID always has them; PEG BEST has
        // them only if its competeAgainstBestOffset is infinite, the API's way of saying "up to
        // the midpoint". A PEG BEST order with offset 0.02 thus adds two fields here, and one with
        // an infinite offset adds four.
        bool mid_offsets = false;
        if (o.contract.exchange == "IBKRATS") r.int_or_unset("minTradeQty");
        if (o.order_type == "PEG BEST") {
            r.int_or_unset("minCompeteSize");
            auto offset = r.dbl_or_unset("competeAgainstBestOffset");
            mid_offsets = offset && std::isinf(*offset);
        } else if (o.order_type == "PEG MID") {
            mid_offsets = true;
        }
        if (mid_offsets) r.skip(2, "midOffsetAtWhole/midOffsetAtHalf");
        if (v >= kCustomerAccount) r.str("customerAccount");
        if (v >= kProfessionalCustomer) r.boolean("professionalCustomer");
        // The tail by version: at 186 customerAccount and professionalCustomer; at 189 these, the
        // two RFQ placeholders and includeOvernight; at 190 the placeholders are gone; at 192
        // manualOrderIndicator comes last, making four fields.
        if (v >= kRfqFields && v < kUndoRfqFields) r.skip(2, "RFQ placeholders");
        if (v >= kIncludeOvernight) r.boolean("includeOvernight");
        if (v >= kCmeTaggingFields) r.int_or_unset("manualOrderIndicator");
        expect_end(r, "placeOrder");
        return o;
    });
}

// The layout changed several times. After the message id come version, order id and time up to
// 186, six fields from 187 to 189, the first three again at 190 and 191, and from 192 four: order
// id, time, extOperator and manualOrderIndicator.
std::expected<CancelOrderRequest, std::string> decode_cancel_order(const std::vector<std::string>& fields, int v) {
    return reading<CancelOrderRequest>([&] {
        FieldReader r(fields);
        // From 192 the order id comes first. Reading a version there would take the order id for
        // it and then fail or cancel under a wrong id.
        if (v < kCmeTaggingFields) r.integer("version");
        CancelOrderRequest c;
        c.order_id = r.integer("orderId");
        c.manual_order_cancel_time = r.str("manualOrderCancelTime");
        if (v >= kRfqFields && v < kUndoRfqFields) {
            r.str("extOperator");
            r.str("externalUserId");
            r.int_or_unset("manualOrderIndicator");
        }
        if (v >= kCmeTaggingFields) {
            r.str("extOperator");
            r.int_or_unset("manualOrderIndicator");
        }
        expect_end(r, "cancelOrder");
        return c;
    });
}

// Group and tags are passed on as the client sent them; splitting the tag list is left to the
// caller.
std::expected<AccountSummaryRequest, std::string> decode_account_summary_request(
    const std::vector<std::string>& fields) {
    return reading<AccountSummaryRequest>([&] {
        FieldReader r(fields);
        r.integer("version");
        AccountSummaryRequest a;
        a.req_id = r.integer("reqId");
        a.group = r.str("group");
        a.tags = r.str("tags");
        expect_end(r, "reqAccountSummary");
        return a;
    });
}

std::expected<PnLRequest, std::string> decode_pnl_request(const std::vector<std::string>& fields) {
    return reading<PnLRequest>([&] {
        FieldReader r(fields);
        PnLRequest p;
        p.req_id = r.integer("reqId");
        p.account = r.str("account");
        p.model_code = r.str("modelCode");
        expect_end(r, "reqPnL");
        return p;
    });
}

// The layout of reqPnL with the contract id added at the end. Neither request has a message
// version, so the first field is already the request id.
std::expected<PnLSingleRequest, std::string> decode_pnl_single_request(const std::vector<std::string>& fields) {
    return reading<PnLSingleRequest>([&] {
        FieldReader r(fields);
        PnLSingleRequest p;
        p.req_id = r.integer("reqId");
        p.account = r.str("account");
        p.model_code = r.str("modelCode");
        p.con_id = r.integer("conId");
        expect_end(r, "reqPnLSingle");
        return p;
    });
}

std::expected<ContractDetailsRequest, std::string> decode_contract_details_request(
    const std::vector<std::string>& fields, int v) {
    return reading<ContractDetailsRequest>([&] {
        FieldReader r(fields);
        r.integer("version");
        ContractDetailsRequest d;
        d.req_id = r.integer("reqId");
        d.contract = read_contract_without_primary(r);
        d.contract.primary_exchange = r.str("primaryExchange");
        d.contract.currency = r.str("currency");
        d.contract.local_symbol = r.str("localSymbol");
        d.contract.trading_class = r.str("tradingClass");
        r.boolean("includeExpired");
        r.str("secIdType");
        r.str("secId");
        // The gate is the lowest negotiated version, so issuerId is expected on each connection
        // within the negotiated range.
        if (v >= kOldestServerVersion) r.str("issuerId");
        expect_end(r, "reqContractDetails");
        return d;
    });
}

std::expected<std::pair<std::int64_t, std::string>, std::string> decode_matching_symbols(
    const std::vector<std::string>& fields) {
    return reading<std::pair<std::int64_t, std::string>>([&] {
        FieldReader r(fields);
        auto id = r.integer("reqId");
        std::string pattern(r.str("pattern"));
        expect_end(r, "reqMatchingSymbols");
        return std::pair{id, pattern};
    });
}

// Serves requests that consist of a request id alone. The caller must know whether the message
// type has a version field: with versioned false, a message holding 1 and 42 would yield id 1, and
// is refused only because expect_end finds the 42 left over.
std::expected<std::int64_t, std::string> decode_request_id(const std::vector<std::string>& fields, bool versioned) {
    return reading<std::int64_t>([&] {
        FieldReader r(fields);
        if (versioned) r.integer("version");
        auto id = r.integer("reqId");
        expect_end(r, "request");
        return id;
    });
}

std::expected<ExecutionsRequest, std::string> decode_executions_request(const std::vector<std::string>& fields) {
    return reading<ExecutionsRequest>([&] {
        FieldReader r(fields);
        r.integer("version");
        ExecutionsRequest m;
        m.req_id = r.integer("reqId");
        // An empty clientId is read as 0.
        m.client_id = r.int_or_unset("clientId").value_or(0);
        m.account = std::string(r.str("acctCode"));
        // time, symbol, secType, exchange, side; from server 200 lastNDays and specificDates follow
        r.skip(5, "filter");
        // Returns without expect_end, unlike the other decoders, so that the further filter fields
        // of newer clients don't make the request fail.
        return m;
    });
}

std::expected<MktDataRequest, std::string> decode_mkt_data_request(const std::vector<std::string>& fields) {
    return reading<MktDataRequest>([&] {
        FieldReader r(fields);
        r.integer("version");
        MktDataRequest m;
        m.ticker_id = r.integer("tickerId");
        m.contract = read_contract_without_primary(r);
        m.contract.primary_exchange = r.str("primaryExchange");
        m.contract.currency = r.str("currency");
        m.contract.local_symbol = r.str("localSymbol");
        m.contract.trading_class = r.str("tradingClass");
        // Combo legs follow only for a BAG contract.
        if (m.contract.sec_type == "BAG") {
            // Unlike placeOrder, a combination is accepted here: its legs, four fields each, are
            // stepped over, so two legs skip 8 fields. They are not kept in the request.
            auto legs = r.integer("comboLegsCount");
            for (std::int64_t i = 0; i < legs; ++i) r.skip(4, "comboLeg");
        }
        // The flag is always on the wire; the three fields of the delta-neutral contract follow
        // only when it is set.
        if (r.boolean("deltaNeutralContract")) r.skip(3, "deltaNeutralContract");
        m.generic_ticks = r.str("genericTickList");
        m.snapshot = r.boolean("snapshot");
        m.regulatory_snapshot = r.boolean("regulatorySnapshot");
        r.str("mktDataOptions");
        expect_end(r, "reqMktData");
        return m;
    });
}

std::expected<int, std::string> decode_market_data_type_request(const std::vector<std::string>& fields) {
    return reading<int>([&] {
        FieldReader r(fields);
        r.integer("version");
        auto type = r.integer("marketDataType");
        expect_end(r, "reqMarketDataType");
        return static_cast<int>(type);
    });
}

}  // namespace tessmoor::sim::tws
