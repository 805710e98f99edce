// A disconnect from the screen: the socket closes at once, and the wait for the connection's
// reader thread to end is done on a thread of its own, which the process's end waits for.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "sim_fixture.hpp"
#include "tessmoor/connectors.hpp"

namespace tessmoor::ibkr {
namespace {

using namespace std::chrono_literals;
using testing::config_for;
using testing::fast_timing;
using testing::TwsSim;

// Holds the reader thread in its close until the test lets it go: a reader slow to end.
struct Door {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool reached = false;

    void pass() {
        std::unique_lock lock(mutex);
        reached = true;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    void let_go() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    bool wait_reached() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [this] { return reached; });
    }
};

TEST(IbkrDisconnect, TheCallerNeverWaitsForTheReaderAndTheEndDoes) {
    TwsSim sim;
    REQUIRE_SIM(sim);
    auto door = std::make_shared<Door>();
    Timing timing = fast_timing();
    timing.client.on_closed = [door] { door->pass(); };
    auto connection = connect_with(config_for(sim.address()), timing);
    ASSERT_TRUE(connection) << connection.error().message();
    BrokerHandle broker = connection->broker;

    auto disconnected = std::async(std::launch::async, [broker] { broker->disconnect(); });
    if (disconnected.wait_for(10s) != std::future_status::ready) {
        door->let_go();
        disconnected.wait();
        FAIL() << "disconnect waited for the reader thread";
    }
    // The reader saw the socket closed and is held in its close: the close is still under way,
    // and the process's end would wait for it.
    ASSERT_TRUE(door->wait_reached());
    EXPECT_FALSE(wait_for_closes(0ms));
    door->let_go();
    EXPECT_TRUE(wait_for_closes(10s));
}

}  // namespace
}  // namespace tessmoor::ibkr
