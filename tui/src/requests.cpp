/*
 * Follows each broker call from its start to its answer. start_answered files the take callback in
 * waiting_ under a new number, then runs the job at once, holds its result, or hands it to a
 * worker that reports through the channel. apply_outcomes drains that channel and runs a take only
 * if its number is still in waiting_. Emptying that map is therefore enough to void late answers,
 * and abandon() relies on it.
 */
#include "requests.hpp"

#include <chrono>
#include <cmath>

#include "app.hpp"
#include "debug_log.hpp"
#include "format.hpp"

namespace tessmoor::tui {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

// An order whose answer never reached the screen: only the broker can say what became of it.
void log_unknown(const App& app, SendRecord record, std::string_view why) {
    // Both callers set answered_at_ first, so the row carries the arrival's time, not the time of
    // the pass that applies it.
    record.answered_at_ms = app.session.requests.answered_at().value_or(now_ms());
    record.outcome = "unknown";
    record.answer = cut_send_answer(why);
    if (app.session.journal()) app.session.journal()->log_send(std::move(record));
}

// There is no default label, so a compiler can warn when a new kind has no text here.
const char* kind_text(RequestKind kind) {
    switch (kind) {
        case RequestKind::Order: return "order";
        case RequestKind::Cancel: return "cancel";
        case RequestKind::Quotes: return "quotes";
        case RequestKind::Other: break;
    }
    return "other";
}

}  // namespace

Requests::Requests(Runner runner) : runner_(runner) {
    auto [sender, receiver] = make_channel<Arrival>();
    sender_ = std::move(sender);
    receiver_ = std::move(receiver);
}

void Requests::wake_on_answer(std::function<void()> wake) {
    wake_ = std::move(wake);
    receiver_.wake_on_send(wake_);
}

std::size_t Requests::waiting() const {
    // With two orders and one quote subscription in the map this gives 3 - 1 = 2, while running()
    // gives 3.
    return waiting_.size() - waiting(RequestKind::Quotes);
}

std::size_t Requests::waiting(RequestKind kind) const {
    std::size_t n = 0;
    for (const auto& [number, waiting] : waiting_)
        if (waiting.entry.kind == kind) ++n;
    return n;
}

std::vector<SendRecord> Requests::abandon() {
    std::vector<SendRecord> records;
    for (auto& [number, waiting] : waiting_)
        if (waiting.entry.record) records.push_back(std::move(*waiting.entry.record));
    waiting_.clear();
    // Workers hold copies of this pointer. The old flag stays false for them and new requests get
    // their own; setting the same flag back to true would let given-up jobs start.
    live_->store(false);
    live_ = std::make_shared<std::atomic<bool>>(true);
    // A fresh channel: the threads still running hold the old one's sending end, whose answers
    // now go nowhere.
    auto [sender, receiver] = make_channel<Arrival>();
    sender_ = std::move(sender);
    receiver_ = std::move(receiver);
    // The wake callback belongs to the receiver, so the new one needs it again or its answers
    // would not ring the loop.
    receiver_.wake_on_send(wake_);
    return records;
}

std::vector<Requests::Held> Requests::pending() const {
    std::vector<Held> out;
    for (const auto& [number, held] : held_) out.push_back(Held{number, held.kind});
    return out;
}

// The arrival is stamped with the time of release, not the time the job ran.
bool Requests::release(Number number) {
    const auto it = held_.find(number);
    if (it == held_.end()) return false;
    // It arrives now: the loop applies it on its next pass, as it does a worker's.
    (void)sender_.send(Arrival{number, std::move(it->second.answer), now_ms()});
    held_.erase(it);
    return true;
}

// Each release erases the front entry, which ends the loop and sends the lowest number first.
void Requests::release_all() {
    while (!held_.empty()) (void)release(held_.begin()->first);
}

namespace {

// The job's answer, or none when it threw: the loop then writes an order's send row as unknown.
std::optional<Answer> run_job(const std::function<Answer()>& job) {
    try {
        return job();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

bool start_answered(App& app, Requests::Entry entry, std::function<Answer()> job, Requests::Take take) {
    Requests& requests = app.session.requests;
    // Numbers are not reused, even after abandon(), so a late arrival cannot match a newer
    // request.
    const Requests::Number number = requests.next_++;
    const RequestKind kind = entry.kind;
    debug_line(fmt("request {} started: {}", number, kind_text(kind)));
    requests.waiting_.emplace(number, Requests::Waiting{std::move(entry), std::move(take)});
    switch (requests.runner_) {
        case Requests::Runner::Inline: {
            std::optional<Answer> answer = run_job(job);
            // Taken out of the map before the take runs, so a take that starts or abandons
            // requests cannot invalidate it.
            Requests::Waiting waiting = std::move(requests.waiting_.at(number));
            requests.waiting_.erase(number);
            requests.answered_at_ = now_ms();
            if (answer)
                waiting.take(app, *answer);
            else if (waiting.entry.record)
                log_unknown(app, std::move(*waiting.entry.record), "the request ended without an answer");
            requests.answered_at_.reset();
            return true;
        }
        case Requests::Runner::Manual:
            // The job runs now and only its answer is held; the request still counts as waiting
            // until apply_outcomes takes it.
            requests.held_.emplace(number, Requests::HeldArrival{kind, run_job(job)});
            return true;
        case Requests::Runner::Threads: break;
    }
    const bool started =
        app.workers->run(kind, [number, job = std::move(job), sender = requests.sender_, live = requests.live_]() {
            // Given up while it waited its turn: the connection it was for is gone.
            if (!live->load()) return;
            std::optional<Answer> answer = run_job(job);
            (void)sender.send(Requests::Arrival{number, std::move(answer), now_ms()});
        });
    if (!started) {
        debug_line(fmt("request {} not started", number));
        // Nothing was sent, so the entry is dropped without an "unknown" row.
        requests.waiting_.erase(number);
        return false;
    }
    return true;
}

void apply_outcomes(App& app) {
    std::vector<Requests::Arrival> arrived;
    (void)app.session.requests.receiver_.drain(arrived);
    for (auto& [number, answer, at_ms] : arrived) {
        // Looked up per arrival, because an earlier take may have emptied the map: if 4 and 5
        // arrive together and the take of 4 leads to abandon(), 5 is skipped.
        const auto it = app.session.requests.waiting_.find(number);
        // Given up with its connection: the answer changes nothing.
        if (it == app.session.requests.waiting_.end()) continue;
        Requests::Waiting waiting = std::move(it->second);
        app.session.requests.waiting_.erase(it);
        app.session.requests.answered_at_ = at_ms;
        if (answer)
            waiting.take(app, *answer);
        else if (waiting.entry.record)
            log_unknown(app, std::move(*waiting.entry.record), "the request ended without an answer");
        app.session.requests.answered_at_.reset();
    }
}

void log_abandoned(App& app, std::string_view why) {
    app.session.give_up_requests(why);
}

}  // namespace tessmoor::tui
