#include "screen_jobs.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app.hpp"
#include "debug_log.hpp"
#include "format.hpp"

namespace tessmoor::tui {

// The queued jobs and whether a thread is working through them. Shared with that thread, which
// ends when the line is empty and is started again by the next job.
struct ScreenJobs::Line {
    struct Job {
        std::function<Outcome()> work;
        Outcome failed;
    };
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    std::deque<Job> jobs;
    bool working = false;
};

namespace {

Outcome run_job(const std::function<Outcome()>& work, Outcome failed) {
    try {
        Outcome outcome = work();
        return outcome ? outcome : failed;
    } catch (...) {
        return failed;
    }
}

}  // namespace

ScreenJobs::ScreenJobs(Runner runner) : runner_(runner), line_(std::make_shared<Line>()) {
    auto [sender, receiver] = make_channel<Outcome>();
    sender_ = std::move(sender);
    receiver_ = std::move(receiver);
}

void ScreenJobs::wake_on_answer(std::function<void()> wake) {
    receiver_.wake_on_send(std::move(wake));
}

void ScreenJobs::start(App& app, std::function<Outcome()> work, Outcome failed) {
    if (runner_ == Runner::Inline) {
        if (Outcome outcome = run_job(work, failed)) outcome(app);
        return;
    }
    try {
        std::thread([work = std::move(work), failed, sender = sender_]() mutable {
            (void)sender.send(run_job(work, std::move(failed)));
        }).detach();
    } catch (const std::system_error& error) {
        debug_line(fmt("screen job not started: {}", error.what()));
        if (failed) failed(app);
    }
}

void ScreenJobs::queue(App& app, std::function<Outcome()> work, Outcome failed) {
    if (runner_ == Runner::Inline) {
        if (Outcome outcome = run_job(work, failed)) outcome(app);
        return;
    }
    {
        std::lock_guard lock(line_->mutex);
        line_->jobs.push_back(Line::Job{std::move(work), std::move(failed)});
        if (line_->working) return;
        line_->working = true;
    }
    try {
        std::thread([line = line_, sender = sender_]() {
            std::unique_lock lock(line->mutex);
            while (!line->jobs.empty()) {
                Line::Job& job = line->jobs.front();
                lock.unlock();
                Outcome outcome = run_job(job.work, job.failed);
                (void)sender.send(std::move(outcome));
                lock.lock();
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
        for (Line::Job& job : dropped)
            if (job.failed) job.failed(app);
    }
}

void ScreenJobs::apply(App& app) {
    std::vector<Outcome> arrived;
    (void)receiver_.drain(arrived);
    for (Outcome& outcome : arrived)
        if (outcome) outcome(app);
}

std::size_t ScreenJobs::queued() const {
    std::lock_guard lock(line_->mutex);
    return line_->jobs.size();
}

bool ScreenJobs::finish(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(line_->mutex);
    return line_->idle.wait_until(lock, deadline, [&] { return !line_->working; });
}

}  // namespace tessmoor::tui
