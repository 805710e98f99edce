// A tessmoor-sim TWS gateway on a free loopback port, and a Config pointing the IBKR connector at it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ibkr/ibkr.hpp"
#include "process.hpp"

namespace tessmoor::ibkr::testing {

class TwsSim {
public:
    explicit TwsSim(std::vector<std::string> extra = {}) {
#ifdef TESSMOOR_SIM_PATH
        std::vector<std::string> args{"--tws-port", "0", "--seed", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        process_ = std::make_unique<tessmoor::testing::ChildProcess>(TESSMOOR_SIM_PATH, args);
        auto listeners = tessmoor::testing::read_sim_listeners(*process_, false, true);
        if (listeners.tws_address) address_ = *listeners.tws_address;
#else
        (void)extra;
#endif
    }
    bool ok() const {
        return !address_.empty();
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

}  // namespace tessmoor::ibkr::testing
