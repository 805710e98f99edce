/*
 * Runs screen jobs on detached threads and brings their answers back over a channel. begin files a
 * job's callbacks in waiting_ under a fresh number, and the thread sends back only that number and
 * the answer. apply then matches each arrival to its callbacks through finish_job, so waiting_ is
 * used without a lock. The state shared with the queue's thread is in Line, guarded by its mutex.
 */
#include "screen_jobs.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "debug_log.hpp"
#include "format.hpp"

namespace tessmoor::tui {

// The queued jobs and whether a thread is working through them. Shared with that thread, which
// ends when the line is empty and is started again by the next job.
struct ScreenJobs::Line {
    struct Job {
        Number number = 0;
        std::function<JobAnswer()> work;
    };
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    std::deque<Job> jobs;
    bool working = false;
};

namespace {

// The job's answer, or none when it threw.
std::optional<JobAnswer> job_answer(const std::function<JobAnswer()>& work) {
    try {
        return work();
    } catch (...) {
        // An exception that left a detached thread's function would end the program, so each one
        // becomes an empty answer.
        return std::nullopt;
    }
}

}  // namespace

ScreenJobs::ScreenJobs(Runner runner) : runner_(runner), line_(std::make_shared<Line>()) {
    auto [sender, receiver] = make_channel<Arrival>();
    sender_ = std::move(sender);
    receiver_ = std::move(receiver);
}

void ScreenJobs::wake_on_answer(std::function<void()> wake) {
    receiver_.wake_on_send(std::move(wake));
}

void ScreenJobs::finish_job(App& app, Number number, std::optional<JobAnswer> answer) {
    const auto it = waiting_.find(number);
    if (it == waiting_.end()) return;
    // Taken out of the map before the callback runs, since a callback may begin another job and so
    // change waiting_.
    Waiting waiting = std::move(it->second);
    waiting_.erase(it);
    if (answer) {
        if (waiting.take) waiting.take(app, *answer);
    } else if (waiting.failed) {
        waiting.failed(app);
    }
}

void ScreenJobs::begin(App& app, bool queued, std::function<JobAnswer()> job, Take take, Failed failed) {
    const Number number = next_++;
    waiting_.emplace(number, Waiting{std::move(take), std::move(failed)});
    if (runner_ == Runner::Inline) {
        finish_job(app, number, job_answer(job));
        return;
    }
    if (!queued) {
        try {
            std::thread([number, job = std::move(job), sender = sender_]() {
                (void)sender.send(Arrival{number, job_answer(job)});
            }).detach();
        } catch (const std::system_error& error) {
            debug_line(fmt("screen job not started: {}", error.what()));
            // No arrival will come for this number, so its callbacks are settled here, before
            // begin returns.
            finish_job(app, number, std::nullopt);
        }
        return;
    }
    {
        std::lock_guard lock(line_->mutex);
        line_->jobs.push_back(Line::Job{number, std::move(job)});
        // The running thread checks for more jobs under this same mutex before it clears working,
        // so it is sure to find this one.
        if (line_->working) return;
        line_->working = true;
    }
    try {
        std::thread([line = line_, sender = sender_]() {
            std::unique_lock lock(line->mutex);
            while (!line->jobs.empty()) {
                // The reference stays valid while unlocked: push_back on a deque moves no element,
                // and only this thread pops.
                Line::Job& job = line->jobs.front();
                lock.unlock();
                (void)sender.send(Arrival{job.number, job_answer(job.work)});
                lock.lock();
                // Popped only after the answer is sent, so queued() counts the running job too:
                // one running and one behind it give 2.
                line->jobs.pop_front();
            }
            line->working = false;
            line->idle.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        debug_line(fmt("screen job not started: {}", error.what()));
        std::deque<Line::Job> dropped;
        {
            std::lock_guard lock(line_->mutex);
            dropped.swap(line_->jobs);
            line_->working = false;
        }
        line_->idle.notify_all();
        // Runs with the mutex released, because a failed callback that queues another job locks it
        // again in begin.
        for (const Line::Job& job : dropped) finish_job(app, job.number, std::nullopt);
    }
}

void ScreenJobs::apply(App& app) {
    std::vector<Arrival> arrived;
    (void)receiver_.drain(arrived);
    for (Arrival& arrival : arrived) finish_job(app, arrival.number, std::move(arrival.answer));
}

std::size_t ScreenJobs::queued() const {
    std::lock_guard lock(line_->mutex);
    return line_->jobs.size();
}

bool ScreenJobs::finish(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(line_->mutex);
    // True at once when no queue thread is working. Jobs begun with queued false are not waited
    // for, and answers already sent still need apply.
    return line_->idle.wait_until(lock, deadline, [&] { return !line_->working; });
}

}  // namespace tessmoor::tui
