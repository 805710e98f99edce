// Work the screen hands to a thread so that it never waits on a file or the credential store: a
// hung D-Bus or a file on a stalled disk leaves the screen drawing and reading keys. Each job
// returns a plain value, its answer; what to do with it is kept here on the screen thread and
// applied before the next draw.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "requests.hpp"
#include "tessmoor/channel.hpp"
#include "tessmoor/credentials.hpp"
#include "tessmoor/error.hpp"

namespace tessmoor::tui {

// A settings save: the credential store's answer when the login was stored, and the file's
// (the keys another hand changed meanwhile, left as they are) unless the store refused first.
struct ConfigSaved {
    Result<void> stored;
    std::optional<Result<std::vector<std::string>>> written;
};

// The journal's orders handed back to the broker, or why they could not be read.
using JournalRecall = std::expected<void, std::string>;

// What a screen job brings back: one of these plain values. A job with an answer of a new shape
// adds its type here.
using JobAnswer =
    std::variant<Result<std::vector<std::string>>, ConfigSaved, JournalRecall, std::optional<Credentials>>;

class ScreenJobs {
public:
    // Each job on a thread (the program), or at once on the caller's thread (unit tests: the
    // answer is applied before the key handler returns).
    enum class Runner { Threads, Inline };

    using Take = std::function<void(App&, JobAnswer&)>;
    // Runs, on the screen thread, for a job that ended without an answer: it threw, or its thread
    // could not start.
    using Failed = std::function<void(App&)>;

    explicit ScreenJobs(Runner runner = Runner::Threads);

    Runner runner() const { return runner_; }
    // Rings `wake` on every answer (see Receiver::wake_on_send).
    void wake_on_answer(std::function<void()> wake);

    // `job` runs on a thread and returns its answer, one of the JobAnswer alternatives; `take`
    // runs with it on the screen thread, or `failed` when there is none. `job` holds plain
    // values, never the App.
    // A job on a thread of its own: a read whose answer may never come must hold up nothing.
    template <class Job, class TakeAnswer>
    void start(App& app, Job job, TakeAnswer take, Failed failed) {
        begin(app, false, typed_job(std::move(job)), typed_take<std::invoke_result_t<Job&>>(std::move(take)),
              std::move(failed));
    }
    // A job in line: it starts once every job queued before it has ended, so that writes to one
    // file land in the order they were made.
    template <class Job, class TakeAnswer>
    void queue(App& app, Job job, TakeAnswer take, Failed failed) {
        begin(app, true, typed_job(std::move(job)), typed_take<std::invoke_result_t<Job&>>(std::move(take)),
              std::move(failed));
    }

    // Applies the answer of every job answered since the last pass; called before each draw.
    void apply(App& app);

    // Queued jobs not yet ended.
    std::size_t queued() const;
    // Waits until every queued job has ended, or `deadline`; true when none is left. At exit: a
    // write the trader made just before quitting still lands.
    bool finish(std::chrono::steady_clock::time_point deadline) const;

private:
    struct Line;
    using Number = std::uint64_t;
    struct Arrival {
        Number number = 0;
        std::optional<JobAnswer> answer;
    };
    struct Waiting {
        Take take;
        Failed failed;
    };

    template <class Job>
    static std::function<JobAnswer()> typed_job(Job job) {
        using T = std::invoke_result_t<Job&>;
        static_assert(kAlternativeOf<T, JobAnswer>, "a screen job's answer is one of the types JobAnswer lists");
        return [job = std::move(job)]() mutable { return JobAnswer(std::in_place_type<T>, job()); };
    }
    template <class T, class TakeAnswer>
    static Take typed_take(TakeAnswer take) {
        return [take = std::move(take)](App& app, JobAnswer& answer) mutable {
            if (T* value = std::get_if<T>(&answer)) take(app, std::move(*value));
        };
    }

    void begin(App& app, bool queued, std::function<JobAnswer()> job, Take take, Failed failed);
    // The job of `number` ended: its answer (or `failed`) is applied now.
    void finish_job(App& app, Number number, std::optional<JobAnswer> answer);

    Runner runner_;
    std::shared_ptr<Line> line_;
    std::map<Number, Waiting> waiting_;
    Number next_ = 1;
    Sender<Arrival> sender_;
    Receiver<Arrival> receiver_;
};

}  // namespace tessmoor::tui
