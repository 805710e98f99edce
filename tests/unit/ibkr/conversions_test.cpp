// The IBKR connector's conversions from TWS data to the core's records, and its input rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ibkr/ibkr.hpp"
#include "tessmoor/records_json.hpp"

namespace tessmoor::ibkr {
namespace {

// Checks the conversions between TWS data and the core's records in both directions, mostly by
// calling one function and comparing fields. Incoming open orders, statuses, positions, summaries,
// contracts and what-if states become records for the screen, while outgoing orders and
// replacements become TWS requests or are refused with a message. The same care runs through them:
// a value TWS did not give must come out as absent and not as a number. Connection attempts,
// account choice and the sorting of TWS error codes are covered as well.
TEST(Connect, ClientIdIsBasePlusAttemptWithWrapAround) {
    EXPECT_EQ(attempt_client_id(7, 0), 7);
    EXPECT_EQ(attempt_client_id(7, 1), 8);
    EXPECT_EQ(attempt_client_id(2147483647, 1), -2147483648);
    EXPECT_EQ(attempt_client_id(-5, 4294967295u), -6);
    // Only the step between two calls is checked, because the counter belongs to the process and
    // earlier calls may already have moved it.
    std::uint32_t first = take_connect_attempt();
    EXPECT_EQ(take_connect_attempt(), first + 1);
}

TEST(Connect, HintFollowsTheErrorText) {
    // Both hints begin with a blank and a dash because they are meant to follow an error text
    // directly. An error that fits no rule gets an empty hint, so it can be appended without a
    // check.
    const std::string rejected =
        " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). Check that "
        "TWS is running and API connections are enabled.";
    const std::string not_running = " \u2014 is TWS/Gateway running and accepting API connections?";
    struct Case {
        const char* text;
        std::string hint;
    };
    const Case cases[] = {
        {"connection reset during the API handshake", rejected},
        {"failed to fill whole buffer", rejected},
        {"connect failed: Connection refused (os error 111)", not_running},
        {"No connection could be made", not_running},
        {"connection reset after Connection refused", rejected},  // the first rule wins
        {"Connection reset by peer", ""},                         // case-sensitive
        {"timed out", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(connect_hint(c.text), c.hint) << c.text;
}

TEST(Connect, AccountRecordsAndChoice) {
    auto paper = account_record("DU111");
    EXPECT_EQ(paper.id, "DU111");
    EXPECT_EQ(paper.accountCode, "DU111");
    EXPECT_EQ(paper.paperMoney, true);
    EXPECT_EQ(paper.currency, "USD");
    EXPECT_FALSE(paper.cashType);
    EXPECT_FALSE(paper.tradeAssetTypes);
    EXPECT_EQ(account_record("U1234567").paperMoney, false);
    // The prefix is compared with its case, so a lower-case code is not taken for a paper account.
    EXPECT_EQ(account_record("du111").paperMoney, false);

    std::vector<std::string> accounts{"DU111", "DU222"};
    // The wish is honoured only on an exact match; an unknown code, another case or no wish gives
    // the first account in the list. A caller therefore has to go on with the returned account,
    // since it may not be the one asked for.
    EXPECT_EQ(choose_account(accounts, std::string("DU222")), "DU222");
    EXPECT_EQ(choose_account(accounts, std::string("U999")), "DU111");
    EXPECT_EQ(choose_account(accounts, std::string("du222")), "DU111");
    EXPECT_EQ(choose_account(accounts, std::nullopt), "DU111");
}

TEST(Orders, StatusAndTypeMaps) {
    struct Case {
        const char* tws;
        const char* ours;
    };
    // A status without a rule of its own is put in capitals and passed on, which is how
    // PendingCancel becomes PENDINGCANCEL. A new TWS status thus reaches the screen instead of
    // being lost.
    for (const auto& c :
         {Case{"ApiPending", "PENDING"}, Case{"PendingSubmit", "PENDING"}, Case{"PreSubmitted", "PENDING"},
          Case{"Submitted", "WORKING"}, Case{"Filled", "FILLED"}, Case{"Cancelled", "CANCELLED"},
          Case{"ApiCancelled", "CANCELLED"}, Case{"Inactive", "REJECTED"}, Case{"PendingCancel", "PENDINGCANCEL"},
          Case{"filled", "FILLED"}, Case{"", ""}})
        EXPECT_EQ(map_status(c.tws), c.ours) << c.tws;
    // Unlike statuses, unknown order types pass through untouched: lmt stays lmt and is not read
    // as LMT.
    for (const auto& c : {Case{"MKT", "MARKET"}, Case{"LMT", "LIMIT"}, Case{"STP", "STOP"},
                          Case{"STP LMT", "STOP_LIMIT"}, Case{"TRAIL", "TRAIL"}, Case{"lmt", "lmt"}})
        EXPECT_EQ(map_order_type(c.tws), c.ours) << c.tws;
}

// The base order of the tests below: a limit buy of 100 at 150.25 that TWS holds as PreSubmitted.
// Tests change single fields on their own copy, so new defaults here alter what several of them
// expect.
tws::OpenOrder open_order(int id = 42) {
    tws::OpenOrder oo;
    oo.order_id = id;
    oo.contract = stock_contract("AAPL");
    oo.action = "BUY";
    oo.total_quantity = 100;
    oo.order_type = "LMT";
    oo.limit_price = 150.25;
    oo.tif = "DAY";
    oo.account = "DU111";
    oo.status = "PreSubmitted";
    return oo;
}

TEST(Orders, ToOrderWithoutStatusUsesTheOrderState) {
    // Without a status record the status comes from the open order itself, PreSubmitted becoming
    // PENDING. What only a status record can tell, the filled and remaining amounts and the
    // average price, stays absent instead of showing as zero. The order id also serves as the
    // chain id.
    Order o = to_order(open_order(), nullptr);
    EXPECT_EQ(o.account, "DU111");
    EXPECT_EQ(o.orderId, "42");
    EXPECT_EQ(o.orderChainId, "42");
    EXPECT_EQ(o.type, "LIMIT");
    EXPECT_EQ(o.instrument, "AAPL");
    EXPECT_EQ(o.status, "PENDING");
    EXPECT_EQ(o.side, "BUY");
    EXPECT_EQ(o.tif, "DAY");
    EXPECT_EQ(o.timeInForce, "DAY");
    EXPECT_EQ(o.quantity, 100.0);
    EXPECT_EQ(o.limitPrice, 150.25);
    EXPECT_FALSE(o.filledQuantity);
    EXPECT_FALSE(o.remainingQuantity);
    EXPECT_FALSE(o.averagePrice);
    EXPECT_FALSE(o.finalStatus);
    EXPECT_FALSE(o.legs);
}

TEST(Orders, ToOrderTakesTheLatestStatus) {
    tws::OrderStatus st;
    st.order_id = 42;
    st.status = "Filled";
    st.filled = 100;
    st.remaining = 0;
    st.avg_fill_price = 150.1;
    // The separate status wins over the PreSubmitted still held in the open order. A remaining
    // amount of 0 is a real value and is kept, while an average price of 0 is not, as the second
    // half shows.
    Order filled = to_order(open_order(), &st);
    EXPECT_EQ(filled.status, "FILLED");
    EXPECT_EQ(filled.filledQuantity, 100.0);
    EXPECT_EQ(filled.remainingQuantity, 0.0);
    EXPECT_EQ(filled.averagePrice, 150.1);

    st.status = "Submitted";
    st.avg_fill_price = 0.0;
    Order working = to_order(open_order(), &st);
    EXPECT_EQ(working.status, "WORKING");
    EXPECT_FALSE(working.averagePrice);  // 0 means nothing filled yet
}

TEST(Orders, SideAndTimeInForceOfTwsOrders) {
    struct Case {
        const char* action;
        const char* tif;
        const char* side;
        const char* our_tif;
    };
    // Both conversions lose detail: SSHORT and SLONG show as SELL, and a time in force other than
    // DAY, GTC, IOC or GTD shows as DAY, FOK included. A displayed order is therefore not enough
    // to rebuild the one TWS holds.
    for (const auto& c :
         {Case{"SELL", "GTC", "SELL", "GTC"}, Case{"SSHORT", "IOC", "SELL", "IOC"}, Case{"SLONG", "GTD", "SELL", "GTD"},
          Case{"BUY", "FOK", "BUY", "DAY"}, Case{"BUY", "OPG", "BUY", "DAY"}, Case{"BUY", "DTC", "BUY", "DAY"},
          Case{"BUY", "AUC", "BUY", "DAY"}}) {
        auto oo = open_order();
        oo.action = c.action;
        oo.tif = c.tif;
        Order o = to_order(oo, nullptr);
        EXPECT_EQ(o.side, c.side) << c.action;
        EXPECT_EQ(o.tif, c.our_tif) << c.tif;
        EXPECT_EQ(o.timeInForce, c.our_tif) << c.tif;
    }
    // A market order has no limit price, and none may appear in the record.
    auto mkt = open_order();
    mkt.order_type = "MKT";
    mkt.limit_price.reset();
    EXPECT_FALSE(to_order(mkt, nullptr).limitPrice);
}

TEST(Orders, OrderRequestsFromTheOrderVocabulary) {
    struct Case {
        OrderSide side;
        OrderType type;
        std::optional<double> limit;
        std::optional<double> stop;
        TimeInForce tif;
        std::optional<std::string> parent;
        const char* action;
        const char* tws_type;
        std::optional<double> tws_limit;
        std::optional<double> tws_aux;
        std::int32_t tws_parent;
    };
    // Each row gives the order as the core describes it, then the TWS fields it must turn into.
    // The stop price travels as aux_price, and a parent of 0 means no parent. The parent arrives
    // as text, so 2010 is parsed into a number.
    const Case cases[] = {
        {OrderSide::Buy, OrderType::Limit, 10.5, {}, TimeInForce::Day, {}, "BUY", "LMT", 10.5, {}, 0},
        {OrderSide::Sell, OrderType::Limit, 10.5, {}, TimeInForce::Gtc, {}, "SELL", "LMT", 10.5, {}, 0},
        // A price the type does not use is not sent.
        {OrderSide::Sell, OrderType::Market, 10.5, 9.0, TimeInForce::Day, {}, "SELL", "MKT", {}, {}, 0},
        {OrderSide::Sell, OrderType::Stop, 10.5, 185.5, TimeInForce::Day, {}, "SELL", "STP", {}, 185.5, 0},
        {OrderSide::Sell, OrderType::StopLimit, 185.4, 185.5, TimeInForce::Gtc, {}, "SELL", "STP LMT", 185.4, 185.5, 0},
        {OrderSide::Sell, OrderType::Stop, {}, 186.8, TimeInForce::Day, "2010", "SELL", "STP", {}, 186.8, 2010},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tws_type);
        NewOrder order{"AAPL", c.side, c.type, c.tif, 10, c.limit, c.stop, c.parent};
        auto r = make_order_request(order, "DU111");
        ASSERT_TRUE(r) << c.tws_type;
        EXPECT_EQ(r->action, c.action);
        EXPECT_EQ(r->order_type, c.tws_type);
        EXPECT_EQ(r->tif, tif_text(c.tif));
        EXPECT_EQ(r->account, "DU111");
        EXPECT_EQ(r->total_quantity, 10.0);
        EXPECT_EQ(r->limit_price, c.tws_limit);
        EXPECT_EQ(r->aux_price, c.tws_aux);
        EXPECT_EQ(r->parent_id, c.tws_parent);
    }
    // Returns the word sent when a request is made, so an order that should have been refused
    // fails with a readable difference instead of reading an error that is not there.
    const auto refused = [](NewOrder order) {
        auto r = make_order_request(order, "DU111");
        return r ? std::string("sent") : r.error().message();
    };
    // The fields left out of the braces are absent, so the limit price is missing here. The next
    // order has a limit of 1.0 and lacks only the stop, and the last has valid prices, so the
    // parent text 12a is the sole reason left.
    EXPECT_EQ(refused({"AAPL", OrderSide::Buy, OrderType::Limit, TimeInForce::Day, 10}),
              "config error: Not sent: LIMIT needs a limit price above zero");
    EXPECT_EQ(refused({"AAPL", OrderSide::Buy, OrderType::StopLimit, TimeInForce::Day, 10, 1.0}),
              "config error: Not sent: STOP_LIMIT needs a stop price above zero");
    EXPECT_EQ(refused({"AAPL", OrderSide::Sell, OrderType::Stop, TimeInForce::Day, 10, {}, 1.0, "12a"}),
              "config error: Invalid parent order ID: 12a");
}

TEST(Orders, OrderIdTexts) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> id;
    };
    // The whole text must be one number with at most one sign, and it must fit 32 bits: 2147483647
    // is read, 2147483648 is not. Nothing is cut short or clamped, as 12a read as 12 would point
    // at another order.
    for (const auto& c :
         {Case{"42", 42}, Case{"+42", 42}, Case{"-7", -7}, Case{"2147483647", 2147483647},
          Case{"-2147483648", INT32_MIN}, Case{"2147483648", std::nullopt}, Case{"12a", std::nullopt},
          Case{"", std::nullopt}, Case{"+", std::nullopt}, Case{"-", std::nullopt}, Case{" 42", std::nullopt},
          Case{"4 2", std::nullopt}, Case{"+-1", std::nullopt}, Case{"99999999999999999999999", std::nullopt}})
        EXPECT_EQ(parse_order_id(c.text), c.id) << c.text;
}

TEST(Account, PositionsFromRows) {
    tws::PositionRow row;
    row.account = "DU111";
    row.contract.con_id = 4711;
    row.contract.symbol = "XYZ";
    row.position = -100;
    row.avg_cost = 12.5;
    // Cost is the quantity times the average cost, -100 times 12.5 giving -1250, while costBasis
    // keeps the 12.5 for one share.
    Position p = to_position(row);
    EXPECT_EQ(p.uid, "DU111-4711");
    EXPECT_EQ(p.accountId, "DU111");
    ASSERT_TRUE(p.positionKey);
    EXPECT_EQ(p.positionKey->instrumentId, "4711");
    EXPECT_EQ(p.positionKey->positionCode, "XYZ");
    EXPECT_EQ(p.quantity, -100.0);
    EXPECT_EQ(p.cost, -1250.0);
    EXPECT_EQ(p.costBasis, 12.5);
    EXPECT_EQ(p.symbol, "XYZ");
    EXPECT_FALSE(p.openCost);
    EXPECT_FALSE(p.time);

    row.contract.con_id = -3;
    // The first dash separates account and contract id, the second is the minus sign of -3.
    EXPECT_EQ(to_position(row).uid, "DU111--3");
}

// A position's cost has the sign of its quantity, as on dxTrade: a short's is below zero.
TEST(Account, PositionCostHasTheSignOfTheQuantity) {
    struct Case {
        std::optional<double> position;
        double avg_cost;
        std::optional<double> cost;
    };
    // An unknown quantity gives an unknown cost, not 0, which would look like a position that cost
    // nothing. The other rows are plain products, such as -40 times 126 giving -5040.
    for (const Case c : {Case{100, 12.5, 1250.0}, Case{-100, 12.5, -1250.0}, Case{-40, 126.0, -5040.0},
                         Case{0.5, 10.0, 5.0}, Case{std::nullopt, 12.5, std::nullopt}}) {
        tws::PositionRow row;
        row.account = "DU111";
        row.contract.symbol = "XYZ";
        row.position = c.position;
        row.avg_cost = c.avg_cost;
        EXPECT_EQ(to_position(row).cost, c.cost) << c.position.value_or(-0.0);
    }
}

TEST(Account, SummaryValuesAndMetrics) {
    // The whole text has to be a number: 1e5 is read, but 12 USD is refused and not read as 12.
    // Account summaries also hold words such as INDIVIDUAL, which simply have no value.
    EXPECT_EQ(parse_summary_value("1e5"), 100000.0);
    EXPECT_EQ(parse_summary_value("100000.00"), 100000.0);
    EXPECT_EQ(parse_summary_value("-3.5"), -3.5);
    EXPECT_FALSE(parse_summary_value("INDIVIDUAL"));
    EXPECT_FALSE(parse_summary_value(""));
    EXPECT_FALSE(parse_summary_value("12 USD"));

    // An empty summary gives no record at all, so a caller can tell nothing received from a record
    // with a few figures.
    EXPECT_FALSE(metrics_from_summary({}));
    auto only_net = metrics_from_summary({{"NetLiquidation", 100000.0}});
    ASSERT_TRUE(only_net);
    AccountMetrics expected;
    expected.netLiquidation = 100000.0;
    // Comparing the whole record also proves that no other figure was filled in.
    EXPECT_EQ(*only_net, expected);

    // Each tag has its own number, so two swapped fields would show. SettledCash is passed in as
    // 10 but fills no field: settledFunds stays absent, as do the two day figures that a summary
    // does not supply.
    auto all = metrics_from_summary({{"AvailableFunds", 1},
                                     {"UnrealizedPnL", 2},
                                     {"EquityWithLoanValue", 3},
                                     {"InitMarginReq", 4},
                                     {"MaintMarginReq", 5},
                                     {"NetLiquidation", 6},
                                     {"TotalCashValue", 7},
                                     {"BuyingPower", 8},
                                     {"RealizedPnL", 9},
                                     {"SettledCash", 10}});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->availableFunds, 1.0);
    EXPECT_EQ(all->openPl, 2.0);
    EXPECT_EQ(all->equity, 3.0);
    EXPECT_EQ(all->initialMargin, 4.0);
    EXPECT_EQ(all->maintenanceMargin, 5.0);
    EXPECT_EQ(all->netLiquidation, 6.0);
    EXPECT_EQ(all->cashWithoutLoan, 7.0);
    EXPECT_EQ(all->stockBuyingPower, 8.0);
    EXPECT_EQ(all->dayClosedPl, 9.0);
    EXPECT_FALSE(all->settledFunds);
    EXPECT_FALSE(all->dayNetPl);
    EXPECT_FALSE(all->dayOpenPl);
}

TEST(Account, PnlUpdatesOverTheSummary) {
    // Only the daily figure is set. The missing open figure stays absent, but the closed one comes
    // out as 0.
    tws::PnL old_server;
    old_server.daily = 12;
    auto m = metrics_from_pnl(std::nullopt, old_server);
    EXPECT_EQ(m.dayNetPl, 12.0);
    EXPECT_FALSE(m.openPl);
    EXPECT_EQ(m.dayClosedPl, 0.0);

    // With a summary at hand the update is laid over it: the open result of 1 is replaced by -2,
    // while net liquidation, which the update does not carry, stays at 5000.
    AccountMetrics summary;
    summary.netLiquidation = 5000;
    summary.openPl = 1;
    tws::PnL full{1, 3.5, -2.0, 7.25};
    auto both = metrics_from_pnl(summary, full);
    EXPECT_EQ(both.netLiquidation, 5000.0);
    EXPECT_EQ(both.openPl, -2.0);
    EXPECT_EQ(both.dayClosedPl, 7.25);
    EXPECT_EQ(both.dayNetPl, 3.5);
}

TEST(Contracts, SecurityTypeNames) {
    struct Case {
        const char* code;
        const char* name;
    };
    // The codes match with their case, and an unknown one is kept in quotes inside Other, so stk
    // ends as Other("stk") and the original code can still be read.
    for (const auto& c :
         {Case{"STK", "Stock"}, Case{"OPT", "Option"}, Case{"FUT", "Future"}, Case{"IND", "Index"},
          Case{"FOP", "FuturesOption"}, Case{"CASH", "ForexPair"}, Case{"BAG", "Spread"}, Case{"WAR", "Warrant"},
          Case{"BOND", "Bond"}, Case{"CMDTY", "Commodity"}, Case{"NEWS", "News"}, Case{"FUND", "MutualFund"},
          Case{"CRYPTO", "Crypto"}, Case{"CFD", "CFD"}, Case{"XYZ", "Other(\"XYZ\")"}, Case{"stk", "Other(\"stk\")"}})
        EXPECT_EQ(security_type_name(c.code), c.name) << c.code;
}

TEST(Contracts, SearchResultsAndInstruments) {
    tws::ContractDescription d;
    d.con_id = 265598;
    d.symbol = "AAPL";
    d.sec_type = "STK";
    auto s = to_suggest(d);
    EXPECT_EQ(s.id, "265598");
    EXPECT_EQ(s.name, "AAPL");
    // An unset description is absent and not an empty text, unlike the instrument's description
    // further down.
    EXPECT_FALSE(s.description);
    EXPECT_EQ(s.type, "Stock");
    d.description = "APPLE INC";
    EXPECT_EQ(to_suggest(d).description, "APPLE INC");

    tws::ContractDetails cd;
    cd.contract = stock_contract("AAPL");
    cd.contract.con_id = 265598;
    cd.long_name = "APPLE INC";
    // Several trading sessions become one text joined by a semicolon and a blank.
    cd.trading_hours = {"A", "B"};
    cd.min_tick = 0.01;
    cd.contract.multiplier = "100";
    auto i = to_instrument(cd);
    EXPECT_EQ(i.id, "265598");
    EXPECT_EQ(i.symbol, "AAPL");
    EXPECT_EQ(i.description, "APPLE INC");
    EXPECT_EQ(i.type, "Stock");
    EXPECT_EQ(i.currency, "USD");
    EXPECT_EQ(i.tradingHours, "A; B");
    EXPECT_EQ(i.priceIncrement, 0.01);
    EXPECT_EQ(i.multiplier, 100.0);
    EXPECT_FALSE(i.lotSize);
    EXPECT_FALSE(i.additionalFields);

    // Empty hours, a tick of 0 and an empty multiplier all mean not given, so they come out as
    // absent. A tick of 0 passed on as a number would be useless for rounding prices.
    cd.trading_hours.clear();
    cd.min_tick = 0;
    cd.contract.multiplier = "";
    cd.long_name = "";
    auto bare = to_instrument(cd);
    EXPECT_FALSE(bare.tradingHours);
    EXPECT_FALSE(bare.priceIncrement);
    EXPECT_FALSE(bare.multiplier);
    EXPECT_EQ(bare.description, "");  // present, possibly empty
    // The multiplier has to be numeric from its first character; x100 gives none instead of a
    // guess at 100.
    cd.contract.multiplier = "x100";
    EXPECT_FALSE(to_instrument(cd).multiplier);
}

TEST(Rejections, ARefusedBracketStopShowsAsSentAndRejected) {
    tws::OrderRequest r;
    r.action = "SELL";
    r.total_quantity = 250;
    r.order_type = "STP";
    r.aux_price = 99.82;
    r.tif = "DAY";
    r.account = "DU1234567";
    r.parent_id = 2;
    // The record is built from the request as it was sent, since TWS has no open order to convert.
    // The id 4 serves as order and chain id, STP becomes STOP with aux_price as the stop price,
    // and the parent 2 is turned into text. The filled amount is a definite 0, because a rejected
    // order never traded.
    const Order o = rejected_order(4, PlacedOrder{"SPY", r, "stop"});
    EXPECT_EQ(o.orderId, "4");
    EXPECT_EQ(o.orderChainId, "4");
    EXPECT_EQ(o.account, "DU1234567");
    EXPECT_EQ(o.instrument, "SPY");
    EXPECT_EQ(o.status, "REJECTED");
    EXPECT_EQ(o.side, "SELL");
    EXPECT_EQ(o.type, "STOP");
    EXPECT_EQ(o.quantity, 250.0);
    EXPECT_EQ(o.stopPrice, 99.82);
    EXPECT_FALSE(o.limitPrice);
    EXPECT_EQ(o.parentId, "2");
    EXPECT_EQ(o.filledQuantity, 0.0);
}

TEST(Rejections, WhichNoticesRefuseAnOrderAndWhichSpeakOfTheLink) {
    // Refusals of an order TWS never reported; warnings, a cancel's answers and notices do not.
    for (int code : {103, 110, 200, 201, 321, 10268}) EXPECT_TRUE(refuses_unreported_order(code)) << code;
    for (int code : {202, 399, 404, 10147, 10148, 1100, 2104, 2110})
        EXPECT_FALSE(refuses_unreported_order(code)) << code;

    using What = event::BrokerNotice::What;
    // The codes differ in what they say about the link: 1100 and 2110 report it lost, 1101 and
    // 1102 restored, with only 1101 saying that data was lost on the way. 2104 and 1300 give no
    // notice at all, so a caller has to check the optional before reading it.
    const std::vector<std::pair<int, std::optional<What>>> notices = {
        {1100, What::LinkLost},     {2110, What::LinkLost},    {1101, What::LinkRestoredDataLost},
        {1102, What::LinkRestored}, {100, What::RateExceeded}, {2104, std::nullopt},
        {1300, std::nullopt}};
    for (const auto& [code, what] : notices) {
        const auto said = broker_notice(tws::ErrorNotice{-1, code, "text", ""});
        // Turned into an optional kind so that a missing notice and a wrong kind fail in the same
        // comparison.
        EXPECT_EQ(said ? std::optional<What>(said->what) : std::nullopt, what) << code;
        if (said) {
            EXPECT_EQ(said->text, "TWS error " + std::to_string(code) + ": text");
        }
    }
}

// A replacement resends the working order as TWS holds it: its parent, OCA group and type and
// account stay, only the prices, size and time in force move, and it is transmitted.
TEST(Orders, ReplacementKeepsEveryFieldButTheMovedOnes) {
    tws::OpenOrder stop = open_order(1002);
    stop.action = "SELL";
    stop.order_type = "STP";
    stop.limit_price.reset();
    stop.aux_price = 184.64;
    stop.parent_id = 1000;
    stop.oca_group = "tm-oca-7";
    stop.oca_type = 1;
    // request_of turns what TWS reports into something that can be sent again. The parent, the OCA
    // group and its type have to survive this step, because the move below does not carry them and
    // a replacement without them would fall out of its bracket.
    const tws::OrderRequest working = request_of(stop);
    EXPECT_EQ(working.parent_id, 1000);
    EXPECT_EQ(working.oca_group, "tm-oca-7");
    EXPECT_EQ(working.oca_type, 1);
    EXPECT_EQ(working.account, "DU111");
    EXPECT_EQ(working.aux_price, 184.64);
    EXPECT_FALSE(working.limit_price);

    tws::OrderRequest moved;  // as the screen's move describes it: no parent, group or account
    moved.action = "SELL";
    moved.order_type = "STP";
    moved.total_quantity = 100;
    moved.aux_price = 184.65;
    moved.tif = "GTC";
    moved.account = "DU999";
    tws::OrderRequest held = working;
    held.transmit = false;  // a bracket's target goes out held back
    // Both bases must give the same result, so the replacement is transmitted whether or not the
    // working request was held back. Sent with transmit off, the change would wait in TWS instead
    // of taking effect.
    for (const tws::OrderRequest& base : {working, held}) {
        auto sent = replacement_request(base, moved);
        ASSERT_TRUE(sent) << sent.error().message();
        // Expected starts from the working order and changes only the moved fields, so the
        // comparison covers every other one too. The account DU999 in the move is ignored and
        // DU111 stays; the size is 100 in both, so it shows no change.
        tws::OrderRequest expected = working;
        expected.aux_price = 184.65;
        expected.tif = "GTC";
        expected.transmit = true;
        EXPECT_EQ(*sent, expected);
    }

    // A short sale TWS reports as SSHORT is the SELL the screen shows, resent as TWS holds it.
    tws::OrderRequest short_sale = working;
    // SELL in the move matches SSHORT in the working order because sides are compared as the
    // screen shows them. The request still goes out with SSHORT.
    short_sale.action = "SSHORT";
    auto resent = replacement_request(short_sale, moved);
    ASSERT_TRUE(resent) << resent.error().message();
    EXPECT_EQ(resent->action, "SSHORT");

    // The plus turns each lambda into a plain function pointer, which gives the braced list a
    // single element type. One change alters the side, the other the type, and each alone must be
    // enough for a refusal.
    for (auto change :
         {+[](tws::OrderRequest& r) { r.action = "BUY"; }, +[](tws::OrderRequest& r) { r.order_type = "STP LMT"; }}) {
        tws::OrderRequest other = moved;
        change(other);
        auto refused = replacement_request(working, other);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message().find("Not sent: a replacement keeps the order's side and type (SELL STP)"),
                  std::string::npos)
            << refused.error().message();
    }
}

// A what-if's figures: TWS's "no such figure" never reaches the screen as a number.
TEST(Preview, FiguresLeaveOutWhatTwsDoesNotHave) {
    constexpr double kMax = std::numeric_limits<double>::max();
    struct Case {
        const char* name;
        std::string text;
        std::optional<double> figure;
    };
    // TWS writes the largest double where it has no figure, and its spelling varies, so the test
    // has to be on the parsed number and not on the text. 1e309 overflows a double and nan is no
    // amount, so both are absent as well. A negative figure is valid: margin can go down.
    const Case cases[] = {
        {"a figure", "4682.5", 4682.5},
        {"negative", "-1.0", -1.0},
        {"empty", "", std::nullopt},
        {"TWS's spelling of Double.MAX", "1.7976931348623157E308", std::nullopt},
        {"another spelling of it", "1.7976931348623157e+308", std::nullopt},
        {"past it", "1e309", std::nullopt},
        {"not a number", "n/a", std::nullopt},
        {"nan", "nan", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(what_if_figure(c.text), c.figure) << c.name;

    // A mixed answer: each unknown figure drops out alone and the known ones stay. The commission
    // itself is absent here while its bounds of 0.35 and 0.65 are kept, so a range can still be
    // shown.
    tws::OrderStateFigures state;
    state.init_margin_change = "4682.5";
    state.maint_margin_change = "1.7976931348623157E308";
    state.equity_with_loan_after = "99499.25";
    state.commission = std::nullopt;
    state.min_commission = 0.35;
    state.max_commission = 0.65;
    state.commission_currency = "USD";
    state.warning_text = "Margin call ahead";
    const OrderPreview p = preview_from_state(state);
    EXPECT_EQ(p.init_margin_change, 4682.5);
    EXPECT_EQ(p.maint_margin_change, std::nullopt);
    EXPECT_EQ(p.equity_with_loan_after, 99499.25);
    EXPECT_EQ(p.commission, std::nullopt);
    EXPECT_EQ(p.commission_min, 0.35);
    EXPECT_EQ(p.commission_max, 0.65);
    EXPECT_EQ(p.commission_currency, "USD");
    EXPECT_EQ(p.warning, "Margin call ahead");
    // Unknown maintenance margin and commission do not make the answer incomplete, so a caller
    // must not wait for every figure.
    EXPECT_TRUE(preview_complete(state));

    // The first answer TWS may send: the warning alone, every figure unknown.
    tws::OrderStateFigures first;
    first.init_margin_change = "1.7976931348623157E308";
    first.commission = kMax;
    first.warning_text = "Checking margin";
    // A warning alone is not an answer to stop at. The real figures may still follow, and ending
    // here would show a preview without any.
    EXPECT_FALSE(preview_complete(first));
    const OrderPreview early = preview_from_state(first);
    // The commission arrives as a number and not as text, so the largest double has to be filtered
    // on this path too.
    EXPECT_EQ(early.commission, std::nullopt);
    EXPECT_EQ(early.commission_currency, "");
}

}  // namespace
}  // namespace tessmoor::ibkr
