// Executions on the wire: reqExecutions against the bytes an independent client sent, and
// execDetails / execDetailsEnd as TWS writes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "samples.hpp"
#include "tws/messages.hpp"
#include "tws/wire.hpp"

namespace tessmoor::tws {
namespace executions {

// Writes each byte as two lowercase hex digits, high half first, so 0x4c becomes "4c". The cast to
// unsigned char matters because plain char may be signed: a byte above 0x7f could otherwise give a
// negative index into digits.
std::string hex_of(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

// The same bytes at 176, 187 and 193.
TEST(ExecutionRequests, MatchTheBytesOfTheIndependentClient) {
    // The first four bytes hold the payload length. 0x10 is 16: "7", "3" and "8101" with their NUL
    // terminators take 9 bytes, and seven empty filter fields take one each. The account is the
    // second filter, so the eight characters of DU111111 raise the length to 0x18, or 24.
    EXPECT_EQ(hex_of(encode_frame(*encode_req_executions(8101, ""))), "0000001037003300383130310000000000000000");
    EXPECT_EQ(hex_of(encode_frame(*encode_req_executions(8102, "DU111111"))),
              "00000018370033003831303200004455313131313131000000000000");
}

// Shares (5) and cumulative quantity (7) differ, as do price (323.55) and average price (323.40),
// so a decoder that swaps them or reads a neighbouring field fails here.
TEST(ExecutionMessages, DecodeAtEveryVersionTheClientSpeaks) {
    // execDetails has no message version: the request id follows message id 11 directly, then come
    // the order id and the contract.
    std::vector<std::string> fields{"11",
                                    "8101",
                                    "17",
                                    "272093",
                                    "MSFT",
                                    "STK",
                                    "",
                                    "0.0",
                                    "",
                                    "",
                                    "ISLAND",
                                    "USD",
                                    "MSFT",
                                    "NMS",
                                    "0000e1a7.6775c2d1.01.01",
                                    "20250102 09:41:07 US/Eastern",
                                    "DU111111",
                                    "ISLAND",
                                    "BOT",
                                    "5",
                                    "323.55",
                                    "1900000490",
                                    "3",
                                    "0",
                                    "7",
                                    "323.40",
                                    "",
                                    "",
                                    "",
                                    "",
                                    "2"};
    for (int version : {176, 187, 193}) {
        // Each version gets its own copy. Appending to fields itself would leave the 193 pass with
        // two trailing zeros instead of one.
        std::vector<std::string> at = fields;
        if (version >= 187) at.push_back("0");  // pendingPriceRevision
        auto decoded = decode_message(samples::to_payload(at), version);
        ASSERT_TRUE(decoded) << version << ": " << decoded.error().text;
        const auto& e = std::get<Execution>(*decoded);
        EXPECT_EQ(e.req_id, 8101);
        EXPECT_EQ(e.order_id, 17);
        EXPECT_EQ(e.contract.symbol, "MSFT");
        EXPECT_EQ(e.contract.trading_class, "NMS");
        EXPECT_EQ(e.exec_id, "0000e1a7.6775c2d1.01.01");
        EXPECT_EQ(e.time, "20250102 09:41:07 US/Eastern");
        EXPECT_EQ(e.account, "DU111111");
        EXPECT_EQ(e.side, "BOT");
        EXPECT_EQ(e.shares, 5.0);
        // Prices are compared within a few units of rounding; the whole-number quantities are
        // represented exactly and need no tolerance.
        EXPECT_DOUBLE_EQ(e.price, 323.55);
        EXPECT_EQ(e.perm_id, 1900000490);
        EXPECT_EQ(e.client_id, 3);
        EXPECT_EQ(e.cum_qty, 7.0);
        EXPECT_DOUBLE_EQ(e.avg_price, 323.40);
        EXPECT_EQ(message_name(*decoded), "execDetails");
    }
    // The end message does carry a version, the "1", so its request id stands one field later than
    // in execDetails.
    auto end = decode_message(samples::to_payload({"55", "1", "8101"}), 193);
    ASSERT_TRUE(end);
    EXPECT_EQ(std::get<ExecutionEnd>(*end).req_id, 8101);
    // Cut short, it is a malformed execDetails, never an execution with made-up fields.
    auto cut = decode_message(samples::to_payload({"11", "8101", "17", "272093", "MSFT"}), 193);
    // Only five of the 31 fields are there; the contract stops at its symbol.
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().text.find("execDetails"), std::string::npos) << cut.error().text;
}

// The frames of a fill and its commission as TWS 193 writes them: the venue and liquidity of the
// fill, and of the report every figure TWS may send as "not available" or garbled left blank
// while the rest of the report stands.
TEST(ExecutionMessages, ReadTheFillsVenueLiquidityAndItsCommission) {
    // Bars stand in for the NUL terminators, so two bars in a row enclose an empty field. The
    // final "2|0" is the liquidity followed by the field added at 187.
    const std::string frame =
        "11|8101|0|272093|MSFT|STK||0.0|||ISLAND|USD|MSFT|NMS|0000e1a7.6775c2d1.01.01|20250102 09:41:07 "
        "US/Eastern|DU111111|ISLAND|BOT|5|323.55|1900000490|0|0|5|323.55|||||2|0";
    std::vector<std::string> fields;
    // The piece is stored before the check for a further bar, so the last field, which has no bar
    // after it, is kept. "a||b" gives "a", "" and "b".
    for (std::size_t at = 0;;) {
        const auto bar = frame.find('|', at);
        fields.push_back(frame.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
        if (bar == std::string::npos) break;
        at = bar + 1;
    }
    auto decoded = decode_message(samples::to_payload(fields), 193);
    ASSERT_TRUE(decoded) << decoded.error().text;
    const auto& e = std::get<Execution>(*decoded);
    EXPECT_EQ(e.exchange, "ISLAND");
    EXPECT_EQ(e.last_liquidity, 2);
    EXPECT_EQ(e.order_id, 0);

    struct Case {
        std::vector<std::string> fields;
        std::optional<double> commission;
        std::string currency;
        std::optional<double> realized;
    };
    // After the execution id come commission, currency, realized figure, yield and a last field.
    // The largest double, NaN, infinity, an empty field and unparsable text are all expected as no
    // value. The last case ends after the realized figure and still decodes.
    const std::vector<Case> cases{
        {{"59", "1", "0000e1a7.6775c2d1.01.01", "1.0", "USD", "-56.25", "1.7976931348623157E308", ""},
         1.0,
         "USD",
         -56.25},
        // An opening fill: nothing realised.
        {{"59", "1", "x.01", "0.35", "USD", "1.7976931348623157E308", "1.7976931348623157E308", "0"},
         0.35,
         "USD",
         std::nullopt},
        {{"59", "1", "x.02", "NaN", "USD", "nan", "", "0"}, std::nullopt, "USD", std::nullopt},
        {{"59", "1", "x.03", "1.2.3", "USD", "inf", "abc", "bad"}, std::nullopt, "USD", std::nullopt},
        {{"59", "1", "x.04", "", "", "12.5"}, std::nullopt, "", 12.5},
    };
    for (const Case& c : cases) {
        auto report = decode_message(samples::to_payload(c.fields), 193);
        ASSERT_TRUE(report) << c.fields[2] << ": " << report.error().text;
        const auto& r = std::get<CommissionReport>(*report);
        EXPECT_EQ(r.exec_id, c.fields[2]);
        // Comparing optionals tells a missing figure from zero: a commission decoded as 0.0 would
        // not equal nullopt.
        EXPECT_EQ(r.commission, c.commission) << c.fields[2];
        EXPECT_EQ(r.currency, c.currency) << c.fields[2];
        EXPECT_EQ(r.realized_pnl, c.realized) << c.fields[2];
        // No case has a usable yield: it is the largest double twice, then empty, then "abc", then
        // absent.
        EXPECT_FALSE(r.yield) << c.fields[2];
        EXPECT_EQ(message_name(*report), "commissionReport");
    }
}

}  // namespace executions
}  // namespace tessmoor::tws
