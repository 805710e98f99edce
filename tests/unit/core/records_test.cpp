// Reading the domain records from JSON by field kind, writing an Order back, the text form of
// millisecond times, and parse_json on hostile input.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "tessmoor/records.hpp"
#include "tessmoor/records_json.hpp"

namespace tessmoor {
namespace {

// A failed parse is recorded with EXPECT because ASSERT can't be used in a function that returns a
// value. The caller then goes on with a JSON null.
Json parse(std::string_view text) {
    auto value = parse_json(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : Json();
}

// Shows one field of a read record as text: "absent", the value, or "error: <detail>".
std::string show(const std::optional<std::string>& v) {
    // The quotes keep an empty text, shown as "", apart from a missing one, and keep a text that
    // happens to say absent apart from the marker.
    return v ? "\"" + *v + "\"" : "absent";
}
std::string show(const std::string& v) {
    return "\"" + v + "\"";
}
std::string show(const std::optional<double>& v) {
    if (!v) return "absent";
    // Going through Json keeps the sign of a floating value: a quantity of 3 shows as 3.0, so the
    // expected texts also prove that the field was stored as a double.
    return Json(*v).dump();
}
std::string show(const std::optional<std::int64_t>& v) {
    // Prints the integer directly, without passing through a double, which could not hold
    // 9223372036854775807 exactly.
    return v ? std::to_string(*v) : "absent";
}
std::string show(const std::optional<std::int32_t>& v) {
    return v ? std::to_string(*v) : "absent";
}
std::string show(const std::optional<bool>& v) {
    // The inner test has to read *v. Testing v again would show a present false as "true".
    return v ? (*v ? "true" : "false") : "absent";
}
std::string show(const OptionalJson& v) {
    return v ? "json " + v->dump() : "absent";
}
std::string show(const std::optional<std::vector<std::string>>& v) {
    // The leading word shows that a list was read, and an empty one gives "list []", which differs
    // from "absent".
    return v ? "list " + Json(*v).dump() : "absent";
}
std::string show(const OptionalJsonObject& v) {
    return v ? "map " + Json(*v).dump() : "absent";
}
// Shows two fields per leg, enough to tell the legs and their order apart. A leg without an
// instrument and with price 2 gives "absent/2.0".
std::string show(const std::optional<std::vector<OrderLeg>>& v) {
    if (!v) return "absent";
    std::string out = "legs";
    for (const auto& leg : *v) out += " " + show(leg.instrument) + "/" + show(leg.price);
    return out;
}
std::string show(const std::optional<PositionKey>& v) {
    return v ? "key " + show(v->instrumentId) + "/" + show(v->positionCode) : "absent";
}

// Ties a read function to one member of its record and hides both types behind std::function, so
// fields of different types can share one table. The member's type T picks the matching show
// overload at compile time.
template <typename R, typename T>
std::function<std::string(const Json&)> reader(Result<R> (*read)(const Json&), T R::*member) {
    // Both pointers are captured by value because the returned function outlives this call.
    return [read, member](const Json& value) -> std::string {
        auto record = read(value);
        // A failure travels back as text in the same way as a value. The two can't be confused,
        // since a text value starts with a quote.
        if (!record) return "error: " + record.error().detail();
        return show((*record).*member);
    };
}

TEST(RecordReading, FieldKindsAcceptAndRefuse) {
    struct Case {
        const char* kind;
        std::function<std::string(const Json&)> read;
        const char* object;    // the whole JSON object handed to the reader
        std::string expected;  // "error `key`" for a failure that must name the key
    };
    const auto order_account = reader(&read_order, &Order::account);
    // An id need not be text: other JSON values are kept as their compact JSON form, so 12345
    // becomes "12345" and [1,"a"] stays as written. A null is still absent.
    const auto order_id = reader(&read_order, &Order::orderId);
    // The account's id is required, so a missing key is an error, while an explicit null is read
    // as empty text. For the suggest id below, a null gives the same empty text but a missing key
    // is simply absent.
    const auto account_id = reader(&read_account, &DxTradeAccount::id);
    const auto suggest_id = reader(&read_suggest, &DxTradeSuggest::id);
    const auto position_quantity = reader(&read_position, &Position::quantity);
    // The same key follows different rules in the two records. In a Position a quoted "12.5" is an
    // error; in an Order it is dropped and the field reads as absent, so one odd quantity does not
    // lose the whole order.
    const auto order_quantity = reader(&read_order, &Order::quantity);
    // Whole numbers are judged by how they are written, not by their value: 2.0 is refused along
    // with 1.5. 9223372036854775808 is one above the signed 64-bit maximum and has to fail, not
    // wrap to a negative time.
    const auto created = reader(&read_order, &Order::createdTime);
    // The range is that of 32 bits. 2147483648 would fit a 64-bit integer, so a reader that
    // narrows without a range check would turn it into a negative number here.
    const auto precision = reader(&read_instrument, &Instrument::precision);
    // Only JSON true and false count; 1 and "true" are refused, not converted.
    const auto open = reader(&read_instrument, &Instrument::open);
    // Keeps whatever JSON stands under the key. A null at the top means absent, while a null
    // inside, as in [1,null], is kept.
    const auto instruments = reader(&read_order, &Order::instruments);
    // Rows for this field carry an id as well, because without one the account would fail on the
    // missing id before the list could be judged.
    const auto asset_types = reader(&read_account, &DxTradeAccount::tradeAssetTypes);
    const auto additional = reader(&read_instrument, &Instrument::additionalFields);
    // One bad leg fails the whole order. If the fault is in a leg's field, the error names that
    // field, such as `instrument`; if the element is no object at all, it names `legs`. A leg's
    // price is lenient, so "1" reads as absent.
    const auto legs = reader(&read_order, &Order::legs);
    // The two parts of the key follow different rules: instrumentId takes the number 77 as "77",
    // while positionCode refuses the number 1.
    const auto position_key = reader(&read_position, &Position::positionKey);

    const Case cases[] = {
        {"text", order_account, R"({"account":"A1"})", "\"A1\""},
        {"text", order_account, R"({"account":""})", "\"\""},
        {"text", order_account, R"({"account":null})", "absent"},
        {"text", order_account, R"({})", "absent"},
        {"text", order_account, R"({"account":5})", "error `account`"},
        {"text", order_account, R"({"account":true})", "error `account`"},
        {"text", order_account, R"({"account":["A"]})", "error `account`"},

        {"id-text", order_id, R"({"orderId":"12345"})", "\"12345\""},
        {"id-text", order_id, R"({"orderId":12345})", "\"12345\""},
        {"id-text", order_id, R"({"orderId":-7})", "\"-7\""},
        {"id-text", order_id, R"({"orderId":18446744073709551615})", "\"18446744073709551615\""},
        {"id-text", order_id, R"({"orderId":1.5})", "\"1.5\""},
        {"id-text", order_id, R"({"orderId":true})", "\"true\""},
        {"id-text", order_id, R"({"orderId":[1,"a"]})", "\"[1,\"a\"]\""},
        {"id-text", order_id, R"({"orderId":{"k":1}})", "\"{\"k\":1}\""},
        {"id-text", order_id, R"({"orderId":null})", "absent"},

        {"account-id", account_id, R"({"id":"ACC-1"})", "\"ACC-1\""},
        {"account-id", account_id, R"({"id":42})", "\"42\""},
        {"account-id", account_id, R"({"id":null})", "\"\""},
        {"account-id", account_id, R"({"accountCode":"X"})", "error `id`"},
        {"account-id optional", suggest_id, R"({"id":null})", "\"\""},
        {"account-id optional", suggest_id, R"({})", "absent"},
        {"account-id optional", suggest_id, R"({"id":901})", "\"901\""},

        {"decimal", position_quantity, R"({"quantity":1.5})", "1.5"},
        {"decimal", position_quantity, R"({"quantity":-2})", "-2.0"},
        {"decimal", position_quantity, R"({"quantity":18446744073709551615})", "1.8446744073709552e+19"},
        {"decimal", position_quantity, R"({"quantity":null})", "absent"},
        {"decimal", position_quantity, R"({"quantity":"12.5"})", "error `quantity`"},
        {"decimal", position_quantity, R"({"quantity":false})", "error `quantity`"},
        {"decimal", position_quantity, R"({"quantity":1000000000000000000000000000000})", "1e+30"},

        {"lenient decimal", order_quantity, R"({"quantity":12.5})", "12.5"},
        {"lenient decimal", order_quantity, R"({"quantity":3})", "3.0"},
        {"lenient decimal", order_quantity, R"({"quantity":"12.5"})", "absent"},
        {"lenient decimal", order_quantity, R"({"quantity":{"v":1}})", "absent"},
        {"lenient decimal", order_quantity, R"({"quantity":-1e300})", "-1e+300"},

        {"integer", created, R"({"createdTime":1700000000000})", "1700000000000"},
        {"integer", created, R"({"createdTime":-5})", "-5"},
        {"integer", created, R"({"createdTime":9223372036854775807})", "9223372036854775807"},
        {"integer", created, R"({"createdTime":-9223372036854775808})", "-9223372036854775808"},
        {"integer", created, R"({"createdTime":9223372036854775808})", "error `createdTime`"},
        {"integer", created, R"({"createdTime":1.5})", "error `createdTime`"},
        {"integer", created, R"({"createdTime":2.0})", "error `createdTime`"},
        {"integer", created, R"({"createdTime":"17"})", "error `createdTime`"},

        {"small integer", precision, R"({"precision":2})", "2"},
        {"small integer", precision, R"({"precision":2147483647})", "2147483647"},
        {"small integer", precision, R"({"precision":-2147483648})", "-2147483648"},
        {"small integer", precision, R"({"precision":2147483648})", "error `precision`"},
        {"small integer", precision, R"({"precision":-2147483649})", "error `precision`"},
        {"small integer", precision, R"({"precision":2.5})", "error `precision`"},
        {"small integer", precision, R"({"precision":"2"})", "error `precision`"},

        {"flag", open, R"({"open":true})", "true"},
        {"flag", open, R"({"open":false})", "false"},
        {"flag", open, R"({"open":1})", "error `open`"},
        {"flag", open, R"({"open":"true"})", "error `open`"},

        {"any JSON", instruments, R"({"instruments":{"x":[1,null]}})", "json {\"x\":[1,null]}"},
        {"any JSON", instruments, R"({"instruments":5})", "json 5"},
        {"any JSON", instruments, R"({"instruments":null})", "absent"},

        {"text list", asset_types, R"({"id":"A","tradeAssetTypes":["FX","CFD"]})", "list [\"FX\",\"CFD\"]"},
        {"text list", asset_types, R"({"id":"A","tradeAssetTypes":[]})", "list []"},
        {"text list", asset_types, R"({"id":"A","tradeAssetTypes":["FX",1]})", "error `tradeAssetTypes`"},
        {"text list", asset_types, R"({"id":"A","tradeAssetTypes":"FX"})", "error `tradeAssetTypes`"},

        {"JSON object", additional, R"({"additionalFields":{"k":[1]}})", "map {\"k\":[1]}"},
        {"JSON object", additional, R"({"additionalFields":[]})", "error `additionalFields`"},
        {"JSON object", additional, R"({"additionalFields":"x"})", "error `additionalFields`"},

        {"legs", legs, R"({"legs":[{"instrument":"AAPL","price":"1"},{"price":2}]})",
         "legs \"AAPL\"/absent absent/2.0"},
        {"legs", legs, R"({"legs":null})", "absent"},
        {"legs", legs, R"({"legs":{}})", "error `legs`"},
        {"legs", legs, R"({"legs":[{"instrument":5}]})", "error `instrument`"},
        {"legs", legs, R"({"legs":[7]})", "error `legs`"},

        {"position key", position_key, R"({"positionKey":{"instrumentId":77,"positionCode":"P"}})", "key \"77\"/\"P\""},
        {"position key", position_key, R"({"positionKey":5})", "error `positionKey`"},
        {"position key", position_key, R"({"positionKey":{"positionCode":1}})", "error `positionCode`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + ": " + c.object);
        const std::string got = c.read(parse(c.object));
        // Failures are matched by key and not by full wording. From "error `account`" the first
        // six characters are cut, and the rest, "`account`" with its backticks, has to occur in
        // the text. The backticks stop a longer key from matching.
        const std::string prefix = "error ";
        if (c.expected.starts_with(prefix)) {
            EXPECT_TRUE(got.starts_with("error: ")) << got;
            EXPECT_NE(got.find(c.expected.substr(prefix.size())), std::string::npos) << got;
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
}

TEST(RecordReading, NonFiniteNumbersFromBuiltValues) {
    // The parser refuses such literals; values built in code can still carry them.
    const Json value = {{"quantity", std::numeric_limits<double>::infinity()}};
    // Infinity follows the same split as a quoted number: the strict Position field fails, and the
    // lenient Order field turns absent.
    EXPECT_FALSE(read_position(value));
    auto order = read_order(value);
    ASSERT_TRUE(order);
    EXPECT_EQ(order->quantity, std::nullopt);
}

TEST(RecordReading, ErrorTextNamesKeyAndExpectation) {
    // The orderId and quantity are acceptable, so the number under side is the one thing that can
    // fail.
    auto order = read_order(parse(R"({"orderId":"1","quantity":1,"side":7})"));
    ASSERT_FALSE(order);
    EXPECT_EQ(order.error().kind(), CoreError::Kind::JsonError);
    EXPECT_EQ(order.error().detail(), "invalid type for key `side`: expected a string, found number");

    auto position = read_position(parse(R"({"quantity":"12.5"})"));
    ASSERT_FALSE(position);
    // The message is the detail with the error's kind put in front, here "JSON error: ".
    EXPECT_EQ(position.error().message(),
              "JSON error: invalid type for key `quantity`: expected a number, found string");
}

TEST(RecordReading, OrderWithUnknownKeysAndQuotedQuantity) {
    auto order = read_order(parse(R"({"orderId":12345,"quantity":"12.5","limitPrice":101.25,"brandNew":{"a":1},
        "version":3,"finalStatus":false,"status":"WORKING","createdTime":1700000000000})"));
    ASSERT_TRUE(order) << order.error().message();
    // Starts from an empty record and sets just what should be read. Comparing whole records then
    // also proves that the quoted quantity was dropped and that the unknown key brandNew left no
    // trace.
    Order expected;
    expected.orderId = "12345";
    expected.limitPrice = 101.25;
    expected.version = 3;
    expected.finalStatus = false;
    expected.status = "WORKING";
    expected.createdTime = 1700000000000;
    EXPECT_EQ(*order, expected);
}

TEST(RecordReading, EmptyObjectGivesAllAbsentAndNonObjectFails) {
    EXPECT_EQ(read_order(Json::object()).value(), Order{});
    EXPECT_EQ(read_position(Json::object()).value(), Position{});
    EXPECT_EQ(read_instrument(Json::object()).value(), Instrument{});
    EXPECT_EQ(read_account_metrics(Json::object()).value(), AccountMetrics{});
    // Unlike the records above, an account can't be empty, because its id is required.
    EXPECT_FALSE(read_account(Json::object()));

    // A null is accepted as an absent field, but not as a whole record.
    for (const char* text : {"null", "[]", "\"order\"", "5", "true"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(read_order(parse(text)));
        EXPECT_FALSE(read_order_leg(parse(text)));
        EXPECT_FALSE(read_account_metrics(parse(text)));
    }
}

TEST(RecordReading, ListsFailOnOneBadElement) {
    auto good = read_orders(parse(R"([{"orderId":1},{"orderId":"2"},{}])"));
    ASSERT_TRUE(good);
    ASSERT_EQ(good->size(), 3u);
    EXPECT_EQ((*good)[1].orderId, "2");

    // The fault is in the middle of the list, so neither the good element before it nor the one
    // after it may rescue the result. No partial list is returned.
    auto bad = read_orders(parse(R"([{"orderId":1},{"version":1.5},{}])"));
    ASSERT_FALSE(bad);
    // Elements are counted from zero, so the second one is "element 1". The key is named as well,
    // since the index alone would not say what to look for.
    EXPECT_NE(bad.error().detail().find("element 1"), std::string::npos) << bad.error().detail();
    EXPECT_NE(bad.error().detail().find("`version`"), std::string::npos) << bad.error().detail();

    // The text "x" fails here because a position's quantity is strict; in an order the same value
    // would read as absent.
    EXPECT_FALSE(read_positions(parse(R"([{"quantity":1},{"quantity":"x"}])")));
    EXPECT_FALSE(read_accounts(parse(R"([{"id":"A"},{"currency":"USD"}])")));
    EXPECT_FALSE(read_instruments(parse(R"({"id":1})")));
    EXPECT_FALSE(read_suggests(parse("null")));
    // An empty array is a valid list without elements, while the null above is an error.
    EXPECT_TRUE(read_suggests(parse("[]")).value().empty());
}

TEST(OrderWriting, AllAbsentGivesTwentyThreeNulls) {
    const auto json = order_to_json(Order{});
    // The sequence matters as much as the names: the loop below matches keys by position, so
    // moving a field in the writer fails the test.
    const char* names[] = {"account",
                           "orderId",
                           "orderCode",
                           "version",
                           "clientOrderId",
                           "actionCode",
                           "legCount",
                           "type",
                           "instrument",
                           "status",
                           "finalStatus",
                           "side",
                           "tif",
                           "legs",
                           "issueTime",
                           "transactionTime",
                           "orderChainId",
                           "quantity",
                           "limitPrice",
                           "averagePrice",
                           "filledQuantity",
                           "remainingQuantity",
                           "timeInForce"};
    // Has to stop the test on a wrong size, because the loop indexes names without a bound and a
    // 24th key would read past its end.
    ASSERT_EQ(json.size(), 23u);
    std::size_t i = 0;
    for (const auto& [key, value] : json.items()) {
        EXPECT_EQ(key, names[i++]);
        EXPECT_TRUE(value.is_null()) << key;
    }
    // The first 30 characters are exactly the first two members, which shows that the text form
    // keeps the same key order as the JSON value.
    EXPECT_EQ(order_to_json_text(Order{}).substr(0, 30), R"({"account":null,"orderId":null)");
}

TEST(OrderWriting, RoundTripKeepsOrderAndDropsReadOnlyFields) {
    // Ids and quantities are given here as plain integers, so that the written text shows how
    // reading has changed them.
    const char* text = R"({"account":"A1","orderId":42,"orderCode":"OC","version":7,"clientOrderId":"c-1",
        "actionCode":"NEW","legCount":1,"type":"LIMIT","instrument":"AAPL","status":"WORKING","finalStatus":false,
        "side":"BUY","tif":"DAY","legs":[{"instrument":"AAPL","positionEffect":"OPENING","price":187.3,
        "legRatio":1,"quantity":10,"filledQuantity":0,"remainingQuantity":10,"averagePrice":null}],
        "issueTime":"2023-11-14T22:13:20Z","transactionTime":"2023-11-14T22:13:21Z","orderChainId":4242,
        "quantity":10,"limitPrice":187.3,"averagePrice":null,"filledQuantity":0,"remainingQuantity":10,
        "timeInForce":"DAY","instruments":[{"symbol":"AAPL"}],"createdTime":1,"modifiedTime":2,"lastFillTime":3})";
    auto order = read_order(parse(text));
    ASSERT_TRUE(order) << order.error().message();
    // Types settle on the way through: orderId 42 comes out as "42" and quantity 10 as 10.0, while
    // version and legCount stay integers. The whole text is compared, so spacing and key order
    // count too.
    EXPECT_EQ(order_to_json_text(*order),
              R"({"account":"A1","orderId":"42","orderCode":"OC","version":7,"clientOrderId":"c-1",)"
              R"("actionCode":"NEW","legCount":1,"type":"LIMIT","instrument":"AAPL","status":"WORKING",)"
              R"("finalStatus":false,"side":"BUY","tif":"DAY","legs":[{"instrument":"AAPL",)"
              R"("positionEffect":"OPENING","price":187.3,"legRatio":1.0,"quantity":10.0,"filledQuantity":0.0,)"
              R"("remainingQuantity":10.0,"averagePrice":null}],"issueTime":"2023-11-14T22:13:20Z",)"
              R"("transactionTime":"2023-11-14T22:13:21Z","orderChainId":"4242","quantity":10.0,)"
              R"("limitPrice":187.3,"averagePrice":null,"filledQuantity":0.0,"remainingQuantity":10.0,)"
              R"("timeInForce":"DAY"})");

    // What was written reads back to the same record, less the four read-only fields.
    auto again = read_order(parse(order_to_json_text(*order)));
    ASSERT_TRUE(again);
    // Starting from the full first record means that any other field lost in writing shows up as a
    // difference.
    Order expected = *order;
    expected.instruments.reset();
    expected.createdTime.reset();
    expected.modifiedTime.reset();
    expected.lastFillTime.reset();
    EXPECT_EQ(*again, expected);
}

TEST(OrderWriting, NonFiniteNumbersAndEmptyLegs) {
    Order order;
    // JSON has no form for NaN or infinity. They are written as null so that the output stays
    // parseable; the finite 0.5 below shows that ordinary values are left alone.
    order.quantity = std::numeric_limits<double>::quiet_NaN();
    order.limitPrice = std::numeric_limits<double>::infinity();
    order.averagePrice = -std::numeric_limits<double>::infinity();
    order.filledQuantity = 0.5;
    // A present but empty list has to be written as [], which keeps it apart from absent legs,
    // written as null.
    order.legs = std::vector<OrderLeg>{};
    const auto json = order_to_json(order);
    EXPECT_TRUE(json["quantity"].is_null());
    EXPECT_TRUE(json["limitPrice"].is_null());
    EXPECT_TRUE(json["averagePrice"].is_null());
    EXPECT_EQ(json["filledQuantity"], 0.5);
    EXPECT_EQ(json["legs"], nlohmann::ordered_json::array());
}

TEST(OrderWriting, InvalidUtf8TextStillWrites) {
    Order order;
    // The byte 0xff can't occur in UTF-8, and the JSON library's default dump throws on such text.
    // Writing has to succeed regardless.
    order.instrument = std::string("AB\xff", 3);
    const auto text = order_to_json_text(order);
    // Looks no further than AB and leaves out the closing quote, so the test does not fix what
    // stands in for the bad byte.
    EXPECT_NE(text.find(R"("instrument":"AB)"), std::string::npos) << text;
    // The parser refuses invalid UTF-8, as a row of the parser test below shows, so reading the
    // text back proves that the bad byte did not get out.
    EXPECT_TRUE(parse_json(text));
}

TEST(MillisToText, FormatsUtcAndRefusesOutOfRange) {
    struct Case {
        std::int64_t millis;
        const char* text;
    };
    // Milliseconds are floored to the second, which matters before 1970: -1 gives 23:59:59 of the
    // day before, where division that cuts toward zero would give midnight. Likewise -1001 goes to
    // second -2, that is 23:59:58. The years run from 0000 to 9999; one millisecond beyond either
    // end gives empty text, and so do the extremes of the type.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {999, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {-1000, "1969-12-31T23:59:59Z"},
        {-1001, "1969-12-31T23:59:58Z"},
        {1700000000000, "2023-11-14T22:13:20Z"},
        {951782400000, "2000-02-29T00:00:00Z"},
        {253402300799999, "9999-12-31T23:59:59Z"},
        {253402300800000, ""},
        {-62167219200000, "0000-01-01T00:00:00Z"},
        {-62167219200001, ""},
        {std::numeric_limits<std::int64_t>::max(), ""},
        {std::numeric_limits<std::int64_t>::min(), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(millis_to_text(c.millis), c.text) << c.millis;
    }
}

TEST(ParseJson, HostileInputGivesErrorsNotCrashes) {
    struct Case {
        const char* label;
        std::string text;
        bool ok;
    };
    // Nesting is accepted to 512 levels and refused at 513, so very deep input can't exhaust the
    // stack. Only real brackets count: the row with 5000 of them inside a string also holds an
    // escaped quote, which would seem to end the string if escapes were not followed. 1e400 is
    // refused as too large for a double, while the 30-digit integer still fits one and is
    // accepted.
    const Case cases[] = {
        {"truncated", R"({"orderId":)", false},
        {"trailing garbage", "{} x", false},
        {"empty", "", false},
        {"invalid UTF-8 in a string", "[\"\xff\xfe\"]", false},
        {"lone surrogate escape", R"(["\ud800"])", false},
        {"nested 512 deep", std::string(512, '[') + std::string(512, ']'), true},
        {"nested 513 deep", std::string(513, '[') + std::string(513, ']'), false},
        {"nested 200000 deep, unclosed", std::string(200000, '['), false},
        {"nested objects", std::string(100000, '{'), false},
        {"brackets inside strings do not count", "[\"" + std::string(5000, '[') + "\\\"" + "\"]", true},
        {"number beyond a double", "[1e400]", false},
        {"integer beyond 64 bits", "[123456789012345678901234567890]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto parsed = parse_json(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok);
        if (!parsed) {
            // Whatever the cause, a refusal comes back as the same kind of error, so callers have
            // one case to handle.
            EXPECT_EQ(parsed.error().kind(), CoreError::Kind::JsonError);
        }
    }
}

TEST(ParseJson, DuplicateKeyKeepsTheLastValue) {
    // The later value wins even when it is null: orderId starts as "1" and ends up absent.
    auto order = read_order(parse(R"({"orderId":"1","status":"WORKING","status":"FILLED","orderId":null})"));
    ASSERT_TRUE(order);
    EXPECT_EQ(order->status, "FILLED");
    EXPECT_EQ(order->orderId, std::nullopt);
}

// The whole-JSON fields live behind a pointer: a copied record must own its own value, records
// compare by value, and an absent field reads like an empty std::optional.
TEST(RecordJsonFields, CopiesAreDeepAndCompareByValue) {
    Position original;
    original.takeProfit = Json{{"price", 101.5}};
    // Right after copying the two are equal. The change made through the copy next would show in
    // the original as well if just the pointer had been copied.
    Position copy = original;
    EXPECT_EQ(copy, original);
    (*copy.takeProfit)["price"] = 99;
    EXPECT_EQ(original.takeProfit->at("price"), 101.5) << "the copy shares the original's value";
    EXPECT_NE(copy, original);

    // Assignment and move are tried apart from the copy above, because each is a separate
    // operation that has to handle the owned value. After the move only the new record is read.
    Position assigned;
    assigned = original;
    EXPECT_EQ(assigned, original);
    Position moved = std::move(assigned);
    EXPECT_EQ(moved, original);

    struct Case {
        const char* what;
        OptionalJson a;
        OptionalJson b;
        bool equal;
    };
    // Absence is tried on either side of the comparison. The last row keeps a stored JSON null
    // distinct from no value, although the record readers above turn a null field into an absent
    // one.
    const Case cases[] = {
        {"both absent", std::nullopt, std::nullopt, true},
        {"one absent", Json(1), std::nullopt, false},
        {"other absent", std::nullopt, Json(1), false},
        {"equal values", Json::array({1, "a"}), Json::array({1, "a"}), true},
        {"different values", Json(1), Json(2), false},
        {"null is a value, not absence", Json(nullptr), std::nullopt, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.what;

    OptionalJsonObject fields = std::map<std::string, Json>{{"k", Json::array({1})}};
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(fields->at("k"), Json::array({1}));
    fields.reset();
    EXPECT_FALSE(fields);
    EXPECT_TRUE(fields == std::nullopt);
    // After the reset, value() has to throw as an empty std::optional does. The cast to void marks
    // the result as unused on purpose.
    EXPECT_THROW((void)fields.value(), std::bad_optional_access);
}

TEST(DerivedValues, KeysAndSymbolsFallBack) {
    Order order;
    EXPECT_EQ(order_key(order), std::nullopt);
    // The fallback is set first and the preferred field second, so the change from "7" to "70"
    // proves that the chain id takes precedence over the order id.
    order.orderId = "7";
    EXPECT_EQ(order_key(order), "7");
    order.orderChainId = "70";
    EXPECT_EQ(order_key(order), "70");

    Position position;
    EXPECT_EQ(position_close_id(position), std::nullopt);
    EXPECT_EQ(position_display_symbol(position), std::nullopt);
    // With neither uid nor symbol set, both functions fall back to the key and give "AAPL-1", not
    // the "1" beside it.
    position.positionKey = PositionKey{"1", "AAPL-1"};
    EXPECT_EQ(position_close_id(position), "AAPL-1");
    EXPECT_EQ(position_display_symbol(position), "AAPL-1");
    // Once set, uid decides the close id and symbol the display text, although the key is still
    // there.
    position.uid = "u9";
    position.symbol = "AAPL";
    EXPECT_EQ(position_close_id(position), "u9");
    EXPECT_EQ(position_display_symbol(position), "AAPL");
}

}  // namespace
}  // namespace tessmoor
