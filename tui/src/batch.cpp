#include "batch.hpp"

#include <utility>

#include "app.hpp"
#include "format.hpp"
#include "requests.hpp"

namespace tessmoor::tui {

void Batch::add(bool order, Start start) {
    queue_.push_back(Item{order, std::move(start)});
    ++total_;
}

std::string Batch::text() const {
    const std::size_t answered = done_ + failed_;
    const std::size_t waiting = total_ > answered ? total_ - answered : 0;
    std::string out = fmt("{}: {} done, {} failed, {} waiting", heading_, done_, failed_, waiting);
    if (failed_ > 0 && waiting == 0) out += " (see the debug log)";
    for (const auto& [why, count] : not_sent_) out += fmt(" — {} not sent: {}", count, why);
    return out + notes_;
}

void Batch::show(App& app) {
    said_ = app.view.line.say(text());
}

// Progress never hides a newer message: the status is rewritten only while it still shows the
// batch's last words.
void Batch::refresh(App& app) {
    if (app.view.line.current(said_)) show(app);
}

void Batch::run(App& app, const std::shared_ptr<Batch>& batch) {
    batch->show(app);
    batch->pump(app, batch);
    if (!batch->finished()) app.session.batches.push_back(batch);
    batch->show(app);
}

void Batch::pump_all(App& app) {
    // A copy: pumping may finish a batch, or an answer given at once may start another.
    const auto batches = app.session.batches;
    for (const auto& batch : batches) batch->pump(app, batch);
    std::erase_if(app.session.batches, [](const std::shared_ptr<Batch>& b) { return b->finished(); });
}

void Batch::pump(App& app, const std::shared_ptr<Batch>& self) {
    // An answer given inline comes back here from inside an item's start: the loop below goes on.
    if (pumping_) return;
    pumping_ = true;
    while (!queue_.empty() && running_ < kMaxBatchInFlight) {
        if (queue_.front().order && app.session.requests.waiting(RequestKind::Order) >= kMaxOrdersInFlight) break;
        Item item = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        // Whether the item is still counted as running: a close held for a y/n and sent on y
        // answers after its start said it did not start.
        const auto started = std::make_shared<bool>(true);
        const std::weak_ptr<Batch> weak = self;
        // A send says "Sending: …" where the trader looks; while the batch's words are there, the
        // batch's count stays, which names what it sends and what it could not.
        const bool ours = app.view.line.current(said_);
        const GateAnswer answer = item.start(app, [weak, started](App& a, bool ok) {
            const auto batch = weak.lock();
            if (!batch) return;
            if (*started) {
                *started = false;
                --batch->running_;
            } else {
                ++batch->total_;
            }
            ++(ok ? batch->done_ : batch->failed_);
            batch->refresh(a);
            batch->pump(a, batch);
        });
        if (!answer.started && *started) {
            *started = false;
            --running_;
            --total_;
            ++not_sent_[answer.why.empty() ? std::string("not started") : answer.why];
        }
        if (ours) show(app);
    }
    pumping_ = false;
    refresh(app);
}

}  // namespace tessmoor::tui
