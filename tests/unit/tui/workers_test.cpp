// The registry of the broker's call threads: each kind within its bound, the rest in the order they
// came, orders never held back, and an exit that waits no longer than its bound for a call that
// never returns, names how many it gave up, and leaves that call nothing freed to touch.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app.hpp"
#include "fake_broker.hpp"
#include "requests.hpp"
#include "workers.hpp"

namespace tessmoor::tui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the calls of a test share: the order they started in, and a gate per call that holds it
// inside "the broker" until the test opens it.
struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> started;
    std::vector<int> ended;
    std::vector<bool> open;

    explicit Calls(std::size_t n) : open(n, false) {}

    Workers::Job call(int i) {
        return [this, i] {
            std::unique_lock lock(mutex);
            started.push_back(i);
            changed.notify_all();
            changed.wait(lock, [&] { return open[static_cast<std::size_t>(i)]; });
            ended.push_back(i);
            changed.notify_all();
        };
    }
    void release(int i) {
        std::lock_guard lock(mutex);
        open[static_cast<std::size_t>(i)] = true;
        changed.notify_all();
    }
    void release_all() {
        for (std::size_t i = 0; i < open.size(); ++i) release(static_cast<int>(i));
    }
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds deadline = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, deadline, done);
    }
    bool started_count(std::size_t n) {
        return wait([&] { return started.size() == n; });
    }
    bool ended_count(std::size_t n) {
        return wait([&] { return ended.size() == n; });
    }
};

bool until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 10s) {
    const auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::yield();
    }
    return done();
}

TEST(Workers, CallsBeyondTheirBoundWaitTheirTurnInTheOrderTheyCame) {
    // Declared first: the registry's threads use it until the registry is gone.
    const auto calls = std::make_shared<Calls>(5);
    Workers workers(Workers::Limits{.orders = 0, .cancels = 2, .lookups = 8, .quotes = 4});
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(workers.run(RequestKind::Cancel, calls->call(i)));

    ASSERT_TRUE(calls->started_count(2));
    EXPECT_EQ(workers.running(RequestKind::Cancel), 2u);
    EXPECT_EQ(workers.queued(RequestKind::Cancel), 3u);
    // Another kind is not held back by a full one.
    const auto lookups = std::make_shared<Calls>(1);
    ASSERT_TRUE(workers.run(RequestKind::Other, lookups->call(0)));
    ASSERT_TRUE(lookups->started_count(1));
    lookups->release(0);

    // Each call that ends lets the first one waiting start, never more than the bound at once.
    calls->release(1);
    ASSERT_TRUE(calls->started_count(3));
    calls->release(0);
    ASSERT_TRUE(calls->started_count(4));
    EXPECT_EQ(workers.running(RequestKind::Cancel), 2u);
    calls->release(3);
    ASSERT_TRUE(calls->started_count(5));
    calls->release_all();
    ASSERT_TRUE(calls->ended_count(5));
    // The first two started together, on threads of their own, in either order; every later one
    // in the order it came.
    ASSERT_EQ(calls->started.size(), 5u);
    std::vector<int> first(calls->started.begin(), calls->started.begin() + 2);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<int>{0, 1}));
    EXPECT_EQ(std::vector<int>(calls->started.begin() + 2, calls->started.end()), (std::vector<int>{2, 3, 4}));
    EXPECT_TRUE(until([&] { return workers.running() == 0; }));
    EXPECT_EQ(workers.queued(RequestKind::Cancel), 0u);
    EXPECT_EQ(workers.finish(Clock::now() + 10s), 0u);
}

TEST(Workers, OrdersAreNeverHeldBackHere) {
    // Their cap is kept at the key; one waiting here would reach the broker after its price moved.
    const auto calls = std::make_shared<Calls>(12);
    Workers workers;
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(workers.run(RequestKind::Order, calls->call(i)));
    EXPECT_TRUE(calls->started_count(12));
    EXPECT_EQ(workers.queued(RequestKind::Order), 0u);
    calls->release_all();
    EXPECT_EQ(workers.finish(Clock::now() + 10s), 0u);
    EXPECT_EQ(calls->ended.size(), 12u);
}

TEST(Workers, FinishWaitsForCallsThatEndWithinItsBound) {
    const auto calls = std::make_shared<Calls>(2);
    Workers workers;
    ASSERT_TRUE(workers.run(RequestKind::Cancel, calls->call(0)));
    ASSERT_TRUE(workers.run(RequestKind::Other, calls->call(1)));
    ASSERT_TRUE(calls->started_count(2));
    auto finished = std::async(std::launch::async, [&] { return workers.finish(Clock::now() + 30s); });
    calls->release_all();
    ASSERT_EQ(finished.wait_for(20s), std::future_status::ready) << "finish did not return";
    EXPECT_EQ(finished.get(), 0u);
    EXPECT_EQ(calls->ended.size(), 2u);
}

TEST(Workers, FinishGivesUpACallThatNeverReturnsAtItsBoundAndNamesTheCount) {
    const auto calls = std::make_shared<Calls>(4);
    std::optional<Workers> workers;
    workers.emplace(Workers::Limits{.orders = 0, .cancels = 1, .lookups = 8, .quotes = 4});
    ASSERT_TRUE(workers->run(RequestKind::Order, calls->call(0)));
    ASSERT_TRUE(workers->run(RequestKind::Cancel, calls->call(1)));
    // Waits its turn behind the hung cancel: at the end it never starts.
    ASSERT_TRUE(workers->run(RequestKind::Cancel, calls->call(2)));
    ASSERT_TRUE(calls->started_count(2));

    const auto bound = 300ms;
    const auto asked = Clock::now();
    auto finished = std::async(std::launch::async, [&] { return workers->finish(Clock::now() + bound); });
    ASSERT_EQ(finished.wait_for(20s), std::future_status::ready) << "finish waited past its bound";
    EXPECT_EQ(finished.get(), 2u);
    EXPECT_GE(Clock::now() - asked, bound);
    // Nothing starts once the registry has finished.
    EXPECT_FALSE(workers->run(RequestKind::Other, calls->call(3)));

    // The registry goes before the calls it gave up return: they must find what they touch.
    workers.reset();
    calls->release_all();
    ASSERT_TRUE(calls->ended_count(2));
    // Both ran (on threads of their own, in either order); the one waiting its turn never did.
    std::vector<int> started = calls->started;
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<int>{0, 1}));
}

// A request given up with its connection never reaches the broker when its turn comes.
TEST(Workers, RequestsGivenUpWhileWaitingTheirTurnNeverStart) {
    const auto calls = std::make_shared<Calls>(2);
    App app = fakes::make_app(fakes::test_config(), {}, Requests::Runner::Threads);
    app.workers = std::make_shared<Workers>(Workers::Limits{.orders = 0, .cancels = 1, .lookups = 8, .quotes = 4});
    for (int i = 0; i < 2; ++i) {
        const auto job = calls->call(i);
        ASSERT_TRUE(start_request(
            app, {RequestKind::Cancel, std::nullopt},
            [job]() {
                job();
                return Result<void>{};
            },
            [](App&, Result<void>) {}));
    }
    ASSERT_TRUE(calls->started_count(1));
    EXPECT_EQ(app.workers->queued(RequestKind::Cancel), 1u);
    EXPECT_EQ(app.session.requests.waiting(RequestKind::Cancel), 2u);

    (void)app.session.requests.abandon();
    calls->release_all();
    ASSERT_TRUE(calls->wait([&] { return !calls->ended.empty(); }));
    EXPECT_TRUE(until([&] { return app.workers->running() == 0; }));
    EXPECT_EQ(app.workers->finish(Clock::now() + 10s), 0u);
    EXPECT_EQ(calls->started, (std::vector<int>{0}));
}

}  // namespace
}  // namespace tessmoor::tui
