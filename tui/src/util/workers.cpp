#include "workers.hpp"

#include <array>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tessmoor::tui {

namespace {

constexpr std::size_t kKinds = 4;

std::size_t index_of(RequestKind kind) {
    switch (kind) {
        case RequestKind::Order: return 0;
        case RequestKind::Cancel: return 1;
        case RequestKind::Other: return 2;
        case RequestKind::Quotes: return 3;
    }
    return 2;
}

}  // namespace

// Shared by the registry and each of its threads, so that a thread given up at exit still has
// what it touches when its call returns, whoever went away first.
struct Workers::State {
    struct Slot {
        std::thread thread;
        bool done = false;
    };

    mutable std::mutex mutex;
    std::condition_variable ended;
    std::array<std::size_t, kKinds> limit{};
    std::array<std::size_t, kKinds> running{};
    std::array<std::deque<Job>, kKinds> queue;
    std::list<Slot> slots;
    bool finished = false;

    std::size_t total_running() const {
        std::size_t n = 0;
        for (const std::size_t r : running) n += r;
        return n;
    }

    // Takes out the slots whose threads have ended their last call, to be joined without the lock.
    std::list<Slot> take_done() {
        std::list<Slot> done;
        for (auto it = slots.begin(); it != slots.end();) {
            const auto next = std::next(it);
            if (it->done) done.splice(done.end(), slots, it);
            it = next;
        }
        return done;
    }
};

namespace {

void join_all(std::list<Workers::State::Slot>& slots) {
    for (auto& slot : slots)
        if (slot.thread.joinable()) slot.thread.join();
}

// One thread: its call, then the calls of its kind that waited their turn, in the order they came.
void work(const std::shared_ptr<Workers::State>& state, Workers::State::Slot* slot, std::size_t kind,
          Workers::Job job) {
    while (true) {
        try {
            job();
        } catch (...) {
            // The job reports its own outcome; a call that throws simply has none.
        }
        // What the call held goes before the next one starts, on this thread, not under the lock.
        job = nullptr;
        std::lock_guard lock(state->mutex);
        if (!state->finished && !state->queue[kind].empty()) {
            job = std::move(state->queue[kind].front());
            state->queue[kind].pop_front();
            continue;
        }
        --state->running[kind];
        slot->done = true;
        state->ended.notify_all();
        return;
    }
}

}  // namespace

Workers::Workers(Limits limits) : state_(std::make_shared<State>()) {
    state_->limit = {limits.orders, limits.cancels, limits.lookups, limits.quotes};
}

Workers::~Workers() {
    (void)finish(std::chrono::steady_clock::now());
}

bool Workers::run(RequestKind kind, Job job) {
    const std::size_t k = index_of(kind);
    std::list<State::Slot> done;
    bool started = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->finished) return false;
        done = state_->take_done();
        const std::size_t limit = state_->limit[k];
        if (limit != 0 && state_->running[k] >= limit) {
            state_->queue[k].push_back(std::move(job));
            started = true;
        } else {
            state_->slots.emplace_back();
            State::Slot* slot = &state_->slots.back();
            try {
                slot->thread = std::thread(work, state_, slot, k, std::move(job));
                ++state_->running[k];
                started = true;
            } catch (const std::system_error&) {
                state_->slots.pop_back();
            }
        }
    }
    join_all(done);
    return started;
}

std::size_t Workers::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->total_running();
}

std::size_t Workers::running(RequestKind kind) const {
    std::lock_guard lock(state_->mutex);
    return state_->running[index_of(kind)];
}

std::size_t Workers::queued(RequestKind kind) const {
    std::lock_guard lock(state_->mutex);
    return state_->queue[index_of(kind)].size();
}

std::size_t Workers::finish(std::chrono::steady_clock::time_point deadline) {
    std::array<std::deque<Job>, kKinds> never_started;
    std::list<State::Slot> done;
    std::size_t given_up = 0;
    {
        std::unique_lock lock(state_->mutex);
        state_->finished = true;
        never_started.swap(state_->queue);
        state_->ended.wait_until(lock, deadline, [this] { return state_->total_running() == 0; });
        given_up = state_->total_running();
        done = state_->take_done();
        // The threads still inside a call are let go: each holds the state, its slot among it, and
        // ends when its call returns.
        for (auto& slot : state_->slots)
            if (slot.thread.joinable()) slot.thread.detach();
    }
    join_all(done);
    return given_up;
}

}  // namespace tessmoor::tui
