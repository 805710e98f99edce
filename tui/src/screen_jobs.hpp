// Work the screen hands to a thread so that it never waits on a file or the credential store: a
// hung D-Bus or a file on a stalled disk leaves the screen drawing and reading keys. Each job
// returns what to do with its answer, applied on the screen thread before the next draw.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "requests.hpp"
#include "tessmoor/channel.hpp"

namespace tessmoor::tui {

class ScreenJobs {
public:
    // Each job on a thread (the program), or at once on the caller's thread (unit tests: the
    // outcome is applied before the key handler returns).
    enum class Runner { Threads, Inline };

    explicit ScreenJobs(Runner runner = Runner::Threads);

    Runner runner() const { return runner_; }
    // Rings `wake` on every answer (see Receiver::wake_on_send).
    void wake_on_answer(std::function<void()> wake);

    // A job on a thread of its own: a read whose answer may never come must hold up nothing.
    // A job that throws or whose thread cannot start answers with `failed`.
    void start(App& app, std::function<Outcome()> work, Outcome failed);
    // A job in line: it starts once every job queued before it has ended, so that writes to one
    // file land in the order they were made.
    void queue(App& app, std::function<Outcome()> work, Outcome failed);

    // Applies the outcome of every job answered since the last pass; called before each draw.
    void apply(App& app);

    // Queued jobs not yet ended.
    std::size_t queued() const;
    // Waits until every queued job has ended, or `deadline`; true when none is left. At exit: a
    // write the trader made just before quitting still lands.
    bool finish(std::chrono::steady_clock::time_point deadline) const;

private:
    struct Line;

    Runner runner_;
    std::shared_ptr<Line> line_;
    Sender<Outcome> sender_;
    Receiver<Outcome> receiver_;
};

}  // namespace tessmoor::tui
