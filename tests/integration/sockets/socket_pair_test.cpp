// The TWS client's socket against the simulator's listener, over loopback, through nothing but
// their own interfaces: the same cases hold on every system the programs are built for. What is
// checked is what the connection layers above rely on: bytes arrive whole, every wait is bounded,
// a shutdown from another thread ends a blocked call, and failures come back as the right kind.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "net.hpp"
#include "tws/wire.hpp"

using namespace std::chrono_literals;
namespace net = tessmoor::sim::net;
namespace tws = tessmoor::tws;

namespace {

constexpr auto kBound = 5s;  // far above any wait a case expects; only a hang reaches it

struct Pair {
    net::Listener listener;
    tws::Socket client;
    net::Connection server;
};

// Connects the client's socket to the listener and keeps the connection the listener accepted.
bool connected(Pair& pair) {
    std::string error;
    if (!pair.listener.listen(0, error)) {
        ADD_FAILURE() << error;
        return false;
    }
    auto accepted = std::async(std::launch::async, [&] { return pair.listener.accept(); });
    auto client = tws::Socket::connect("127.0.0.1", pair.listener.port(), 2000ms);
    if (!client) {
        ADD_FAILURE() << client.error().text;
        pair.listener.wake();
        return false;
    }
    if (accepted.wait_for(kBound) != std::future_status::ready) {
        ADD_FAILURE() << "accept did not return";
        pair.listener.wake();
        return false;
    }
    auto server = accepted.get();
    if (!server) {
        ADD_FAILURE() << "accept returned no connection";
        return false;
    }
    pair.client = std::move(*client);
    pair.server = std::move(*server);
    return true;
}

std::string receive_exactly(tws::Socket& socket, std::size_t count) {
    std::string out;
    char buffer[4096];
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        auto n = socket.receive(buffer, sizeof buffer, 1000ms);
        if (!n || *n == 0) break;
        out.append(buffer, *n);
    }
    return out;
}

std::string receive_exactly(net::Connection& conn, std::size_t count) {
    std::string out;
    char buffer[4096];
    while (out.size() < count) {
        auto n = conn.receive(buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

TEST(SocketPair, BytesArriveWholeBothWays) {
    Pair pair;
    ASSERT_TRUE(connected(pair));
    pair.server.set_no_delay();
    // Larger than any socket buffer: both sides must loop over partial writes and reads.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);

    auto to_server = std::async(std::launch::async, [&] { return receive_exactly(pair.server, big.size()); });
    ASSERT_TRUE(pair.client.send_all(big, std::chrono::steady_clock::now() + kBound));
    ASSERT_EQ(to_server.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(to_server.get() == big);

    auto to_client = std::async(std::launch::async, [&] { return receive_exactly(pair.client, big.size()); });
    ASSERT_TRUE(pair.server.send_all(big));
    ASSERT_EQ(to_client.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(to_client.get() == big);
}

TEST(SocketPair, ReceiveTimesOutWhenNothingComes) {
    Pair pair;
    ASSERT_TRUE(connected(pair));
    char buffer[16];
    for (auto timeout : {0ms, 200ms}) {
        auto start = std::chrono::steady_clock::now();
        auto n = pair.client.receive(buffer, sizeof buffer, timeout);
        auto waited = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(n) << "timeout " << timeout.count() << " ms";
        EXPECT_EQ(n.error().kind, tws::ErrorKind::Timeout);
        EXPECT_GE(waited, timeout);
        EXPECT_LT(waited, timeout + 2s);
    }
    // The connection is still good after a timed-out wait.
    ASSERT_TRUE(pair.server.send_all("x"));
    EXPECT_EQ(receive_exactly(pair.client, 1), "x");
}

TEST(SocketPair, EndOfStreamWhenThePeerCloses) {
    {
        Pair pair;
        ASSERT_TRUE(connected(pair));
        ASSERT_TRUE(pair.server.send_all("last"));
        pair.server = net::Connection{};  // closes
        EXPECT_EQ(receive_exactly(pair.client, 10), "last");
        char buffer[8];
        auto n = pair.client.receive(buffer, sizeof buffer, 2000ms);
        ASSERT_TRUE(n) << n.error().text;
        EXPECT_EQ(*n, 0u);
    }
    {
        Pair pair;
        ASSERT_TRUE(connected(pair));
        pair.client = tws::Socket{};
        char buffer[8];
        EXPECT_EQ(pair.server.receive(buffer, sizeof buffer), 0);
    }
}

// A reader blocked with no bound ends when another thread shuts the socket down: closing a
// connection must never leave its reader thread behind.
TEST(SocketPair, ShutdownEndsABlockedReceive) {
    Pair pair;
    ASSERT_TRUE(connected(pair));
    auto client_read = std::async(std::launch::async, [&] {
        char buffer[16];
        return pair.client.receive(buffer, sizeof buffer, std::nullopt);
    });
    auto server_read = std::async(std::launch::async, [&] {
        char buffer[16];
        return pair.server.receive(buffer, sizeof buffer);
    });
    pair.client.shutdown();
    pair.server.shutdown();
    ASSERT_EQ(client_read.wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(server_read.wait_for(kBound), std::future_status::ready);
    auto n = client_read.get();
    ASSERT_TRUE(n) << n.error().text;
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(server_read.get(), 0);

    // Writes after a shutdown fail at once, as a dropped connection.
    auto sent = pair.client.send_all("x", std::chrono::steady_clock::now() + kBound);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, tws::ErrorKind::ConnectionReset);
    EXPECT_FALSE(pair.server.send_all("x"));
}

// A peer that stops reading holds neither side past its bound, and a shutdown ends the wait.
TEST(SocketPair, WritesToAPeerThatStopsReadingAreBounded) {
    Pair pair;
    ASSERT_TRUE(connected(pair));
    const std::string big(64 * 1024 * 1024, 'x');

    auto start = std::chrono::steady_clock::now();
    auto sent = pair.client.send_all(big, start + 300ms);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, tws::ErrorKind::Timeout);
    EXPECT_EQ(sent.error().text, "TWS is not reading");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms + 2s);

    pair.server.set_send_timeout(300ms);
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pair.server.send_all(big));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);

    auto stalled = std::async(std::launch::async,
                              [&] { return pair.client.send_all(big, std::chrono::steady_clock::now() + 60s); });
    pair.client.shutdown();
    ASSERT_EQ(stalled.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(stalled.get());
}

TEST(SocketPair, ConnectToAPortNobodyListensOnIsRefused) {
    std::uint16_t port = 0;
    {
        net::Listener listener;
        std::string error;
        ASSERT_TRUE(listener.listen(0, error)) << error;
        port = listener.port();
    }
    auto socket = tws::Socket::connect("127.0.0.1", port, 5000ms);
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error().kind, tws::ErrorKind::Io);
    const std::string prefix = "connect to 127.0.0.1:" + std::to_string(port) + " failed: ";
    EXPECT_EQ(socket.error().text.substr(0, prefix.size()), prefix) << socket.error().text;
    EXPECT_NE(socket.error().text.find("(os error "), std::string::npos) << socket.error().text;
}

TEST(Listener, APortInUseIsRefusedWithTheReason) {
    net::Listener first;
    std::string error;
    ASSERT_TRUE(first.listen(0, error)) << error;
    ASSERT_NE(first.port(), 0);
    net::Listener second;
    EXPECT_FALSE(second.listen(first.port(), error));
    EXPECT_EQ(error.substr(0, 6), "bind: ") << error;
}

TEST(Listener, WakeEndsTheWaitForConnectionsForGood) {
    net::Listener listener;
    std::string error;
    ASSERT_TRUE(listener.listen(0, error)) << error;
    auto waiting = std::async(std::launch::async, [&] { return listener.accept(); });
    listener.wake();
    ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    auto again = std::async(std::launch::async, [&] { return listener.accept(); });
    ASSERT_EQ(again.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(again.get());
}

TEST(Listener, NothingToAcceptBeforeListening) {
    net::Listener listener;
    EXPECT_FALSE(listener.accept());
    listener.wake();
    listener.close();
}

}  // namespace
