// What the connector puts into its requests: order and close bodies, request ids, query values,
// cookies, the CSRF token and the header sets.
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dxtrade/auth.hpp"
#include "dxtrade/broker.hpp"

namespace tessmoor::dxtrade {
namespace {

// Fixes the exact text of what is sent: JSON bodies for orders and closes, request ids, encoded
// query values, the cookie header, the CSRF token and the header lists. This helper fills an order
// with fixed account, symbol, time in force and request id, so a test passes only what it varies
// and may overwrite further fields before order_body turns the input into text. Most checks are
// tables comparing text with text, because a changed number format or member order matters as much
// as a changed value.
OrderBodyInput order(std::string side, std::string type, double quantity, std::optional<double> limit = std::nullopt) {
    OrderBodyInput in;
    in.account_id = "default:D1";
    in.symbol = "AAPL";
    in.side = std::move(side);
    in.order_type = std::move(type);
    in.quantity = quantity;
    in.limit_price = limit;
    in.time_in_force = "DAY";
    in.request_id = "gwt-uid-1234-abc";
    return in;
}

// The whole body is compared, so it also fixes the member order, which is alphabetical at both
// levels, and the number forms: a whole quantity is written as 100, a whole price as 150.0. The
// position effect is not set here, so OPENING is the default.
TEST(OrderBody, ExactTextOfALimitBuy) {
    EXPECT_EQ(order_body(order("BUY", "LIMIT", 100, 150)),
              R"({"accountId":"default:D1","directExchange":false,"legs":[{"positionEffect":"OPENING",)"
              R"("ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":150.0,"orderSide":"BUY","orderType":"LIMIT",)"
              R"("quantity":100,"requestId":"gwt-uid-1234-abc","timeInForce":"DAY"})");
}

TEST(OrderBody, LimitPriceOnlyForLimitTypesThatHaveOne) {
    struct Case {
        const char* type;
        std::optional<double> limit;
        const char* expect;  // the limitPrice member, or "" when absent
    };
    // The member needs both a type that uses a limit and a value: MARKET with 1.5 drops the price,
    // LIMIT without one sends no member at all. The trailing comma in the expected text makes the
    // match cover the whole number, so 0.1 cannot match the start of 0.15.
    const Case cases[] = {
        {"MARKET", 1.5, ""},
        {"LIMIT", std::nullopt, ""},
        {"STOP_LIMIT", 0.1, R"("limitPrice":0.1,)"},
        {"STOP", 2.0, ""},
        {"LIMIT", 189.25, R"("limitPrice":189.25,)"},
        {"LIMIT", 1e21, R"("limitPrice":1e+21,)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        std::string body = order_body(order("BUY", c.type, 1, c.limit));
        if (*c.expect)
            EXPECT_NE(body.find(c.expect), std::string::npos) << body;
        else
            EXPECT_EQ(body.find("limitPrice"), std::string::npos) << body;
    }
}

TEST(OrderBody, SignedQuantity) {
    struct Case {
        double quantity;
        const char* side;
        const char* json;
    };
    // The sign comes from the side alone, and the quantity's own sign is ignored: -3 with BUY
    // gives 3, -3 with SELL gives -3. Only the exact text SELL makes it negative, so sell gives 3.
    // Whole amounts are written as integers, except zero, which is 0.0. An amount too large for 64
    // bits stops at the integer limit of its sign, and a NaN becomes null.
    const Case cases[] = {
        {100, "SELL", "-100"},
        {0.5, "BUY", "0.5"},
        {3, "sell", "3"},
        {-3, "BUY", "3"},
        {-3, "SELL", "-3"},
        {0, "BUY", "0.0"},
        {2.5, "SELL", "-2.5"},
        {1e300, "BUY", "9223372036854775807"},
        {1e300, "SELL", "-9223372036854775808"},
        {std::nan(""), "BUY", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.quantity) + " " + c.side);
        EXPECT_EQ(signed_quantity(c.quantity, c.side).dump(), c.json);
    }
}

TEST(OrderBody, InstrumentIdAndPositionEffect) {
    struct Case {
        const char* id;
        const char* expect;  // the leg's instrumentId member, or "" when absent
    };
    // One optional sign and then digits up to the end of the text; a plus is dropped, a blank or a
    // second sign spoils the id. The twenty-digit value does not fit 64 bits. An id that cannot be
    // read leaves the member out and the order is still built, so the symbol alone names the
    // instrument.
    const Case cases[] = {{"+42", R"("instrumentId":42,)"},
                          {"-7", R"("instrumentId":-7,)"},
                          {"42", R"("instrumentId":42,)"},
                          {"4a", ""},
                          {"", ""},
                          {"+", ""},
                          {"-", ""},
                          {" 42", ""},
                          {"+-1", ""},
                          {"99999999999999999999", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto in = order("BUY", "MARKET", 1);
        in.instrument_id = c.id;
        std::string body = order_body(in);
        if (*c.expect)
            EXPECT_NE(body.find(c.expect), std::string::npos) << body;
        else
            EXPECT_EQ(body.find("instrumentId"), std::string::npos) << body;
    }
    auto closing = order("SELL", "MARKET", 1);
    closing.position_effect = "CLOSING";
    EXPECT_NE(order_body(closing).find(R"("positionEffect":"CLOSING")"), std::string::npos);
    // An empty account is still written as an empty member, unlike in a close body, where an
    // absent account leaves the key out. rfind with position 0 matches only at the start, so this
    // is a prefix test.
    auto no_account = order("BUY", "MARKET", 1);
    no_account.account_id.clear();
    EXPECT_EQ(order_body(no_account).rfind(R"({"accountId":"",)", 0), 0u);
}

TEST(CloseBody, MembersAndTheAbsentAccount) {
    EXPECT_EQ(close_body(std::string("default:D1"), "AAPL", "AAPL", "gwt-uid-1000-x"),
              R"({"positionKey":{"accountId":"default:D1","positionCode":"AAPL","symbol":"AAPL"},)"
              R"("requestId":"gwt-uid-1000-x"})");
    // The position code and the symbol differ here, so swapping the two arguments would show; in
    // the case above both are AAPL.
    EXPECT_EQ(close_body(std::nullopt, "p1", "MSFT", "r"),
              R"({"positionKey":{"positionCode":"p1","symbol":"MSFT"},"requestId":"r"})");
}

TEST(RequestIds, ShapesAndFreshness) {
    // Four digits at least: the count goes on past 9999 rather than repeat.
    const std::regex order_id("gwt-uid-[1-9][0-9]{3,}-");
    // An empty suffix still leaves the dash at the end of the id.
    EXPECT_TRUE(std::regex_match(request_id(""), order_id));
    // The shape of a version 4 UUID: the third group starts with 4, the fourth with 8, 9, a or b.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = random_uuid();
        EXPECT_TRUE(std::regex_match(id, uuid)) << id;
        seen.insert(id);
        std::string order = request_id("t");
        EXPECT_TRUE(std::regex_match(order, std::regex("gwt-uid-[1-9][0-9]{3,}-t"))) << order;
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(QueryValues, OnlyUnsafeCharactersAreEncoded) {
    struct Case {
        const char* value;
        const char* encoded;
    };
    // Encoding works byte by byte, so é becomes two escapes. Colon and @ stay as they are, which
    // keeps account ids such as default:DEMO123 readable. A percent sign is encoded too, so a
    // value that is already encoded must not be passed in again: %20 would become %2520.
    const Case cases[] = {
        {"default:DEMO123", "default:DEMO123"},
        {"user@broker", "user@broker"},
        {"A-Z_a.z~09", "A-Z_a.z~09"},
        {"a&b=c", "a%26b%3Dc"},
        {"#?+% ", "%23%3F%2B%25%20"},
        {"é", "%C3%A9"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_query_value(c.value), c.encoded) << c.value;
}

TEST(Cookies, CaptureRulesAndHeader) {
    CookieMap jar;
    // A cookie is what stands before the first semicolon, split at its first equals sign, with the
    // blanks around name and value trimmed: weird keeps a=b=c. Text without an equals sign is
    // skipped, a later DXT replaces the earlier one, and an empty name is kept.
    capture_cookies(jar, {"JSESSIONID=abc; Path=/; HttpOnly", " spaced = v a l ;Secure", "weird=a=b=c",
                          "noequals; Path=/", "DXT=1", "DXT=2", "=empty-name"});
    EXPECT_EQ(jar.at("JSESSIONID"), "abc");
    EXPECT_EQ(jar.at("spaced"), "v a l");
    EXPECT_EQ(jar.at("weird"), "a=b=c");
    EXPECT_EQ(jar.at("DXT"), "2");
    EXPECT_EQ(jar.count("noequals"), 0u);
    // The header lists cookies in byte order of their names, not in order of arrival: the empty
    // name first, then capitals before small letters.
    EXPECT_EQ(cookie_header(jar), "=empty-name; DXT=2; JSESSIONID=abc; spaced=v a l; weird=a=b=c");
    EXPECT_EQ(cookie_header({}), "");
}

TEST(Csrf, Extraction) {
    struct Case {
        const char* page;
        const char* token;
    };
    // The token is the first content value that follows name="csrf"; what stands before it is not
    // looked at, so the third row gives second. Without a closing quote, or without any content
    // after the name, the result is empty, the same as for an empty token.
    const Case cases[] = {
        {R"(<meta name="csrf" content="tok-123">)", "tok-123"},
        {R"(<html><meta name="other" content="x"><meta name="csrf" id="c" content="T">)", "T"},
        {R"(<meta content="first" name="csrf"><meta name="n" content="second">)", "second"},
        {R"(<meta content="first" name="csrf">)", ""},
        {R"(<meta name="csrf" content="unterminated)", ""},
        {"<html></html>", ""},
        {R"(<meta name="csrf" content="">)", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_csrf(c.page), c.token) << c.page;
}

TEST(HeaderSets, OrderAndValues) {
    auto names = [](const HeaderList& headers) {
        std::vector<std::string> out;
        for (const auto& h : headers) out.push_back(h.first);
        return out;
    };
    EXPECT_EQ(names(start_page_headers()),
              (std::vector<std::string>{"Accept", "Accept-Language", "Accept-Encoding", "Sec-CH-UA", "Sec-CH-UA-Mobile",
                                        "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site",
                                        "Sec-Fetch-User", "Upgrade-Insecure-Requests"}));
    auto rest = rest_headers("https://h", "csrf", "track", "a=1");
    EXPECT_EQ(names(rest),
              (std::vector<std::string>{"Content-Type", "Accept", "Accept-Language", "Accept-Encoding",
                                        "X-Requested-With", "X-CSRF-Token", "X-Atmosphere-tracking-id", "Sec-CH-UA",
                                        "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode",
                                        "Sec-Fetch-Site", "Origin", "Referer", "Cookie"}));
    // The indexes follow the list above: 7 is Sec-CH-UA, 9 the platform, 13 Origin and 14 Referer.
    // Inserting a header earlier in the list shifts them all.
    EXPECT_EQ(rest[7].second.size(), 65u);
    EXPECT_EQ(rest[9].second, "\"Linux\"");
    EXPECT_EQ(rest[13].second, "https://h");
    EXPECT_EQ(rest[14].second, "https://h/");
    // Passing a token adds exactly one header, so an absent token sends no empty X-CSRF-Token.
    EXPECT_EQ(xhr_headers("https://h", std::nullopt, "").size(), 14u);
    EXPECT_EQ(xhr_headers("https://h", std::string("t"), "").size(), 15u);
    // Every trailing slash goes, which matters because Referer adds its own to the base.
    EXPECT_EQ(trim_base_url("https://h///"), "https://h");
    EXPECT_EQ(header_value("a\r\nX-Evil: 1\0b"), "aX-Evil: 1");
}

// Orders placed from several threads at once: with four random digits two of 3,000 would share an
// id all but surely, and a platform that drops a repeated id would drop an order. Every id keeps
// the platform's shape.
TEST(RequestIds, NoIdRepeatsWithinARun) {
    constexpr int kThreads = 4;
    constexpr int kEach = 750;
    // Sized before the threads start, so the outer vector never moves, and each thread appends
    // only to its own inner vector. That is why no lock is needed here and only request_id is
    // shared between the threads.
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kEach; ++i) made[t].push_back(request_id("track"));
        });
    // Joining comes before the ids are read; it also has to happen before the threads are
    // destroyed, since destroying a joinable std::thread ends the program.
    for (auto& thread : threads) thread.join();
    const std::regex shape("gwt-uid-[1-9][0-9]{3,}-track");
    std::set<std::string> seen;
    for (const auto& ids : made)
        for (const auto& id : ids) {
            EXPECT_TRUE(std::regex_match(id, shape)) << id;
            EXPECT_TRUE(seen.insert(id).second) << "repeated: " << id;
        }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

// A price the screen worked out (the bid plus an offset) carries float noise; a platform that
// checks ticks refuses 180.63000000000002.
TEST(OrderBody, LimitPriceWithoutFloatNoise) {
    // The sums are left to run as doubles so that the noise is real: 0.1 + 0.2 is
    // 0.30000000000000004 and has to be written as 0.3. The comma after the expected number
    // rejects any leftover digits.
    const std::pair<double, const char*> cases[] = {
        {180.58 + 0.05, R"("limitPrice":180.63,)"},
        {414.85 + 0.05, R"("limitPrice":414.9,)"},
        {0.1 + 0.2, R"("limitPrice":0.3,)"},
    };
    for (const auto& [price, expect] : cases) {
        const std::string body = order_body(order("SELL", "LIMIT", 1, price));
        EXPECT_NE(body.find(expect), std::string::npos) << body;
    }
}

}  // namespace
}  // namespace tessmoor::dxtrade
