// The connect steps against the simulated gateway: failures and their hints, managed-accounts
// retries, account choice and the live-account guard, the P&L refusal, the silent gateway; and
// against a scripted gateway, the first positions snapshot.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_gateway.hpp"
#include "orders.hpp"
#include "sim_fixture.hpp"
#include "tessmoor/connectors.hpp"

namespace tessmoor::ibkr {
namespace {

using testing::config_for;
using testing::FakeGateway;
using testing::fast_timing;
using testing::tws_frame;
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
    // Worth another attempt: the gateway may be starting. Reconnecting stops only on what the
    // trader must fix, such as an address that is not host:port.
    EXPECT_TRUE(first.starts_with("IO error: Failed to connect to TWS/Gateway at " + address + " (client_id="))
        << first;
    auto refused = connect_with(config, fast_timing());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::IoError);
    auto not_an_address = connect_with(config_for("localhost"), fast_timing());
    ASSERT_FALSE(not_an_address);
    EXPECT_EQ(not_an_address.error().kind(), CoreError::Kind::ConfigError);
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
        // TWS's link to IB may come back: worth another attempt, so not a configuration error.
        EXPECT_TRUE(text.starts_with("IO error: Failed to get managed accounts: connection reset")) << text;
        EXPECT_NE(text.find("1100"), std::string::npos) << text;
    }
}

TEST(IbkrConnect, ChoosesThePreferredAccountOrTheFirst) {
    TwsSim sim({"--tws-accounts", "DU111,DU222"});
    REQUIRE_SIM(sim);
    struct Case {
        std::optional<std::string> preferred;
        std::string chosen;
        std::optional<AccountNote> note;  // a configured account TWS does not manage is said
    };
    for (const auto& c : {Case{"DU222", "DU222", std::nullopt},
                          Case{"U999", "DU111", AccountNote{"U999", "DU111", AccountNote::Reason::NotOfLogin}},
                          Case{std::nullopt, "DU111", std::nullopt}}) {
        auto connection = connect_with(config_for(sim.address(), c.preferred), fast_timing());
        ASSERT_TRUE(connection) << connection.error().message();
        const auto& state = connection->state;
        ASSERT_TRUE(state.current_account());
        EXPECT_EQ(state.current_account()->id, c.chosen);
        EXPECT_EQ(connection->account_note, c.note);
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

TEST(IbkrConnect, PnlSubscriptionRefusedByANoticeLeavesTheConnectionUp) {
    // TWS refuses with error 321 only after the request went out: the connection is usable, and
    // the P&L thread is the one that hears of the refusal.
    TwsSim sim({"--tws-no-pnl"});
    REQUIRE_SIM(sim);
    auto connection = connect_with(config_for(sim.address()), fast_timing());
    ASSERT_TRUE(connection) << connection.error().message();
    EXPECT_EQ(connection->state.current_account()->id, "DU1234567");
    auto rx = connection->stream_starter->start();
    ASSERT_TRUE(rx) << rx.error().message();
    // The order stream carries on beside the refused P&L subscription.
    auto placed =
        connection->broker->place_order(tessmoor::testing::order_of("AAPL", "BUY", "MARKET", 1, {}, "DAY", {}, {}));
    ASSERT_TRUE(placed) << placed.error().message();
    bool filled = tessmoor::testing::wait_until(
        [&] {
            BrokerEvent ev;
            while (rx->try_recv(ev) == RecvStatus::Value)
                if (const auto* orders = std::get_if<event::Orders>(&ev))
                    for (const auto& o : orders->orders)
                        if (o.status == "FILLED") return true;
            return false;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(filled);
    connection->broker->disconnect();
}

// Answers a connect: account DU1, one AAPL position (its list closed by the end marker only when
// `positions_complete`), no open orders, an empty account summary; the P&L request goes unanswered.
FakeGateway::Script connect_script(bool positions_complete) {
    return [positions_complete](const std::vector<std::string>& request) -> std::vector<std::string> {
        const std::string& id = request.at(0);
        if (id == "17") return {tws_frame({"15", "1", "DU1"})};
        if (id == "61") {
            std::vector<std::string> out{tws_frame({"61", "3", "DU1", "265598", "AAPL", "STK", "", "0", "", "",
                                                    "NASDAQ", "USD", "AAPL", "NMS", "100", "150.5"})};
            if (positions_complete) out.push_back(tws_frame({"62", "1"}));
            return out;
        }
        if (id == "16") return {tws_frame({"53", "1"})};
        if (id == "62") return {tws_frame({"64", "1", request.at(2)})};
        return {};
    };
}

TEST(IbkrConnect, OnlyACompletePositionsListBecomesTheFirstSnapshot) {
    // A list cut short by the request bound would show the account holding less than it does; it
    // is left out, and the first poll brings the positions.
    for (bool complete : {true, false}) {
        FakeGateway gateway(connect_script(complete));
        Timing timing = fast_timing();
        timing.client.request_timeout = std::chrono::milliseconds(300);
        auto connection = connect_with(config_for(gateway.address()), timing);
        ASSERT_TRUE(connection) << "complete=" << complete << ": " << connection.error().message();
        const auto& positions = connection->state.positions();
        EXPECT_EQ(positions.size(), complete ? 1u : 0u) << "complete=" << complete;
        if (complete && !positions.empty()) {
            EXPECT_EQ(positions[0].uid, "DU1-265598");
        }
        connection->broker->disconnect();
    }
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
