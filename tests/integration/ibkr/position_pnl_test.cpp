// Each position's own P&L against the simulated gateway: asked for (reqPnLSingle) for every
// position of the account, reported by the position's uid, cancelled when the position goes and
// when the account changes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "sim_fixture.hpp"

namespace tessmoor::ibkr {
namespace position_pnl {

using testing::open_session;
using testing::TwsSim;
using testing::wait_event;

// How many messages named `name` the gateway has read since its list was last emptied.
int arrived(const TwsSim& sim, const std::string& name) {
    auto body = sim.hook("GET", "/__sim/tws_requests");
    if (!body) return -1;
    int count = 0;
    for (const auto& r : nlohmann::json::parse(*body, nullptr, false))
        if (r.value("message", "") == name) ++count;
    return count;
}

bool arrives(const TwsSim& sim, const std::string& name, int count = 1) {
    return tessmoor::testing::wait_until([&] { return arrived(sim, name) >= count; }, std::chrono::seconds(10),
                                         std::chrono::milliseconds(20));
}

// The figures of `uid`, once they come.
std::optional<event::PositionPnl> figures_of(testing::Session& session, const std::string& uid) {
    auto ev = wait_event(session.rx, [&](const BrokerEvent& e) {
        const auto* pnl = std::get_if<event::PositionPnl>(&e);
        return pnl != nullptr && pnl->position_id == uid;
    });
    if (!ev) return std::nullopt;
    return std::get<event::PositionPnl>(*ev);
}

TEST(IbkrPositionPnl, FollowedWhileThePositionIsHeldAndCancelledWhenItGoes) {
    TwsSim sim({"--extra-symbols", "1", "--extra-positions", "1", "--tick-ms", "0"}, true);
    REQUIRE_SIM(sim);
    auto session = open_session(sim);
    ASSERT_TRUE(session);
    const auto& state = session->connection.state;
    const Position* held = nullptr;
    for (const Position& p : state.positions())
        if (p.symbol == "WL001") held = &p;
    ASSERT_NE(held, nullptr);
    const std::string uid = *held->uid;
    const std::string account = *state.current_account_id();

    // One subscription per position; the figures come under the position's uid, the value as the
    // size at the price the position could close at.
    auto figures = figures_of(*session, uid);
    ASSERT_TRUE(figures);
    EXPECT_EQ(figures->account_id, account);
    ASSERT_TRUE(figures->value);
    EXPECT_GT(*figures->value, 0.0);
    ASSERT_TRUE(figures->unrealized);
    const int held_count = static_cast<int>(state.positions().size());
    EXPECT_TRUE(arrives(sim, "reqPnLSingle", held_count));
    EXPECT_EQ(arrived(sim, "reqPnLSingle"), held_count);
    EXPECT_EQ(arrived(sim, "cancelPnLSingle"), 0);

    // The position closed: once the positions are listed without it, its subscription goes.
    ASSERT_TRUE(session->connection.broker->close_position(account, uid, "WL001"));
    EXPECT_TRUE(arrives(sim, "cancelPnLSingle")) << "the closed position's P&L is still followed";
    EXPECT_EQ(arrived(sim, "cancelPnLSingle"), 1);
    session->connection.broker->disconnect();
}

TEST(IbkrPositionPnl, AnAccountChangeCancelsTheOldAccountsAndFollowsTheNewOnes) {
    TwsSim sim({"--extra-symbols", "1", "--extra-positions", "1", "--tick-ms", "0"}, true);
    REQUIRE_SIM(sim);
    auto session = open_session(sim);
    ASSERT_TRUE(session);
    const auto& state = session->connection.state;
    ASSERT_GE(state.accounts().size(), 2u);
    const std::string first = *state.current_account_id();
    std::string other;
    for (const auto& a : state.accounts())
        if (a.id != first) other = a.id;
    const int held = static_cast<int>(state.positions().size());
    ASSERT_GT(held, 0);
    ASSERT_TRUE(arrives(sim, "reqPnLSingle", held));
    ASSERT_TRUE(sim.hook("DELETE", "/__sim/tws_requests"));

    ASSERT_TRUE(session->connection.broker->switch_account(other));
    EXPECT_TRUE(arrives(sim, "cancelPnLSingle", held)) << "the old account's positions are still followed";
    // The new account's positions (it holds the generated one too) are asked for, and reported
    // under its own account.
    EXPECT_TRUE(arrives(sim, "reqPnLSingle"));
    auto ev = wait_event(session->rx, [&](const BrokerEvent& e) {
        const auto* pnl = std::get_if<event::PositionPnl>(&e);
        return pnl != nullptr && pnl->account_id == other;
    });
    EXPECT_TRUE(ev) << "no figures for " << other;
    session->connection.broker->disconnect();
}

}  // namespace position_pnl
}  // namespace tessmoor::ibkr
