// The simulated dxTrade platform's wire shapes and HTTP helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <zlib.h>

#include "dxtrade_wire.hpp"

namespace tessmoor::sim::dxtrade {
namespace {

// Lengths are counted in UTF-16 units, not bytes: the five bytes of the café case give 4.
// Malformed input still has a defined length, one per stray byte.
TEST(DxTradeWire, Utf16LengthCountsAsAtmosphereDoes) {
    // Two of the literals are split because a hex escape takes in every hex digit after it; \xFF
    // directly followed by b would be read as a single escape.
    const struct {
        std::string text;
        std::size_t units;
    } cases[] = {
        {"", 0},
        {R"({"a":1})", 7},
        {"caf\xC3\xA9", 4},  // é: one unit
        {"\xE2\x82\xAC"
         "5",
         2},                      // €: one unit
        {"\xF0\x9F\x93\x88", 2},  // 📈: a surrogate pair
        {"a\xFF"
         "b",
         3},              // an invalid byte counts one
        {"\xE2\x82", 2},  // a cut sequence: each byte one
    };
    for (const auto& c : cases) EXPECT_EQ(utf16_length(c.text), c.units) << c.text;
}

TEST(DxTradeWire, FramesPrefixEveryMessageWithItsLength) {
    // The bar inside the text shows that a reader must go by the length, since a bar does not end
    // a message.
    const std::string a = R"({"type":"QUOTE","text":"a|b"})";
    const std::string b = "{\"type\":\"X\",\"d\":\"\xC3\xA9\"}";
    EXPECT_EQ(frame({a}), std::to_string(a.size()) + "|" + a);
    // The é in b takes two bytes but one UTF-16 unit, so its prefix is one below size(): 21 bytes,
    // prefix 20. Nothing separates the two messages.
    EXPECT_EQ(frame({a, b}), std::to_string(a.size()) + "|" + a + std::to_string(b.size() - 1) + "|" + b);
    EXPECT_EQ(heartbeat(), "1|X");

    const auto id = random_uuid();
    const auto hs = handshake(id, 3000);
    const auto bar = hs.find('|');
    ASSERT_NE(bar, std::string::npos);
    // The prefix covers everything after the first bar, later bars included: 36 characters of id
    // plus the 8 of |3000|X| make 44.
    EXPECT_EQ(std::stoul(hs.substr(0, bar)), hs.size() - bar - 1);
    EXPECT_EQ(hs.substr(bar + 1), id + "|3000|X|");
    ASSERT_EQ(id.size(), 36u);
    // In the 8-4-4-4-12 layout index 14 opens the third group, where a random UUID carries its
    // version digit, 4.
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_NE(random_uuid(), id);
}

// Pairs are split before decoding, so %26 and %3D stay inside a value. A plus becomes a space
// while %2B stays a plus, and malformed escapes such as %G1 pass through as they are.
TEST(DxTradeWire, QueryValuesAreDecoded) {
    const struct {
        std::string target;
        std::string name;
        std::optional<std::string> value;
    } cases[] = {
        {"/api/accounts/switch?accountId=default:DEMO1", "accountId", "default:DEMO1"},
        {"/api/accounts/switch?accountId=default%3ADEMO1", "accountId", "default:DEMO1"},
        {"/api/suggest?text=a%26b%3Dc%23", "text", "a&b=c#"},
        {"/api/suggest?text=S%26P+500", "text", "S&P 500"},
        {"/api/suggest?text=a%2Bb", "text", "a+b"},
        {"/api/suggest?text=100%", "text", "100%"},
        {"/api/suggest?text=%G1%4", "text", "%G1%4"},
        {"/api/suggest?text=", "text", ""},
        {"/api/suggest", "text", std::nullopt},
        {"/api/orders/cancel?accountId=x&orderChainId=42", "orderChainId", "42"},
        {"/api/orders/cancel?accountId=x&&orderChainId=42#frag", "orderChainId", "42"},
    };
    for (const auto& c : cases) {
        const auto t = parse_target(c.target);
        // Comparing optionals tells an empty value from a missing name: ?text= gives an empty
        // string, no query gives nullopt.
        EXPECT_EQ(t.param(c.name), c.value) << c.target;
        EXPECT_TRUE(t.path.starts_with("/api/")) << c.target;
        EXPECT_EQ(t.path.find('?'), std::string::npos);
    }
}

// The name must match whole, so XJSESSIONID does not count. The value starts after the first
// equals sign and may contain more of them, and the space after a semicolon is optional.
TEST(DxTradeWire, CookieValues) {
    EXPECT_EQ(cookie_value("JSESSIONID=abc; DXSESSION=def", "JSESSIONID"), "abc");
    EXPECT_EQ(cookie_value("DXSESSION=def;JSESSIONID=a=b", "JSESSIONID"), "a=b");
    EXPECT_EQ(cookie_value("XJSESSIONID=abc", "JSESSIONID"), std::nullopt);
    EXPECT_EQ(cookie_value("", "JSESSIONID"), std::nullopt);
}

TEST(DxTradeWire, GzipBodiesInflateBack) {
    const std::string body(10'000, 'q');
    const auto packed = gzip(body);
    ASSERT_GE(packed.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);

    z_stream z;
    // inflateInit2 reads the allocator fields, and zeroed ones select zlib's defaults.
    std::memset(&z, 0, sizeof z);
    // 15 is the largest window; adding 16 makes zlib accept only a gzip wrapper, so a bare zlib
    // stream would fail here.
    ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    // The spare 16 bytes let a slightly overlong result show up in the comparison below.
    std::string out(body.size() + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // Z_STREAM_END from this single call means that the whole stream was read and its trailing
    // checksum and length matched.
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    EXPECT_EQ(out, body);
}

// One order is rendered at three stages. Fields with no meaning yet are left out of the JSON
// altogether, not sent as null or 0.
TEST(DxTradeWire, OrdersCarryWhatTheirStateHas) {
    Order o;
    o.id = 500000001;
    o.chain_id = 500000001;
    o.account_id = "default:DEMO1";
    o.symbol = "AAPL";
    o.side = Side::sell;
    o.quantity = 10;
    o.created_ms = 1700000000000;
    o.modified_ms = 1700000000000;

    o.type = OrderType::market;
    auto working = order_json(o);
    EXPECT_FALSE(working.contains("limitPrice"));
    EXPECT_FALSE(working.contains("averagePrice"));
    EXPECT_FALSE(working.contains("lastFillTime"));
    EXPECT_FALSE(working.contains("issueTime"));
    EXPECT_EQ(working["status"], "WORKING");
    EXPECT_EQ(working["finalStatus"], false);
    EXPECT_EQ(working["orderId"], 500000001);
    // The effect has not been set at this point, so this is the default of a new Order.
    EXPECT_EQ(working["legs"][0]["positionEffect"], "OPENING");

    o.type = OrderType::limit;
    o.limit_price = 187.25;
    o.status = OrderStatus::filled;
    o.filled_quantity = 10;
    o.average_price = 187.25;
    o.last_fill_ms = 1700000001000;
    o.position_effect = PositionEffect::closing;
    o.tif = TimeInForce::gtc;
    auto filled = order_json(o);
    EXPECT_EQ(filled["limitPrice"], 187.25);
    EXPECT_EQ(filled["legs"][0]["price"], 187.25);
    EXPECT_EQ(filled["status"], "FILLED");
    EXPECT_EQ(filled["finalStatus"], true);
    EXPECT_EQ(filled["remainingQuantity"], 0.0);
    EXPECT_EQ(filled["lastFillTime"], 1700000001000);
    EXPECT_EQ(filled["legs"][0]["positionEffect"], "CLOSING");
    EXPECT_EQ(filled["tif"], "GTC");
    EXPECT_EQ(filled["timeInForce"], "GTC");

    o.status = OrderStatus::cancelled;
    EXPECT_EQ(order_json(o)["status"], "CANCELED");
}

TEST(DxTradeWire, TradeSizesAreWholeNumbers) {
    Trade t{"AAPL", 187.1, 300, -1, 1700000000000};
    const auto j = trade_json(t, 14800);
    EXPECT_TRUE(j["volume"].is_number_integer());
    EXPECT_TRUE(j["quantity"].is_number_integer());
    EXPECT_EQ(j["lastDirection"], -1);
    Quote q;
    q.symbol = "AAPL";
    q.bid = 186.88;
    q.ask = 186.91;
    // The mark is the midpoint, (186.88 + 186.91) / 2. Comparing the dumped text would expose
    // stray binary digits that a numeric comparison might hide.
    EXPECT_EQ(quote_json(q)["markPrice"].dump(), "186.895");
}

}  // namespace
}  // namespace tessmoor::sim::dxtrade
