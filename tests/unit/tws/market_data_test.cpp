// Market data on the wire: the three requests against the bytes an independent client sent, and
// the tick messages as TWS writes them, decoded at each server version this client speaks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "samples.hpp"
#include "tws/messages.hpp"
#include "tws/wire.hpp"

namespace tessmoor::tws {
namespace {

using samples::aapl;
using samples::to_payload;

// Turns a frame into hex text, two digits a byte, so that a mismatch prints legibly despite the
// NUL bytes inside. The unsigned cast keeps bytes above 0x7f from becoming negative indexes.
std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

// The layouts are the same at 176, 187 and 193: the vectors were recorded at each.
TEST(MarketDataRequests, MatchTheBytesOfTheIndependentClient) {
    struct Case {
        const char* name;
        std::string ours;
        const char* recorded;
    };
    // In the first frame the length 7 covers "59", version "1" and type "1" with their
    // terminators: 3 + 2 + 2. The cancel frame is 9 bytes long: "2", "1" and "7001" take 2 + 2 +
    // 5.
    const Case cases[] = {
        {"reqMarketDataType(1)", encode_frame(encode_req_market_data_type(1)), "0000000735390031003100"},
        {"reqMarketDataType(3)", encode_frame(encode_req_market_data_type(3)), "0000000735390031003300"},
        {"reqMktData(7001, AAPL)", encode_frame(*encode_req_mkt_data(7001, aapl())),
         "0000002d31003131003730303100004141504c0053544b0000000000534d41525400005553440000003000003000300000"},
        {"cancelMktData(7001)", encode_frame(encode_cancel_mkt_data(7001)), "00000009320031003730303100"},
    };
    // ours is a std::string built by hex, so the comparison with the recorded literal is by
    // content, not by pointer.
    for (const auto& c : cases) EXPECT_EQ(hex(c.ours), c.recorded) << c.name;
}

TEST(MarketDataRequests, RefuseASymbolThatCannotGoOnTheWire) {
    Contract c = aapl();
    // The explicit length 5 keeps the embedded NUL; without it the string would end at "AA". On
    // the wire NUL ends a field, so this symbol would become two fields and shift those after it.
    c.symbol = std::string("AA\0PL", 5);
    auto encoded = encode_req_mkt_data(7001, c);
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error().kind, ErrorKind::Encode);
}

TEST(MarketDataMessages, DecodeAtEachServerVersion) {
    struct Case {
        const char* name;
        std::vector<std::string> fields;
        Message expected;
    };
    // Missing values and real ones are kept apart: an empty price or a size of 2147483647 becomes
    // nullopt, while a price of -1 stays -1.0. Version 1 of tickPrice ends after the price, which
    // leaves the size unset and the mask 0. tickReqParams has no version field, so its ticker id
    // comes one field earlier than in the others.
    const Case cases[] = {
        {"tickPrice v6 bid", {"1", "6", "7001", "1", "187.25", "300", "1"}, TickPrice{7001, 1, 187.25, 300.0, 1}},
        {"tickPrice v6 delayed last", {"1", "6", "7001", "68", "187.3", "100", "0"},
         TickPrice{7001, 68, 187.3, 100.0, 0}},
        {"tickPrice no price now", {"1", "6", "7001", "2", "-1", "0", "0"}, TickPrice{7001, 2, -1.0, 0.0, 0}},
        {"tickPrice empty price and size", {"1", "6", "7001", "2", "", "", "0"},
         TickPrice{7001, 2, std::nullopt, std::nullopt, 0}},
        {"tickPrice v1 (no size, no mask)", {"1", "1", "7001", "4", "10.5"}, TickPrice{7001, 4, 10.5, std::nullopt, 0}},
        {"tickSize", {"2", "6", "7001", "8", "123456"}, TickSize{7001, 8, 123456.0}},
        {"tickSize unset", {"2", "6", "7001", "0", "2147483647"}, TickSize{7001, 0, std::nullopt}},
        {"tickString", {"46", "6", "7001", "45", "1735810200"}, TickString{7001, 45, "1735810200"}},
        {"tickGeneric", {"45", "6", "7001", "49", "0"}, TickGeneric{7001, 49, 0.0}},
        {"marketDataType", {"58", "1", "7001", "3"}, MarketDataType{7001, 3}},
        {"tickReqParams", {"81", "7001", "0.01", "9c0001", "3"}, TickReqParams{7001, 0.01, "9c0001", 3}},
    };
    for (int version : {176, 187, 193}) {
        for (const auto& c : cases) {
            // The trace names both the case and the server version in a failure, since the same
            // assertions run for each pair.
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(version));
            auto decoded = decode_message(to_payload(c.fields), version);
            ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
            // Comparing whole messages checks the decoded type as well as every field in its
            // equality, so the right numbers in the wrong message type still fail.
            EXPECT_EQ(*decoded, c.expected);
            EXPECT_EQ(ticker_of(*decoded), 7001);
        }
    }
}

TEST(MarketDataMessages, ABadFieldFailsThatMessageOnlyAndNamesIt) {
    struct Case {
        std::vector<std::string> fields;
        const char* names;
    };
    // Fields are counted from 0 with the message id as field 0, so "abc" in the price position is
    // field 4. Running out of fields is reported as the message ending, not as a bad value.
    const Case cases[] = {
        {{"1", "6", "7001", "1", "abc", "300", "1"}, "malformed tickPrice message from TWS: field 4 \"abc\""},
        {{"1", "6", "7001"}, "malformed tickPrice message from TWS: message ended"},
        {{"2", "6", "x", "8", "1"}, "malformed tickSize message"},
        {{"58", "1", "7001"}, "malformed marketDataType message"},
        {{"81", "7001", "cent"}, "malformed tickReqParams message"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_message(to_payload(c.fields), 193);
        ASSERT_FALSE(decoded.has_value()) << c.names;
        EXPECT_EQ(decoded.error().kind, ErrorKind::Protocol);
        // A substring search lets some cases give only the start of the text, while the first also
        // pins the field number and the offending value.
        EXPECT_NE(decoded.error().text.find(c.names), std::string::npos) << decoded.error().text;
    }
    // The next message decodes as if nothing had happened: nothing is kept between messages.
    auto next = decode_message(to_payload({"1", "6", "7001", "1", "10", "1", "0"}), 193);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(std::get<TickPrice>(*next).price, 10.0);
}

TEST(MarketDataMessages, OtherMessagesHaveNoTicker) {
    auto notice = decode_message(to_payload({"4", "2", "1073741830", "10167", "delayed", ""}), 193);
    ASSERT_TRUE(notice.has_value());
    // The notice carries an id, 1073741830, yet it is not offered as a ticker: ticker_of answers
    // nullopt for this message type.
    EXPECT_EQ(ticker_of(*notice), std::nullopt);
    // An empty third value is accepted in tickReqParams, where "cent" as the second was refused
    // above.
    EXPECT_EQ(message_name(*decode_message(to_payload({"81", "1", "0.01", "", "0"}), 193)), "tickReqParams");
}

}  // namespace
}  // namespace tessmoor::tws
