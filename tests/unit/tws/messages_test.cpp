// Encoding of each request and decoding of each incoming message, checked against bytes recorded
// from an independent TWS API client and against the layouts TWS writes at the server versions
// this client speaks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "samples.hpp"
#include "tws/codec.hpp"
#include "tws/messages.hpp"
#include "tws/wire.hpp"

namespace tessmoor::tws {
namespace {

using samples::aapl;
using samples::MAX;
using samples::to_payload;

// Turns recorded hex into raw bytes. Spaces and newlines are dropped first, so recordings can be
// grouped freely: "41 50" gives "AP". Digits are then taken in pairs, and an odd digit left at the
// end is ignored. The digits must be valid hex, since std::stoi throws when it finds none to
// convert.
std::string unhex(std::string_view hex) {
    std::string out;
    std::string digits;
    for (char c : hex)
        if (c != ' ' && c != '\n') digits.push_back(c);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(Requests, MatchTheBytesOfTheIndependentClient) {
    struct Case {
        const char* name;
        std::string ours;
        const char* recorded;
    };
    // The handshake alone is not passed through encode_frame: it opens with "API" and a NUL, then
    // a length of 9 for "v100..193", which has no terminator. The others are a four-byte
    // big-endian length and NUL-ended fields. For startApi the length 8 is "71", "2", "7" and one
    // empty field: 3 + 2 + 2 + 1.
    const Case cases[] = {
        {"handshake", encode_handshake(100, 193), "41504900 00000009 763130302e2e313933"},
        {"startApi", encode_frame(*encode_start_api(193, 7)), "00000008 3731003200370000"},
        {"reqManagedAccts", encode_frame(encode_req_managed_accts()), "00000005 3137003100"},
        {"reqIds", encode_frame(encode_req_ids()), "00000006 380031003100"},
        {"reqPositions", encode_frame(encode_req_positions()), "00000005 3631003100"},
        {"reqAccountSummary",
         encode_frame(*encode_req_account_summary(9001, "All", "NetLiquidation,TotalCashValue,BuyingPower")),
         "00000038 36320031003930303100416c6c004e65744c69717569646174696f6e2c546f74616c4361736856616c75652c427579696e6"
         "7506f77657200"},
        {"reqPnL", encode_frame(*encode_req_pnl(9002, "DU1234567", "")),
         "00000013 39320039303032004455313233343536370000"},
        {"reqMatchingSymbols", encode_frame(*encode_req_matching_symbols(9003, "AAP")),
         "0000000c 383100393030330041415000"},
        {"reqContractDetails", encode_frame(*encode_req_contract_details(193, 9004, aapl())),
         "00000028 390038003930303400004141504c0053544b0000000000534d415254000055534400000000000000"},
        {"cancelOrder at 193", encode_frame(encode_cancel_order(193, 1)),
         "00000011 3400310000003231343734383336343700"},
        {"cancelOrder at 187", encode_frame(encode_cancel_order(187, 1)),
         "00000014 3400310031000000003231343734383336343700"},
        {"reqAllOpenOrders", encode_frame(encode_req_all_open_orders()), "00000005 3136003100"},
        {"cancelPositions", encode_frame(encode_cancel_positions()), "00000005 3634003100"},
        {"cancelAccountSummary", encode_frame(encode_cancel_account_summary(9001)), "0000000a 36330031003930303100"},
        {"cancelPnL", encode_frame(encode_cancel_pnl(9002)), "00000008 3933003930303200"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.ours, unhex(c.recorded)) << c.name;
}

TEST(Requests, CancelOrderCarriesTheFieldsEachServerVersionExpects) {
    struct Case {
        int sv;
        std::vector<std::string> fields;
    };
    // The versions sit on both sides of each change of layout. At 187 three fields are added after
    // the empty fourth one, and at 190 they go again. At 192 the message version is dropped, so
    // the first "1" there is the order id, and two other fields follow the empty one. This is why
    // the 187 frame recorded above is 20 bytes long and the 193 frame 17.
    const Case cases[] = {
        {176, {"4", "1", "1", ""}},
        {186, {"4", "1", "1", ""}},
        {187, {"4", "1", "1", "", "", "", "2147483647"}},
        {189, {"4", "1", "1", "", "", "", "2147483647"}},
        {190, {"4", "1", "1", ""}},
        {191, {"4", "1", "1", ""}},
        {192, {"4", "1", "", "", "2147483647"}},
        {193, {"4", "1", "", "", "2147483647"}},
    };
    // This compares the payload without its length prefix, because to_payload supplies only the
    // fields.
    for (const auto& c : cases) EXPECT_EQ(encode_cancel_order(c.sv, 1), to_payload(c.fields)) << c.sv;
}

// The plain limit order that the tests below change one or more fields of. Its values are part of
// the recorded bytes in the next test, so changing one here breaks that comparison.
OrderRequest buy_lmt() {
    OrderRequest o;
    o.action = "BUY";
    o.total_quantity = 100;
    o.order_type = "LMT";
    o.limit_price = 150.25;
    o.tif = "DAY";
    o.account = "DU1234567";
    return o;
}

TEST(Requests, PlaceOrderMatchesTheRecordedLimitOrder) {
    // At 193 the order id follows message id 3 directly, with no message version between them.
    // Numbers go out in their short form: the quantity is "100" and the price "150.25", without
    // padding zeros.
    const char* recorded =
        "000000a533003100004141504c0053544b0000000000534d4152540000555344"
        "000000000042555900313030004c4d54003135302e3235000044415900004455"
        "3132333435363700000000310000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000"
        "0000300000000000000000300000000000000000000000000000000000000000"
        "000000000000000000";
    auto payload = encode_place_order(193, 1, aapl(), buy_lmt());
    ASSERT_TRUE(payload);
    EXPECT_EQ(encode_frame(*payload), unhex(recorded));
}

// The protective orders and the replacement recorded from the independent client at server 193:
// stop, stop-limit, the three orders of a bracket, an OCA member, and the bracket's parent sent
// again under its id with a new price.
TEST(Requests, PlaceOrderMatchesTheRecordedProtectiveOrdersAndReplacement) {
    // Builds the orders of this test. The defaults describe a standalone order that is transmitted
    // at once: no parent and no OCA group. A price left as nullopt is written as an empty field,
    // not as zero.
    auto order = [](const char* action, double qty, const char* type, std::optional<double> limit,
                    std::optional<double> aux, bool transmit = true, std::int32_t parent = 0,
                    std::string oca_group = {}, std::int32_t oca_type = 0) {
        OrderRequest o;
        o.action = action;
        o.total_quantity = qty;
        o.order_type = type;
        o.limit_price = limit;
        o.aux_price = aux;
        o.tif = "DAY";
        o.account = "DU111111";
        o.transmit = transmit;
        o.parent_id = parent;
        o.oca_group = std::move(oca_group);
        o.oca_type = oca_type;
        return o;
    };
    struct Case {
        const char* name;
        std::int32_t id;
        OrderRequest order;
        const char* recorded;
    };
    // A stop uses only the aux price, so its limit field is empty, while a stop-limit fills both.
    // The bracket's parent and target have transmit off and the final stop has it on, so TWS holds
    // the group until its last order arrives; both children carry parent id 2010. The replacement
    // reuses id 2010, and its frame is one byte longer than the parent's, 0xa7 against 0xa6,
    // because "187.31" has one character more than "187.3".
    const Case cases[] = {
        {"stop", 2000, order("SELL", 10, "STP", std::nullopt, 185.5),
         "000000a633003230303000004141504c0053544b0000000000534d4152540000555344000000000053454c4c0031300053545000"
         "003138352e3500444159000044553131313131310000000031000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000030000000000000000030000000000000000000000000000000"
         "0000000000000000000000000000"},
        {"stop-limit", 2001, order("SELL", 10, "STP LMT", 185.4, 185.5),
         "000000af33003230303100004141504c0053544b0000000000534d4152540000555344000000000053454c4c0031300053545020"
         "4c4d54003138352e34003138352e3500444159000044553131313131310000000031000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000000000000000030000000000000000030000000000000"
         "0000000000000000000000000000000000000000000000"},
        {"bracket parent", 2010, order("BUY", 100, "LMT", 187.3, std::nullopt, false),
         "000000a633003230313000004141504c0053544b0000000000534d4152540000555344000000000042555900313030004c4d5400"
         "3138372e330000444159000044553131313131310000000030000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000030000000000000000030000000000000000000000000000000"
         "0000000000000000000000000000"},
        {"bracket target", 2011, order("SELL", 100, "LMT", 188.3, std::nullopt, false, 2010),
         "000000ab33003230313100004141504c0053544b0000000000534d4152540000555344000000000053454c4c00313030004c4d54"
         "003138382e3300004441590000445531313131313100000000300032303130000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000000003000000000000000003000000000000000000000"
         "00000000000000000000000000000000000000"},
        {"bracket stop", 2012, order("SELL", 100, "STP", std::nullopt, 186.8, true, 2010),
         "000000ab33003230313200004141504c0053544b0000000000534d4152540000555344000000000053454c4c0031303000535450"
         "00003138362e38004441590000445531313131313100000000310032303130000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000000003000000000000000003000000000000000000000"
         "00000000000000000000000000000000000000"},
        {"OCA member", 2020, order("SELL", 5, "LMT", 190, std::nullopt, true, 0, "tm-oca-1", 1),
         "000000ac33003230323000004141504c0053544b0000000000534d4152540000555344000000000053454c4c0035004c4d540031"
         "3930000044415900746d2d6f63612d31004455313131313131000000003100000000000000000000000000000000000000310000"
         "00000000000000000000000000000000000000000000000000000000000000000030000000000000000030000000000000000000"
         "0000000000000000000000000000000000000000"},
        {"modify", 2010, order("BUY", 100, "LMT", 187.31, std::nullopt),
         "000000a733003230313000004141504c0053544b0000000000534d4152540000555344000000000042555900313030004c4d5400"
         "3138372e333100004441590000445531313131313100000000310000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000300000000000000000300000000000000000000000000000"
         "000000000000000000000000000000"},
    };
    for (const auto& c : cases) {
        auto payload = encode_place_order(193, c.id, aapl(), c.order);
        ASSERT_TRUE(payload) << c.name;
        // Comparing whole frames covers the length prefix and every empty field too, so one field
        // too many or too few is caught wherever it falls.
        EXPECT_EQ(encode_frame(*payload), unhex(c.recorded)) << c.name;
    }
}

// Cuts a payload into its fields at each NUL. A field counts only once its terminator is seen, so
// "a", NUL, NUL gives "a" and "", and text after the last NUL is dropped. The size of the result
// is therefore the number of terminators, which the field-count test relies on.
std::vector<std::string> split(const std::string& payload) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : payload) {
        if (c == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    return out;
}

// Checks the number of fields at versions around the changes of layout, since TWS reads fields by
// position and one missing or extra field would shift all that follow.
TEST(Requests, PlaceOrderFieldCountsFollowTheServerVersion) {
    OrderRequest mkt = buy_lmt();
    mkt.order_type = "MKT";
    mkt.limit_price.reset();
    mkt.action = "SELL";
    mkt.total_quantity = 10;
    struct Case {
        int sv;
        std::size_t fields;
    };
    // The count does not simply grow: it reaches 119 at 189 and falls to 117 at 190. Equal counts
    // do not mean equal layouts either. 176 and 183 both have 115, although faProfile is gone from
    // 177 on, so another field has come in by 183.
    for (const auto& c : {Case{176, 115}, Case{183, 115}, Case{184, 116}, Case{187, 118}, Case{189, 119},
                          Case{190, 117}, Case{192, 118}, Case{193, 118}}) {
        auto f = split(*encode_place_order(c.sv, 1, aapl(), mkt));
        // A wrong count stops the test here, before the fixed indexes below are used.
        ASSERT_EQ(f.size(), c.fields) << c.sv;
        EXPECT_EQ(f[16], "SELL");
        EXPECT_EQ(f[17], "10");
        EXPECT_EQ(f[18], "MKT");
        EXPECT_EQ(f[19], "");  // a market order has no limit price
        // Field 27 is the transmit flag, on by default in OrderRequest as buy_lmt leaves it alone.
        EXPECT_EQ(f[27], "1");
    }
    // At 187 the two RFQ placeholders stand where 193 has includeOvernight and manualOrderIndicator.
    auto at187 = split(*encode_place_order(187, 1, aapl(), buy_lmt()));
    // Both layouts have 118 fields, so the count alone cannot tell them apart. The last one does:
    // 2147483647 at 187, and empty in the frame recorded at 193.
    EXPECT_EQ(at187[116], "");
    EXPECT_EQ(at187[117], "2147483647");
    auto at193 = split(*encode_place_order(193, 1, aapl(), buy_lmt()));
    // The first 116 fields agree, so the two versions can differ only in the last two.
    EXPECT_EQ(std::vector<std::string>(at187.begin(), at187.begin() + 116),
              std::vector<std::string>(at193.begin(), at193.begin() + 116));
}

// Stop price, OCA group, parent id and OCA type stand where each server version expects them: before
// 177 the deprecated faProfile field comes first, moving ocaType from field 46 to 47.
TEST(Requests, PlaceOrderLinksAndStopPriceSitInTheirFieldsAtEachServerVersion) {
    // Each field set here differs from its value in buy_lmt, so the comparison with the plain
    // order below shows whether a value landed where it should.
    OrderRequest o = buy_lmt();
    o.action = "SELL";
    o.order_type = "STP LMT";
    o.limit_price = 185.4;
    o.aux_price = 185.5;
    o.parent_id = 2010;
    o.oca_group = "tm-oca-1";
    o.oca_type = 2;
    o.transmit = false;
    for (int sv : {176, 177, 183, 184, 187, 189, 190, 192, 193}) {
        auto f = split(*encode_place_order(sv, 2011, aapl(), o));
        // The other positions checked come before faProfile and are the same at every version;
        // only ocaType lies behind it.
        const std::size_t oca_type = sv < 177 ? 47 : 46;
        EXPECT_EQ(f[18], "STP LMT") << sv;
        EXPECT_EQ(f[19], "185.4") << sv;
        EXPECT_EQ(f[20], "185.5") << sv;
        EXPECT_EQ(f[22], "tm-oca-1") << sv;
        EXPECT_EQ(f[27], "0") << sv;
        EXPECT_EQ(f[28], "2010") << sv;
        EXPECT_EQ(f[oca_type], "2") << sv;
        // Nothing else moved: the same fields as the plain order apart from these.
        auto plain = split(*encode_place_order(sv, 2011, aapl(), buy_lmt()));
        // Links and a stop price fill fields that are sent anyway, so they must not change the
        // count. Equal sizes also keep the index into plain within bounds.
        ASSERT_EQ(f.size(), plain.size()) << sv;
        for (std::size_t i = 0; i < f.size(); ++i) {
            // The skipped positions are those that were changed: 16 action, 18 to 20 order type,
            // limit and stop price, 22 OCA group, 27 transmit, 28 parent id, and the OCA type.
            // Quantity, field 17, is 100 in both orders and is compared.
            if (i == 16 || (i >= 18 && i <= 20) || i == 22 || i == 27 || i == 28 || i == oca_type) continue;
            EXPECT_EQ(f[i], plain[i]) << sv << " field " << i;
        }
    }
}

TEST(Requests, PlaceOrderRefusesValuesThatCannotGoOnTheWire) {
    OrderRequest nan_qty = buy_lmt();
    // NaN has no decimal form that TWS could read as a quantity, so the encoder must return an
    // error and produce no payload.
    nan_qty.total_quantity = std::nan("");
    EXPECT_FALSE(encode_place_order(193, 1, aapl(), nan_qty));
    Contract injected = aapl();
    // The length 9 counts the NUL between "AAPL" and "SELL". Written as it is, the symbol would
    // end at "AAPL" and "SELL" would be taken for the next field.
    injected.symbol = std::string("AAPL\0SELL", 9);
    auto refused = encode_place_order(193, 1, injected, buy_lmt());
    ASSERT_FALSE(refused);
    // The error names the field at fault, so the caller can tell which value to correct.
    EXPECT_NE(refused.error().text.find("symbol"), std::string::npos);

    // A link TWS cannot act on is refused, not sent as something else.
    struct Case {
        const char* name;
        std::string group;
        std::int32_t type;
    };
    // Types 1 and 2 with a group are accepted in the tests above, as is 0 without one. Here the
    // type is out of range on either side, or is given with no group for it to apply to.
    for (const auto& c :
         {Case{"OCA type 4", "g", 4}, Case{"negative OCA type", "g", -1}, Case{"OCA type without a group", "", 1}}) {
        // Each case starts from a valid order, so the OCA link is the only possible reason for the
        // refusal.
        OrderRequest o = buy_lmt();
        o.oca_group = c.group;
        o.oca_type = c.type;
        auto r = encode_place_order(193, 1, aapl(), o);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, ErrorKind::Encode) << c.name;
    }
    OrderRequest bad_group = buy_lmt();
    // The group name is free text, so it is held to the same rule as the symbol: no NUL inside.
    bad_group.oca_group = std::string("g\0x", 3);
    EXPECT_FALSE(encode_place_order(193, 1, aapl(), bad_group));
    OrderRequest bad_stop = buy_lmt();
    // Infinity is refused like NaN, and the check covers the stop price as well as the quantity.
    bad_stop.aux_price = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(encode_place_order(193, 1, aapl(), bad_stop));
}

// Decodes the fields and returns the message as a T. A decoding error or another message type is
// recorded as a test failure and gives a default T, so the caller carries on instead of hitting
// std::bad_variant_access. EXPECT is needed because gtest's ASSERT macros work only in functions
// returning void. T must be default-constructible, and callers that index into a list in the
// result must check its size first.
template <typename T>
T decode_as(const std::vector<std::string>& fields, int sv = 193) {
    auto m = decode_message(to_payload(fields), sv);
    EXPECT_TRUE(m) << (m ? "" : m.error().text);
    if (!m) return T{};
    EXPECT_TRUE(std::holds_alternative<T>(*m)) << message_name(*m);
    return std::holds_alternative<T>(*m) ? std::get<T>(*m) : T{};
}

TEST(Incoming, SimpleMessagesDecode) {
    // The id -1 marks a notice that belongs to no request; it must survive as a negative number.
    auto err = decode_as<ErrorNotice>({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""});
    EXPECT_EQ(err.id, -1);
    EXPECT_EQ(err.code, 2104);
    EXPECT_EQ(err.text, "Market data farm connection is OK:usfarm");

    auto escaped = decode_as<ErrorNotice>({"4", "2", "5", "201", "Ordre refus\\u00e9", ""});
    EXPECT_EQ(escaped.text, "Ordre refusé");

    EXPECT_EQ(decode_as<NextValidId>({"9", "1", "1"}).order_id, 1);
    // The list ends with a comma, and that must not produce a fourth, empty account.
    EXPECT_EQ(decode_as<ManagedAccounts>({"15", "1", "DU1234567,DU7654321,U1234567,"}).accounts,
              (std::vector<std::string>{"DU1234567", "DU7654321", "U1234567"}));

    // The "3" after message id 61 is the message version and is not part of the result. The
    // contract fields run from the contract id to the trading class, and the position and average
    // cost close the row.
    auto pos = decode_as<PositionRow>({"61", "3", "DU1234567", "265598", "AAPL", "STK", "", "0", "", "", "NASDAQ",
                                       "USD", "AAPL", "NMS", "100", "150.5"});
    EXPECT_EQ(pos.account, "DU1234567");
    EXPECT_EQ(pos.contract.con_id, 265598);
    EXPECT_EQ(pos.contract.symbol, "AAPL");
    EXPECT_EQ(pos.position, 100.0);
    EXPECT_EQ(pos.avg_cost, 150.5);

    auto row = decode_as<AccountSummaryRow>({"63", "1", "9001", "DU1234567", "NetLiquidation", "100000.00", "USD"});
    EXPECT_EQ(row.req_id, 9001);
    EXPECT_EQ(row.tag, "NetLiquidation");
    // The value stays text, so "100000.00" keeps its two zeros.
    EXPECT_EQ(row.value, "100000.00");
    EXPECT_EQ(decode_as<AccountSummaryEnd>({"64", "1", "9001"}).req_id, 9001);

    // pnl has no message version. The third figure is the sentinel MAX, which reads as not
    // available and not as a huge profit.
    auto pnl = decode_as<PnL>({"94", "9002", "12.5", "-3.25", MAX});
    EXPECT_EQ(pnl.daily, 12.5);
    EXPECT_EQ(pnl.unrealized, -3.25);
    EXPECT_EQ(pnl.realized, std::nullopt);

    auto st = decode_as<OrderStatus>(samples::order_status_fields(1, "Submitted", "0", "100", "0"));
    EXPECT_EQ(st.order_id, 1);
    EXPECT_EQ(st.status, "Submitted");
    EXPECT_EQ(st.filled, 0.0);
    EXPECT_EQ(st.remaining, 100.0);
    EXPECT_EQ(st.mkt_cap_price, std::nullopt);

    EXPECT_EQ(decode_as<ContractDataEnd>({"52", "1", "9004"}).req_id, 9004);
    // These two messages carry no data; the calls matter for the type check inside decode_as.
    decode_as<OpenOrderEnd>({"53", "1"});
    decode_as<PositionEnd>({"62", "1"});
}

TEST(Incoming, SymbolSamplesCarryDescriptionsFromServerVersion176) {
    // The "2" after the request id counts the contracts. Within each, another count gives the
    // number of derivative types: "2" for OPT and WAR, "0" for the currency pair. The description
    // and one more field follow, so a decoder that misreads either count starts the second
    // contract in the wrong place.
    auto s = decode_as<SymbolSamples>({"79",  "9003", "2",        "265598", "AAPL",      "STK", "NASDAQ",
                                       "USD", "2",    "OPT",      "WAR",    "APPLE INC", "",    "12087792",
                                       "EUR", "CASH", "IDEALPRO", "USD",    "0",         "",    ""});
    EXPECT_EQ(s.req_id, 9003);
    // The size is asserted because the lines below index both entries.
    ASSERT_EQ(s.descriptions.size(), 2u);
    EXPECT_EQ(s.descriptions[0].derivative_sec_types, (std::vector<std::string>{"OPT", "WAR"}));
    EXPECT_EQ(s.descriptions[0].description, "APPLE INC");
    EXPECT_EQ(s.descriptions[1].sec_type, "CASH");
    EXPECT_EQ(s.descriptions[1].description, "");
}

// Builds the fields of a contract details answer as they stand at server version sv. With STK
// there are 42 at 176, 43 from 182 and 44 from 186. The trading hours and the security type are
// parameters because the tests vary them.
std::vector<std::string> contract_data_fields(int sv, const std::string& hours, const std::string& sec_type = "STK") {
    std::vector<std::string> f = {"10", "9004", "AAPL", sec_type, ""};
    // The field added at 182 sits near the front, right behind the first empty one, so a decoder
    // that overlooks it misreads everything after it, the contract id included.
    if (sv >= 182) f.push_back("");
    // The "1" ahead of "ISIN" counts the tag and value pairs that follow, here just one.
    std::vector<std::string> rest = {"0",
                                     "",
                                     "SMART",
                                     "USD",
                                     "AAPL",
                                     "NMS",
                                     "NMS",
                                     "265598",
                                     "0.01",
                                     "",
                                     "ACTIVETIM,LMT,MKT,STP",
                                     "SMART,NASDAQ,NYSE",
                                     "1",
                                     "0",
                                     "APPLE INC",
                                     "NASDAQ",
                                     "",
                                     "Technology",
                                     "Computers",
                                     "Computers",
                                     "US/Eastern",
                                     hours,
                                     "20250101:0930-20250101:1600",
                                     "",
                                     "",
                                     "1",
                                     "ISIN",
                                     "US0378331005",
                                     "1",
                                     "",
                                     "",
                                     "26,26",
                                     "",
                                     "COMMON",
                                     "0.0001",
                                     "0.0001",
                                     "100"};
    f.insert(f.end(), rest.begin(), rest.end());
    // The 17 fund fields are sent for funds only, and they stand before the last field of version
    // 186. Since the message is read in order, these two steps cannot change places.
    if (sv >= 179 && sec_type == "FUND")
        for (int i = 0; i < 17; ++i) f.push_back("");
    if (sv >= 186) f.push_back("0");
    return f;
}

TEST(Incoming, ContractDataAtEachLayout) {
    for (int sv : {176, 182, 186, 193}) {
        auto d = decode_as<ContractData>(contract_data_fields(sv, "20250101:0400-20250101:2000;20250102:CLOSED"), sv);
        EXPECT_EQ(d.req_id, 9004) << sv;
        EXPECT_EQ(d.details.contract.con_id, 265598) << sv;
        EXPECT_EQ(d.details.min_tick, 0.01) << sv;
        EXPECT_EQ(d.details.long_name, "APPLE INC") << sv;
        // The hours are split at the semicolon into one entry per day, and a closed day keeps its
        // entry as text.
        EXPECT_EQ(d.details.trading_hours, (std::vector<std::string>{"20250101:0400-20250101:2000", "20250102:CLOSED"}))
            << sv;
        EXPECT_EQ(d.details.stock_type, "COMMON") << sv;
    }
    auto fund = decode_as<ContractData>(contract_data_fields(193, "", "FUND"), 193);
    EXPECT_EQ(fund.details.contract.sec_type, "FUND");
    // An empty hours field must give an empty list, not a list holding one empty string.
    EXPECT_TRUE(fund.details.trading_hours.empty());
}

TEST(Incoming, OpenOrderDecodesAtEachServerVersion) {
    // The status is read after many of the fields that vary with the version, so a wrong step over
    // any of them tends to show there even when symbol and price are right.
    for (int sv : {176, 177, 183, 185, 187, 189, 193}) {
        auto o = decode_as<OpenOrder>(samples::open_order_fields(sv), sv);
        EXPECT_EQ(o.order_id, 1) << sv;
        EXPECT_EQ(o.contract.symbol, "AAPL") << sv;
        EXPECT_EQ(o.action, "BUY") << sv;
        EXPECT_EQ(o.total_quantity, 100.0) << sv;
        EXPECT_EQ(o.order_type, "LMT") << sv;
        EXPECT_EQ(o.limit_price, 150.25) << sv;
        EXPECT_EQ(o.tif, "DAY") << sv;
        EXPECT_EQ(o.account, "DU1234567") << sv;
        EXPECT_EQ(o.perm_id, 1001) << sv;
        EXPECT_EQ(o.status, "Submitted") << sv;
    }
    // Tests below change or cut this sample by position, for instance at field 70, so its size is
    // pinned here.
    EXPECT_EQ(samples::open_order_fields(193).size(), 133u);
}

TEST(Incoming, OpenOrderHonoursItsOptionalGroups) {
    struct Case {
        const char* name;
        samples::OpenOrderShape shape;
    };
    // Applies one change to an otherwise default sample. The status is set to "PreSubmitted"
    // because it comes after the optional groups: if the decoder reads too many or too few fields
    // for a group, it picks up something else as the status.
    auto with = [](auto change) {
        samples::OpenOrderShape s;
        s.status = "PreSubmitted";
        change(s);
        return s;
    };
    // Both sides of the conditions are covered: a scale increment of 0.5 brings further fields
    // while "0" does not, and an algo may have two parameters or none.
    const Case cases[] = {
        {"delta-neutral order type", with([](auto& s) { s.delta_neutral = true; })},
        {"combo legs", with([](auto& s) { s.combo_legs = 2; })},
        {"scale fields", with([](auto& s) { s.scale_increment = "0.5"; })},
        {"scale increment 0 adds nothing", with([](auto& s) { s.scale_increment = "0"; })},
        {"hedge param", with([](auto& s) { s.hedge_type = "D"; })},
        {"delta-neutral contract", with([](auto& s) { s.delta_neutral_contract = true; })},
        {"algo params", with([](auto& s) { s.algo_params = 2; })},
        {"algo without params", with([](auto& s) { s.algo_params = 0; })},
        {"market order without a limit price", with([](auto& s) {
             s.order_type = "MKT";
             // TWS writes the sentinel MAX where an order has no limit price.
             s.limit_price = MAX;
         })},
    };
    for (const auto& c : cases) {
        auto o = decode_as<OpenOrder>(samples::open_order_fields(193, c.shape));
        EXPECT_EQ(o.status, "PreSubmitted") << c.name;
        if (c.shape.order_type == "MKT") {
            // The sentinel must come out as no value, since a caller could otherwise take it for a
            // real price.
            EXPECT_EQ(o.limit_price, std::nullopt) << c.name;
        }
    }
}

TEST(Incoming, BadMessagesAreErrorsOrSkippedNeverCrashes) {
    struct Case {
        const char* name;
        std::string payload;
        bool ok;  // decodes (as something) rather than failing
    };
    auto status = samples::order_status_fields(1, "Submitted", "0", "100", "0");
    auto short_open = samples::open_order_fields(193);
    // Keeps 60 of the 133 fields, so the message breaks off before its combo-leg count.
    short_open.resize(60);
    auto bad_number = status;
    // Field 3 is the filled quantity, behind the message id, order id and status.
    bad_number[3] = "lots";
    // An unknown message id and a commission report without its tail still decode, while a short
    // status, order or execution is an error. The payload without a final terminator is built from
    // separate literals because "\01" would be read as one octal escape, and its length of 5 is
    // given because the text contains NULs.
    const Case cases[] = {
        {"unknown id", to_payload({"999", "1", "x"}), true},
        {"commission report cut short", to_payload({"59", "1", "0000e1a7.01.01", "1.0"}), true},
        {"short execDetails", to_payload({"11", "9", "1"}), false},
        {"over-long message: extra fields ignored", to_payload([&] {
             // Works on a copy, so status itself keeps its proper length.
             auto f = status;
             f.push_back("extra");
             return f;
         }()),
         true},
        {"empty payload", "", false},
        {"id not a number", to_payload({"abc", "1"}), false},
        {"short orderStatus", to_payload({"3", "1", "Submitted"}), false},
        {"short openOrder", to_payload(short_open), false},
        {"non-numeric filled quantity", to_payload(bad_number), false},
        {"huge combo-leg count", to_payload([&] {
             auto f = samples::open_order_fields(193);
             // Field 70 is the combo-leg count. A claim of two billion legs must end in an error
             // once the fields run out, not in a matching allocation or loop.
             f[70] = "2000000000";
             return f;
         }()),
         false},
        {"last field without terminator",
         std::string("9\0"
                     "1\0"
                     "5",
                     5),
         true},
    };
    for (const auto& c : cases) {
        auto m = decode_message(c.payload, 193);
        EXPECT_EQ(m.has_value(), c.ok) << c.name << (m ? "" : ": " + m.error().text);
        if (!m) {
            // Each failure is of kind Protocol, whatever its cause: no fields, a bad number or a
            // message cut short.
            EXPECT_EQ(m.error().kind, ErrorKind::Protocol) << c.name;
        }
    }
}

// The hello has no message id: its two fields are the server version and the connection time. An
// ordinary message with three fields is therefore refused, and so is a pair whose first field is
// not a number.
TEST(Handshake, ServerHelloIsTheTwoFieldAnswer) {
    auto hello = decode_server_hello(to_payload({"193", "20250102 09:30:00 US/Eastern"}));
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->first, 193);
    EXPECT_EQ(hello->second, "20250102 09:30:00 US/Eastern");
    EXPECT_FALSE(decode_server_hello(to_payload({"15", "1", "DU1"})));
    EXPECT_FALSE(decode_server_hello(to_payload({"x", "y"})));
}

// What-if orders: the bytes TWS's own ticket preview sends, and the order state of its answer.
TEST(WhatIf, PlaceOrderWithWhatIfMatchesTheRecordedBytes) {
    // Like the order builder above, but with what_if set and transmit left at its default.
    const auto order = [](const char* action, double qty, const char* type, std::optional<double> limit) {
        OrderRequest o;
        o.action = action;
        o.total_quantity = qty;
        o.order_type = type;
        o.limit_price = limit;
        o.tif = "DAY";
        o.account = "DU111111";
        o.what_if = true;
        return o;
    };
    struct Case {
        const char* name;
        std::int32_t id;
        OrderRequest order;
        const char* recorded;
    };
    // The limit buy matches the recorded bracket parent in side, size, price and account. Its
    // frame is one byte longer, 0xa7 against 0xa6, because the whatIf field now holds "1" where it
    // was empty. The market sell leaves the limit field empty.
    const Case cases[] = {
        {"limit buy", 2100, order("BUY", 100, "LMT", 187.3),
         "000000a733003231303000004141504c0053544b0000000000534d4152540000555344000000000042555900313030004c4d5400"
         "3138372e330000444159000044553131313131310000000031000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000030000000310000000000300000000000000000000000000000"
         "000000000000000000000000000000"},
        {"market sell", 2101, order("SELL", 50, "MKT", std::nullopt),
         "000000a233003231303100004141504c0053544b0000000000534d4152540000555344000000000053454c4c003530004d4b5400"
         "00004441590000445531313131313100000000310000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000300000003100000000003000000000000000000000000000000000000000"
         "00000000000000000000"},
    };
    for (const auto& c : cases) {
        auto payload = encode_place_order(193, c.id, aapl(), c.order);
        ASSERT_TRUE(payload) << c.name;
        EXPECT_EQ(encode_frame(*payload), unhex(c.recorded)) << c.name;
        // The same order without whatIf differs in that field alone.
        OrderRequest real = c.order;
        // Only the flag is cleared on the copy, so any other difference between the two payloads
        // comes from the encoder.
        real.what_if = false;
        auto plain = split(*encode_place_order(193, c.id, aapl(), real));
        auto asked = split(*payload);
        ASSERT_EQ(plain.size(), asked.size()) << c.name;
        EXPECT_EQ(asked[84], "1") << c.name;
        // An unset whatIf is written as an empty field, unlike transmit, which is sent as "0" when
        // it is off.
        EXPECT_EQ(plain[84], "") << c.name;
        // With the flag filled in by hand the two field lists must be identical, which shows that
        // whatIf changes nothing else.
        plain[84] = "1";
        EXPECT_EQ(plain, asked) << c.name;
    }
    // At 176 the deprecated faProfile moves it one field on.
    auto at176 = split(*encode_place_order(176, 2100, aapl(), order("BUY", 100, "LMT", 187.3)));
    EXPECT_EQ(at176[85], "1");
    // Field 84, where 193 has the flag, belongs to another value at 176 and stays empty.
    EXPECT_EQ(at176[84], "");
}

TEST(WhatIf, OrderStateCarriesTheFiguresAndTheSentinelsStayText) {
    // The answer's order state as TWS writes it (BUY 100 AAPL LMT 187.3): fields 84..99.
    auto fields = samples::open_order_fields(193, [] {
        samples::OpenOrderShape s;
        s.order_id = 2100;
        s.status = "PreSubmitted";
        return s;
    }());
    // Finding the status by its text gives the start of the order state without a fixed index. The
    // flag lies just before it and the figures just after.
    std::size_t at = 0;
    while (fields[at] != "PreSubmitted") ++at;
    fields[at - 1] = "1";  // whatIf
    // The first nine figures are initial margin, maintenance margin and equity, as they are
    // before, as a change, and after: 15000 + 4682.5 = 19682.5, 12000 + 4682.5 = 16682.5 and
    // 99500.25 - 1 = 99499.25. Then come the commission, its minimum and maximum, and the
    // currency.
    const std::vector<std::string> state = {"15000.0", "12000.0",  "99500.25", "4682.5", "4682.5", "-1.0", "19682.5",
                                            "16682.5", "99499.25", "1.0",      MAX,      MAX,      "USD"};
    for (std::size_t i = 0; i < state.size(); ++i) fields[at + 1 + i] = state[i];
    // The 13 values above fill offsets 1 to 13 from the status, so the warning text is at 14.
    fields[at + 14] = "Margin call ahead";
    auto o = decode_as<OpenOrder>(fields);
    EXPECT_TRUE(o.what_if);
    EXPECT_EQ(o.status, "PreSubmitted");
    // Margin and equity figures are kept as the text TWS sent, so they are compared as strings,
    // while the commission is a number.
    EXPECT_EQ(o.state.init_margin_change, "4682.5");
    EXPECT_EQ(o.state.maint_margin_change, "4682.5");
    EXPECT_EQ(o.state.equity_with_loan_after, "99499.25");
    EXPECT_EQ(o.state.commission, 1.0);
    // Here the sentinel is turned into no value, because the commission bounds are optional
    // numbers.
    EXPECT_EQ(o.state.min_commission, std::nullopt);
    EXPECT_EQ(o.state.max_commission, std::nullopt);
    EXPECT_EQ(o.state.commission_currency, "USD");
    EXPECT_EQ(o.state.warning_text, "Margin call ahead");

    // A real order's state: no whatIf, the margin texts empty, the commissions unset.
    auto plain = decode_as<OpenOrder>(samples::open_order_fields(193));
    EXPECT_FALSE(plain.what_if);
    // The state equals a default one although the order is "Submitted", so the status is held in
    // the order and not among these figures.
    EXPECT_EQ(plain.state, OrderStateFigures{});
}

}  // namespace
}  // namespace tessmoor::tws
