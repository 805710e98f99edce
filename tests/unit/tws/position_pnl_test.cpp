// One position's P&L on the wire: reqPnLSingle and cancelPnLSingle against the recorded bytes, and
// pnlSingle as TWS writes it, with the figures it has not worked out yet.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "samples.hpp"
#include "tws/messages.hpp"
#include "tws/wire.hpp"

namespace tessmoor::tws {
namespace pnl_single_cases {

using samples::to_payload;

std::string as_hex(std::string_view bytes) {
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
TEST(PositionPnlRequests, MatchTheRecordedBytes) {
    const auto request = encode_req_pnl_single(8201, "DU111111", "", 265598);
    ASSERT_TRUE(request) << request.error().text;
    EXPECT_EQ(as_hex(encode_frame(*request)), "0000001939340038323031004455313131313131000032363535393800");
    EXPECT_EQ(as_hex(encode_frame(encode_cancel_pnl_single(8201))), "000000083935003832303100");
    // An account that cannot go on the wire is refused, never sent cut short.
    EXPECT_FALSE(encode_req_pnl_single(8201, std::string("DU1\0x", 5), "", 265598));
}

TEST(PositionPnlMessages, DecodeWithTheFiguresNotKnownYetAbsent) {
    const std::string unset = "1.7976931348623157E308";
    struct Case {
        const char* name;
        std::vector<std::string> fields;
        int version;
        PnLSingle want;
    };
    const std::vector<Case> cases = {
        {"a short with a trade today",
         {"95", "8201", "-20", "-25.0", "-1958.0", "-56.25", "-8208.0"},
         193,
         {8201, -20.0, -25.0, -1958.0, -56.25, -8208.0}},
        {"no trade today: the realised figure is TWS's unset double",
         {"95", "8202", "10", "12.5", "130.0", unset, "1880.0"},
         176,
         {8202, 10.0, 12.5, 130.0, std::nullopt, 1880.0}},
        {"nothing worked out yet",
         {"95", "8203", "0.5", unset, unset, unset, unset},
         187,
         {8203, 0.5, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_message(to_payload(c.fields), c.version);
        ASSERT_TRUE(decoded) << decoded.error().text;
        const auto* got = std::get_if<PnLSingle>(&*decoded);
        ASSERT_NE(got, nullptr) << message_name(*decoded);
        EXPECT_EQ(*got, c.want);
        EXPECT_EQ(message_name(*decoded), "pnlSingle");
    }
    // Not the account-level pnl of id 94, which the other direction's reqPnLSingle shares.
    auto account = decode_message(to_payload({"94", "9002", "1.0", "2.0", "3.0"}), 193);
    ASSERT_TRUE(account);
    EXPECT_TRUE(std::holds_alternative<PnL>(*account));
    // A figure that is not a number fails the message and names it.
    auto bad = decode_message(to_payload({"95", "8201", "-20", "x", "1", "2", "3"}), 193);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().text.find("pnlSingle"), std::string::npos) << bad.error().text;
}

}  // namespace pnl_single_cases
}  // namespace tessmoor::tws
