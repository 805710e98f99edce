// Stream envelopes -> WsMessage -> BrokerEvent, and the "[ws]" lines written on the way.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dxtrade/decode.hpp"
#include "env.hpp"

namespace tessmoor::dxtrade {
namespace {

// The stream's diagnostic switch is read once per process: switch it on before any test runs so
// that the "[ws]" lines can be checked. Tests that do not look at standard error are unaffected.
const bool debug_on = [] {
    // Runs as the initializer of a namespace-scope constant; setting the variable inside a test
    // body could come after the switch was first read.
    tessmoor::testing::set_env("TESSMOOR_DEBUG", "1");
    return true;
}();

// Takes a piece through both steps. An empty result has more than one meaning: the envelope was
// refused, or it decoded to a message that yields no events, as SUMMARY does. Tests that must tell
// these apart call decode_envelope themselves.
std::vector<BrokerEvent> events_of(std::string_view piece) {
    auto message = decode_envelope(piece);
    if (!message) return {};
    return to_events(std::move(*message));
}

// Goes through both steps so that lines written by either are caught. GoogleTest allows one stderr
// capture at a time, so this must not be called while a test holds its own.
std::string stderr_of(std::string_view piece) {
    ::testing::internal::CaptureStderr();
    (void)events_of(piece);
    return ::testing::internal::GetCapturedStderr();
}

TEST(DecodeEnvelope, PiecesThatAreNotEnvelopesAreDroppedWithTheirReason) {
    ASSERT_TRUE(debug_on);
    struct Case {
        const char* piece;
        // Compared as a prefix: entries ending in a colon and a space leave the parser's own
        // wording open, so a change of that wording does not break them.
        const char* line;  // the expected "[ws]" line (without its line feed)
    };
    // Two kinds of refusal: plain text is reported as a non-JSON part, while text that opens like
    // a JSON object or array but is no valid envelope is a parse failure. A list around an
    // envelope and text after its closing brace belong to the second kind.
    const Case cases[] = {
        {"X", "[ws] Non-JSON frame part (1 chars): X"},
        {"8a9c2a4e-1111-2222-3333-444455556666",
         "[ws] Non-JSON frame part (36 chars): 8a9c2a4e-1111-2222-3333-444455556666"},
        {R"({"type":"QUOTE")", "[ws] Failed to parse envelope: "},
        {R"({"body":[]})", "[ws] Failed to parse envelope: missing field `type` | raw: {\"body\":[]}"},
        {R"({"type":7})", "[ws] Failed to parse envelope: "},
        {R"({"type":"QUOTE","type":"TRADE"})", "[ws] Failed to parse envelope: duplicate field `type`"},
        {R"({"type":"QUOTE"} x)", "[ws] Failed to parse envelope: "},
        {R"([{"type":"QUOTE"}])", "[ws] Failed to parse envelope: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.piece);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(decode_envelope(c.piece).has_value());
        std::string err = ::testing::internal::GetCapturedStderr();
        // With a start position of 0, rfind can match only at the very beginning, which makes this
        // a starts-with test.
        EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
    }
}

TEST(DecodeEnvelope, LongNonJsonPieceIsCutAtTwoHundredCharactersNotBytes) {
    // 150 one-byte letters and 100 two-byte ones make 250 characters in 350 bytes. A cut at 200
    // bytes would keep 25 of the two-byte letters, a cut at 200 characters keeps 50.
    std::string piece(150, 'a');
    for (int i = 0; i < 100; ++i) piece += "\xC3\xA9";  // é: two bytes, one character
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(decode_envelope(piece).has_value());
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string expected_text = std::string(150, 'a');
    for (int i = 0; i < 50; ++i) expected_text += "\xC3\xA9";
    // The number in the line is the size of the whole piece in bytes, 150 + 2 * 100 = 350,
    // although the text after it ends at 200 characters.
    EXPECT_EQ(err, "[ws] Non-JSON frame part (350 chars): " + expected_text + "\n");
}

TEST(DecodeEnvelope, UnknownTypeIsUnhandledWithNullBody) {
    auto message = decode_envelope(R"({"type":"MYSTERY"})");
    ASSERT_TRUE(message);
    ASSERT_TRUE(std::holds_alternative<ws::Unhandled>(*message));
    EXPECT_EQ(std::get<ws::Unhandled>(*message).type, "MYSTERY");
    // A missing body reads as JSON null and does not make the envelope invalid; only the type is
    // required.
    EXPECT_TRUE(std::get<ws::Unhandled>(*message).body.is_null());

    std::string err = stderr_of(R"({"type":"MYSTERY"})");
    // Compared in full, so the order of the two lines and the absence of further output are part
    // of the check. A missing accountId is printed as null too.
    EXPECT_EQ(err, "[ws] Got message type=MYSTERY accountId=null\n[ws] Unhandled message type=MYSTERY body=null\n");
}

TEST(DecodeEnvelope, QuoteAndTradeBecomePriceUpdates) {
    // The first entry has no symbol and is skipped without failing the rest, hence two entries but
    // one event.
    auto quote = events_of(R"({"type":"QUOTE","accountId":null,"body":[
        {"bid":1.0},
        {"symbol":"AAPL","bid":189.5,"ask":189.75,"markPrice":189.6,"date":1700000000000}]})");
    ASSERT_EQ(quote.size(), 1u);
    // A quote's markPrice ends up as the update's last price.
    EXPECT_EQ(std::get<event::PriceUpdate>(quote[0]), (event::PriceUpdate{"AAPL", 189.5, 189.75, 189.6}));

    // A trade fills only the last price; bid and ask stay empty, not zero. Each entry becomes an
    // event of its own, in the order of the body.
    auto trade = events_of(R"({"type":"TRADE","body":[{"symbol":"MSFT","last":410,"volume":5,"quantity":1,
        "time":1,"lastDirection":-1},{"symbol":"SPY","last":500.25}]})");
    ASSERT_EQ(trade.size(), 2u);
    EXPECT_EQ(std::get<event::PriceUpdate>(trade[0]), (event::PriceUpdate{"MSFT", std::nullopt, std::nullopt, 410.0}));
    EXPECT_EQ(std::get<event::PriceUpdate>(trade[1]).symbol, "SPY");
}

TEST(DecodeEnvelope, FeedValuesThatAreNoPricesAreDroppedWithALine) {
    struct Case {
        const char* piece;
        event::PriceUpdate expected;
        std::vector<std::string> lines;
    };
    // The range is open at 0 and closed at 1e9: 0 and -1 are dropped, 1000000000 is kept, 2e9 is
    // dropped. Each value is judged alone, so a bad bid does not cost the ask beside it.
    const Case cases[] = {
        {R"({"type":"QUOTE","body":[{"symbol":"AAPL","bid":1e308,"ask":189.75,"markPrice":0}]})",
         event::PriceUpdate{"AAPL", std::nullopt, 189.75, std::nullopt},
         {"[quotes] dropped bid 1e308 of AAPL: not a price (finite, above 0, at most 1e9)",
          "[quotes] dropped last 0.0 of AAPL: not a price (finite, above 0, at most 1e9)"}},
        {R"({"type":"QUOTE","body":[{"symbol":"AAPL","bid":189.5,"ask":-1,"markPrice":1000000000}]})",
         event::PriceUpdate{"AAPL", 189.5, std::nullopt, 1e9},
         {"[quotes] dropped ask -1.0 of AAPL: not a price (finite, above 0, at most 1e9)"}},
        {R"({"type":"TRADE","body":[{"symbol":"MSFT","last":2e9}]})",
         event::PriceUpdate{"MSFT", std::nullopt, std::nullopt, std::nullopt},
         {"[quotes] dropped last 2000000000.0 of MSFT: not a price (finite, above 0, at most 1e9)"}},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        auto events = events_of(c.piece);
        const std::string err = ::testing::internal::GetCapturedStderr();
        // The event comes even when its only price was dropped, as for MSFT; it then carries just
        // the symbol.
        ASSERT_EQ(events.size(), 1u) << c.piece;
        EXPECT_EQ(std::get<event::PriceUpdate>(events[0]), c.expected) << c.piece;
        // One line per dropped value.
        std::size_t quotes_lines = 0;
        // Counts by tag because the capture also holds the "[ws]" lines. Going on from at + 1
        // keeps the search from finding the same tag again.
        for (auto at = err.find("[quotes]"); at != std::string::npos; at = err.find("[quotes]", at + 1)) ++quotes_lines;
        EXPECT_EQ(quotes_lines, c.lines.size()) << err;
        for (const auto& line : c.lines) EXPECT_NE(err.find(line + "\n"), std::string::npos) << err;
    }
}

TEST(DecodeEnvelope, BodiesOfTheWrongShapeTurnUnhandledWithTheirFailureLine) {
    struct Case {
        const char* piece;
        // Empty for a body that parses but carries nothing to use: ACCOUNT_METRICS with {} has no
        // allMetrics, so it ends up unhandled without a parse failure. A null body, in contrast,
        // is a failure.
        const char* failure;  // prefix of the failure line, or "" for none
    };
    // Types are strict here: a number given as text, a fraction where a whole number is expected,
    // or an object in place of a list fails the body.
    const Case cases[] = {
        {R"({"type":"QUOTE","body":[{"symbol":"AAPL","bid":"189.5"}]})", "[ws] Failed to parse QUOTE body: "},
        {R"({"type":"QUOTE","body":{"symbol":"AAPL"}})", "[ws] Failed to parse QUOTE body: "},
        {R"({"type":"QUOTE","body":[{"symbol":"AAPL","date":1.5}]})", "[ws] Failed to parse QUOTE body: "},
        {R"({"type":"TRADE","body":[{"symbol":"AAPL","volume":"5"}]})", "[ws] Failed to parse TRADE body: "},
        {R"({"type":"ACCOUNTS","body":{"availableAccounts":[{"accountCode":"A"}]}})",
         "[ws] Failed to parse ACCOUNTS body: "},
        {R"({"type":"ACCOUNTS","body":[]})", "[ws] Failed to parse ACCOUNTS body: "},
        {R"({"type":"ACCOUNT_METRICS","body":null})", "[ws] Failed to parse ACCOUNT_METRICS body: "},
        {R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":{"equity":"1"}}})",
         "[ws] Failed to parse ACCOUNT_METRICS body: "},
        {R"({"type":"ORDERS","body":[{"createdTime":1.5}]})", "[ws] Failed to parse ORDERS body: "},
        {R"({"type":"POSITIONS","body":[{"quantity":"12.5"}]})", "[ws] Failed to parse POSITIONS body: "},
        {R"({"type":"INSTRUMENTS","body":{}})", "[ws] Failed to parse INSTRUMENTS body: "},
        {R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":[1]}})",
         "[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: "},
        {R"({"type":"SUMMARY","body":[{"symbol":"A","openInterest":0.5}]})", "[ws] Failed to parse SUMMARY body: "},
        {R"({"type":"QUOTE","body":[{"symbol":"A","bid":1,"bid":2}]})", "[ws] Failed to parse QUOTE body: "},
        {R"({"type":"ACCOUNT_METRICS","body":{}})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.piece);
        auto message = decode_envelope(c.piece);
        // A bad body is not a bad envelope: the piece still decodes to a message, unlike the
        // refused pieces above that give none.
        ASSERT_TRUE(message);
        EXPECT_TRUE(std::holds_alternative<ws::Unhandled>(*message));
        // Decodes the piece a second time, since the first call ran without a capture.
        std::string err = stderr_of(c.piece);
        // Looks at the first character, which is the terminator for an empty string.
        if (*c.failure)
            EXPECT_NE(err.find(c.failure), std::string::npos) << err;
        else
            EXPECT_EQ(err.find("Failed to parse"), std::string::npos) << err;
        EXPECT_NE(err.find("[ws] Unhandled message type="), std::string::npos) << err;
    }
}

// A key given twice fails the record it belongs to; given twice inside a value that a record
// stores whole or skips, it changes nothing and the list is kept.
TEST(DecodeEnvelope, ARepeatedKeyFailsOnlyTheRecordItBelongsTo) {
    struct Case {
        const char* name;
        std::string piece;
        // True if the message keeps its typed form, false if the repeated key turns the whole
        // message into Unhandled.
        bool kept;
    };
    const std::vector<Case> cases = {
        {"inside an unknown key's value",
         R"({"type":"ORDERS","body":[{"orderId":1,"vendor":{"a":1,"a":2}},{"orderId":2}]})", true},
        {"inside instruments", R"({"type":"ORDERS","body":[{"orderId":1,"instruments":{"AAPL":{"x":1,"x":2}}}]})",
         true},
        {"inside takeProfit", R"({"type":"POSITIONS","body":[{"positionCode":"P","takeProfit":{"p":1,"p":2}}]})", true},
        {"inside additionalFields",
         R"({"type":"INSTRUMENTS","body":[{"symbol":"AAPL","additionalFields":{"k":1,"k":2}}]})", true},
        {"inside an instrument's unknown key",
         R"({"type":"INSTRUMENTS","body":[{"symbol":"AAPL","extra":[{"q":1,"q":2}]}]})", true},
        {"in the order itself", R"({"type":"ORDERS","body":[{"orderId":1,"orderId":2}]})", false},
        {"in an order leg", R"({"type":"ORDERS","body":[{"orderId":1,"legs":[{"price":1,"price":2}]}]})", false},
        {"in a position key",
         R"({"type":"POSITIONS","body":[{"positionKey":{"positionCode":"A","positionCode":"B"}}]})", false},
        {"in an instrument", R"({"type":"INSTRUMENTS","body":[{"symbol":"A","symbol":"B"}]})", false},
        {"an unknown key twice in the position", R"({"type":"POSITIONS","body":[{"positionCode":"P","zz":1,"zz":2}]})",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = decode_envelope(c.piece);
        ASSERT_TRUE(message);
        EXPECT_EQ(std::holds_alternative<ws::Unhandled>(*message), !c.kept);
        if (!c.kept) {
            // The text stops at the opening backtick so that it fits whichever field name follows.
            EXPECT_NE(stderr_of(c.piece).find("duplicate field `"), std::string::npos);
        }
    }
    // The stored-whole value keeps the last occurrence.
    auto message = decode_envelope(R"({"type":"ORDERS","body":[{"orderId":1,"instruments":{"A":1,"A":2}}]})");
    // The order matters: testing the optional first keeps holds_alternative from reading an empty
    // one.
    ASSERT_TRUE(message && std::holds_alternative<ws::Orders>(*message));
    // Of the two values under "A", 1 and then 2, the later one is stored.
    EXPECT_EQ(std::get<ws::Orders>(*message).orders.at(0).instruments->at("A"), 2);
}

TEST(DecodeEnvelope, AccountsAndSwitches) {
    auto accounts = events_of(R"({"type":"ACCOUNTS","body":{
        "currentAccount":{"id":"default:D1","paperMoney":true},
        "availableAccounts":[{"id":"default:D1","paperMoney":true},{"id":42,"paperMoney":false}]}})");
    ASSERT_EQ(accounts.size(), 1u);
    const auto& a = std::get<event::Accounts>(accounts[0]);
    ASSERT_TRUE(a.current);
    EXPECT_EQ(a.current->id, "default:D1");
    ASSERT_EQ(a.available.size(), 2u);
    // An id sent as the number 42 is kept as text, so ids compare the same way however they were
    // sent.
    EXPECT_EQ(a.available[1].id, "42");

    // Both members may be missing: the event still comes, with no current account and an empty
    // list. An entry in the list that lacks its id is another matter and fails the body.
    auto no_list = events_of(R"({"type":"ACCOUNTS","body":{}})");
    ASSERT_EQ(no_list.size(), 1u);
    EXPECT_FALSE(std::get<event::Accounts>(no_list[0]).current);
    EXPECT_TRUE(std::get<event::Accounts>(no_list[0]).available.empty());

    struct Case {
        const char* piece;
        const char* id;
    };
    // Only a string under accountId counts here. The number 7 is not turned into text as it is in
    // ACCOUNTS, and whatever else comes, or a missing body, still gives an event, with an empty
    // id.
    const Case switches[] = {
        {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"default:D2"}})", "default:D2"},
        {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":7}})", ""},
        {R"({"type":"ACCOUNT_SWITCHED","body":"default:D2"})", ""},
        {R"({"type":"ACCOUNT_SWITCHED"})", ""},
    };
    for (const auto& c : switches) {
        SCOPED_TRACE(c.piece);
        auto events = events_of(c.piece);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(std::get<event::AccountSwitched>(events[0]).account_id, c.id);
    }
}

TEST(DecodeEnvelope, EnvelopeAccountIdBecomesText) {
    struct Case {
        const char* account;
        const char* text;
    };
    // Null becomes empty text and a string loses its quotes; other values keep their compact JSON
    // form, so 42 becomes "42" and an object stays readable as it was sent.
    const Case cases[] = {{"null", ""},     {R"("default:D1")", "default:D1"}, {"42", "42"},
                          {"true", "true"}, {R"({"a":1})", R"({"a":1})"},      {"[1,2]", "[1,2]"},
                          {"1.5", "1.5"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account);
        // The account is pasted in as raw JSON, which is why the string case carries its own
        // quotes. The leading std::string is needed, as two plain literals or pointers cannot be
        // joined with +.
        auto events = events_of(std::string(R"({"type":"ACCOUNT_METRICS","accountId":)") + c.account +
                                R"(,"body":{"allMetrics":{"equity":100}}})");
        ASSERT_EQ(events.size(), 1u);
        const auto& m = std::get<event::AccountMetrics>(events[0]);
        EXPECT_EQ(m.account_id, c.text);
        EXPECT_EQ(m.metrics.equity, 100.0);
    }
}

TEST(DecodeEnvelope, OrdersAreFilledInFromTheEnvelopeAndTheirOwnFields) {
    // Each order tests a different source for the missing fields: the first its sign and times,
    // the second its fill time and instruments, the third has its own values already, the fourth
    // has nothing to derive from.
    auto events = events_of(R"({"type":"ORDERS","accountId":42,"body":[
        {"orderId":1,"quantity":-3,"timeInForce":"GTC","createdTime":1700000000000,"modifiedTime":0},
        {"orderId":2,"quantity":0,"instruments":{"MSFT":{},"AAPL":{}},"lastFillTime":1700000000000,"modifiedTime":0},
        {"orderId":3,"account":"mine","side":"BUY","tif":"DAY","timeInForce":"GTC","instrument":"SPY",
         "instruments":{"AAPL":{}},"issueTime":"x","transactionTime":"y","createdTime":0,"lastFillTime":0},
        {"orderId":4}]})");
    ASSERT_EQ(events.size(), 1u);
    const auto& o = std::get<event::Orders>(events[0]);
    EXPECT_EQ(o.account_id, "42");
    ASSERT_EQ(o.orders.size(), 4u);

    const Order& sell = o.orders[0];
    // Taken from the envelope's accountId, which is the number 42 there and text here.
    EXPECT_EQ(sell.account, "42");
    // The side follows the sign of the quantity: -3 is a sell. Zero counts as a buy, as the next
    // order shows.
    EXPECT_EQ(sell.side, "SELL");
    EXPECT_EQ(sell.tif, "GTC");
    // Times arrive as milliseconds since 1970 and are written in UTC to the second: 1700000000000
    // is 1700000000 seconds.
    EXPECT_EQ(sell.issueTime, "2023-11-14T22:13:20Z");
    // A modifiedTime of 0 is a given time, not a missing one, so it yields the epoch.
    EXPECT_EQ(sell.transactionTime, "1970-01-01T00:00:00Z");
    EXPECT_FALSE(sell.instrument);

    const Order& zero = o.orders[1];
    EXPECT_EQ(zero.side, "BUY");
    EXPECT_EQ(zero.instrument, "AAPL");                       // first key in byte order
    EXPECT_EQ(zero.transactionTime, "2023-11-14T22:13:20Z");  // last fill wins over modified
    EXPECT_FALSE(zero.tif);
    EXPECT_FALSE(zero.issueTime);

    // This order also carries timeInForce, instruments and zero times, so a wrong overwrite would
    // show as GTC, AAPL or a 1970 date.
    const Order& given = o.orders[2];  // nothing present is overwritten
    EXPECT_EQ(given.account, "mine");
    EXPECT_EQ(given.side, "BUY");
    EXPECT_EQ(given.tif, "DAY");
    EXPECT_EQ(given.instrument, "SPY");
    EXPECT_EQ(given.issueTime, "x");
    EXPECT_EQ(given.transactionTime, "y");

    const Order& bare = o.orders[3];
    // With no quantity there is no sign to read, so the side stays empty instead of defaulting to
    // a buy.
    EXPECT_FALSE(bare.side);
    EXPECT_FALSE(bare.transactionTime);

    auto unfilled = events_of(R"({"type":"ORDERS","accountId":null,"body":[{"orderId":"9"}]})");
    ASSERT_EQ(unfilled.size(), 1u);
    // A null accountId leaves the order's account unset, not set to empty text.
    EXPECT_FALSE(std::get<event::Orders>(unfilled[0]).orders[0].account);
}

TEST(DecodeEnvelope, OtherKnownTypes) {
    auto positions = events_of(R"({"type":"POSITIONS","accountId":"A","body":[{"uid":"p1","quantity":10,
        "positionKey":{"instrumentId":42,"positionCode":"AAPL"}}]})");
    ASSERT_EQ(positions.size(), 1u);
    const auto& p = std::get<event::Positions>(positions[0]);
    EXPECT_EQ(p.account_id, "A");
    ASSERT_EQ(p.positions.size(), 1u);
    // The numeric instrumentId becomes text, as account ids do.
    EXPECT_EQ(p.positions[0].positionKey->instrumentId, "42");
    EXPECT_FALSE(p.positions[0].symbol);  // positions are passed on unchanged

    auto instruments = events_of(R"({"type":"INSTRUMENTS","body":[{"id":7,"symbol":"AAPL","tradingHours":"a|b"}]})");
    ASSERT_EQ(instruments.size(), 1u);
    EXPECT_EQ(std::get<event::Instruments>(instruments[0]).instruments[0].tradingHours, "a|b");

    auto destinations = events_of(R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["X","Y"]}})");
    ASSERT_EQ(destinations.size(), 1u);
    EXPECT_EQ(std::get<event::ShortLocateDestinations>(destinations[0]).destinations,
              (std::vector<std::string>{"X", "Y"}));
    // Missing codes still give an event, so a receiver sees an empty list rather than no message.
    auto no_codes = events_of(R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{}})");
    ASSERT_EQ(no_codes.size(), 1u);
    EXPECT_TRUE(std::get<event::ShortLocateDestinations>(no_codes[0]).destinations.empty());

    // A summary with well-formed entries is decoded but has nothing to pass on, so no events come
    // out.
    EXPECT_TRUE(events_of(R"({"type":"SUMMARY","body":[{"symbol":"A","dayHigh":1},{"symbol":"B"}]})").empty());
    auto metrics_without = decode_envelope(R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":null}})");
    ASSERT_TRUE(metrics_without);
    // A null allMetrics is treated like a missing one: the message is unhandled, and no metrics
    // event with empty figures is made.
    EXPECT_TRUE(std::holds_alternative<ws::Unhandled>(*metrics_without));
}

TEST(DecodeEnvelope, DeepNestingIsRefusedNotRecursedInto) {
    // 100000 open brackets would take a parser that recurses once per level deep into the stack
    // and could end the process, so the piece has to be refused by depth. The 50 levels below show
    // that ordinary nesting still passes; the exact limit is not fixed by this test.
    std::string deep = R"({"type":"X","body":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_FALSE(decode_envelope(deep).has_value());
    std::string fine = R"({"type":"X","body":)" + std::string(50, '[') + std::string(50, ']') + "}";
    EXPECT_TRUE(decode_envelope(fine).has_value());
}

TEST(PlaceAnswer, ARejectReasonOrARejectedStatusIsARefusal) {
    // The second member is the refusal's text, or empty for no refusal. A non-empty reason counts
    // whatever the status says, as with WORKING and "Market closed". A REJECTED status without a
    // usable reason gets the general text, and a reason that is not a string is shown as its JSON.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"({"orderId":7,"orderChainId":7,"status":"REJECTED","rejectReason":"Insufficient buying power"})",
         "Insufficient buying power"},
        {R"({"orderId":7,"status":"WORKING","rejectReason":"Market closed"})", "Market closed"},
        {R"({"orderId":7,"status":"REJECTED"})", "Order rejected"},
        {R"({"orderId":7,"status":"REJECTED","rejectReason":""})", "Order rejected"},
        {R"({"orderId":7,"status":"REJECTED","rejectReason":{"code":12}})", R"({"code":12})"},
        {R"({"orderId":7,"status":"FILLED"})", std::nullopt},
        {R"({"orderId":7,"status":"WORKING","rejectReason":null})", std::nullopt},
        {R"(["REJECTED"])", std::nullopt},
        {"not json", std::nullopt},
    };
    // An answer that is no JSON object gives an empty result as well, so empty means that no
    // refusal was found, not that the order was confirmed.
    for (const auto& [answer, reason] : cases) EXPECT_EQ(place_rejection(answer), reason) << answer;
}

// The pre-check's figures as the preview shows them: numbers or their texts; anything else left out.
TEST(PrecheckFigures, TakesTheFiguresTheAnswerGives) {
    const auto p =
        precheck_figures(R"({"status":"OK","initialMargin":1234.5,"availableFunds":"45000","commission":0})");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->init_margin_change, 1234.5);
    // Sent as the text "45000" and read as a number.
    EXPECT_EQ(p->available_funds, 45000.0);
    // Zero is a real figure and must stay apart from a missing one, such as the maintenance margin
    // below.
    EXPECT_EQ(p->commission, 0.0);
    EXPECT_EQ(p->maint_margin_change, std::nullopt);

    // Null, a word and a number too large for a double are each left out alone; they do not fail
    // the answer.
    const auto odd = precheck_figures(R"({"initialMargin":null,"availableFunds":"lots","commission":"1e999"})");
    ASSERT_TRUE(odd);
    EXPECT_EQ(*odd, OrderPreview{});
    // An answer that is not a JSON object gives no preview at all, in contrast to the empty
    // preview above, which comes from an object without usable figures.
    EXPECT_FALSE(precheck_figures("not json"));
    EXPECT_FALSE(precheck_figures("[1, 2]"));
}

}  // namespace
}  // namespace tessmoor::dxtrade
