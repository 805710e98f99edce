// The threads that make the broker's calls for the screen, owned by one registry that outlives
// every connection: main creates it, each session's requests run on it, and at exit it waits a
// bounded time for the calls still inside the broker before the process ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tessmoor::tui {

// A quote subscription is asked again whenever it matters, so it is neither shown as waiting nor
// holds up a quit; every other kind is.
enum class RequestKind { Order, Cancel, Other, Quotes };

class Workers {
public:
    using Job = std::function<void()>;

    // How many calls of each kind run at once; one more waits its turn behind them, first come
    // first served. Zero: no bound here. Orders have none: their cap is kept at the key, which
    // refuses one more, since an order sent later than its key would go at a price the trader no
    // longer sees.
    struct Limits {
        std::size_t orders = 0;
        std::size_t cancels = 32;
        std::size_t lookups = 8;
        std::size_t quotes = 4;
    };

    explicit Workers(Limits limits);
    Workers() : Workers(Limits{}) {}
    // Gives up at once on the calls still running (see finish); the owner who means to wait for
    // them calls finish first.
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Runs `job` on a thread of the registry, now or once a call of its kind ends. False when it
    // can never run: no thread could be started, or the registry has finished.
    bool run(RequestKind kind, Job job);

    // The calls on a thread now, of every kind or of one; and the ones waiting their turn.
    std::size_t running() const;
    std::size_t running(RequestKind kind) const;
    std::size_t queued(RequestKind kind) const;

    // Ends the registry: the calls waiting their turn never start, the ones running are waited for
    // until `deadline`. Returns how many were still running then: given up, their threads end on
    // their own, holding only what they share with nobody who goes away before them.
    std::size_t finish(std::chrono::steady_clock::time_point deadline);

    // What the registry shares with its threads (workers.cpp).
    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tessmoor::tui
