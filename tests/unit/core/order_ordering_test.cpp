// The orders table's rule, newest first: by time, then by the broker's order id, then by key.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tessmoor/trading_rules.hpp"

namespace tessmoor {
namespace ordering {

Order at(const char* id, std::optional<const char*> transaction, std::optional<const char*> issue = std::nullopt,
         const char* key = nullptr) {
    Order o;
    o.orderId = id;
    o.orderChainId = key != nullptr ? key : id;
    if (transaction) o.transactionTime = *transaction;
    if (issue) o.issueTime = *issue;
    return o;
}

TEST(OrderOrdering, NewestFirstThenTheLaterIdThenTheKey) {
    struct Case {
        const char* name;
        Order newer;  // stands above
        Order older;
    };
    const Case cases[] = {
        {"later time", at("1", "2027-01-04T21:00:05Z"), at("2", "2027-01-04T21:00:04Z")},
        {"transaction time before issue time", at("1", "2027-01-04T21:00:05Z", "2027-01-04T20:00:00Z"),
         at("2", std::nullopt, "2027-01-04T21:00:00Z")},
        {"issue time alone", at("1", std::nullopt, "2027-01-04T21:00:05Z"),
         at("2", std::nullopt, "2027-01-04T21:00:04Z")},
        // Two orders sent within one second: the one the broker numbered later.
        {"same second, higher id", at("1010", "2027-01-04T21:00:05Z"), at("1009", "2027-01-04T21:00:05Z")},
        {"same second, id with more digits", at("1000", "2027-01-04T21:00:05Z"), at("999", "2027-01-04T21:00:05Z")},
        // The instant counts, not the spelling: a fraction or a space for the T.
        {"fraction of the same second", at("1", "2027-01-04T21:00:05.250Z"), at("2", "2027-01-04T21:00:05Z")},
        {"space for the T", at("1", "2027-01-04 21:00:06"), at("2", "2027-01-04T21:00:05Z")},
        {"a time before none", at("1", "2027-01-04T21:00:05Z"), at("2", std::nullopt)},
        {"a time before an empty text", at("1", "2027-01-04T21:00:05Z"), at("2", "")},
        {"a readable time before text", at("1", "2027-01-04T21:00:05Z"), at("2", "tomorrow")},
        {"texts that are no times, by text", at("1", "2024-03-01"), at("2", "2024-02-01")},
        {"no times: higher id", at("12", std::nullopt), at("11", std::nullopt)},
        {"same time and id, by key", at("5", "2027-01-04T21:00:05Z", std::nullopt, "A"),
         at("5", "2027-01-04T21:00:05Z", std::nullopt, "B")},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(shown_before(c.newer, c.older)) << c.name;
        EXPECT_FALSE(shown_before(c.older, c.newer)) << c.name;
        EXPECT_FALSE(shown_before(c.newer, c.newer)) << c.name;
    }
}

// The scenario a trader saw: a bracket sent after a cancelled order, in the same second, with
// the cancel's row arriving later. The bracket stands on top, whatever order the rows came in.
TEST(OrderOrdering, ABracketSentAfterACancelStandsAboveIt) {
    std::vector<Order> rows{
        at("7", std::nullopt, "2027-01-04T21:00:05Z"), at("9", std::nullopt, "2027-01-04T21:00:05Z"),
        at("8", std::nullopt, "2027-01-04T21:00:05Z"), at("3", std::nullopt, "2027-01-04T20:59:59Z")};
    std::sort(rows.begin(), rows.end(), shown_before);
    std::vector<std::string> ids;
    for (const Order& o : rows) ids.push_back(*o.orderId);
    EXPECT_EQ(ids, (std::vector<std::string>{"9", "8", "7", "3"}));
}

}  // namespace ordering
}  // namespace tessmoor
