// The orders this connector placed, per account, until the platform reports them final: what
// decides whether an account the session leaves is followed.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dxtrade/follow.hpp"

namespace tessmoor::dxtrade {
namespace {

Order reported(std::string id, std::string chain, std::string status) {
    Order order;
    order.orderId = std::move(id);
    order.orderChainId = std::move(chain);
    order.status = std::move(status);
    return order;
}

// One step of a case: a place leaving, its answer (ids, or none for a refusal), or a report.
struct Step {
    enum class What { Placing, Placed, Seen } what;
    std::string account = "A";
    std::vector<std::string> ids = {};
    std::vector<Order> orders = {};
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    bool a_unsettled;
};

using W = Step::What;

class OwnOrdersCases : public ::testing::TestWithParam<Case> {};

TEST_P(OwnOrdersCases, SettleOnlyWhenEveryOrderPlacedIsFinal) {
    OwnOrders own;
    for (const Step& step : GetParam().steps) {
        if (step.what == W::Placing) own.placing(step.account);
        if (step.what == W::Placed) own.placed(step.account, step.ids);
        if (step.what == W::Seen) own.seen(step.account, step.orders);
    }
    EXPECT_EQ(own.unsettled("A"), GetParam().a_unsettled);
}

const Case kCases[] = {
    {"NothingPlaced", {}, false},
    {"OnItsWay", {{W::Placing}}, true},
    {"Refused", {{W::Placing}, {W::Placed}}, false},
    {"Working",
     {{W::Placing}, {W::Placed, "A", {"10", "20"}}, {W::Seen, "A", {}, {reported("10", "20", "WORKING")}}},
     true},
    {"Filled",
     {{W::Placing}, {W::Placed, "A", {"10", "20"}}, {W::Seen, "A", {}, {reported("10", "20", "FILLED")}}},
     false},
    // A replaced order keeps its chain: the report names the chain under a new order id.
    {"CancelledUnderItsChain",
     {{W::Placing}, {W::Placed, "A", {"10", "20"}}, {W::Seen, "A", {}, {reported("11", "20", "CANCELED")}}},
     false},
    // The stream reported the fill before the place answer came back.
    {"FilledBeforeItsAnswer",
     {{W::Placing}, {W::Seen, "A", {}, {reported("10", "20", "FILLED")}}, {W::Placed, "A", {"10", "20"}}},
     false},
    {"AnotherOrderFilled",
     {{W::Placing}, {W::Placed, "A", {"10", "20"}}, {W::Seen, "A", {}, {reported("12", "22", "FILLED")}}},
     true},
    // Ids repeat across accounts: a report in another account settles nothing here.
    {"SameIdInAnotherAccount",
     {{W::Placing}, {W::Placed, "A", {"10", "20"}}, {W::Seen, "B", {}, {reported("10", "20", "FILLED")}}},
     true},
    {"OneOfTwoFilled",
     {{W::Placing},
      {W::Placing},
      {W::Placed, "A", {"10", "20"}},
      {W::Placed, "A", {"11", "21"}},
      {W::Seen, "A", {}, {reported("10", "20", "FILLED"), reported("11", "21", "WORKING")}}},
     true},
};

INSTANTIATE_TEST_SUITE_P(DxOwnOrders, OwnOrdersCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(DxOwnOrders, PlaceAnswerIdsAreReadAsTexts) {
    EXPECT_EQ(placed_order_ids(R"({"orderId":500000025,"orderChainId":"500000025","status":"FILLED"})"),
              (std::vector<std::string>{"500000025"}));
    EXPECT_EQ(placed_order_ids(R"({"orderId":"7","orderChainId":9})"), (std::vector<std::string>{"7", "9"}));
    EXPECT_TRUE(placed_order_ids("Order accepted").empty());
    EXPECT_TRUE(placed_order_ids("[1,2]").empty());
}

}  // namespace
}  // namespace tessmoor::dxtrade

namespace tessmoor::dxtrade {
namespace {

std::vector<std::string> accounts_of(const std::vector<BrokerEvent>& reports) {
    std::vector<std::string> out;
    for (const BrokerEvent& report : reports) out.push_back(std::get<event::Orders>(report).account_id);
    return out;
}

// A follower's reports go out only for accounts the session's stream does not report itself: once
// the stream is back on an account, a follower's report of it (older, or as old) would replace
// what the stream said on the screen.
TEST(DxOwnOrders, FollowerReportsOfTheStreamsOwnAccountAreDropped) {
    OrderFollowing following(Config{}, LoginTimings{});
    following.stream_on("B");
    following.deliver("A", {reported("10", "20", "WORKING")});
    following.deliver("B", {reported("30", "40", "WORKING")});
    EXPECT_EQ(accounts_of(following.take_reports()), (std::vector<std::string>{"A"}));

    // Queued, then the stream announces the switch back to A before they go out.
    following.deliver("A", {reported("10", "20", "WORKING")});
    following.observe(event::AccountSwitched{"A"});
    EXPECT_TRUE(following.take_reports().empty());
    // The switch is announced by the account list as well.
    following.observe(event::Accounts{DxTradeAccount{.id = "B"}, {}});
    following.deliver("A", {reported("10", "20", "FILLED")});
    EXPECT_EQ(accounts_of(following.take_reports()), (std::vector<std::string>{"A"}));
}

// The session's own stream settles the orders placed from here, whichever account it is on.
TEST(DxOwnOrders, TheStreamsReportsSettleOrdersPlacedFromHere) {
    OrderFollowing following(Config{}, LoginTimings{});
    following.placing("A");
    following.placed("A", R"({"orderId":10,"orderChainId":20})");
    EXPECT_TRUE(following.unsettled("A"));
    following.observe(event::Orders{"A", {reported("10", "20", "FILLED")}});
    EXPECT_FALSE(following.unsettled("A"));
    following.placing("A");
    following.place_failed("A");
    EXPECT_FALSE(following.unsettled("A"));
    // Nothing open: leaving the account starts no follower.
    following.left_account("A");
    EXPECT_FALSE(following.following("A"));
}

}  // namespace
}  // namespace tessmoor::dxtrade
