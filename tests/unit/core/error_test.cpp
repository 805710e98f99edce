// Display texts of CoreError, which reach the trader unchanged after the caller's prefix.
#include <gtest/gtest.h>

#include "tessmoor/error.hpp"

namespace tessmoor {
namespace {

// Pins the text that message() builds for errors made by each factory used here, and checks how
// Result holds either a value or an error. Each text is a fixed prefix for the kind followed by
// the detail, except for the guard, which builds a whole sentence from an account id and an
// optional flag.
TEST(CoreError, DisplayTextOfEachVariant) {
    struct Case {
        CoreError error;
        const char* text;
    };
    // The guard factory only formats what it is given: even a flag of true yields the "not a paper
    // account" text, so deciding whether to refuse is left to the caller.
    const Case cases[] = {
        {CoreError::config("Cannot determine APPDATA directory"), "config error: Cannot determine APPDATA directory"},
        {CoreError::login_failed("bad password"), "login failed: bad password"},
        {CoreError::http("HTTP 500 from x: y"), "HTTP error: HTTP 500 from x: y"},
        {CoreError::websocket("closed"), "WebSocket error: closed"},
        {CoreError::json("unexpected end"), "JSON error: unexpected end"},
        {CoreError::io("Failed to read JSON: eof"), "IO error: Failed to read JSON: eof"},
        {CoreError::live_account_guard("U123", false),
         "live account guard: account U123 is not a paper account (paperMoney=Some(false)). Set allow_live = true "
         "to trade on live accounts."},
        {CoreError::live_account_guard("unknown", std::nullopt),
         "live account guard: account unknown is not a paper account (paperMoney=None). Set allow_live = true to "
         "trade on live accounts."},
        {CoreError::live_account_guard("A", true),
         "live account guard: account A is not a paper account (paperMoney=Some(true)). Set allow_live = true to "
         "trade on live accounts."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(CoreError, ResultCarriesErrorOrValue) {
    Result<int> ok = 5;
    Result<int> bad = fail(CoreError::http("x"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 5);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), CoreError::Kind::HttpError);
    // detail() is the bare text passed to the factory, without the "HTTP error: " prefix that
    // message() puts before it.
    EXPECT_EQ(bad.error().detail(), "x");
}

}  // namespace
}  // namespace tessmoor
