// The simulated gateway's protocol layer: version negotiation, framing, value forms, and the field
// layouts of the messages it writes and reads, checked against bytes recorded from an independent
// TWS API client (@stoqey/ib 1.6.10) and the published field counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tws_messages.hpp"
#include "tws_wire.hpp"

namespace tws = tessmoor::sim::tws;

namespace {

// Turns two hex digits at a time into one byte, so "0f" gives the byte 15 and "4455" gives "DU".
// The loop needs a full pair, so a lone digit at the end is dropped and empty input gives an empty
// string. A pair that does not begin with a number makes std::stoi throw, which fails the test.
std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// The fields of one framed message (length checked).
std::vector<std::string> unframe(const std::string& framed) {
    // These checks are EXPECT and not ASSERT because the function returns a value, and gtest's
    // fatal assertions only compile in functions that return void.
    EXPECT_GE(framed.size(), 4u);
    auto length = tws::read_frame_length(reinterpret_cast<const unsigned char*>(framed.data()));
    // The length prefix counts the payload without its own four bytes. The managed-accounts frame
    // below is 19 bytes long and starts with 0000000f, which is 15.
    EXPECT_EQ(length, framed.size() - 4);
    EXPECT_EQ(framed.back(), '\0') << "every field ends in NUL";
    return tws::split_fields(std::string_view(framed).substr(4));
}

}  // namespace

// Across the rows that parse, the expected version is the smallest of the client's maximum, the
// gateway's maximum and 193. It is worked out even when the offer is then refused, so the gateway
// has a number to report before it hangs up.
TEST(TwsNegotiation, VersionRangeAndChosenVersion) {
    struct Case {
        std::string offer;
        int gateway_max;
        bool parses;
        int version;
        bool accepted;
    };
    // Acceptance takes more than falling inside the client's range: 150 lies within 100..193 and
    // is still refused. In the row v194..199 the cap of 193 falls below the client's minimum, so
    // that one fails on the client's side.
    const std::vector<Case> cases = {
        {"v100..193", 187, true, 187, true},           // @stoqey/ib against the default gateway
        {"v176..193", 193, true, 193, true},           // our client, newest layouts
        {"v176..193", 200, true, 193, true},           // never above the client's max
        {"v176..187", 193, true, 187, true},           // the client's max wins
        {"v176..193", 170, true, 170, false},          // gateway too old for the client
        {"v100..193", 150, true, 150, false},          // client would take it, the gateway has no such layouts
        {"v194..199", 199, true, 193, false},          // newer than any layout the gateway knows
        {"v187", 193, true, 187, true},                // single version
        {"v100..193 +PACEAPI", 193, true, 193, true},  // connect options after a space
        {"100..193", 193, false, 0, false},
        {"v193..100", 193, false, 0, false},
        {"v..193", 193, false, 0, false},
        {"vabc..193", 193, false, 0, false},
        {"", 193, false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offer + " / gateway " + std::to_string(c.gateway_max));
        auto range = tws::parse_version_range(c.offer);
        ASSERT_EQ(range.has_value(), c.parses);
        // Offers that do not parse have nothing to negotiate, so the 0 and false in their rows are
        // fillers that are not compared.
        if (!range) continue;
        auto n = tws::negotiate(*range, c.gateway_max);
        EXPECT_EQ(n.version, c.version);
        EXPECT_EQ(n.accepted, c.accepted);
    }
}

// Whole frames are compared, prefix included, so a wrong length, a missing NUL or an extra field
// all show up here, even where a tolerant client would still decode the message.
TEST(TwsFraming, RecordedServerFramesAreReproducedByteForByte) {
    // Server frames recorded in the protocol notes (decoded cleanly by @stoqey/ib).
    EXPECT_EQ(tws::encode_managed_accounts("DU1234567"), from_hex("0000000f313500310044553132333435363700"));
    EXPECT_EQ(tws::encode_next_valid_id(1), from_hex("00000006390031003100"));
    // The hello has no message id: it is just the version and the time. That makes 4 bytes for
    // "193" with its NUL and 29 for the time with its NUL, 33 in all, hence the prefix 0x21.
    EXPECT_EQ(tws::encode_server_hello(193, "20250102 09:30:00 US/Eastern"),
              from_hex("000000213139330032303235303130322030393a33303a30302055532f4561737465726e00"));
    // Up to version 193 an error carries its own message version, the 2 after the 4, and one more
    // empty field after the text. That is why the frame ends in two NULs: one closes the text and
    // the other is the empty field.
    EXPECT_EQ(tws::encode_error(193, -1, 2104, "Market data farm connection is OK:usfarm"),
              from_hex("00000036340032002d310032313034004d61726b65742064617461206661726d20636f6e6e656374696f6e206973"
                       "204f4b3a75736661726d0000"));
}

TEST(TwsFraming, SplitFieldsKeepsEmptyFieldsAndUnterminatedTail) {
    // The lengths are passed explicitly because a std::string built from a bare literal would stop
    // at the first NUL and hold only "4". In the first case the last NUL closes "x" and does not
    // open a fourth, empty field. In the second the text after the last NUL is kept although
    // nothing closes it.
    EXPECT_EQ(tws::split_fields(std::string("4\0\0x\0", 5)), (std::vector<std::string>{"4", "", "x"}));
    EXPECT_EQ(tws::split_fields(std::string("4\0tail", 6)), (std::vector<std::string>{"4", "tail"}));
    EXPECT_TRUE(tws::split_fields("").empty());
    // Four 0xff bytes must read as the unsigned value 4294967295. Read as a signed number they
    // would be -1 and slip under the frame limit.
    unsigned char big[4] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_GT(tws::read_frame_length(big), tws::kMaxFrameLength);
}

// Doubles are written with the fewest digits that read back to the same value, so 100.0 loses its
// decimal point while 0.1 + 0.2 needs all 17 digits. Negative zero drops its sign, and an exponent
// is written with a capital E and no plus.
TEST(TwsValues, WrittenAsTwsWritesThem) {
    struct Case {
        double value;
        std::string text;
    };
    for (const auto& [value, text] : std::vector<Case>{{150.25, "150.25"},
                                                       {100.0, "100"},
                                                       {0.0, "0"},
                                                       {-0.0, "0"},
                                                       {-3.25, "-3.25"},
                                                       {0.1 + 0.2, "0.30000000000000004"},
                                                       {1.7976931348623157e308, "1.7976931348623157E308"}}) {
        EXPECT_EQ(tws::format_double(value), text);
    }
    // Money has two decimals in each case. An amount that rounds to zero must lose its sign too,
    // as plain printf-style formatting would give "-0.00".
    EXPECT_EQ(tws::format_money(1234.5), "1234.50");
    EXPECT_EQ(tws::format_money(-0.001), "0.00");
}

TEST(TwsValues, ReadingRules) {
    // The reader starts after the message id and moves on one field per call, so the order of the
    // calls below must match this list. The first integer() reads index 1, the empty string, and
    // the call for "plus sign" reads index 7, the last one.
    std::vector<std::string> f = {"id", "", "2147483647", "1.7976931348623157e+308", "12a", "", "7", "+42"};
    tws::FieldReader r(f);
    EXPECT_EQ(r.integer("empty int"), 0);
    // 2147483647, the largest 32-bit integer, is how the protocol writes an integer that is not
    // set. The next field does the same for doubles with the largest double, and its lower-case
    // "e+308" must be recognised as well as the "E308" the gateway writes.
    EXPECT_EQ(r.int_or_unset("unset int"), std::nullopt);
    EXPECT_EQ(r.dbl_or_unset("max double, lower-case e"), std::nullopt);
    // "12a" is refused as a whole and not read as 12. The failed read still uses up its field,
    // since the next call gets the empty string after it and not "12a" again.
    EXPECT_THROW(r.integer("junk"), tws::FieldError);
    EXPECT_FALSE(r.boolean("empty bool"));
    EXPECT_TRUE(r.boolean("bool"));
    EXPECT_EQ(r.integer("plus sign"), 42);
    // EXPECT_THROW would only prove the type of the exception. Catching it by hand lets the test
    // check that the text carries the label given to str(), which is what makes a decoding error
    // traceable to a field.
    try {
        r.str("past the end");
        FAIL() << "reading past the end must fail";
    } catch (const tws::FieldError& e) {
        EXPECT_NE(std::string(e.what()).find("past the end"), std::string::npos) << "names the field";
    }
}

TEST(TwsRequests, RecordedPlaceOrderDecodes) {
    // @stoqey/ib 1.6.10 at server version 193: order 1, AAPL STK SMART USD, BUY 100 LMT 150.25 DAY.
    auto bytes = from_hex(
        "000000a533003100004141504c0053544b0000000000534d4152540000555344"
        "000000000042555900313030004c4d54003135302e3235000044415900004455"
        "3132333435363700000000310000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000"
        "0000300000000000000000300000000000000000000000000000000000000000"
        "000000000000000000");
    auto fields = unframe(bytes);
    // The count is asserted before decoding because the layout is purely positional: a plain order
    // at 193 has 118 fields, many of them empty, and a single lost NUL would shift all that follow
    // it.
    ASSERT_EQ(fields.size(), 118u);
    // The message holds no version of its own, so the caller has to pass the one negotiated for
    // the connection. Decoding with another one would look for values in the wrong places.
    auto order = tws::decode_place_order(fields, 193);
    ASSERT_TRUE(order.has_value()) << order.error();
    EXPECT_EQ(order->order_id, 1);
    EXPECT_EQ(order->contract.symbol, "AAPL");
    EXPECT_EQ(order->contract.sec_type, "STK");
    EXPECT_EQ(order->contract.exchange, "SMART");
    EXPECT_EQ(order->contract.currency, "USD");
    EXPECT_EQ(order->action, "BUY");
    EXPECT_EQ(order->total_quantity, 100.0);
    EXPECT_EQ(order->order_type, "LMT");
    EXPECT_EQ(order->lmt_price, 150.25);
    EXPECT_EQ(order->tif, "DAY");
    EXPECT_EQ(order->account, "DU1234567");
    EXPECT_TRUE(order->transmit);
    EXPECT_FALSE(order->etrade_only);

    // The same bytes read at another version's layout are refused, naming the mismatch.
    for (int v : {176, 183, 189}) {
        auto wrong = tws::decode_place_order(fields, v);
        EXPECT_FALSE(wrong.has_value()) << "version " << v;
    }
    // One field short or one field too many is refused.
    auto shorter = fields;
    // The decoder has to use up the list exactly. One field over or under means that the two sides
    // disagree on the layout, and then even the values that did parse may come from the wrong
    // positions.
    shorter.pop_back();
    EXPECT_FALSE(tws::decode_place_order(shorter, 193).has_value());
    auto longer = fields;
    longer.emplace_back("");
    EXPECT_FALSE(tws::decode_place_order(longer, 193).has_value());
}

TEST(TwsRequests, PlaceOrderLayoutsByVersion) {
    // The 193 layout rewritten to 187 (RFQ placeholders replace the last two) and 176 (faProfile
    // after field 41, fields 114-117 absent), as the independent client writes them.
    auto bytes = from_hex(
        "000000a533003100004141504c0053544b0000000000534d4152540000555344"
        "000000000042555900313030004c4d54003135302e3235000044415900004455"
        "3132333435363700000000310000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000"
        "0000300000000000000000300000000000000000000000000000000000000000"
        "000000000000000000");
    auto at193 = unframe(bytes);
    auto at187 = at193;
    // Both layouts have 118 fields, so only the content of the last two differs at 187: an empty
    // string and then the unset integer.
    at187[116] = "";
    at187[117] = "2147483647";
    // Taking indices 0 to 113 leaves 114 fields, and the one inserted at index 42 makes 115. What
    // stood at 42 and beyond moves up by one, so the decoder must know about the extra field to
    // read the rest correctly.
    std::vector<std::string> at176(at193.begin(), at193.begin() + 114);
    at176.insert(at176.begin() + 42, "");
    ASSERT_EQ(at176.size(), 115u);
    for (auto& [v, fields] : std::vector<std::pair<int, std::vector<std::string>>>{{187, at187}, {176, at176}}) {
        auto order = tws::decode_place_order(fields, v);
        ASSERT_TRUE(order.has_value()) << v << ": " << order.error();
        EXPECT_EQ(order->account, "DU1234567") << v;
        EXPECT_EQ(order->lmt_price, 150.25) << v;
    }
    // eTradeOnly set (field 52) is read where it stands.
    auto etrade = at193;
    etrade[52] = "1";
    auto order = tws::decode_place_order(etrade, 193);
    ASSERT_TRUE(order.has_value());
    EXPECT_TRUE(order->etrade_only);
    // Conditional groups move the tail: an algo strategy with one parameter adds 3 fields.
    auto algo = at193;
    // A strategy name at index 82 tells the decoder that a parameter count and that many name and
    // value pairs follow. With one parameter this adds "1", the name and the value, so the list
    // grows from 118 to 121 and the old index 83 is now found at 86.
    algo[82] = "Adaptive";
    algo.insert(algo.begin() + 83, {"1", "adaptivePriority", "Normal"});
    EXPECT_TRUE(tws::decode_place_order(algo, 193).has_value());
    // A quantity that is not a number is refused.
    auto junk = at193;
    junk[17] = "ten";
    EXPECT_FALSE(tws::decode_place_order(junk, 193).has_value());
}

TEST(TwsRequests, CancelOrderLayoutsByVersion) {
    struct Case {
        int version;
        std::vector<std::string> fields;
        bool ok;
    };
    // Three layouts are in play: four fields at 176 and 190, seven at 187, and five at 193, where
    // the message version after the order id is gone. The extra fields of 187 are absent again at
    // 190, so a simple "from this version on" test in the decoder would not do.
    const std::vector<Case> cases = {
        {193, {"4", "1", "", "", "2147483647"}, true},
        {187, {"4", "1", "1", "", "", "", "2147483647"}, true},
        {176, {"4", "1", "1", ""}, true},
        {190, {"4", "1", "1", ""}, true},
        {193, {"4", "1", "1", ""}, false},  // the pre-192 layout at 193
        {187, {"4", "1", "1", ""}, false},  // RFQ fields missing at 187
        {176, {"4", "1", "1"}, false},      // manual cancel time missing
        {176, {"4", "1", "x", ""}, false},  // version not a number
    };
    for (const auto& c : cases) {
        auto cancel = tws::decode_cancel_order(c.fields, c.version);
        EXPECT_EQ(cancel.has_value(), c.ok) << "version " << c.version << " with " << c.fields.size() << " fields";
        if (cancel) {
            // The id stands at index 1 in all three layouts, and the accepted rows use 1, so one
            // expected value serves them all.
            EXPECT_EQ(cancel->order_id, 1);
        }
    }
}

TEST(TwsRequests, OtherRequestsFromRecordedBytes) {
    // These frames go through unframe first, so their length prefixes are checked as well. This
    // one is 0x38, or 56 bytes: 3 for the id, 2 for the message version, 5 for the request id, 4
    // for the group and 42 for the tags.
    auto summary = tws::decode_account_summary_request(
        unframe(from_hex("000000383632003100393030310041"
                         "6c6c004e65744c69717569646174696f6e2c546f74616c4361736856616c7565"
                         "2c427579696e67506f77657200")));
    ASSERT_TRUE(summary.has_value()) << summary.error();
    EXPECT_EQ(summary->req_id, 9001);
    EXPECT_EQ(summary->group, "All");
    EXPECT_EQ(summary->tags, "NetLiquidation,TotalCashValue,BuyingPower");

    // Unlike the summary request, this one has no message version: the request id comes straight
    // after 92. The last field is empty but still has to be there.
    auto pnl =
        tws::decode_pnl_request(unframe(from_hex("00000013393200393030320044553132333435363700"
                                                 "00")));
    ASSERT_TRUE(pnl.has_value()) << pnl.error();
    EXPECT_EQ(pnl->req_id, 9002);
    EXPECT_EQ(pnl->account, "DU1234567");

    // The result is a pair whose second part is the search text. The frame is "81", "9003" and
    // "AAP", again without a message version.
    auto symbols = tws::decode_matching_symbols(unframe(from_hex("0000000c383100393030330041415000")));
    ASSERT_TRUE(symbols.has_value());
    EXPECT_EQ(symbols->second, "AAP");

    auto details = tws::decode_contract_details_request(
        unframe(from_hex("00000028390038003930303400004141504c0053544b0000000000534d415254000055534400000000000000")),
        193);
    ASSERT_TRUE(details.has_value()) << details.error();
    EXPECT_EQ(details->req_id, 9004);
    EXPECT_EQ(details->contract.symbol, "AAPL");
    EXPECT_EQ(details->contract.currency, "USD");

    auto start = tws::decode_start_api(unframe(from_hex("000000083731003200370000")));
    ASSERT_TRUE(start.has_value()) << start.error();
    EXPECT_EQ(start->client_id, 7);
}

TEST(TwsMessages, OpenOrderFieldCountsFollowTheVersionGates) {
    tws::OpenOrderData o;
    o.order_id = 1;
    o.contract.con_id = 265598;
    o.contract.symbol = "AAPL";
    o.action = "BUY";
    o.total_quantity = 100;
    o.order_type = "LMT";
    o.lmt_price = 150.25;
    o.tif = "DAY";
    o.account = "DU1234567";
    o.client_id = 7;
    o.perm_id = 1001;
    o.status = "Submitted";
    // Plain-order field counts (message id included) published for each range of versions.
    for (auto [v, count] : std::vector<std::pair<int, std::size_t>>{{176, 128},
                                                                    {177, 127},
                                                                    {182, 127},
                                                                    {183, 128},
                                                                    {184, 129},
                                                                    {185, 130},
                                                                    {188, 130},
                                                                    {189, 131},
                                                                    {192, 131},
                                                                    {193, 133}}) {
        // Each count is checked on a framed message at its version. Going from 176 to 177 one
        // field disappears in front of the order state, so "Submitted" moves from index 86 to 85.
        // The fields added at 183, 184, 185, 189 and 193 come after it, and the index stays at 85.
        auto fields = unframe(tws::encode_open_order(v, o));
        ASSERT_EQ(fields.size(), count) << "version " << v;
        EXPECT_EQ(fields[13], "BUY");
        EXPECT_EQ(fields[16], "150.25");
        EXPECT_EQ(fields[20], "DU1234567");
        EXPECT_EQ(fields[25], "1001");
        EXPECT_EQ(fields[v < 177 ? 86 : 85], "Submitted") << "order state at its place, version " << v;
    }
    // A market order has no limit price: empty, which readers take as unset.
    o.order_type = "MKT";
    // Clearing the price must leave an empty field behind and not remove it, or the fields after
    // index 16 would shift.
    o.lmt_price.reset();
    EXPECT_EQ(unframe(tws::encode_open_order(193, o))[16], "");
}

TEST(TwsMessages, RecordedServerMessagesAreReproduced) {
    // Joins the fields with a bar so that a whole message can be compared as one readable line.
    // Empty fields show up as two bars in a row, and an empty last field as a bar at the end.
    auto join = [](const std::vector<std::string>& f) {
        std::string out;
        for (std::size_t i = 0; i < f.size(); ++i) out += (i ? "|" : "") + f[i];
        return out;
    };
    tws::ContractFields aapl{265598, "AAPL", "STK", "SMART", "NASDAQ", "USD", "AAPL", "NMS"};
    // The contract is routed through SMART, but the position message puts the primary exchange,
    // NASDAQ, in its exchange place.
    EXPECT_EQ(join(unframe(tws::encode_position({"DU1234567", aapl, 100, 150.5}))),
              "61|3|DU1234567|265598|AAPL|STK||0|||NASDAQ|USD|AAPL|NMS|100|150.5");
    // A missing amount is still sent, as the largest double, because leaving it out would shorten
    // the message and shift whatever comes after it.
    EXPECT_EQ(join(unframe(tws::encode_pnl(9002, 12.5, -3.25, std::nullopt))),
              "94|9002|12.5|-3.25|1.7976931348623157E308");
    EXPECT_EQ(join(unframe(tws::encode_order_status({1, "Submitted", 0, 100, 0, 1001, 0, 7}))),
              "3|1|Submitted|0|100|0|1001|0|0|7||1.7976931348623157E308");
    EXPECT_EQ(join(unframe(tws::encode_account_summary(9001, "DU1234567", "NetLiquidation", "100000.00", "USD"))),
              "63|1|9001|DU1234567|NetLiquidation|100000.00|USD");
    tws::SymbolSample s{265598, "AAPL", "STK", "NASDAQ", "USD", {"OPT", "WAR"}, "APPLE INC"};
    // Two counts steer the reader here: the 1 after the request id is the number of samples, and
    // the 2 after the currency is the number of derivative types that follow. A wrong count would
    // make a reader take "APPLE INC" for a type or the reverse.
    EXPECT_EQ(join(unframe(tws::encode_symbol_samples(9003, {s}))),
              "79|9003|1|265598|AAPL|STK|NASDAQ|USD|2|OPT|WAR|APPLE INC|");

    tws::ContractDetailsData d;
    d.contract = aapl;
    d.market_name = "NMS";
    d.sec_ids = {{"ISIN", "US0378331005"}};
    // 44 fields at 193 with one sec-id pair; 182 loses ineligibility reasons; 176 lastTradeDate too.
    EXPECT_EQ(unframe(tws::encode_contract_data(193, 9004, d)).size(), 44u);
    EXPECT_EQ(unframe(tws::encode_contract_data(185, 9004, d)).size(), 43u);
    EXPECT_EQ(unframe(tws::encode_contract_data(176, 9004, d)).size(), 42u);
    // The error message changes shape at 194: no version field, a time at the end.
    EXPECT_EQ(unframe(tws::encode_error(193, 1, 202, "x")).size(), 6u);
    // Both shapes have six fields, because the time takes the place of the lost version field. The
    // size alone could not tell them apart, so the 194 message is compared field by field.
    EXPECT_EQ(unframe(tws::encode_error(194, 1, 202, "x", 5)),
              (std::vector<std::string>{"4", "1", "202", "x", "", "5"}));
}
