// Encoding of the requests and decoding of the incoming messages, by server version.
#include "tws/messages.hpp"

#include "tws/codec.hpp"

#include <charconv>
#include <cmath>

namespace tessmoor::tws {

namespace {

// Strike, con id and friends go out empty when they carry no value, as the widely used clients
// send them for a plain stock contract.
void write_contract(FieldWriter& w, const Contract& c, bool with_primary_exchange) {
    // Fields go out in a fixed order and count, because the receiver knows them only by position.
    // A contract with con_id 0 and strike 0.0 thus sends two empty fields there, not two "0"
    // texts. Texts are checked by the writer, and the caller learns of a bad one from take().
    w.integer_or_empty(c.con_id != 0 ? std::optional<std::int64_t>(c.con_id) : std::nullopt);
    w.text(c.symbol, "symbol");
    w.text(c.sec_type, "security type");
    w.text(c.last_trade_date_or_contract_month, "contract month");
    w.number_or_empty(c.strike != 0.0 ? std::optional<double>(c.strike) : std::nullopt, "strike");
    w.text(c.right, "right");
    w.text(c.multiplier, "multiplier");
    w.text(c.exchange, "exchange");
    if (with_primary_exchange) w.text(c.primary_exchange, "primary exchange");
    w.text(c.currency, "currency");
    w.text(c.local_symbol, "local symbol");
    w.text(c.trading_class, "trading class");
}

// Holds the place of `count` fields the terminal doesn't set. Each call must match the number of
// names in the comment beside it: one empty too many or too few moves every later field to the
// wrong position.
void empties(FieldWriter& w, int count) {
    for (int i = 0; i < count; ++i) w.empty();
}

// Builds messages made of integers alone; simple({17, 1}) gives "17" and "1", each NUL-terminated.
// The writer refuses bad texts and non-finite numbers, neither of which can occur here, so take()
// is dereferenced without a check. A message with a text field must return a Result instead.
std::string simple(std::initializer_list<std::int64_t> values) {
    FieldWriter w;
    for (auto v : values) w.integer(v);
    return *w.take();
}

// Reads a count field; a negative count means none.
std::int32_t read_count(FieldReader& r) {
    // An empty count field reads as 0 as well, so callers can loop up to the result without
    // testing it; a count of -1 simply skips the loop.
    std::int32_t n = r.int32();
    return n < 0 ? 0 : n;
}

// The version field is passed over unused; the layout is chosen by the negotiated server version.
// The id may name a request, a ticker or an order, and sorting that out is left to the code that
// routes the notice.
ErrorNotice decode_error(FieldReader& r, int sv) {
    ErrorNotice m;
    r.raw();  // version
    m.id = r.int32();
    m.code = r.int32();
    std::string_view text = r.raw();
    m.text = sv >= min_server::ENCODE_MSG_ASCII7 ? unescape_unicode(text) : std::string(text);
    // The rejection details are read only if a field is still left, so a notice that ends after
    // its text decodes normally and leaves them at their default.
    if (sv >= min_server::ADVANCED_ORDER_REJECT && !r.at_end()) m.advanced_order_reject_json = r.text();
    return m;
}

// Splits the comma-separated list, trims spaces and drops blank items. "DU1, DU2," gives "DU1",
// then " DU2" trimmed to "DU2", and the trailing comma leaves an empty rest that ends the loop.
ManagedAccounts decode_managed_accounts(FieldReader& r) {
    ManagedAccounts m;
    r.raw();  // version
    std::string_view list = r.raw();
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (!item.empty()) m.accounts.emplace_back(item);
        // The last item has no comma after it. Without this break, npos + 1 would wrap to 0,
        // remove_prefix would take nothing off and the loop would never end.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return m;
}

// One server version changes both ends of this message: from MARKET_CAP_PRICE on the leading
// version field is gone and a market cap price follows why_held. The two tests must use the same
// threshold.
OrderStatus decode_order_status(FieldReader& r, int sv) {
    OrderStatus m;
    if (sv < min_server::MARKET_CAP_PRICE) r.raw();  // version
    m.order_id = r.int32();
    m.status = r.text();
    m.filled = r.decimal();
    m.remaining = r.decimal();
    m.avg_fill_price = r.number();
    m.perm_id = r.int64();
    m.parent_id = r.int32();
    m.last_fill_price = r.number();
    m.client_id = r.int32();
    m.why_held = r.text();
    if (sv >= min_server::MARKET_CAP_PRICE) m.mkt_cap_price = r.number_or_unset();
    return m;
}

// The contract as openOrder and position carry it, from conId to localSymbol.
void read_contract(FieldReader& r, Contract& c) {
    // Stops before the trading class, since a position message carries that only from its version
    // 2 on; callers read it themselves. The order differs from write_contract, which also has a
    // primary exchange, and from contractData, so neither can share this helper.
    c.con_id = r.int32();
    c.symbol = r.text();
    c.sec_type = r.text();
    c.last_trade_date_or_contract_month = r.text();
    c.strike = r.number();
    c.right = r.text();
    c.multiplier = r.text();
    c.exchange = r.text();
    c.currency = r.text();
    c.local_symbol = r.text();
}

// Walks the whole message by position. Fields the terminal doesn't keep still have to be read or
// skipped, because the wanted ones (oca_type, parent_id, what_if, status) lie behind them; one
// field miscounted shifts everything after it. Several blocks are present only when an earlier
// field says so, and those fields are therefore kept in locals.
OpenOrder decode_open_order(FieldReader& r, int sv) {
    OpenOrder m;
    if (sv < min_server::ORDER_CONTAINER) r.raw();  // version
    m.order_id = r.int32();
    Contract& c = m.contract;
    read_contract(r, c);
    c.trading_class = r.text();
    m.action = r.text();
    m.total_quantity = r.decimal();
    m.order_type = r.text();
    m.limit_price = r.number_or_unset();
    m.aux_price = r.number_or_unset();
    m.tif = r.text();
    m.oca_group = r.text();
    m.account = r.text();
    r.raw();    // openClose
    r.int32();  // origin
    m.order_ref = r.text();
    m.client_id = r.int32();
    m.perm_id = r.int64();
    r.boolean();  // outsideRth
    r.boolean();  // hidden
    r.number();   // discretionaryAmt
    r.skip(5);    // goodAfterTime, sharesAllocation, faGroup, faMethod, faPercentage
    if (sv < min_server::FA_PROFILE_DESUPPORT) r.raw();  // faProfile
    r.skip(4);                                           // modelCode, goodTillDate, rule80A, percentOffset
    r.raw();                                             // settlingFirm
    r.int32();                                           // shortSaleSlot
    r.raw();                                             // designatedLocation
    r.int32();                                           // exemptCode
    r.int32();                                           // auctionStrategy
    r.skip(5);                                           // startingPrice .. stockRangeUpper
    r.skip(1);                                           // displaySize
    r.boolean();                                         // blockOrder
    r.boolean();                                         // sweepToFill
    r.boolean();                                         // allOrNone
    r.skip(1);                                           // minQty
    m.oca_type = r.int32();
    r.skip(3);  // eTradeOnly, firmQuoteOnly, nbboPriceCap
    m.parent_id = r.int32();
    r.int32();  // triggerMethod
    r.skip(2);  // volatility, volatilityType
    // Kept until the next field has been passed: deltaNeutralAuxPrice is there whether or not a
    // type is given, and the eight leg fields follow it only for a non-empty type.
    std::string_view delta_neutral_type = r.raw();
    r.skip(1);                                   // deltaNeutralAuxPrice
    if (!delta_neutral_type.empty()) r.skip(8);  // the delta-neutral leg's eight fields
    r.skip(2);                                   // continuousUpdate, referencePriceType
    r.skip(4);                                   // trailStopPrice, trailingPercent, basisPoints, basisPointsType
    r.raw();                                     // comboLegsDescription
    // Three counted lists follow one another, with 8, 1 and 2 fields per entry. Two legs, two leg
    // prices and one routing parameter take 1+16, 1+2 and 1+2 fields, 23 in all. Each count can be
    // read only after the previous list has been skipped completely.
    std::int32_t legs = read_count(r);
    for (std::int32_t i = 0; i < legs; ++i) r.skip(8);
    std::int32_t leg_prices = read_count(r);
    for (std::int32_t i = 0; i < leg_prices; ++i) r.skip(1);
    std::int32_t routing_params = read_count(r);
    for (std::int32_t i = 0; i < routing_params; ++i) r.skip(2);
    r.skip(2);  // scaleInitLevelSize, scaleSubsLevelSize
    // Seven more scale fields are sent only for a positive increment. An empty or maximum-double
    // field reads as unset, so neither it nor 0 skips anything.
    std::optional<double> scale_increment = r.number_or_unset();
    if (scale_increment && *scale_increment > 0.0) r.skip(7);
    std::string_view hedge_type = r.raw();
    if (!hedge_type.empty()) r.skip(1);  // hedgeParam
    r.boolean();                         // optOutSmartRouting
    r.skip(2);                           // clearingAccount, clearingIntent
    r.boolean();                         // notHeld
    // The flag is itself a field and is consumed either way; the three contract fields exist only
    // when it is true.
    if (r.boolean()) r.skip(3);          // deltaNeutralContract: conId, delta, price
    std::string_view algo = r.raw();
    // Without an algo name even the parameter count is absent, so reading one here would swallow
    // the solicited flag.
    if (!algo.empty()) {
        std::int32_t params = read_count(r);
        for (std::int32_t i = 0; i < params; ++i) r.skip(2);
    }
    r.boolean();  // solicited
    m.what_if = r.boolean();
    m.status = r.text();
    // A message cut short after the status says nothing of the figures; one that goes on has them all.
    if (r.at_end()) return m;
    // The figures below are filled in place in the returned record; a message that ended at the
    // status has left them all at their defaults.
    OrderStateFigures& f = m.state;
    // The pointers stand in wire order: the three "before" values, the three changes, the three
    // "after" values. They stay text, so a maximum-double "no value" remains in them as TWS wrote
    // it, while the commissions below turn it into an absent value.
    for (std::string* text : {&f.init_margin_before, &f.maint_margin_before, &f.equity_with_loan_before,
                              &f.init_margin_change, &f.maint_margin_change, &f.equity_with_loan_change,
                              &f.init_margin_after, &f.maint_margin_after, &f.equity_with_loan_after})
        *text = r.text();
    f.commission = r.number_or_unset();
    f.min_commission = r.number_or_unset();
    f.max_commission = r.number_or_unset();
    f.commission_currency = r.text();
    f.warning_text = r.text();
    return m;
}

// This message is laid out by its own version field, not by the server version: the trading class
// needs version 2 and the average cost version 3. A version 2 row therefore has its trading class
// read and keeps the default avg_cost.
PositionRow decode_position(FieldReader& r) {
    PositionRow m;
    std::int32_t version = r.int32();
    m.account = r.text();
    Contract& c = m.contract;
    read_contract(r, c);
    if (version >= 2) c.trading_class = r.text();
    m.position = r.decimal();
    if (version >= 3) m.avg_cost = r.number();
    return m;
}

// The layout from server 136 on, without a version: every version-gated field is there.
Execution decode_execution(FieldReader& r) {
    // Carries the request id first, unlike openOrder and position, so that answers can be told
    // apart by request. exec_id is the key under which the separate commission report later names
    // the same fill.
    Execution m;
    m.req_id = r.int32();
    m.order_id = r.int32();
    read_contract(r, m.contract);
    m.contract.trading_class = r.text();
    m.exec_id = r.text();
    m.time = r.text();
    m.account = r.text();
    m.exchange = r.text();
    m.side = r.text();
    m.shares = r.decimal();
    m.price = r.number();
    m.perm_id = r.int64();
    m.client_id = r.int32();
    r.raw();  // liquidation
    m.cum_qty = r.decimal();
    m.avg_price = r.number();
    // The message may stop here or after modelCode; what has been read so far is returned as a
    // complete execution, the rest keeping its defaults.
    if (r.at_end()) return m;
    r.raw();  // orderRef
    r.raw();  // evRule
    r.raw();  // evMultiplier
    r.raw();  // modelCode
    if (r.at_end()) return m;
    // Parsed by hand rather than with int32(), so that an odd value costs only this field and not
    // the whole execution. "2" is stored; "2x" stops at the x, fails the end test and leaves
    // last_liquidity at its default.
    const std::string_view liquidity = r.raw();
    std::int32_t code = 0;
    const auto [end, ec] = std::from_chars(liquidity.data(), liquidity.data() + liquidity.size(), code);
    if (ec == std::errc{} && end == liquidity.data() + liquidity.size()) m.last_liquidity = code;
    return m;
}

// A money figure of a commission report: one that is not a number, not finite or TWS's "not
// available" is absent, so that a blank shows rather than a wrong figure, and the rest of the
// report (the commission of a fill) is kept.
std::optional<double> report_figure(std::string_view field) {
    // The whole field must be a number: "1.05" gives 1.05, while "1.05x" leaves `end` before the x
    // and gives nothing. An empty field fails the same way.
    double value = 0.0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (field.empty() || ec != std::errc{} || end != field.data() + field.size()) return std::nullopt;
    // from_chars accepts "inf" and "nan" as numbers, so they have to be turned away separately, as
    // does the maximum double that stands for "not available".
    if (!std::isfinite(value) || value == UNSET_DOUBLE) return std::nullopt;
    return value;
}

// There is no request id here; the report can be matched to its execution only by exec_id. After
// the commission each field is preceded by an end test, so a report may stop at any of them.
CommissionReport decode_commission_report(FieldReader& r) {
    CommissionReport m;
    r.raw();  // version
    m.exec_id = r.text();
    m.commission = report_figure(r.raw());
    // A report cut short keeps what it has: the commission of the fill is worth keeping alone.
    if (r.at_end()) return m;
    m.currency = r.text();
    if (r.at_end()) return m;
    m.realized_pnl = report_figure(r.raw());
    if (r.at_end()) return m;
    m.yield = report_figure(r.raw());
    if (r.at_end()) return m;
    const std::string_view date = r.raw();
    // from_chars writes straight into the record and may store a leading part of the field:
    // "2030x" leaves 2030 there. The reset below makes sure that a date only partly understood
    // ends as 0.
    const auto [end, ec] = std::from_chars(date.data(), date.data() + date.size(), m.yield_redemption_date);
    if (ec != std::errc{} || end != date.data() + date.size()) m.yield_redemption_date = 0;
    return m;
}

// The value stays text because its meaning depends on the tag: some tags carry amounts, others
// such as AccountType carry words.
AccountSummaryRow decode_account_summary(FieldReader& r) {
    AccountSummaryRow m;
    r.raw();  // version
    m.req_id = r.int32();
    m.account = r.text();
    m.tag = r.text();
    m.value = r.text();
    m.currency = r.text();
    return m;
}

// No version field comes before the request id. The unrealized and realized figures each depend on
// the server version, and an unset figure is absent rather than a huge number.
PnL decode_pnl(FieldReader& r, int sv) {
    PnL m;
    m.req_id = r.int32();
    m.daily = r.number_or_unset();
    if (sv >= min_server::UNREALIZED_PNL) m.unrealized = r.number_or_unset();
    if (sv >= min_server::REALIZED_PNL) m.realized = r.number_or_unset();
    return m;
}

// Like pnl, but with the position before the daily figure and the value after the two gated ones;
// reading the value earlier would take the unrealized figure for it on servers that send one.
PnLSingle decode_pnl_single(FieldReader& r, int sv) {
    PnLSingle m;
    m.req_id = r.int32();
    m.position = r.decimal();
    m.daily = r.number_or_unset();
    if (sv >= min_server::UNREALIZED_PNL) m.unrealized = r.number_or_unset();
    if (sv >= min_server::REALIZED_PNL) m.realized = r.number_or_unset();
    m.value = r.number_or_unset();
    return m;
}

// A counted list whose entries vary in length, since each holds a counted list of its own. An
// entry with two derivative types takes 5 + 1 + 2 fields, and two more where the server sends
// description and issuer id. A count of 0 gives an empty answer, not an error.
SymbolSamples decode_symbol_samples(FieldReader& r, int sv) {
    SymbolSamples m;
    m.req_id = r.int32();
    std::int32_t count = read_count(r);
    for (std::int32_t i = 0; i < count; ++i) {
        ContractDescription d;
        d.con_id = r.int32();
        d.symbol = r.text();
        d.sec_type = r.text();
        d.primary_exchange = r.text();
        d.currency = r.text();
        std::int32_t derivatives = read_count(r);
        for (std::int32_t j = 0; j < derivatives; ++j) d.derivative_sec_types.push_back(r.text());
        // These two belong to every entry, so they must be read inside the loop, before the next
        // entry's con_id.
        if (sv >= min_server::BOND_ISSUERID) {
            d.description = r.text();
            d.issuer_id = r.text();
        }
        m.descriptions.push_back(std::move(d));
    }
    return m;
}

// Drops empty pieces but, unlike the account list, trims no spaces: "a;;b;" gives "a" and "b". A
// text without a semicolon gives one item, and an empty text none.
std::vector<std::string> split_hours(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto semi = text.find(';');
        std::string_view item = text.substr(0, semi);
        if (!item.empty()) out.emplace_back(item);
        // Needed for the last piece: with no semicolon found, npos + 1 wraps to 0 and nothing
        // would be removed from the text.
        if (semi == std::string_view::npos) break;
        text.remove_prefix(semi + 1);
    }
    return out;
}

// The contract's fields come in an order of their own here: con_id stands behind the trading
// class, the multiplier behind min_tick and the primary exchange behind the long name.
// read_contract therefore can't be used.
ContractData decode_contract_data(FieldReader& r, int sv) {
    ContractData m;
    if (sv < min_server::SIZE_RULES) r.raw();  // version
    m.req_id = r.int32();
    ContractDetails& d = m.details;
    Contract& c = d.contract;
    c.symbol = r.text();
    c.sec_type = r.text();
    c.last_trade_date_or_contract_month = r.text();
    if (sv >= min_server::LAST_TRADE_DATE) r.raw();  // lastTradeDate
    c.strike = r.number();
    c.right = r.text();
    c.exchange = r.text();
    c.currency = r.text();
    c.local_symbol = r.text();
    d.market_name = r.text();
    c.trading_class = r.text();
    c.con_id = r.int32();
    d.min_tick = r.number();
    // Goes together with the version field at the top: servers from SIZE_RULES on send neither,
    // and have the size fields near the end instead.
    if (sv < min_server::SIZE_RULES) r.raw();  // mdSizeMultiplier
    c.multiplier = r.text();
    d.order_types = r.text();
    d.valid_exchanges = r.text();
    r.int32();  // priceMagnifier
    r.int32();  // underConId
    std::string_view long_name = r.raw();
    // The same rule as for error texts: only servers from ENCODE_MSG_ASCII7 on escape non-ASCII
    // characters in the name.
    d.long_name = sv >= min_server::ENCODE_MSG_ASCII7 ? unescape_unicode(long_name) : std::string(long_name);
    c.primary_exchange = r.text();
    r.skip(4);  // contractMonth, industry, category, subcategory
    d.time_zone_id = r.text();
    // Only the trading hours are split into their sessions; the liquid hours below keep their
    // semicolons.
    d.trading_hours = split_hours(r.raw());
    d.liquid_hours = r.text();
    r.skip(2);  // evRule, evMultiplier
    std::int32_t sec_ids = read_count(r);
    for (std::int32_t i = 0; i < sec_ids; ++i) r.skip(2);
    r.skip(1);  // aggGroup
    r.skip(2);  // underSymbol, underSecType
    r.skip(1);  // marketRuleIds
    r.skip(1);  // realExpirationDate
    d.stock_type = r.text();
    // The suggested increment isn't kept but has to be consumed, because the fund and
    // ineligibility fields come after it.
    if (sv >= min_server::SIZE_RULES) {
        d.min_size = r.decimal();
        d.size_increment = r.decimal();
        r.decimal();  // suggestedSizeIncrement
    }
    // Depends on the security type read near the top. For any other type these 17 fields aren't
    // sent, and skipping them would run over the ineligibility count.
    if (sv >= min_server::FUND_DATA_FIELDS && c.sec_type == "FUND") r.skip(17);
    if (sv >= min_server::INELIGIBILITY_REASONS) {
        std::int32_t reasons = read_count(r);
        for (std::int32_t i = 0; i < reasons; ++i) r.skip(2);
    }
    return m;
}

// Here the version is kept, as it decides the layout: the size comes with version 2 and the
// attribute mask with version 3. A version 1 tick leaves both at their defaults.
TickPrice decode_tick_price(FieldReader& r) {
    TickPrice m;
    std::int32_t version = r.int32();
    m.ticker_id = r.int32();
    m.tick_type = r.int32();
    m.price = r.number_or_unset();
    if (version >= 2) m.size = r.decimal();
    if (version >= 3) m.attr_mask = r.int32();
    return m;
}

// Empty or unset sizes come out as absent, so a reader can tell "no size" from a size of 0.
TickSize decode_tick_size(FieldReader& r) {
    TickSize m;
    r.raw();  // version
    m.ticker_id = r.int32();
    m.tick_type = r.int32();
    m.size = r.decimal();
    return m;
}

// The value is handed on unparsed; what it means depends on tick_type.
TickString decode_tick_string(FieldReader& r) {
    TickString m;
    r.raw();  // version
    m.ticker_id = r.int32();
    m.tick_type = r.int32();
    m.value = r.text();
    return m;
}

// number() reads an empty field as 0, so unlike a tick price this value is never absent.
TickGeneric decode_tick_generic(FieldReader& r) {
    TickGeneric m;
    r.raw();  // version
    m.ticker_id = r.int32();
    m.tick_type = r.int32();
    m.value = r.number();
    return m;
}

// The id is the ticker id of the market data request, although the field is called req_id;
// ticker_of relies on that.
MarketDataType decode_market_data_type(FieldReader& r) {
    MarketDataType m;
    r.raw();  // version
    m.req_id = r.int32();
    m.type = r.int32();
    return m;
}

// Unlike the other tick messages this one has no version field, so the ticker id comes first.
TickReqParams decode_tick_req_params(FieldReader& r) {
    TickReqParams m;
    m.ticker_id = r.int32();
    m.min_tick = r.number();
    m.bbo_exchange = r.text();
    m.snapshot_permissions = r.int32();
    return m;
}

// Serves the messages made of just a version and one id: the next valid order id and the end
// markers that name their request.
std::int32_t skip_version_read_id(FieldReader& r) {
    r.raw();  // version
    return r.int32();
}

// Used only for the text of a decoding failure, when there is no Message yet that message_name
// could name. A message newly decoded in decode_message needs its case here too, or its failures
// are reported as "unknown".
const char* name_of_id(int id) {
    switch (id) {
        case in_id::ORDER_STATUS: return "orderStatus";
        case in_id::ERR_MSG: return "error";
        case in_id::OPEN_ORDER: return "openOrder";
        case in_id::NEXT_VALID_ID: return "nextValidId";
        case in_id::CONTRACT_DATA: return "contractData";
        case in_id::MANAGED_ACCTS: return "managedAccounts";
        case in_id::CONTRACT_DATA_END: return "contractDataEnd";
        case in_id::OPEN_ORDER_END: return "openOrderEnd";
        case in_id::POSITION_DATA: return "position";
        case in_id::POSITION_END: return "positionEnd";
        case in_id::ACCOUNT_SUMMARY: return "accountSummary";
        case in_id::ACCOUNT_SUMMARY_END: return "accountSummaryEnd";
        case in_id::SYMBOL_SAMPLES: return "symbolSamples";
        case in_id::PNL: return "pnl";
        case in_id::PNL_SINGLE: return "pnlSingle";
        case in_id::TICK_PRICE: return "tickPrice";
        case in_id::TICK_SIZE: return "tickSize";
        case in_id::TICK_STRING: return "tickString";
        case in_id::TICK_GENERIC: return "tickGeneric";
        case in_id::MARKET_DATA_TYPE: return "marketDataType";
        case in_id::TICK_REQ_PARAMS: return "tickReqParams";
        case in_id::EXECUTION_DATA: return "execDetails";
        case in_id::EXECUTION_DATA_END: return "execDetailsEnd";
        case in_id::COMMISSION_REPORT: return "commissionReport";
        default: return "unknown";
    }
}

}  // namespace

// The first field selects the decoder and the rest is read by position. Bad input comes back as a
// Protocol error, never as a DecodeFailure. Fields left over after a decoder has finished are
// ignored, so a longer message from a newer server still decodes as long as the additions come
// last.
Result<Message> decode_message(std::string_view payload, int sv) {
    FieldReader r(payload);
    std::int32_t id = 0;
    try {
        if (r.at_end()) return fail(ErrorKind::Protocol, "TWS sent an empty message");
        id = r.int32();
    } catch (const DecodeFailure&) {
        // Handled apart from the decoders below, since without an id the error text has no message
        // to name.
        return fail(ErrorKind::Protocol, "TWS sent a message whose id is not a number");
    }
    try {
        switch (id) {
            case in_id::ERR_MSG: return decode_error(r, sv);
            case in_id::NEXT_VALID_ID: return NextValidId{skip_version_read_id(r)};
            case in_id::MANAGED_ACCTS: return decode_managed_accounts(r);
            case in_id::ORDER_STATUS: return decode_order_status(r, sv);
            case in_id::OPEN_ORDER: return decode_open_order(r, sv);
            // The end markers for open orders and positions carry no request id, so nothing more
            // is read. Their answers can't be told apart by request, which is why only one such
            // request may run at a time.
            case in_id::OPEN_ORDER_END: return OpenOrderEnd{};
            case in_id::POSITION_DATA: return decode_position(r);
            case in_id::POSITION_END: return PositionEnd{};
            case in_id::ACCOUNT_SUMMARY: return decode_account_summary(r);
            case in_id::ACCOUNT_SUMMARY_END: return AccountSummaryEnd{skip_version_read_id(r)};
            case in_id::PNL: return decode_pnl(r, sv);
            case in_id::PNL_SINGLE: return decode_pnl_single(r, sv);
            case in_id::SYMBOL_SAMPLES: return decode_symbol_samples(r, sv);
            case in_id::CONTRACT_DATA: return decode_contract_data(r, sv);
            case in_id::CONTRACT_DATA_END: return ContractDataEnd{skip_version_read_id(r)};
            case in_id::TICK_PRICE: return decode_tick_price(r);
            case in_id::TICK_SIZE: return decode_tick_size(r);
            case in_id::TICK_STRING: return decode_tick_string(r);
            case in_id::TICK_GENERIC: return decode_tick_generic(r);
            case in_id::MARKET_DATA_TYPE: return decode_market_data_type(r);
            case in_id::TICK_REQ_PARAMS: return decode_tick_req_params(r);
            case in_id::EXECUTION_DATA: return decode_execution(r);
            case in_id::EXECUTION_DATA_END: return ExecutionEnd{skip_version_read_id(r)};
            case in_id::COMMISSION_REPORT: return decode_commission_report(r);
            // An id without a decoder is no error: the message is passed on with its id only, and
            // its fields stay unread.
            default: return OtherMessage{id};
        }
    } catch (const DecodeFailure& e) {
        return fail(ErrorKind::Protocol, std::string("malformed ") + name_of_id(id) + " message from TWS: " + e.what());
    }
}

// The visitor has no catch-all overload, so a type added to Message doesn't compile until it is
// given a name here. The names match those of name_of_id.
std::string message_name(const Message& message) {
    struct Visitor {
        std::string operator()(const ErrorNotice&) const { return "error"; }
        std::string operator()(const NextValidId&) const { return "nextValidId"; }
        std::string operator()(const ManagedAccounts&) const { return "managedAccounts"; }
        std::string operator()(const OrderStatus&) const { return "orderStatus"; }
        std::string operator()(const OpenOrder&) const { return "openOrder"; }
        std::string operator()(const OpenOrderEnd&) const { return "openOrderEnd"; }
        std::string operator()(const PositionRow&) const { return "position"; }
        std::string operator()(const PositionEnd&) const { return "positionEnd"; }
        std::string operator()(const AccountSummaryRow&) const { return "accountSummary"; }
        std::string operator()(const AccountSummaryEnd&) const { return "accountSummaryEnd"; }
        std::string operator()(const PnL&) const { return "pnl"; }
        std::string operator()(const PnLSingle&) const { return "pnlSingle"; }
        std::string operator()(const SymbolSamples&) const { return "symbolSamples"; }
        std::string operator()(const ContractData&) const { return "contractData"; }
        std::string operator()(const ContractDataEnd&) const { return "contractDataEnd"; }
        std::string operator()(const TickPrice&) const { return "tickPrice"; }
        std::string operator()(const TickSize&) const { return "tickSize"; }
        std::string operator()(const TickString&) const { return "tickString"; }
        std::string operator()(const TickGeneric&) const { return "tickGeneric"; }
        std::string operator()(const MarketDataType&) const { return "marketDataType"; }
        std::string operator()(const TickReqParams&) const { return "tickReqParams"; }
        std::string operator()(const Execution&) const { return "execDetails"; }
        std::string operator()(const ExecutionEnd&) const { return "execDetailsEnd"; }
        std::string operator()(const CommissionReport&) const { return "commissionReport"; }
        std::string operator()(const OtherMessage& m) const { return "message " + std::to_string(m.msg_id); }
    };
    return std::visit(Visitor{}, message);
}

// Gives the id for the six market data messages and nothing for all others. An error notice gives
// nothing either, even when its id is a ticker's, because the notice alone doesn't show what kind
// of id it holds.
std::optional<std::int32_t> ticker_of(const Message& message) {
    if (const auto* m = std::get_if<TickPrice>(&message)) return m->ticker_id;
    if (const auto* m = std::get_if<TickSize>(&message)) return m->ticker_id;
    if (const auto* m = std::get_if<TickString>(&message)) return m->ticker_id;
    if (const auto* m = std::get_if<TickGeneric>(&message)) return m->ticker_id;
    if (const auto* m = std::get_if<MarketDataType>(&message)) return m->req_id;
    if (const auto* m = std::get_if<TickReqParams>(&message)) return m->ticker_id;
    return std::nullopt;
}

// --- handshake ---------------------------------------------------------------------------------

std::string encode_handshake(int min_version, int max_version) {
    // Equal bounds are sent as one version, different ones as a range: 100 and 187 give
    // "v100..187", while 176 twice gives "v176".
    std::string range = "v" + std::to_string(min_version);
    if (max_version != min_version) range += ".." + std::to_string(max_version);
    // The explicit length keeps the NUL as a fourth byte; built from the plain literal, the string
    // would end at "API".
    std::string out("API\0", 4);
    // The length goes out as four bytes, highest first, and counts the range text only, not the
    // four bytes before it. "v100..187" has 9 characters, so the bytes are 0, 0, 0, 9.
    std::uint32_t n = static_cast<std::uint32_t>(range.size());
    out.push_back(static_cast<char>((n >> 24) & 0xFF));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
    out += range;
    return out;
}

// The server's first answer has no message id, so it can't go through decode_message. It must
// consist of exactly a version number and a time text; a further field or a version that isn't a
// number gives nullopt.
std::optional<std::pair<int, std::string>> decode_server_hello(std::string_view payload) {
    FieldReader r(payload);
    try {
        std::int32_t version = r.int32();
        std::string time = r.text();
        if (!r.at_end()) return std::nullopt;
        return std::pair<int, std::string>{version, std::move(time)};
    } catch (const DecodeFailure&) {
        return std::nullopt;
    }
}

// --- requests ----------------------------------------------------------------------------------

Result<std::string> encode_start_api(int sv, std::int32_t client_id) {
    FieldWriter w;
    w.integer(71).integer(2).integer(client_id);
    // Servers that know optional capabilities expect the field even when none are asked for.
    if (sv >= min_server::OPTIONAL_CAPABILITIES) w.empty();
    return w.take();
}

std::string encode_req_managed_accts() {
    // A constant message can't hold an invalid value, so this and the other integer-only requests
    // return a plain string where requests with texts return a Result.
    return simple({17, 1});
}
std::string encode_req_ids() {
    return simple({8, 1, 1});
}

// Checks the OCA settings, then writes every field up to the end of the layout this server version
// expects, mostly as empty placeholders. The same layout serves a new order, a replacement under
// the same id and a what-if. Nothing is returned for an order with an invalid value, so no part of
// it can be sent.
Result<std::string> encode_place_order(int sv, std::int32_t order_id, const Contract& contract,
                                       const OrderRequest& order) {
    // TWS knows OCA types 1..3, each only with a group to act on; anything else would place an
    // order whose linking is not what the trader asked for.
    if (order.oca_type < 0 || order.oca_type > 3)
        return fail(ErrorKind::Encode, "OCA type " + std::to_string(order.oca_type) + " is not 1, 2 or 3");
    // Type 0 means that none was chosen and passes with or without a group; type 1 with an empty
    // group is refused.
    if (order.oca_type != 0 && order.oca_group.empty())
        return fail(ErrorKind::Encode, "an OCA type needs an OCA group");
    FieldWriter w;
    w.integer(3).integer(order_id);
    write_contract(w, contract, true);
    w.empty().empty();  // secIdType, secId
    w.text(order.action, "action");
    // The quantity is always required, whereas the two prices below may be unset and then go out
    // empty, as for a market order. An infinite or NaN value in any of them makes take() fail.
    w.number(order.total_quantity, "quantity");
    w.text(order.order_type, "order type");
    w.number_or_empty(order.limit_price, "limit price");
    w.number_or_empty(order.aux_price, "stop price");
    w.text(order.tif, "time in force");
    w.text(order.oca_group, "OCA group");
    w.text(order.account, "account");
    w.empty();  // openClose
    w.empty();  // origin
    w.empty();  // orderRef
    w.boolean(order.transmit);
    // A parent id of 0 means no parent and must go out empty, like the OCA type further down.
    w.integer_or_empty(order.parent_id != 0 ? std::optional<std::int64_t>(order.parent_id) : std::nullopt);
    empties(w, 6);  // blockOrder, sweepToFill, displaySize, triggerMethod, outsideRth, hidden
    w.empty();      // sharesAllocation
    w.empty();      // discretionaryAmt
    empties(w, 5);  // goodAfterTime, goodTillDate, faGroup, faMethod, faPercentage
    // Before 177 the deprecated faProfile stands here, so every later field (ocaType among them)
    // sits one place further on.
    if (sv < min_server::FA_PROFILE_DESUPPORT) w.empty();  // faProfile
    w.empty();                                             // modelCode
    empties(w, 3);                                         // shortSaleSlot, designatedLocation, exemptCode
    w.integer_or_empty(order.oca_type != 0 ? std::optional<std::int64_t>(order.oca_type) : std::nullopt);
    empties(w, 8);  // rule80A, settlingFirm, allOrNone, minQty, percentOffset, eTradeOnly, firmQuoteOnly, nbboPriceCap
    empties(w, 6);  // auctionStrategy, startingPrice, stockRefPrice, delta, stockRangeLower, stockRangeUpper
    empties(
        w,
        5);  // overridePercentageConstraints, volatility, volatilityType, deltaNeutralOrderType, deltaNeutralAuxPrice
    empties(w, 2);     // continuousUpdate, referencePriceType
    empties(w, 2);     // trailStopPrice, trailingPercent
    // An empty price increment also tells the receiver that no further scale fields follow, just
    // as decode_open_order skips them only for a positive one.
    empties(w, 3);     // scaleInitLevelSize, scaleSubsLevelSize, scalePriceIncrement
    empties(w, 3);     // scaleTable, activeStartTime, activeStopTime
    // With the type empty no hedgeParam may follow; setting a type would require writing that
    // field too.
    w.empty();         // hedgeType
    empties(w, 4);     // optOutSmartRouting, clearingAccount, clearingIntent, notHeld
    w.boolean(false);  // no delta-neutral contract
    // An empty strategy has no parameter count behind it, so algoId follows directly.
    empties(w, 2);     // algoStrategy, algoId
    if (order.what_if)
        w.boolean(true);  // whatIf
    else
        w.empty();
    w.empty();      // orderMiscOptions
    empties(w, 3);  // solicited, randomizeSize, randomizePrice
    // Written as an explicit 0: no conditions follow, and the next field is adjustedOrderType.
    w.integer(0);   // conditions count
    w.empty();      // adjustedOrderType
    empties(w, 5);  // triggerPrice, lmtPriceOffset, adjustedStopPrice, adjustedStopLimitPrice, adjustedTrailingAmount
    w.empty();      // adjustableTrailingUnit
    w.empty();      // extOperator
    empties(w, 2);  // softDollarTier name, value
    w.empty();      // cashQty
    empties(w, 4);  // mifid2 decision maker/algo, execution trader/algo
    empties(w, 4);  // dontUseAutoPriceForHedge, isOmsContainer, discretionaryUpToLimitPrice, usePriceMgmtAlgo
    empties(w, 3);  // duration, postToAts, autoCancelParent
    w.empty();      // advancedErrorOverride
    w.empty();      // manualOrderTime
    // The tail grows with the server version, and each test adds exactly the fields that version
    // expects. The tests must stay in this order, since the fields are recognised by position
    // alone.
    if (sv >= min_server::CUSTOMER_ACCOUNT) w.empty();
    if (sv >= min_server::PROFESSIONAL_CUSTOMER) w.empty();
    // These two fields exist only in a window of versions, the upper bound excluded. The indicator
    // is sent as 2147483647 for "no value", not as an empty field.
    if (sv >= min_server::RFQ_FIELDS && sv < min_server::UNDO_RFQ_FIELDS) {
        w.empty();                 // externalUserId
        w.integer(UNSET_INTEGER);  // manualOrderIndicator
    }
    if (sv >= min_server::INCLUDE_OVERNIGHT) w.empty();
    if (sv >= min_server::CME_TAGGING_FIELDS) w.empty();  // manualOrderIndicator
    return w.take();
}

// Shares its version thresholds with encode_place_order. Servers from CME_TAGGING_FIELDS on no
// longer get the constant 1 before the order id and get two fields at the end instead.
std::string encode_cancel_order(int sv, std::int32_t order_id) {
    FieldWriter w;
    w.integer(4);
    if (sv < min_server::CME_TAGGING_FIELDS) w.integer(1);
    w.integer(order_id);
    if (sv >= min_server::MANUAL_ORDER_TIME) w.empty();  // manualOrderCancelTime
    // At most one branch runs: three fields inside the RFQ window, two from CME_TAGGING_FIELDS on,
    // and none for versions that meet neither test.
    if (sv >= min_server::RFQ_FIELDS && sv < min_server::UNDO_RFQ_FIELDS) {
        w.empty().empty();  // extOperator, externalUserId
        w.integer(UNSET_INTEGER);
    } else if (sv >= min_server::CME_TAGGING_FIELDS) {
        w.empty();  // extOperator
        w.integer(UNSET_INTEGER);
    }
    // Only integers and empty fields were written, so there is no error to check for, as in
    // simple().
    return *w.take();
}

std::string encode_req_all_open_orders() {
    // Carries no request id, and the answers and their end marker have none to give back.
    return simple({16, 1});
}
std::string encode_req_positions() {
    return simple({61, 1});
}
// The request id comes back in every execDetails answer and in the end marker, which ties them to
// this call. An empty account leaves that part of the filter open.
Result<std::string> encode_req_executions(std::int32_t req_id, std::string_view account) {
    FieldWriter w;
    // version, reqId, then the filter: clientId (empty: any), account, time, symbol, secType, exchange, side.
    w.integer(7).integer(3).integer(req_id).empty().text(account, "account");
    w.empty().empty().empty().empty().empty();
    return w.take();
}

std::string encode_cancel_positions() {
    // Names no request, so it ends position updates for the connection as a whole.
    return simple({64, 1});
}

Result<std::string> encode_req_account_summary(std::int32_t req_id, std::string_view group, std::string_view tags) {
    FieldWriter w;
    // Both texts pass the writer's check for control characters; a NUL inside one would otherwise
    // split it into two fields.
    w.integer(62).integer(1).integer(req_id).text(group, "group").text(tags, "tags");
    return w.take();
}

std::string encode_cancel_account_summary(std::int32_t req_id) {
    // Must be given the id the summary was requested under, as must the two PnL cancels below.
    return simple({63, 1, req_id});
}

Result<std::string> encode_req_pnl(std::int32_t req_id, std::string_view account, std::string_view model_code) {
    FieldWriter w;
    // The request id directly follows the message number, with no version between them, just as
    // the pnl answer starts with its id.
    w.integer(92).integer(req_id).text(account, "account").text(model_code, "model code");
    return w.take();
}

std::string encode_cancel_pnl(std::int32_t req_id) {
    return simple({93, req_id});
}

Result<std::string> encode_req_pnl_single(std::int32_t req_id, std::string_view account, std::string_view model_code,
                                          std::int32_t con_id) {
    FieldWriter w;
    // The contract id is written as it is, so 0 goes out as "0", whereas write_contract would send
    // an empty field.
    w.integer(94).integer(req_id).text(account, "account").text(model_code, "model code").integer(con_id);
    return w.take();
}

std::string encode_cancel_pnl_single(std::int32_t req_id) {
    return simple({95, req_id});
}

Result<std::string> encode_req_matching_symbols(std::int32_t req_id, std::string_view pattern) {
    FieldWriter w;
    // The pattern is the only part that can be refused; the answer comes as one symbolSamples
    // message under the same request id.
    w.integer(81).integer(req_id).text(pattern, "search text");
    return w.take();
}

// Any contract field may be empty; TWS answers with one contractData message per match, and the
// end marker closes the list under this request id.
Result<std::string> encode_req_contract_details(int sv, std::int32_t req_id, const Contract& contract) {
    FieldWriter w;
    w.integer(9).integer(8).integer(req_id);
    write_contract(w, contract, true);
    w.empty();                                       // includeExpired
    w.empty().empty();                               // secIdType, secId
    if (sv >= min_server::BOND_ISSUERID) w.empty();  // issuerId
    return w.take();
}

std::string encode_req_market_data_type(int type) {
    // Has no ticker id because the setting holds for the connection, so it must be sent before the
    // market data requests it is meant for.
    return simple({59, 1, type});
}

// Ticks come back under the given ticker id, which is also what encode_cancel_mkt_data needs to
// stop them.
Result<std::string> encode_req_mkt_data(std::int32_t ticker_id, const Contract& contract,
                                        std::string_view generic_ticks, bool snapshot, bool regulatory_snapshot) {
    FieldWriter w;
    w.integer(1).integer(11).integer(ticker_id);
    write_contract(w, contract, true);
    // Combo legs are written only for a BAG contract; a stock has none, not even a count.
    w.boolean(false);  // no delta-neutral contract
    // A comma-separated list of extra tick types; an empty one asks for the default ticks only.
    w.text(generic_ticks, "generic tick list");
    w.boolean(snapshot);
    w.boolean(regulatory_snapshot);
    w.empty();  // mktDataOptions
    return w.take();
}

std::string encode_cancel_mkt_data(std::int32_t ticker_id) {
    return simple({2, 1, ticker_id});
}

}  // namespace tessmoor::tws
