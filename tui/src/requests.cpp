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
    record.answered_at_ms = app.session.requests.answered_at().value_or(now_ms());
    record.outcome = "unknown";
    record.answer = cut_send_answer(why);
    if (app.session.journal) app.session.journal->log_send(std::move(record));
}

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
    return waiting_.size() - waiting(RequestKind::Quotes);
}

std::size_t Requests::waiting(RequestKind kind) const {
    std::size_t n = 0;
    for (const auto& [id, entry] : waiting_)
        if (entry.kind == kind) ++n;
    return n;
}

double Requests::orders_in_flight(const std::string& symbol, bool buy, bool with_closes) const {
    double total = 0;
    for (const auto& [id, entry] : waiting_) {
        if (!entry.order || entry.order->symbol != symbol || (entry.order->signed_quantity > 0) != buy) continue;
        if (entry.order->closing && !with_closes) continue;
        total += std::abs(entry.order->signed_quantity);
    }
    return total;
}

std::vector<SendRecord> Requests::abandon() {
    std::vector<SendRecord> records;
    for (auto& [id, entry] : waiting_)
        if (entry.record) records.push_back(std::move(*entry.record));
    waiting_.clear();
    live_->store(false);
    live_ = std::make_shared<std::atomic<bool>>(true);
    // A fresh channel: the threads still running hold the old one's sending end, whose answers
    // now go nowhere.
    auto [sender, receiver] = make_channel<Arrival>();
    sender_ = std::move(sender);
    receiver_ = std::move(receiver);
    receiver_.wake_on_send(wake_);
    return records;
}

bool start_request(App& app, Requests::Entry entry, std::function<Outcome()> work) {
    Requests& requests = app.session.requests;
    const Requests::Id id = requests.next_++;
    debug_line(fmt("request {} started: {}", id, kind_text(entry.kind)));
    requests.waiting_.emplace(id, std::move(entry));
    if (requests.runner_ == Requests::Runner::Inline) {
        Outcome outcome = work();
        requests.waiting_.erase(id);
        requests.answered_at_ = now_ms();
        if (outcome) outcome(app);
        app.session.requests.answered_at_.reset();
        return true;
    }
    const bool started =
        app.workers->run(requests.waiting_.at(id).kind,
                         [id, work = std::move(work), sender = requests.sender_, live = requests.live_]() {
                             // Given up while it waited its turn: the connection it was for is gone.
                             if (!live->load()) return;
                             Outcome outcome;
                             try {
                                 outcome = work();
                             } catch (...) {
                                 // No outcome: the loop writes the order's send row as unknown.
                             }
                             (void)sender.send(Requests::Arrival{id, std::move(outcome), now_ms()});
                         });
    if (!started) {
        debug_line(fmt("request {} not started", id));
        requests.waiting_.erase(id);
        return false;
    }
    return true;
}

void apply_outcomes(App& app) {
    std::vector<Requests::Arrival> arrived;
    (void)app.session.requests.receiver_.drain(arrived);
    for (auto& [id, outcome, at_ms] : arrived) {
        const auto it = app.session.requests.waiting_.find(id);
        if (it == app.session.requests.waiting_.end()) continue;
        Requests::Entry entry = std::move(it->second);
        app.session.requests.waiting_.erase(it);
        app.session.requests.answered_at_ = at_ms;
        if (outcome)
            outcome(app);
        else if (entry.record)
            log_unknown(app, std::move(*entry.record), "the request ended without an answer");
        app.session.requests.answered_at_.reset();
    }
}

void log_abandoned(App& app, std::string_view why) {
    for (SendRecord& record : app.session.requests.abandon()) log_unknown(app, std::move(record), why);
}

}  // namespace tessmoor::tui
