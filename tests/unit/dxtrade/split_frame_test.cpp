// Atmosphere framing: length prefixes, the tracking id, and what a frame turns into.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dxtrade/stream.hpp"

namespace tessmoor::dxtrade {
namespace {

// Exactly 36 characters, the length an id must have to be recognised. The mixed-case tail checks
// that the id is returned with its case unchanged.
constexpr const char* kId = "8a9c2a4e-1111-2222-3333-44445555aBcD";

// Prefixes a message with its size in bytes. This equals the count of UTF-16 units that
// split_frame expects only for ASCII text, so a test with other characters has to work out its own
// length.
std::string framed(const std::string& message) {
    return std::to_string(message.size()) + "|" + message;
}

// Builds a quote envelope with one entry. Any extra text lands inside that entry straight after
// the symbol, so it has to start with a comma to keep the JSON valid.
std::string quote(const char* symbol, const char* extra = "") {
    return std::string(R"({"type":"QUOTE","body":[{"symbol":")") + symbol + "\"" + extra + "}]}";
}

// Flattens the decoded messages into a list of symbols in arrival order. Instruments without a
// symbol and messages of other kinds leave a marker instead of vanishing, so an unexpected message
// makes the comparison fail.
std::vector<std::string> symbols_of(const SplitFrame& frame) {
    std::vector<std::string> out;
    for (const auto& message : frame.messages) {
        if (auto* q = std::get_if<ws::Quote>(&message))
            for (const auto& e : q->entries) out.push_back(e.symbol);
        else if (auto* i = std::get_if<ws::Instruments>(&message))
            for (const auto& e : i->instruments) out.push_back(e.symbol.value_or("?"));
        else
            out.push_back("<other>");
    }
    return out;
}

TEST(SplitFrame, Table) {
    struct Case {
        std::string name;
        std::string frame;
        std::optional<std::string> id;
        std::vector<std::string> symbols;
    };
    // Framed, this becomes a 45-unit message that itself contains bars. The id therefore has to be
    // found by splitting inside the message, after the length prefix has been removed.
    const std::string handshake = std::string(kId) + "|30000|X|";
    // With valid lengths, messages follow each other without a separator: quote("A") is 40
    // characters, so the next prefix starts right after them. Without a usable length the frame is
    // split at each bar, and pieces that do not decode, such as digits, X or half a JSON object,
    // yield no message.
    const Case cases[] = {
        {"one framed envelope", framed(quote("AAPL")), std::nullopt, {"AAPL"}},
        {"handshake then envelope", framed(handshake) + framed(quote("AAPL")), kId, {"AAPL"}},
        {"id, bar, JSON without a length", std::string(kId) + "|" + quote("MSFT"), kId, {"MSFT"}},
        {"a second id-like piece is decoded and dropped",
         std::string(kId) + "|" + "00000000-0000-0000-0000-000000000000|" + quote("A"),
         kId,
         {"A"}},
        {"id-like piece of 35 characters is not an id", "8a9c2a4e-1111-2222-3333-44445555aBc|", std::nullopt, {}},
        {"batched messages keep every one",
         framed(quote("A")) + framed(quote("B")) + framed(quote("C")),
         std::nullopt,
         {"A", "B", "C"}},
        {"a bar inside a JSON string",
         framed(R"({"type":"INSTRUMENTS","body":[{"symbol":"X","tradingHours":"09:30|16:00"}]})"),
         std::nullopt,
         {"X"}},
        {"without lengths a bar inside JSON splits it",
         R"({"type":"INSTRUMENTS","body":[{"symbol":"X","tradingHours":"09:30|16:00"}]})",
         std::nullopt,
         {}},
        {"length longer than the frame falls back to the plain split", "999|" + quote("A"), std::nullopt, {"A"}},
        {"empty frame", "", std::nullopt, {}},
        {"only bars and digits", "|||12|0|", std::nullopt, {}},
        {"heartbeat padding", "1|X", std::nullopt, {}},
        {"zero length", "0|" + quote("A"), std::nullopt, {"A"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SplitFrame frame = split_frame(c.frame);
        // Both sides are optionals, so a case without an id requires the result to be absent, not
        // an empty string.
        EXPECT_EQ(frame.tracking_id, c.id);
        EXPECT_EQ(symbols_of(frame), c.symbols);
    }
}

TEST(SplitFrame, LengthsCountUtf16CodeUnits) {
    // "é" is 2 bytes and 1 unit; "😀" is 4 bytes and 2 units (a surrogate pair).
    std::string message = R"({"type":"INSTRUMENTS","body":[{"symbol":"é😀|x"}]})";
    std::size_t units = message.size() - 1 - 2;  // bytes minus the extra UTF-8 bytes
    std::string frame = std::to_string(units) + "|" + message + framed(quote("B"));
    SplitFrame split = split_frame(frame);
    // The first symbol contains a bar, so it survives only if the length was used instead of the
    // plain split. Finding B as well shows that the message ended at exactly the right byte.
    EXPECT_EQ(symbols_of(split), (std::vector<std::string>{"é😀|x", "B"}));

    // Counted in bytes the length overshoots into the next message and both are lost to the parser;
    // that is the server's count to get right, but nothing may crash.
    std::string by_bytes = framed(message) + framed(quote("B"));
    EXPECT_NO_THROW(split_frame(by_bytes));
}

// A length of 1 would end between the two surrogate halves of the emoji, which is no valid place
// to cut UTF-8 text. The number is then not treated as a length, and neither piece decodes to a
// message.
TEST(SplitFrame, LengthEndingInsideACharacterIsNoPrefix) {
    std::string message = "😀";  // two units
    std::string frame = "1|" + message;
    EXPECT_NO_THROW(split_frame(frame));
    EXPECT_TRUE(split_frame(frame).messages.empty());
}

TEST(StreamUrl, SchemesAndAuthority) {
    struct Case {
        const char* base;
        const char* url_prefix;
        const char* authority;
    };
    // http becomes ws and https becomes wss, while a base without a scheme is used unchanged. A
    // path in the base stays in the stream URL but is left out of the authority, which keeps the
    // port.
    const Case cases[] = {
        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/client/connector?", "127.0.0.1:8080"},
        {"https://trade.example.com", "wss://trade.example.com/client/connector?", "trade.example.com"},
        {"https://trade.example.com/app", "wss://trade.example.com/app/client/connector?", "trade.example.com"},
        {"trade.example.com", "trade.example.com/client/connector?", "trade.example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        std::string url = stream_url(c.base);
        EXPECT_EQ(url.rfind(c.url_prefix, 0), 0u) << url;
        EXPECT_EQ(url_authority(c.base), c.authority);
    }
    // The whole query is fixed here, including its order and the initial tracking id of 0. The
    // space in the content type is written as a plus, unlike the %20 that encode_query_value
    // produces.
    EXPECT_EQ(stream_url("http://h"),
              "ws://h/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
              "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
              "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new"
              "&guest-mode=false");
}

TEST(ConnectStream, UnusableUrlsFailBeforeAnyConnection) {
    // In turn: no host, a space in the host, a scheme that is neither http nor https, and a port
    // above 65535.
    const char* bases[] = {"http://", "http://host name", "ftp://example.com", "http://h:99999"};
    for (const char* base : bases) {
        SCOPED_TRACE(base);
        auto result = connect_stream(base, "");
        // This has to be an ASSERT: the lines below read the error, which exists only if the call
        // failed.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), CoreError::Kind::WebSocketError);
        EXPECT_EQ(result.error().detail().rfind("Failed to build WS request: ", 0), 0u) << result.error().detail();
    }
}

}  // namespace
}  // namespace tessmoor::dxtrade
