// Broker operations the screen starts: each runs on a thread of the workers registry and reports its
// outcome back as a message that the loop applies before its next draw, the way the broker's events
// arrive. The screen thread never waits for the network: the loop keeps drawing and reading keys
// whatever is in flight, and an order pressed while another one hangs starts at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessmoor/channel.hpp"
#include "tessmoor/journal.hpp"
#include "workers.hpp"

namespace tessmoor::tui {

struct App;

// At most this many orders wait for the broker at once. One more is refused at its key, never
// queued: an order sent later than its key would go at a price the trader no longer sees.
inline constexpr std::size_t kMaxOrdersInFlight = 8;

// An order waiting for its answer. The risk gate counts it as if it fills: rapid keys must not slip
// past a position limit while the orders before them are unanswered.
struct OrderInFlight {
    std::string symbol;
    double signed_quantity = 0;  // negative sells
    // A close is counted against its position by the closes in flight already.
    bool closing = false;
};

// What becomes of a request's answer, applied on the screen thread.
using Outcome = std::function<void(App&)>;

class Requests {
public:
    // Each request on a thread of the App's workers (the program), or at once on the caller's
    // thread (tests that script a broker's answers: the outcome is applied before the key handler
    // returns).
    enum class Runner { Threads, Inline };

    struct Entry {
        RequestKind kind = RequestKind::Other;
        // An order's send row: written with the outcome "unknown" if the request is given up.
        std::optional<SendRecord> record;
        std::optional<OrderInFlight> order;
    };

    explicit Requests(Runner runner = Runner::Threads);

    // Rings `wake` on every answer (see Receiver::wake_on_send), for this channel and the fresh
    // one abandon() starts.
    void wake_on_answer(std::function<void()> wake);

    Runner runner() const { return runner_; }
    // The requests the trader waits on: all but quote subscriptions.
    std::size_t waiting() const;
    // Every request whose thread may still be inside a broker call.
    std::size_t running() const { return waiting_.size(); }
    std::size_t waiting(RequestKind kind) const;
    // The quantity (0 or more) of the orders in flight for `symbol` on one side, the closes among
    // them with `with_closes`.
    double orders_in_flight(const std::string& symbol, bool buy, bool with_closes) const;

    // Gives up on every request still waiting: their answers, when they come, change nothing, and
    // the ones still waiting their turn among the workers never start.
    // Returns the send rows of the orders among them, for the journal.
    std::vector<SendRecord> abandon();

    // While an outcome is being applied: when its answer arrived (ms since the epoch), taken on
    // the request's own thread as the broker call returned, not when the loop got round to it.
    std::optional<std::int64_t> answered_at() const { return answered_at_; }

private:
    friend bool start_request(App& app, Entry entry, std::function<Outcome()> work);
    friend void apply_outcomes(App& app);

    using Id = std::uint64_t;
    struct Arrival {
        Id id = 0;
        Outcome outcome;
        std::int64_t at_ms = 0;
    };

    Runner runner_;
    std::map<Id, Entry> waiting_;
    Id next_ = 1;
    std::optional<std::int64_t> answered_at_;
    Sender<Arrival> sender_;
    Receiver<Arrival> receiver_;
    std::function<void()> wake_;
    // Cleared when the requests are given up: a request still waiting its turn then never calls
    // the broker of a connection that is gone.
    std::shared_ptr<std::atomic<bool>> live_ = std::make_shared<std::atomic<bool>>(true);
};

// Starts a broker operation for the screen: `work` calls the broker and returns what to do with
// its answer. False when it cannot run (no thread could be started): then nothing was sent.
bool start_request(App& app, Requests::Entry entry, std::function<Outcome()> work);

// Applies the outcome of every request answered since the last pass; called before each draw.
void apply_outcomes(App& app);

// The wall clock in milliseconds since the epoch: the times a send row records.
std::int64_t now_ms();

// Gives up on every request still waiting (the connection is being dropped, or the program ends):
// the send row of each order among them goes to the journal with the outcome "unknown" and `why`.
void log_abandoned(App& app, std::string_view why);

}  // namespace tessmoor::tui
