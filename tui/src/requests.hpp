// Broker operations the screen starts: each runs on a thread of the workers registry and reports its
// answer back as a message that the loop applies before its next draw, the way the broker's events
// arrive. The screen thread never waits for the network: the loop keeps drawing and reading keys
// whatever is in flight, and an order pressed while another one hangs starts at once.
//
// What crosses from the worker to the screen is a plain value, the broker's answer: the job on the
// worker holds only the broker handle and the values it was asked with. What to do with the answer
// is kept by the screen, beside the request, and runs only on the screen thread.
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
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tessmoor/broker.hpp"
#include "tessmoor/channel.hpp"
#include "tessmoor/error.hpp"
#include "tessmoor/journal.hpp"
#include "tessmoor/records.hpp"
#include "workers.hpp"

namespace tessmoor::tui {

struct App;

// At most this many orders wait for the broker at once. One more is refused at its key, never
// queued: an order sent later than its key would go at a price the trader no longer sees.
inline constexpr std::size_t kMaxOrdersInFlight = 8;

// A refresh's answers, in the order asked; a list not asked for, or not reached after a failed one,
// is absent.
struct RefreshAnswer {
    std::optional<Result<std::vector<Position>>> positions;
    std::optional<Result<std::vector<Order>>> orders;
    Result<void> history;
};

// An account switch, and the new account's order history and open orders once it is taken.
struct SwitchAnswer {
    Result<void> switched;
    Result<void> history;
    Result<std::vector<Order>> orders;
};

// The orders asked for again: the day's history and the open orders.
struct OrdersAnswer {
    Result<void> history;
    Result<std::vector<Order>> orders;
};

// Each symbol's instrument, as the broker answered for it.
using InstrumentChecks = std::vector<std::pair<std::string, Result<Instrument>>>;

// What a worker brings back: one of these plain values. A request with an answer of a new shape
// adds its type here.
using Answer = std::variant<Result<std::string>, Result<OrderAck>, Result<void>, Result<Instrument>,
                            Result<std::vector<DxTradeSuggest>>, RefreshAnswer, SwitchAnswer, OrdersAnswer,
                            InstrumentChecks, Result<OrderPreview>>;

template <class T, class Variant>
inline constexpr bool kAlternativeOf = false;
template <class T, class... Ts>
inline constexpr bool kAlternativeOf<T, std::variant<Ts...>> = (std::is_same_v<T, Ts> || ...);

class Requests {
public:
    // Each request on a thread of the App's workers (the program); or at once on the caller's
    // thread (tests that script a broker's answers: the answer is applied before the key handler
    // returns); or at once on the caller's thread with its answer held until the test releases it
    // (tests of answers that come late and out of order; see pending and release).
    enum class Runner { Threads, Inline, Manual };

    // A request's number, in the order they were started.
    using Number = std::uint64_t;

    struct Entry {
        RequestKind kind = RequestKind::Other;
        // An order's send row: written with the outcome "unknown" if the request is given up.
        std::optional<SendRecord> record;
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

    // Gives up on every request still waiting: their answers, when they come, change nothing, and
    // the ones still waiting their turn among the workers never start.
    // Returns the send rows of the orders among them, for the journal.
    std::vector<SendRecord> abandon();

    // While an answer is being applied: when it arrived (ms since the epoch), taken on the
    // request's own thread as the broker call returned, not when the loop got round to it.
    std::optional<std::int64_t> answered_at() const { return answered_at_; }

    // The manual runner's answers not yet released, oldest first: the broker has answered them,
    // the screen has not heard. Released answers arrive as a worker's do, applied by the next pass
    // of the loop; those of requests given up since change nothing.
    struct Held {
        Number number = 0;
        RequestKind kind = RequestKind::Other;
    };
    std::vector<Held> pending() const;
    // False when no answer of that number is held.
    bool release(Number number);
    void release_all();

    // What the one who asked does with the answer, on the screen thread (see start_request).
    using Take = std::function<void(App&, Answer&)>;

private:
    friend bool start_answered(App& app, Entry entry, std::function<Answer()> job, Take take);
    friend void apply_outcomes(App& app);

    struct Waiting {
        Entry entry;
        Take take;
    };
    struct Arrival {
        Number number = 0;
        // None: the job ended without an answer (it threw).
        std::optional<Answer> answer;
        std::int64_t at_ms = 0;
    };
    struct HeldArrival {
        RequestKind kind = RequestKind::Other;
        std::optional<Answer> answer;
    };

    Runner runner_;
    std::map<Number, Waiting> waiting_;
    std::map<Number, HeldArrival> held_;
    Number next_ = 1;
    std::optional<std::int64_t> answered_at_;
    Sender<Arrival> sender_;
    Receiver<Arrival> receiver_;
    std::function<void()> wake_;
    // Cleared when the requests are given up: a request still waiting its turn then never calls
    // the broker of a connection that is gone.
    std::shared_ptr<std::atomic<bool>> live_ = std::make_shared<std::atomic<bool>>(true);
};

// Starts a broker operation for the screen: `job` runs on a worker and returns the broker's
// answer, one of the Answer alternatives; `take` runs on the screen thread with it. `job` holds
// the broker handle and plain values, never the App. False when it cannot run (no thread could be
// started): then nothing was sent and `take` never runs. A job that throws has no answer: an
// order's send row is written as unknown.
bool start_answered(App& app, Requests::Entry entry, std::function<Answer()> job, Requests::Take take);

template <class Job, class TakeAnswer>
bool start_request(App& app, Requests::Entry entry, Job job, TakeAnswer take) {
    using T = std::invoke_result_t<Job&>;
    static_assert(kAlternativeOf<T, Answer>, "a worker's answer is one of the types Answer lists");
    return start_answered(
        app, std::move(entry), [job = std::move(job)]() mutable { return Answer(std::in_place_type<T>, job()); },
        [take = std::move(take)](App& a, Answer& answer) mutable {
            if (T* value = std::get_if<T>(&answer)) take(a, std::move(*value));
        });
}

// Applies the answer of every request answered since the last pass; called before each draw.
void apply_outcomes(App& app);

// The wall clock in milliseconds since the epoch: the times a send row records.
std::int64_t now_ms();

// Gives up on every request still waiting (the connection is being dropped, or the program ends):
// the send row of each order among them goes to the journal with the outcome "unknown" and `why`.
void log_abandoned(App& app, std::string_view why);

}  // namespace tessmoor::tui
