// The broker's own figures per position in the trading state: only the current account's, gone
// with the position and with an account change, so that no figure outlives what it was about.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessmoor/state.hpp"

namespace tessmoor {
namespace state_position_pnl {

DxTradeAccount named(const std::string& id) {
    DxTradeAccount a;
    a.id = id;
    return a;
}

Position row(const std::string& uid) {
    Position p;
    p.uid = uid;
    p.symbol = uid;
    p.quantity = 1;
    return p;
}

event::PositionPnl figures(const std::string& account, const std::string& uid, double value) {
    return {account, uid, 1.0, 2.0, value};
}

TEST(StatePositionPnl, KeptForTheCurrentAccountsPositionsOnly) {
    TradingState state;
    // Before any account is current, nothing is kept.
    state.apply(BrokerEvent(figures("U1", "U1-1", 10.0)));
    EXPECT_EQ(state.position_pnl("U1-1"), nullptr);

    state.apply(BrokerEvent(event::Accounts{named("U1"), {named("U1"), named("U2")}}));
    state.apply(BrokerEvent(event::Positions{"U1", {row("U1-1"), row("U1-2")}}));
    state.apply(BrokerEvent(figures("U1", "U1-1", 10.0)));
    state.apply(BrokerEvent(figures("U1", "U1-2", 20.0)));
    state.apply(BrokerEvent(figures("U2", "U2-1", 30.0)));  // another account's: never shown here
    ASSERT_NE(state.position_pnl("U1-1"), nullptr);
    EXPECT_EQ(state.position_pnl("U1-1")->value, 10.0);
    EXPECT_EQ(state.position_pnl("U2-1"), nullptr);
    // The newest figures replace the older.
    state.apply(BrokerEvent(figures("U1", "U1-1", 11.0)));
    EXPECT_EQ(state.position_pnl("U1-1")->value, 11.0);

    // A position that went takes its figures with it; the others stay.
    state.apply(BrokerEvent(event::Positions{"U1", {row("U1-2")}}));
    EXPECT_EQ(state.position_pnl("U1-1"), nullptr);
    ASSERT_NE(state.position_pnl("U1-2"), nullptr);

    // An account change empties them, whichever way it comes.
    state.apply(BrokerEvent(event::AccountSwitched{"U2"}));
    EXPECT_EQ(state.position_pnl("U1-2"), nullptr);
    state.apply(BrokerEvent(event::Positions{"U2", {row("U2-1")}}));
    state.apply(BrokerEvent(figures("U2", "U2-1", 30.0)));
    ASSERT_NE(state.position_pnl("U2-1"), nullptr);
    state.apply(BrokerEvent(event::Accounts{named("U1"), {named("U1"), named("U2")}}));
    EXPECT_EQ(state.position_pnl("U2-1"), nullptr);
}

}  // namespace state_position_pnl
}  // namespace tessmoor
