// A tessmoor-sim TWS gateway on a free loopback port, and a Config pointing the IBKR connector at it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "ibkr/ibkr.hpp"
#include "process.hpp"

namespace tessmoor::ibkr::testing {

class TwsSim {
public:
    // `with_hooks`: the simulator's dxTrade listener runs too, for its test hooks (/__sim/control
    // steers the gateway, /__sim/tws_requests lists what reached it).
    explicit TwsSim(std::vector<std::string> extra = {}, bool with_hooks = false) {
#ifdef TESSMOOR_SIM_PATH
        std::vector<std::string> args{"--tws-port", "0", "--seed", "1"};
        if (with_hooks) args.insert(args.end(), {"--dxtrade-port", "0"});
        args.insert(args.end(), extra.begin(), extra.end());
        process_ = std::make_unique<tessmoor::testing::ChildProcess>(TESSMOOR_SIM_PATH, args);
        auto listeners = tessmoor::testing::read_sim_listeners(*process_, with_hooks, true);
        if (listeners.tws_address) address_ = *listeners.tws_address;
        if (listeners.dxtrade_url)
            hooks_port_ = std::stoi(listeners.dxtrade_url->substr(listeners.dxtrade_url->rfind(':') + 1));
        if (with_hooks && !hooks_port_) address_.clear();
#else
        (void)extra;
        (void)with_hooks;
#endif
    }
    bool ok() const {
        return !address_.empty();
    }
    // One HTTP request to a test hook; the response body, or nullopt when the answer is not 200.
    std::optional<std::string> hook(const std::string& method, const std::string& path,
                                    const std::string& body = "") const {
        if (!hooks_port_) return std::nullopt;
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return std::nullopt;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(hooks_port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string response;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const std::string request = method + " " + path +
                                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                        "Content-Length: " +
                                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            std::size_t sent = 0;
            while (sent < request.size()) {
                const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            char buf[4096];
            ssize_t n;
            while (sent == request.size() && (n = ::read(fd, buf, sizeof buf)) > 0)
                response.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        if (!response.starts_with("HTTP/1.1 200")) return std::nullopt;
        const auto head_end = response.find("\r\n\r\n");
        return head_end == std::string::npos ? std::string() : response.substr(head_end + 4);
    }
    // POSTs a control object (JSON text); true when the simulator took it.
    bool control(const std::string& json) const {
        return hook("POST", "/__sim/control", json).has_value();
    }
    const std::string& address() const {
        return address_;
    }
    // The gateway goes away: its process ends and every socket it held closes.
    void stop() {
        process_.reset();
    }

private:
    std::unique_ptr<tessmoor::testing::ChildProcess> process_;
    std::string address_;
    int hooks_port_ = 0;
};

#define REQUIRE_SIM(sim) \
    if (!(sim).ok()) GTEST_SKIP() << "tessmoor-sim with a TWS gateway is not available"

inline Config config_for(const std::string& address, std::optional<std::string> account = std::nullopt,
                         bool allow_live = false) {
    Config c;
    c.broker.broker_type = BrokerType::Ibkr;
    c.broker.gateway_address = address;
    c.broker.client_id = 100;
    c.account.id = std::move(account);
    c.account.allow_live = allow_live;
    return c;
}

// Worker threads and waits shortened so tests see several cycles quickly.
inline Timing fast_timing() {
    Timing t;
    t.poll_tick = std::chrono::milliseconds(20);
    t.poll_ticks = 5;
    t.order_idle = std::chrono::milliseconds(20);
    t.cancel_wait = std::chrono::milliseconds(2000);
    t.client.request_timeout = std::chrono::milliseconds(5000);
    return t;
}

// A connection to the simulated gateway with its event stream started (once: a second start fails).
struct Session {
    BrokerConnection connection;
    Receiver<BrokerEvent> rx;
};

inline std::optional<Session> open_session(const TwsSim& sim) {
    auto connection = connect_with(config_for(sim.address()), fast_timing());
    EXPECT_TRUE(connection) << connection.error().message();
    if (!connection) return std::nullopt;
    auto rx = connection->stream_starter->start();
    EXPECT_TRUE(rx);
    if (!rx) return std::nullopt;
    EXPECT_FALSE(connection->stream_starter->start());  // one-shot
    return Session{std::move(*connection), std::move(*rx)};
}

// Reads events until `wanted` accepts one or `timeout` passes; every event read on the way is
// handed to `seen`. The accepted event, if any.
inline std::optional<BrokerEvent> wait_event(Receiver<BrokerEvent>& rx,
                                             const std::function<bool(const BrokerEvent&)>& wanted,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                             const std::function<void(const BrokerEvent&)>& seen = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        BrokerEvent ev;
        auto status = rx.recv_for(ev, left);
        if (status == RecvStatus::Closed) return std::nullopt;
        if (status != RecvStatus::Value) continue;
        if (seen) seen(ev);
        if (wanted(ev)) return ev;
    }
}

}  // namespace tessmoor::ibkr::testing
