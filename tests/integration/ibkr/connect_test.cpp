// The connect steps against the simulated gateway: failures and their hints, managed-accounts
// retries, account choice and the live-account guard, the P&L refusal, the silent gateway.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim_fixture.hpp"
#include "tessmoor/connectors.hpp"

namespace tessmoor::ibkr {
namespace {

using testing::config_for;
using testing::fast_timing;
using testing::TwsSim;

const char* const REJECTED_HINT = "TWS/Gateway may have rejected the connection (duplicate client_id";
const char* const NOT_RUNNING_HINT = "\u2014 is TWS/Gateway running and accepting API connections?";

// A loopback port with nobody listening on it.
std::string closed_port_address() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

std::string connect_error(const Config& config, const Timing& timing = fast_timing()) {
    auto result = connect_with(config, timing);
    if (result) return "connected";
    return result.error().message();
}

TEST(IbkrConnect, RefusedConnectionAsksWhetherTwsIsRunningAndCountsAttempts) {
    std::string address = closed_port_address();
    Config config = config_for(address);
    config.broker.client_id = 7;
    std::string first = connect_error(config);
    std::string second = connect_error(config);
    EXPECT_TRUE(first.starts_with("config error: Failed to connect to TWS/Gateway at " + address + " (client_id="))
        << first;
    EXPECT_NE(first.find("Connection refused"), std::string::npos) << first;
    EXPECT_TRUE(first.ends_with(NOT_RUNNING_HINT)) << first;
    // Failed attempts count too: the second attempt uses the next client id.
    auto id_of = [](const std::string& text) {
        auto at = text.find("client_id=") + 10;
        return std::stoi(text.substr(at, text.find(')', at) - at));
    };
    EXPECT_EQ(id_of(second), id_of(first) + 1);
    EXPECT_GE(id_of(first), 7);
}

TEST(IbkrConnect, GatewayDroppingTheHandshakeGetsTheRejectedHint) {
    for (const char* how : {"--tws-drop-handshake", "--tws-refuse"}) {
        TwsSim sim({how});
        REQUIRE_SIM(sim);
        std::string text = connect_error(config_for(sim.address()));
        EXPECT_NE(text.find("connection reset"), std::string::npos) << how << ": " << text;
        EXPECT_NE(text.find(REJECTED_HINT), std::string::npos) << how << ": " << text;
    }
}

TEST(IbkrConnect, ServerVersionOutsideTheRangeIsRefused) {
    TwsSim sim({"--tws-server-version", "170"});
    REQUIRE_SIM(sim);
    std::string text = connect_error(config_for(sim.address()));
    EXPECT_NE(text.find("server version 170, outside the supported range 176..193"), std::string::npos) << text;
}

TEST(IbkrConnect, ManagedAccountsAreAskedAgainAfterAConnectionReset) {
    {
        TwsSim sim({"--tws-reset-accounts", "3"});
        REQUIRE_SIM(sim);
        auto connection = connect_with(config_for(sim.address()), fast_timing());
        ASSERT_TRUE(connection) << connection.error().message();
        EXPECT_EQ(connection->state.accounts().size(), 3u);
        connection->broker->disconnect();
    }
    {
        TwsSim sim({"--tws-reset-accounts", "4"});
        REQUIRE_SIM(sim);
        std::string text = connect_error(config_for(sim.address()));
        EXPECT_TRUE(text.starts_with("config error: Failed to get managed accounts: connection reset")) << text;
        EXPECT_NE(text.find("1100"), std::string::npos) << text;
    }
}

TEST(IbkrConnect, ChoosesThePreferredAccountOrTheFirst) {
    TwsSim sim({"--tws-accounts", "DU111,DU222"});
    REQUIRE_SIM(sim);
    struct Case {
        std::optional<std::string> preferred;
        std::string chosen;
    };
    for (const auto& c : {Case{"DU222", "DU222"}, Case{"U999", "DU111"}, Case{std::nullopt, "DU111"}}) {
        auto connection = connect_with(config_for(sim.address(), c.preferred), fast_timing());
        ASSERT_TRUE(connection) << connection.error().message();
        const auto& state = connection->state;
        ASSERT_TRUE(state.current_account());
        EXPECT_EQ(state.current_account()->id, c.chosen);
        ASSERT_EQ(state.accounts().size(), 2u);
        EXPECT_EQ(state.accounts()[0].id, "DU111");
        EXPECT_EQ(state.accounts()[1].id, "DU222");
        EXPECT_EQ(state.accounts()[1].paperMoney, true);
        // The first snapshot holds the chosen account's positions only.
        EXPECT_FALSE(state.positions().empty());
        for (const auto& p : state.positions()) EXPECT_EQ(p.accountId, c.chosen);
        connection->broker->disconnect();
    }
}

TEST(IbkrConnect, LiveAccountNeedsAllowLive) {
    TwsSim sim({"--tws-accounts", "U1234567"});
    REQUIRE_SIM(sim);
    auto refused = connect_with(config_for(sim.address()), fast_timing());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::LiveAccountGuard);
    EXPECT_EQ(refused.error().message(),
              "live account guard: account U1234567 is not a paper account (paperMoney=Some(false)). Set allow_live "
              "= true to trade on live accounts.");
    auto allowed = connect_with(config_for(sim.address(), std::nullopt, true), fast_timing());
    ASSERT_TRUE(allowed) << allowed.error().message();
    EXPECT_EQ(allowed->state.current_account()->id, "U1234567");
    allowed->broker->disconnect();
}

TEST(IbkrConnect, RefusedPnlSubscriptionFailsTheConnection) {
    TwsSim sim({"--tws-no-pnl"});
    REQUIRE_SIM(sim);
    std::string text = connect_error(config_for(sim.address()));
    EXPECT_TRUE(text.starts_with("config error: Failed to start P&L stream: TWS error 321: Error validating request"))
        << text;
}

TEST(IbkrConnect, SilentGatewayIsGivenUpAfterTheHandshakeBound) {
    TwsSim sim({"--tws-silent"});
    REQUIRE_SIM(sim);
    auto started = std::chrono::steady_clock::now();
    std::string text = connect_error(config_for(sim.address()), Timing{});  // the program's own bounds
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_NE(text.find("did not answer the API handshake within 10 s"), std::string::npos) << text;
    EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(IbkrConnect, TheProgramsConnectUsesTheConfiguredAddress) {
    TwsSim sim;
    REQUIRE_SIM(sim);
    auto connection = connect(config_for(sim.address()));
    ASSERT_TRUE(connection) << connection.error().message();
    EXPECT_EQ(connection->broker->broker_name(), "ibkr");
    EXPECT_EQ(connection->state.current_account()->id, "DU1234567");
    // The first snapshot carries the account summary's figures.
    ASSERT_TRUE(connection->state.metrics());
    EXPECT_TRUE(connection->state.metrics()->netLiquidation);
    EXPECT_TRUE(connection->state.metrics()->stockBuyingPower);
    connection->broker->disconnect();
}

}  // namespace
}  // namespace tessmoor::ibkr
