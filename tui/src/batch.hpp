// A batch of requests started by one key (cancel all, flatten). Every item is sent however many
// there are: a bounded number at once, the orders among them within the cap on orders waiting for
// the broker, the rest waiting their turn in the batch. The status counts the answers to the end
// ("Cancelling 12 orders: 9 done, 1 failed, 2 waiting") and names why an item was not sent.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "order_gate.hpp"
#include "status_line.hpp"

namespace tessmoor::tui {

struct App;

// At most this many requests of one batch wait for the broker at once (each holds a thread);
// its orders also stay within kMaxOrdersInFlight. Enough that a day's working orders are cancelled
// in about one round trip.
inline constexpr std::size_t kMaxBatchInFlight = 32;

class Batch {
public:
    // Runs on the screen thread with an item's answer: true when it succeeded.
    using Answered = std::function<void(App&, bool ok)>;
    // Starts an item's request; `answered` runs with its answer (at once when the broker answers
    // inline), never for an item that did not start.
    using Start = std::function<GateAnswer(App&, Answered answered)>;

    explicit Batch(std::string heading) : heading_(std::move(heading)) {}

    // `order`: the item sends an order, which waits for room under the cap on orders in flight.
    void add(bool order, Start start);
    // A note after the counts (" — 2 already closing").
    void note(std::string text) { notes_ += std::move(text); }

    std::string text() const;
    bool finished() const { return queue_.empty() && running_ == 0; }

    // Starts the batch: its first items go now, the rest as answers make room. The status shows it.
    static void run(App& app, const std::shared_ptr<Batch>& batch);
    // Starts the items of every batch that now have room; called before each draw, since room under
    // the cap also comes from answers to orders of no batch.
    static void pump_all(App& app);

private:
    struct Item {
        bool order = false;
        Start start;
    };
    void pump(App& app, const std::shared_ptr<Batch>& self);
    void show(App& app);
    void refresh(App& app);

    std::string heading_;
    std::string notes_;
    std::deque<Item> queue_;
    std::size_t total_ = 0;
    std::size_t done_ = 0;
    std::size_t failed_ = 0;
    std::size_t running_ = 0;
    // Items that did not start, by the words that said why.
    std::map<std::string, std::size_t> not_sent_;
    bool pumping_ = false;
    // The status message of the batch's last words.
    StatusLine::Token said_ = 0;
};

}  // namespace tessmoor::tui
