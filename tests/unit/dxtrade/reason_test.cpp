// The platform's reason in words, read from the body of an answer that refused or failed a call;
// and when a client error's reason makes an order a rejection rather than an HTTP error.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dxtrade/decode.hpp"
#include "dxtrade/http.hpp"

namespace tessmoor::dxtrade {
namespace {

// Checks how a failed answer is put into words at three levels. The body alone yields a reason,
// the status with the body decides whether an order counts as refused, and a whole response
// becomes an error with a full and a short text. The first two are driven by tables whose rows
// name an input and the expected optional, where an empty optional means that nothing usable was
// found. The last reuses one response, changing its status and body between calls.
struct ReasonCase {
    const char* name;
    std::string body;
    std::optional<std::string> reason;
};

TEST(BrokerReason, ReadsTheReasonOfEveryShapeAndNeverRawJson) {
    // Far past the limit, so the answer must be cut. The expected text is kReasonChars - 1 letters
    // and an ellipsis, so the mark counts within the limit instead of being added to it.
    const std::string huge(10'000, 'x');
    // The rows with two members fix the precedence: rejectReason beats message, and wording beats
    // errorCode, which is used only when nothing else is there. Valid JSON without a reason gives
    // none, while text that is not JSON is its own reason, so 404 gives none and Bad Gateway is
    // kept. Each byte that is not UTF-8 becomes one replacement character, two for \xff\xfe.
    const std::vector<ReasonCase> cases = {
        {"descr", R"({"descr":"Insufficient margin","code":7})", "Insufficient margin"},
        {"description beside a code", R"({"errorCode":"INTERNAL_ERROR","description":"Service unavailable"})",
         "Service unavailable"},
        {"message", R"({"message":"Order size too large"})", "Order size too large"},
        {"errorMessage", R"({"errorMessage":"Invalid username or password"})", "Invalid username or password"},
        {"rejectReason first", R"({"message":"Bad request","rejectReason":"Market closed"})", "Market closed"},
        {"an error object", R"({"error":{"code":3,"message":"Account is read-only"}})", "Account is read-only"},
        {"an empty field gives way", R"({"descr":"","message":"Price off the tick"})", "Price off the tick"},
        {"only a code", R"({"errorCode":"ORDER_REJECTED"})", "ORDER_REJECTED"},
        {"lines and tabs as one line", "{\"descr\":\"  two\\n lines\\tand a tab  \"}", "two lines and a tab"},
        {"a JSON string", R"("Too many requests")", "Too many requests"},
        {"JSON without a reason", R"({"orderId":5,"status":"OK"})", std::nullopt},
        {"a JSON list", R"([{"descr":"inside a list"}])", std::nullopt},
        {"a JSON number", "404", std::nullopt},
        {"plain text", "Bad Gateway\r\n", "Bad Gateway"},
        {"an HTML page", "<html>\n<body>Service down</body>\n</html>", "<html> <body>Service down</body> </html>"},
        {"empty", "", std::nullopt},
        {"blanks only", " \r\n\t ", std::nullopt},
        {"huge", huge, std::string(kReasonChars - 1, 'x') + "\u2026"},
        {"not UTF-8, plain", "bad \xff\xfe bytes", "bad \uFFFD\uFFFD bytes"},
        {"not UTF-8, inside JSON", "{\"descr\":\"caf\xe9 closed\"}", "caf\uFFFD closed"},
        {"control bytes", "{\"descr\":\"bell\\u0007 and escape\\u001b[31m\"}", "bell and escape [31m"},
    };
    for (const ReasonCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(broker_reason(c.body), c.reason);
    }
}

TEST(BrokerReason, AHugeReasonIsCutAtACharacterNeverInsideOne) {
    std::string body = R"({"descr":")";
    // Each é is two bytes in UTF-8, so a cut counted in bytes could split one. If kReasonChars
    // ever rises past 500, this body has to grow with it, or nothing is cut.
    for (int i = 0; i < 500; ++i) body += "é";
    body += R"("})";
    const auto reason = broker_reason(body);
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, [] {
        std::string want;
        for (std::size_t i = 0; i + 1 < kReasonChars; ++i) want += "é";
        return want + "\u2026";
    }());
}

TEST(OrderRefusal, OnlyAClientErrorNamingItsReasonIsARejection) {
    struct Case {
        long status;
        const char* body;
        std::optional<std::string> refusal;
    };
    // The edges of the range are 400 and 499, with 500 and 200 outside. Plain text is a reason to
    // broker_reason but no refusal here: the 400 with Bad request stays an HTTP error.
    const std::vector<Case> cases = {
        {400, R"({"descr":"Insufficient margin"})", "Insufficient margin"},
        {422, R"({"errorCode":"E1","message":"Quantity below the minimum"})", "Quantity below the minimum"},
        {499, R"({"errorCode":"ORDER_REJECTED"})", "ORDER_REJECTED"},
        // The platform failed: the order's fate is its error, not a refusal.
        {500, R"({"descr":"Insufficient margin"})", std::nullopt},
        {503, "Service unavailable", std::nullopt},
        // Nothing says why: an HTTP error as before.
        {400, "Bad request", std::nullopt},
        {400, R"({"orderId":1})", std::nullopt},
        {400, "", std::nullopt},
        {200, R"({"descr":"not an error"})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        EXPECT_EQ(order_refusal(c.status, c.body), c.refusal);
    }
}

TEST(RequireSuccess, AnHttpErrorKeepsItsWholeTextAndSaysItInShort) {
    HttpResponse response;
    response.status = 400;
    response.url = "http://127.0.0.1:42419/api/orders/single?accountId=default%3ADEMO";
    // The long details member shows the difference between the two texts: message() carries all
    // 3,000 letters, while brief() has just the reason and drops the host and the query from the
    // address.
    response.body = R"({"descr":"Insufficient margin","details":")" + std::string(3000, 'd') + R"("})";
    const auto failed = require_success(response);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), CoreError::Kind::HttpError);
    EXPECT_EQ(failed.error().message(), "HTTP error: HTTP 400 from " + response.url + ": " + response.body);
    EXPECT_EQ(failed.error().brief(), "HTTP error: HTTP 400 from /api/orders/single: Insufficient margin");

    // The address is kept from above. With an empty body the short text ends after the path,
    // without a dangling colon.
    response.status = 502;
    response.body = "";
    const auto empty = require_success(response);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().brief(), "HTTP error: HTTP 502 from /api/orders/single");

    response.status = 200;
    EXPECT_TRUE(require_success(response));
}

}  // namespace
}  // namespace tessmoor::dxtrade
