// Channel: the unbounded multi-producer queue between the connectors' threads, the journal and
// the main loop.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tessmoor/channel.hpp"

namespace tessmoor {
namespace {

TEST(Channel, ManyProducersKeepTheirOwnOrder) {
    constexpr int kProducers = 6;
    constexpr int kEach = 20000;
    auto [sender, receiver] = make_channel<std::pair<int, int>>();

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, tx = sender] {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}));
        });
    }
    sender.reset();  // only the producers' copies keep the channel open now

    // The consumer mixes blocking and non-blocking takes, as the journal and the main loop do.
    std::vector<int> next(kProducers, 0);
    int total = 0;
    std::vector<std::pair<int, int>> batch;
    bool closed = false;
    while (!closed) {
        batch.clear();
        const RecvStatus status = receiver.drain(batch);
        if (status == RecvStatus::Empty) {
            auto one = receiver.recv();
            if (!one) break;
            batch.push_back(*one);
        } else if (status == RecvStatus::Closed) {
            closed = true;
        }
        for (const auto& [p, i] : batch) {
            ASSERT_EQ(i, next[p]) << "producer " << p;
            ++next[p];
            ++total;
        }
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(total, kProducers * kEach);
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kEach);
}

TEST(Channel, EmptyIsToldApartFromClosed) {
    auto [sender, receiver] = make_channel<int>();
    std::vector<int> out;
    int one = 0;

    EXPECT_EQ(receiver.drain(out), RecvStatus::Empty);
    EXPECT_EQ(receiver.try_recv(one), RecvStatus::Empty);
    EXPECT_EQ(receiver.recv_for(one, std::chrono::milliseconds(1)), RecvStatus::Empty);

    // Values sent before the last sender goes are still delivered, then the channel reads Closed.
    Sender<int> copy = sender;
    ASSERT_TRUE(sender.send(1));
    ASSERT_TRUE(copy.send(2));
    sender.reset();
    ASSERT_TRUE(copy.send(3));
    copy.reset();
    EXPECT_FALSE(copy.send(4));  // an emptied sender refuses

    EXPECT_EQ(receiver.try_recv(one), RecvStatus::Value);
    EXPECT_EQ(one, 1);
    EXPECT_EQ(receiver.drain(out), RecvStatus::Value);
    EXPECT_EQ(out, (std::vector<int>{2, 3}));
    EXPECT_EQ(receiver.drain(out), RecvStatus::Closed);
    EXPECT_EQ(receiver.try_recv(one), RecvStatus::Closed);
    EXPECT_EQ(receiver.recv(), std::nullopt);
    EXPECT_EQ(receiver.recv_for(one, std::chrono::milliseconds(1)), RecvStatus::Closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    struct Case {
        const char* label;
        bool destroy;  // destroy the receiver rather than close it
    };
    for (const Case c : {Case{"closed", false}, Case{"destroyed", true}}) {
        SCOPED_TRACE(c.label);
        auto [sender, receiver] = make_channel<std::shared_ptr<int>>();
        auto value = std::make_shared<int>(7);
        ASSERT_TRUE(sender.send(value));
        EXPECT_TRUE(sender.receiver_alive());
        if (c.destroy) {
            auto gone = std::move(receiver);
        } else {
            receiver.close();
        }
        EXPECT_FALSE(sender.receiver_alive());
        EXPECT_FALSE(sender.send(value));
        // Queued values were released with the receiver, not kept alive by the channel.
        EXPECT_EQ(value.use_count(), 1);
    }
}

TEST(Channel, BlockedReceiverWakesWhenLastSenderGoes) {
    auto [sender, receiver] = make_channel<std::string>();
    std::optional<std::string> first;
    std::optional<std::string> second{"unset"};
    std::thread consumer([&, rx = std::move(receiver)]() mutable {
        first = rx.recv();
        second = rx.recv();  // blocks until the sender below is dropped
    });
    ASSERT_TRUE(sender.send("only"));
    sender.reset();
    consumer.join();
    EXPECT_EQ(first, "only");
    EXPECT_EQ(second, std::nullopt);
}

// The wake-up is what lets a loop that waits on the keyboard take a message at once: it rings for
// every send from any thread, once when values were already waiting as it was named, when the
// last sender goes, and never after the receiver closed.
TEST(Channel, WakeRingsOnEverySendAndWhenTheLastSenderGoes) {
    auto [sender, receiver] = make_channel<int>();
    std::atomic<int> rings{0};
    ASSERT_TRUE(sender.send(1));
    receiver.wake_on_send([&rings] { ++rings; });
    EXPECT_EQ(rings.load(), 1);  // something was waiting already

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([tx = sender] {
            for (int i = 0; i < 100; ++i) tx.send(i);
        });
    for (auto& t : threads) t.join();  // each thread's copy of the sender goes; not the last one
    EXPECT_EQ(rings.load(), 401);

    std::vector<int> all;
    EXPECT_EQ(receiver.drain(all), RecvStatus::Value);
    EXPECT_EQ(all.size(), 401u);
    sender.reset();
    EXPECT_EQ(rings.load(), 402);  // the last sender gone: the loop must see Closed

    auto [tx2, rx2] = make_channel<int>();
    std::atomic<int> later{0};
    rx2.wake_on_send([&later] { ++later; });
    EXPECT_EQ(later.load(), 0);  // nothing waiting, senders alive
    rx2.close();
    EXPECT_FALSE(tx2.send(1));
    EXPECT_EQ(later.load(), 0);
}

}  // namespace
}  // namespace tessmoor
