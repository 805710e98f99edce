// The TWS API client: connection, reader thread, routing and requests.
#include "tws/client.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>
#include <type_traits>

#include "tws/codec.hpp"
#include "tws/wire.hpp"

namespace tessmoor::tws {

namespace detail {

// A queue between the reader thread, which pushes, and one Subscription, which takes. It moves
// once from open to finished. Messages pushed before the finish stay readable, and later ones are
// dropped. Where both are held, this mutex is taken after Core::mutex_, so nothing may call into
// Core while holding it.
struct Mailbox {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Message> queue;
    bool finished = false;
    std::optional<Error> error;  // why it finished, when not normally

    void push(Message message) {
        {
            std::lock_guard lock(mutex);
            if (finished) return;
            queue.push_back(std::move(message));
        }
        // Notifying after the lock is released lets the woken reader take the mutex at once
        // instead of blocking on it again.
        ready.notify_all();
    }
    // The first finish decides the outcome. When a route ends normally and the connection is lost
    // afterwards, the second call returns early and the normal end is not turned into an error.
    void finish(std::optional<Error> why) {
        {
            std::lock_guard lock(mutex);
            if (finished) return;
            finished = true;
            error = std::move(why);
        }
        ready.notify_all();
    }
};

// Says which messages a route takes. Request and OrderId routes are matched by id as well, while
// the other kinds are matched by kind alone because dispatch passes no id for them.
enum class RouteKind { Request, OrderId, OrderStream, OpenOrders, Positions, ManagedAccounts, MarketData };

struct Route {
    RouteKind kind;
    std::int32_t id;
    // Shared with the Subscription, so the reader can still finish the mailbox while its owner is
    // closing it.
    std::shared_ptr<Mailbox> box;
};

// A one-at-a-time gate shared by the requests TWS cannot run twice at once on one connection.
using Gate = std::shared_ptr<std::binary_semaphore>;
using Clock = std::chrono::steady_clock;

// "30 s" for whole seconds, "250 ms" otherwise (tests use short bounds).
std::string seconds_text(std::chrono::milliseconds d) {
    auto ms = d.count();
    // 2000 gives "2 s" and 0 gives "0 s", but 1500 gives "1500 ms", because the seconds are never
    // rounded.
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

// The connection state shared by Client, the reader thread and open subscriptions. Requests
// register a route and then send. The reader decodes frames and dispatch pushes each message into
// the matching mailboxes. Client and the reader hold it by shared_ptr, subscriptions only weakly,
// so an open subscription does not keep a closed connection alive.
class Core {
public:
    Core(Socket socket, int server_version, std::string connection_time, std::int32_t client_id, ClientOptions options)
        : socket_(std::move(socket)),
          server_version_(server_version),
          connection_time_(std::move(connection_time)),
          client_id_(client_id),
          options_(std::move(options)) {}

    Socket socket_;
    const int server_version_;
    const std::string connection_time_;
    const std::int32_t client_id_;
    const ClientOptions options_;

    // One sender at a time on the socket; a sender waits for its turn only until its deadline.
    std::mutex send_turn_mutex_;
    std::condition_variable send_turn_free_;
    // A flag instead of a mutex held through the write: waiters can then give up at their
    // deadline, which std::mutex alone does not allow.
    bool sending_ = false;
    std::mutex mutex_;  // guards everything below
    std::condition_variable state_changed_;
    // Keyed by token and not by kind or id, so several routes may listen for the same thing, such
    // as two order_updates() subscriptions. Iteration follows the order of registration.
    std::map<std::uint64_t, Route> routes_;
    std::uint64_t next_token_ = 1;
    // Set once by close_all and not cleared. From then on sends fail with this error and new
    // routes are finished with it immediately.
    std::optional<Error> closed_;
    // Marks a close started on this side. It has to be set before the socket is shut down, or the
    // reader would report the resulting read failure as a lost connection.
    bool closing_ = false;
    bool have_next_id_ = false;
    // The latest notice without an id seen before the first NextValidId. connect() appends it to
    // its error text, so a refused session can show what TWS said about it.
    std::optional<ErrorNotice> last_connection_notice_;

    // Atomic so that callers can draw ids without taking mutex_.
    std::atomic<std::int32_t> next_order_id_{0};
    // Request ids are drawn far above the order ids TWS hands out, so an error notice naming an
    // id can be told apart.
    std::atomic<std::int32_t> next_request_id_{1 << 30};
    // Acquired by the request and released when its Subscription closes, not when the end message
    // arrives.
    Gate positions_gate_ = std::make_shared<std::binary_semaphore>(1);
    Gate open_orders_gate_ = std::make_shared<std::binary_semaphore>(1);

    // Assigned in connect() and joined in ~Client. It must be joined before the Core goes, since
    // destroying a joinable std::thread ends the process.
    std::thread reader_;

    // Hands one frame to the socket within the send bound, the wait for another sender included.
    Result<void> send(std::string_view payload) {
        {
            // Released again before any waiting, so a slow write does not stop the reader from
            // dispatching. For the same reason callers must not hold mutex_ when they call send.
            std::lock_guard lock(mutex_);
            if (closed_) return fail(*closed_);
        }
        const auto bound = options_.send_timeout;
        // One deadline covers both the wait for a turn and the write. With a bound of 10 s, 4 s
        // spent waiting leave 6 s for the socket.
        const auto deadline = Clock::now() + bound;
        std::string frame = encode_frame(payload);
        {
            std::unique_lock turn(send_turn_mutex_);
            // Giving up here is harmless to the connection: none of this frame has been written,
            // so the socket stays open and only this call fails.
            if (!send_turn_free_.wait_until(turn, deadline, [&] { return !sending_; }))
                return timed_out("sending to TWS timed out after " + seconds_text(bound) +
                                     " (an earlier message is still being written)",
                                 bound);
            sending_ = true;
        }
        auto sent = socket_.send_all(frame, deadline);
        {
            std::lock_guard turn(send_turn_mutex_);
            // The turn is handed back whether or not the write succeeded, otherwise later senders
            // would wait out their whole bound.
            sending_ = false;
        }
        send_turn_free_.notify_one();
        if (!sent && sent.error().kind == ErrorKind::Timeout) {
            // Part of a frame may have gone out: the stream cannot be trusted any more.
            socket_.shutdown();
            return timed_out("sending to TWS timed out after " + seconds_text(bound) + " (" + sent.error().text + ")",
                             bound);
        }
        return sent;
    }

    // Checking closed_ and adding the route happen under one lock. A route is therefore either in
    // the map when close_all swaps it out or is finished here, and no subscription is left waiting
    // on a dead connection.
    std::uint64_t add_route(RouteKind kind, std::int32_t id, std::shared_ptr<Mailbox> box) {
        std::lock_guard lock(mutex_);
        std::uint64_t token = next_token_++;
        if (closed_)
            box->finish(*closed_);
        else
            routes_.emplace(token, Route{kind, id, std::move(box)});
        return token;
    }

    // Erasing by token does nothing when the route is already gone, as after a final message or
    // close_all.
    void remove_route(std::uint64_t token) {
        std::lock_guard lock(mutex_);
        routes_.erase(token);
    }

    // Ends the connection state once. Later calls return at the closed_ check, so on_closed runs a
    // single time, on whichever thread got here first, which may be the reader.
    void close_all(Error why) {
        std::map<std::uint64_t, Route> routes;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            // After a deliberate close the reader's read error is only a consequence, so it is
            // replaced with the plain NotConnected reason.
            if (closing_) why = Error{ErrorKind::NotConnected, "connection closed"};
            closed_ = why;
            // Taking the routes out under the lock lets the mailboxes be finished and the callback
            // run without holding mutex_. A callback that asks is_connected(), for instance, would
            // deadlock otherwise.
            routes.swap(routes_);
        }
        state_changed_.notify_all();
        for (auto& [token, route] : routes) route.box->finish(why);
        if (options_.on_closed) options_.on_closed();
    }

    // Only ever raises the counter, so ids already handed out by next_order_id() do not come back.
    // With the counter at 12, an announced 9 changes nothing and an announced 20 moves it to 20. A
    // failed exchange reloads `current`, and the loop then compares again.
    void set_next_order_id(std::int32_t id) {
        std::int32_t current = next_order_id_.load();
        while (current < id && !next_order_id_.compare_exchange_weak(current, id)) {
        }
    }

    // Delivers `message` to every route of `kind` (matching `id` when given); `final` finishes
    // and removes those routes after delivery. Returns how many routes took it.
    int deliver(RouteKind kind, std::optional<std::int32_t> id, const Message& message, bool final) {
        int count = 0;
        for (auto it = routes_.begin(); it != routes_.end();) {
            Route& r = it->second;
            if (r.kind == kind && (!id || r.id == *id)) {
                r.box->push(message);
                ++count;
                if (final) {
                    r.box->finish(std::nullopt);
                    // erase returns the following iterator, so the loop must skip its own
                    // increment here or it would pass over a route.
                    it = routes_.erase(it);
                    continue;
                }
            }
            ++it;
        }
        return count;
    }

    // Ends every route of one kind with an error while the connection and the other routes carry
    // on. The caller must hold mutex_.
    void fail_routes(RouteKind kind, const Error& why) {
        for (auto it = routes_.begin(); it != routes_.end();) {
            if (it->second.kind == kind) {
                it->second.box->finish(why);
                it = routes_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Runs on the reader thread and holds mutex_ for the whole message, so routes cannot change
    // between the deliveries of one message. The `final` argument separates messages that end an
    // answer from those that are one row of it.
    void dispatch(Message message) {
        std::lock_guard lock(mutex_);
        std::visit(
            [&](auto& m) {
                using T = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<T, NextValidId>) {
                    // The id is stored before the waiters are woken, so connect() cannot return a
                    // client whose counter still has its starting value.
                    set_next_order_id(m.order_id);
                    have_next_id_ = true;
                    state_changed_.notify_all();
                } else if constexpr (std::is_same_v<T, ManagedAccounts>) {
                    // The answer names no request, so one message completes every managed-accounts
                    // request waiting at the time. With none waiting it is dropped.
                    deliver(RouteKind::ManagedAccounts, std::nullopt, message, true);
                } else if constexpr (std::is_same_v<T, ErrorNotice>) {
                    // Only -1 is TWS's "no id": an order placed outside the API has a negative id
                    // of its own, and a notice naming it answers the request for that order.
                    if (m.id == -1) {
                        // This notice carries no id that could be matched to a request, so the
                        // waiting managed-accounts calls are failed here instead of running into
                        // their time-out.
                        if (m.code == 1100)
                            fail_routes(
                                RouteKind::ManagedAccounts,
                                Error{ErrorKind::ConnectionReset,
                                      "connection reset: TWS lost its connection to IB (error 1100: " + m.text + ")",
                                      m.code});
                        if (!have_next_id_) {
                            last_connection_notice_ = m;
                            state_changed_.notify_all();
                        }
                        deliver(RouteKind::OrderStream, std::nullopt, message, false);
                    } else {
                        // A notice is delivered as an ordinary message and does not finish the
                        // route. Whoever reads the subscription has to recognise it and decide
                        // whether the request is over.
                        int taken = deliver(RouteKind::Request, m.id, message, false);
                        taken += deliver(RouteKind::OrderId, m.id, message, false);
                        // An order notice also reaches the general stream even when a request took
                        // it. Id 7 with an open cancel goes to both, while 1073741824 (1 << 30)
                        // with an open request goes to that request alone. If nobody took it, the
                        // stream gets it whatever the id.
                        if (taken == 0 || m.id < (1 << 30))
                            deliver(RouteKind::OrderStream, std::nullopt, message, false);
                        // Tickers are not one-shot requests: a notice naming one (delayed data,
                        // not subscribed, ...) goes to the market-data reader, which knows them.
                        if (taken == 0 && m.id >= (1 << 30))
                            deliver(RouteKind::MarketData, std::nullopt, message, false);
                    }
                } else if constexpr (std::is_same_v<T, OrderStatus>) {
                    // Goes to whoever is working on this order, to a running open-orders request
                    // and to the general stream. None of these deliveries is final, so an OrderId
                    // route stays until its Subscription closes or the connection does.
                    deliver(RouteKind::OrderId, m.order_id, message, false);
                    deliver(RouteKind::OpenOrders, std::nullopt, message, false);
                    deliver(RouteKind::OrderStream, std::nullopt, message, false);
                } else if constexpr (std::is_same_v<T, OpenOrder>) {
                    deliver(RouteKind::OrderId, m.order_id, message, false);
                    deliver(RouteKind::OpenOrders, std::nullopt, message, false);
                    deliver(RouteKind::OrderStream, std::nullopt, message, false);
                } else if constexpr (std::is_same_v<T, OpenOrderEnd>) {
                    // Finishes the route but leaves the gate taken. The next open-orders request
                    // can start only when this Subscription has been closed.
                    deliver(RouteKind::OpenOrders, std::nullopt, message, true);
                } else if constexpr (std::is_same_v<T, PositionRow>) {
                    deliver(RouteKind::Positions, std::nullopt, message, false);
                } else if constexpr (std::is_same_v<T, PositionEnd>) {
                    deliver(RouteKind::Positions, std::nullopt, message, true);
                } else if constexpr (std::is_same_v<T, AccountSummaryRow> || std::is_same_v<T, PnL> ||
                                     std::is_same_v<T, PnLSingle> || std::is_same_v<T, ContractData>) {
                    // Rows of an answer or updates of a running subscription. P&L has no end
                    // message here, so those routes last until they are closed.
                    deliver(RouteKind::Request, m.req_id, message, false);
                } else if constexpr (std::is_same_v<T, AccountSummaryEnd> || std::is_same_v<T, SymbolSamples> ||
                                     std::is_same_v<T, ContractDataEnd>) {
                    // For SymbolSamples the single message is both the answer and its end. It is
                    // pushed before the mailbox finishes, so the reader still gets it.
                    deliver(RouteKind::Request, m.req_id, message, true);
                } else if constexpr (std::is_same_v<T, TickPrice> || std::is_same_v<T, TickSize> ||
                                     std::is_same_v<T, TickString> || std::is_same_v<T, TickGeneric> ||
                                     std::is_same_v<T, MarketDataType> || std::is_same_v<T, TickReqParams>) {
                    deliver(RouteKind::MarketData, std::nullopt, message, false);
                } else if constexpr (std::is_same_v<T, Execution>) {
                    // A live fill has no request; an answer of reqExecutions names its request.
                    if (m.req_id == -1)
                        deliver(RouteKind::OrderStream, std::nullopt, message, false);
                    else
                        deliver(RouteKind::Request, m.req_id, message, false);
                } else if constexpr (std::is_same_v<T, ExecutionEnd>) {
                    deliver(RouteKind::Request, m.req_id, message, true);
                } else if constexpr (std::is_same_v<T, CommissionReport>) {
                    // Names its execution only, live or answering reqExecutions alike.
                    deliver(RouteKind::OrderStream, std::nullopt, message, false);
                } else if constexpr (std::is_same_v<T, OtherMessage>) {
                    deliver(RouteKind::OrderStream, std::nullopt, message, false);
                }
            },
            message);
    }

    void note(std::string_view text) const {
        if (options_.diagnostics) options_.diagnostics(text);
    }

    // A payload that cannot be decoded costs only that one message. The frame boundaries are still
    // known, so reading goes on with the next frame.
    void handle_payload(std::string_view payload) {
        auto message = decode_message(payload, server_version_);
        if (!message) {
            note("dropped a message from TWS: " + message.error().text);
            return;
        }
        dispatch(std::move(*message));
    }

    // `deadline`, for a one-shot request, is when its answer must be complete by; `name` is how a
    // time-out names the request.
    static Subscription make_subscription(const std::shared_ptr<Core>& core, RouteKind kind, std::int32_t id,
                                          std::optional<std::string> cancel_payload, Gate gate, std::string name,
                                          std::optional<Clock::time_point> deadline) {
        Subscription s;
        s.box_ = std::make_shared<Mailbox>();
        s.id_ = id;
        s.name_ = std::move(name);
        s.deadline_ = deadline;
        s.bound_ = core->options_.request_timeout;
        std::uint64_t token = core->add_route(kind, id, s.box_);
        // A strong reference would keep the Core alive for as long as a forgotten Subscription
        // exists. With a weak one, closing after the Core is gone skips the route and the cancel.
        std::weak_ptr<Core> weak = core;
        // The order matters: the route goes first so no more rows arrive, then the cancel is sent,
        // and the gate opens last so that the next request of the kind follows the cancel on the
        // wire. A failed cancel is ignored because the caller has already let go.
        s.on_close_ = [weak, token, cancel = std::move(cancel_payload), gate = std::move(gate)] {
            if (auto c = weak.lock()) {
                c->remove_route(token);
                if (cancel) (void)c->send(*cancel);
            }
            // Outside the weak check, because the lambda owns a share of the gate and a request
            // waiting on it must be let through even when the Core is gone.
            if (gate) gate->release();
        };
        return s;
    }

    // The reader thread's body. Every return is preceded by close_all, so no subscription waits
    // for a reader that has ended. The decoder comes from connect() with any bytes that arrived
    // behind the handshake answer.
    static void read_loop(std::shared_ptr<Core> core, FrameDecoder decoder) {
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            // All complete frames are handled before the next receive. One read can bring several,
            // and a blocking receive with frames still buffered would hold them back until TWS
            // sent something more.
            for (;;) {
                auto frame = decoder.next();
                if (!frame) {
                    core->note(frame.error().text);
                    core->close_all(frame.error());
                    // After a framing error the start of the next message is unknown, so the
                    // connection is given up instead of resumed.
                    core->socket_.shutdown();
                    return;
                }
                if (!*frame) break;
                core->handle_payload(**frame);
            }
            // No time-out: an idle connection is normal. Shutting the socket down, as ~Client
            // does, is what ends this wait.
            auto n = core->socket_.receive(buffer.data(), buffer.size(), std::nullopt);
            if (!n) {
                Error why = n.error();
                if (why.kind == ErrorKind::Io) why.kind = ErrorKind::ConnectionReset;
                core->close_all(why);
                return;
            }
            if (*n == 0) {
                std::string text = "connection reset: TWS closed the connection";
                if (decoder.buffered() > 0) text += " in the middle of a message";
                core->close_all(Error{ErrorKind::ConnectionReset, text});
                return;
            }
            decoder.feed(buffer.data(), *n);
        }
    }
};

}  // namespace detail

using detail::Clock;
using detail::Core;
using detail::Mailbox;
using detail::RouteKind;
using detail::seconds_text;

// Keeps the numeric code beside the text, so callers can branch on the code without parsing the
// message.
Error notice_error(const ErrorNotice& notice) {
    return Error{ErrorKind::Notice, "TWS error " + std::to_string(notice.code) + ": " + notice.text, notice.code};
}

// --- Subscription ------------------------------------------------------------------------------

Subscription::Subscription(Subscription&& other) noexcept
    : box_(std::move(other.box_)),
      on_close_(std::move(other.on_close_)),
      id_(other.id_),
      name_(std::move(other.name_)),
      deadline_(other.deadline_),
      bound_(other.bound_) {
    // A moved-from std::function is left in an unspecified state. Clearing it ensures that the
    // cancel and the gate release run from one owner only.
    other.on_close_ = nullptr;
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // Ends the request held so far before taking over the other one. Otherwise its route would
        // stay registered and its gate would remain taken.
        close();
        box_ = std::move(other.box_);
        on_close_ = std::move(other.on_close_);
        other.on_close_ = nullptr;
        id_ = other.id_;
        name_ = std::move(other.name_);
        deadline_ = other.deadline_;
        bound_ = other.bound_;
    }
    return *this;
}

Subscription::~Subscription() {
    close();
}

// May be called repeatedly, and the destructor calls it too. The action is moved out before it
// runs, so it runs once. Messages still queued are discarded with the mailbox, and next() then
// reports a normal end.
void Subscription::close() {
    if (on_close_) {
        auto action = std::move(on_close_);
        on_close_ = nullptr;
        action();
    }
    if (box_) box_->finish(std::nullopt);
    box_.reset();
}

// Returns a message, an empty optional for a normal end, or an error. A time-out leaves the
// subscription open, so a later call can still pick up the answer.
Result<std::optional<Message>> Subscription::next(std::optional<std::chrono::milliseconds> timeout) {
    if (!box_) return std::optional<Message>{};
    std::unique_lock lock(box_->mutex);
    auto ready = [&] { return !box_->queue.empty() || box_->finished; };
    if (timeout) {
        if (!box_->ready.wait_for(lock, *timeout, ready))
            return timed_out("no answer from TWS within " + seconds_text(*timeout), *timeout);
    } else {
        box_->ready.wait(lock, ready);
    }
    // Queued messages come before the outcome. With two rows queued and a lost connection, the
    // calls return the first row, the second row, and then the error each time.
    if (!box_->queue.empty()) {
        Message m = std::move(box_->queue.front());
        box_->queue.pop_front();
        return std::optional<Message>(std::move(m));
    }
    if (box_->error) return fail(*box_->error);
    return std::optional<Message>{};
}

Result<std::optional<Message>> Subscription::next_answer() {
    if (!deadline_) return next(std::nullopt);
    // Rounded up so that a remaining 0.4 ms waits 1 ms instead of 0. A deadline already passed
    // becomes a wait of 0, which still returns a message that is queued.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
    auto answer = next(std::max(left, std::chrono::milliseconds(0)));
    if (!answer && answer.error().kind == ErrorKind::Timeout)
        return timed_out("the " + name_ + " request timed out after " + seconds_text(bound_), bound_);
    return answer;
}

// --- Client ------------------------------------------------------------------------------------

namespace {

// Time-outs and protocol errors keep their kind because they already say what happened. Any other
// failure at this stage is reported as a reset connection, with the original text in parentheses.
Error during_handshake(const Error& e) {
    switch (e.kind) {
        case ErrorKind::Timeout: return e;
        case ErrorKind::Protocol: return e;
        default: return Error{ErrorKind::ConnectionReset, "connection reset during the API handshake (" + e.text + ")"};
    }
}

}  // namespace

Client::Client(std::shared_ptr<Core> core) : core_(std::move(core)) {}

namespace {

// The closes under way on their threads. Never destroyed: a detached closing thread may still
// count itself out while the process ends.
struct BackgroundCloses {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
};

BackgroundCloses& background_closes() {
    static auto* closes = new BackgroundCloses;
    return *closes;
}

}  // namespace

// Shuts the connection down at once and leaves the slower part, joining the reader, to another
// thread. The Client is destroyed only if this was its last owner. Other holders keep an object
// whose socket is shut down.
void Client::close_in_background(std::shared_ptr<Client> client) {
    if (!client) return;
    {
        std::lock_guard lock(client->core_->mutex_);
        client->core_->closing_ = true;
    }
    // The socket closes now: TWS sees the client gone before a new connection with its id comes.
    client->core_->socket_.shutdown();
    BackgroundCloses& closes = background_closes();
    {
        std::lock_guard lock(closes.mutex);
        // Counted before the thread starts, so a waiter cannot see zero while a close is still
        // about to begin.
        ++closes.running;
    }
    const auto done = [&closes] {
        std::lock_guard lock(closes.mutex);
        --closes.running;
        closes.ended.notify_all();
    };
    try {
        std::thread([client = std::move(client), done]() mutable {
            // The client goes before the count drops, so the count also covers the reader's join
            // and the on_closed callback that ~Client may run.
            client.reset();
            done();
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the close finishes here, as it would have without one.
        client.reset();
        done();
    }
}

// Returns false if closes are still running when the time is up. They continue in the background
// regardless.
bool Client::wait_for_background_closes(std::chrono::milliseconds timeout) {
    BackgroundCloses& closes = background_closes();
    std::unique_lock lock(closes.mutex);
    return closes.ended.wait_for(lock, timeout, [&closes] { return closes.running == 0; });
}

// Marks the close as intended, shuts the socket to end the reader's unbounded receive, and then
// joins. mutex_ must be free before the join, since the reader needs it in dispatch and close_all.
// The last close_all returns early if the reader has already closed.
Client::~Client() {
    {
        std::lock_guard lock(core_->mutex_);
        core_->closing_ = true;
    }
    core_->socket_.shutdown();
    if (core_->reader_.joinable()) core_->reader_.join();
    core_->close_all(Error{ErrorKind::NotConnected, "connection closed"});
}

// Opens the socket, exchanges the handshake, starts the reader and waits for the first order id.
// Until the reader starts, this thread alone uses the socket. A failure after that point drops
// `client`, whose destructor shuts the socket and joins the reader.
Result<std::shared_ptr<Client>> Client::connect(std::string_view address, std::int32_t client_id,
                                                ClientOptions options) {
    auto hostport = split_address(address);
    if (!hostport) return fail(hostport.error());
    auto socket = Socket::connect(hostport->first, hostport->second, options.connect_timeout);
    if (!socket) return fail(socket.error());

    // The handshake, both ways, within its bound.
    auto deadline = Clock::now() + options.handshake_timeout;
    auto handshake_timed_out = [&] {
        return timed_out(
            "TWS/Gateway did not answer the API handshake within " + seconds_text(options.handshake_timeout),
            options.handshake_timeout);
    };
    if (auto sent = socket->send_all(encode_handshake(), deadline); !sent) {
        if (sent.error().kind == ErrorKind::Timeout) return handshake_timed_out();
        return fail(during_handshake(sent.error()));
    }

    // The server's answer: one frame with its version and the connection time.
    FrameDecoder decoder;
    std::optional<std::pair<int, std::string>> hello;
    std::vector<char> buffer(4096);
    while (!hello) {
        auto frame = decoder.next();
        if (!frame) return fail(frame.error());
        if (*frame) {
            hello = decode_server_hello(**frame);
            continue;
        }
        // The remaining time is worked out anew for every read, so an answer that trickles in
        // cannot stretch the handshake past its deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) left = std::chrono::milliseconds(0);
        auto n = socket->receive(buffer.data(), buffer.size(), left);
        if (!n) {
            if (n.error().kind == ErrorKind::Timeout) return handshake_timed_out();
            return fail(during_handshake(n.error()));
        }
        if (*n == 0)
            return fail(ErrorKind::ConnectionReset,
                        "connection reset during the API handshake: TWS/Gateway closed the socket before answering "
                        "(failed to fill whole buffer)");
        decoder.feed(buffer.data(), *n);
    }
    int version = hello->first;
    // Checked before anything version-dependent is encoded. Both ends of the range are accepted.
    if (version < MIN_SERVER_VERSION || version > MAX_SERVER_VERSION)
        return fail(ErrorKind::Handshake, "TWS/Gateway answered server version " + std::to_string(version) +
                                              ", outside the supported range " + std::to_string(MIN_SERVER_VERSION) +
                                              ".." + std::to_string(MAX_SERVER_VERSION));

    auto start = encode_start_api(version, client_id);
    if (!start) return fail(start.error());
    if (auto sent = socket->send_all(encode_frame(*start), deadline); !sent) {
        if (sent.error().kind == ErrorKind::Timeout) return handshake_timed_out();
        return fail(during_handshake(sent.error()));
    }

    // Copied because the next statement moves `options` into the Core, while the bound is still
    // needed for the wait and its error text below.
    auto handshake_timeout = options.handshake_timeout;
    auto core =
        std::make_shared<Core>(std::move(*socket), version, std::move(hello->second), client_id, std::move(options));
    try {
        // The thread holds its own shared_ptr, so the Core outlives the loop. The decoder moves
        // along with it, because bytes behind the server's answer may already be buffered in it.
        core->reader_ = std::thread(&Core::read_loop, core, std::move(decoder));
    } catch (const std::system_error& e) {
        return fail(ErrorKind::Io, std::string("cannot start the TWS reader thread: ") + e.what());
    }
    std::shared_ptr<Client> client(new Client(core));

    // The session is usable once TWS has sent the first next valid order id.
    std::unique_lock lock(core->mutex_);
    // This wait gets a fresh handshake_timeout. With 5 s to connect and 10 s for the handshake,
    // connect() can take about 25 s in all: 5 + 10 + 10.
    bool ready = core->state_changed_.wait_for(lock, handshake_timeout,
                                               [&] { return core->have_next_id_ || core->closed_.has_value(); });
    if (core->have_next_id_) return client;
    std::string notice;
    if (core->last_connection_notice_)
        notice = " (TWS error " + std::to_string(core->last_connection_notice_->code) + ": " +
                 core->last_connection_notice_->text + ")";
    if (core->closed_) {
        Error why = *core->closed_;
        // The lock has to be released before `client` is dropped on return, because ~Client takes
        // the same mutex.
        lock.unlock();
        why.kind = ErrorKind::ConnectionReset;
        why.text = "connection reset before the API session started: " + why.text + notice;
        return fail(why);
    }
    (void)ready;
    lock.unlock();
    return timed_out("TWS/Gateway did not start the API session within " + seconds_text(handshake_timeout) + notice,
                     handshake_timeout);
}

int Client::server_version() const {
    return core_->server_version_;
}
const std::string& Client::connection_time() const {
    return core_->connection_time_;
}
std::int32_t Client::client_id() const {
    return core_->client_id_;
}
std::chrono::milliseconds Client::request_timeout() const {
    return core_->options_.request_timeout;
}
std::chrono::milliseconds Client::send_timeout() const {
    return core_->options_.send_timeout;
}

// A snapshot: the connection may drop right after the answer, so callers still have to handle a
// failing send.
bool Client::is_connected() const {
    std::lock_guard lock(core_->mutex_);
    return !core_->closed_;
}

// Returns the current id and advances the counter in one step, so two threads cannot draw the same
// one. At 20 it returns 20 and leaves 21.
std::int32_t Client::next_order_id() {
    return core_->next_order_id_.fetch_add(1);
}

Result<std::vector<std::string>> Client::managed_accounts() {
    // Taken before the send, so time spent sending counts against the request.
    auto deadline = Clock::now() + core_->options_.request_timeout;
    Subscription s = Core::make_subscription(core_, RouteKind::ManagedAccounts, -1, std::nullopt, nullptr,
                                             "managed accounts", deadline);
    if (auto sent = core_->send(encode_req_managed_accts()); !sent) return fail(sent.error());
    auto answer = s.next_answer();
    if (!answer) return fail(answer.error());
    if (*answer)
        if (const auto* accounts = std::get_if<ManagedAccounts>(&**answer)) return accounts->accounts;
    // Reached when the mailbox finished without a message or its message was of another type. A
    // lost connection has already returned its own error above.
    return fail(ErrorKind::NotConnected, "the managed-accounts request ended without an answer");
}

// Success means the order was written to the socket, not that TWS accepted it. Status and errors
// arrive through order_updates(), which has to be open to receive them.
Result<void> Client::place_order(std::int32_t order_id, const Contract& contract, const OrderRequest& order) {
    auto payload = encode_place_order(core_->server_version_, order_id, contract, order);
    if (!payload) return fail(payload.error());
    return core_->send(*payload);
}

// The subscription sees every status, open-order message and notice for this order id, including
// ones the replacement did not cause. It has no deadline, so next_answer() waits without bound and
// a caller wanting a limit passes one to next().
Result<Subscription> Client::replace_order(std::int32_t order_id, const Contract& contract, const OrderRequest& order) {
    auto payload = encode_place_order(core_->server_version_, order_id, contract, order);
    if (!payload) return fail(payload.error());
    // Listening before the send: TWS may answer before this thread runs again.
    Subscription s =
        Core::make_subscription(core_, RouteKind::OrderId, order_id, std::nullopt, nullptr, "replace", std::nullopt);
    if (auto sent = core_->send(*payload); !sent) return fail(sent.error());
    return s;
}

// Builds its payload just as place_order does. Whatever makes the order a what-if must already be
// set in `order`.
Result<Subscription> Client::what_if_order(std::int32_t order_id, const Contract& contract, const OrderRequest& order) {
    auto payload = encode_place_order(core_->server_version_, order_id, contract, order);
    if (!payload) return fail(payload.error());
    Subscription s =
        Core::make_subscription(core_, RouteKind::OrderId, order_id, std::nullopt, nullptr, "what-if", std::nullopt);
    if (auto sent = core_->send(*payload); !sent) return fail(sent.error());
    return s;
}

// Listens before sending, as replace_order does. The subscription does not end once the
// cancellation is confirmed, so the caller judges that from the messages and then closes it.
Result<Subscription> Client::cancel_order(std::int32_t order_id) {
    Subscription s =
        Core::make_subscription(core_, RouteKind::OrderId, order_id, std::nullopt, nullptr, "cancel", std::nullopt);
    if (auto sent = core_->send(encode_cancel_order(core_->server_version_, order_id)); !sent)
        return fail(sent.error());
    return s;
}

namespace {
// Waits for the gate until the request's own deadline: the wait is part of the request's time.
Result<detail::Gate> pass_gate(const detail::Gate& gate, Clock::time_point deadline, std::chrono::milliseconds bound,
                               std::string_view what) {
    // On success the gate is held, and the caller must pass it to make_subscription, whose close
    // action releases it.
    if (!gate->try_acquire_until(deadline))
        return timed_out("the " + std::string(what) + " request timed out after " + seconds_text(bound) +
                             " (an earlier one is still open)",
                         bound);
    return gate;
}
}  // namespace

// Open orders are routed without a request id, so rows of two overlapping requests could not be
// told apart. The caller must close the returned subscription, even after its end, to let the next
// request in.
Result<Subscription> Client::req_all_open_orders() {
    auto deadline = Clock::now() + core_->options_.request_timeout;
    auto gate = pass_gate(core_->open_orders_gate_, deadline, core_->options_.request_timeout, "open orders");
    if (!gate) return fail(gate.error());
    Subscription s =
        Core::make_subscription(core_, RouteKind::OpenOrders, -1, std::nullopt, *gate, "open orders", deadline);
    if (auto sent = core_->send(encode_req_all_open_orders()); !sent) return fail(sent.error());
    return s;
}

// Gated like the open-orders request, and time spent at the gate comes off the answer's deadline.
// Closing always attempts the cancel, even after PositionEnd has finished the route.
Result<Subscription> Client::req_positions() {
    if (core_->server_version_ < min_server::POSITIONS)
        return fail(ErrorKind::Unsupported, "the server version does not support position requests");
    auto deadline = Clock::now() + core_->options_.request_timeout;
    auto gate = pass_gate(core_->positions_gate_, deadline, core_->options_.request_timeout, "positions");
    if (!gate) return fail(gate.error());
    Subscription s = Core::make_subscription(core_, RouteKind::Positions, -1, encode_cancel_positions(), *gate,
                                             "positions", deadline);
    if (auto sent = core_->send(encode_req_positions()); !sent) return fail(sent.error());
    return s;
}

// Finishes at ExecutionEnd. Commission reports carry no request id and go to order_updates()
// instead, so a caller who needs them must have that stream open as well.
Result<Subscription> Client::req_executions(std::string_view account) {
    std::int32_t id = core_->next_request_id_.fetch_add(1);
    auto payload = encode_req_executions(id, account);
    if (!payload) return fail(payload.error());
    Subscription s = Core::make_subscription(core_, RouteKind::Request, id, std::nullopt, nullptr, "executions",
                                             Clock::now() + core_->options_.request_timeout);
    if (auto sent = core_->send(*payload); !sent) return fail(sent.error());
    return s;
}

Result<Subscription> Client::req_account_summary(std::string_view group, std::string_view tags) {
    if (core_->server_version_ < min_server::ACCOUNT_SUMMARY)
        return fail(ErrorKind::Unsupported, "the server version does not support account summaries");
    // Drawn before encoding because the payload contains it. If encoding fails the id is simply
    // skipped, since ids need to be unique but not consecutive.
    std::int32_t id = core_->next_request_id_.fetch_add(1);
    auto payload = encode_req_account_summary(id, group, tags);
    if (!payload) return fail(payload.error());
    Subscription s = Core::make_subscription(core_, RouteKind::Request, id, encode_cancel_account_summary(id), nullptr,
                                             "account summary", Clock::now() + core_->options_.request_timeout);
    if (auto sent = core_->send(*payload); !sent) return fail(sent.error());
    return s;
}

// A running feed with no deadline and no end message. It delivers updates until it is closed,
// which sends the cancel for this id, or until the connection ends.
Result<Subscription> Client::req_pnl(std::string_view account, std::string_view model_code) {
    if (core_->server_version_ < min_server::PNL)
        return fail(ErrorKind::Unsupported, "the server version does not support P&L requests");
    std::int32_t id = core_->next_request_id_.fetch_add(1);
    auto payload = encode_req_pnl(id, account, model_code);
    if (!payload) return fail(payload.error());
    Subscription s =
        Core::make_subscription(core_, RouteKind::Request, id, encode_cancel_pnl(id), nullptr, "P&L", std::nullopt);
    if (auto sent = core_->send(*payload); !sent) return fail(sent.error());
    return s;
}

Result<Subscription> Client::req_pnl_single(std::string_view account, std::string_view model_code,
                                            std::int32_t con_id) {
    if (core_->server_version_ < min_server::PNL)
        return fail(ErrorKind::Unsupported, "the server version does not support P&L requests");
    std::int32_t id = core_->next_request_id_.fetch_add(1);
    auto payload = encode_req_pnl_single(id, account, model_code, con_id);
    if (!payload) return fail(payload.error());
    Subscription s = Core::make_subscription(core_, RouteKind::Request, id, encode_cancel_pnl_single(id), nullptr,
                                             "position P&L", std::nullopt);
    if (auto sent = core_->send(*payload); !sent) return fail(sent.error());
    return s;
}

Result<Subscription> Client::order_updates() {
    {
        std::lock_guard lock(core_->mutex_);
        // Nothing is sent here that could fail, so a dead connection is reported directly. If it
        // closes just after this check, add_route finishes the mailbox with the same error.
        if (core_->closed_) return fail(*core_->closed_);
    }
    return Core::make_subscription(core_, RouteKind::OrderStream, -1, std::nullopt, nullptr, "order updates",
                                   std::nullopt);
}

// The whole result comes in one SymbolSamples message, after which the subscription ends normally.
Result<Subscription> Client::req_matching_symbols(std::string_view pattern) {
    if (core_->server_version_ < min_server::REQ_MATCHING_SYMBOLS)
        return fail(ErrorKind::Unsupported, "the server version does not support symbol search");
    std::int32_t id = core_->next_request_id_.fetch_add(1);
    auto payload = encode_req_matching_symbols(id, pattern);
    if (!payload) return fail(payload.error());
    Subscription s = Core::make_subscription(core_, RouteKind::Request, id, std::nullopt, nullptr, "matching symbols",
                                             Clock::now() + core_->options_.request_timeout);
    if (auto sent = core_->send(*payload); !sent) return fail(sent.error());
    return s;
}

// Each matching contract is a message of its own, and ContractDataEnd finishes the subscription.
Result<Subscription> Client::req_contract_details(const Contract& contract) {
    std::int32_t id = core_->next_request_id_.fetch_add(1);
    auto payload = encode_req_contract_details(core_->server_version_, id, contract);
    if (!payload) return fail(payload.error());
    Subscription s = Core::make_subscription(core_, RouteKind::Request, id, std::nullopt, nullptr, "contract details",
                                             Clock::now() + core_->options_.request_timeout);
    if (auto sent = core_->send(*payload); !sent) return fail(sent.error());
    return s;
}

Result<void> Client::req_market_data_type(int type) {
    return core_->send(encode_req_market_data_type(type));
}

// Uses the same counter as request ids. Being at or above 1 << 30 and having no Request route is
// what lets dispatch pass notices about a ticker to the market-data readers.
std::int32_t Client::new_ticker_id() {
    return core_->next_request_id_.fetch_add(1);
}

// Creates no route. Ticks go to market_data(), so that subscription should be open first, or early
// ticks find no listener and are dropped. The caller keeps the ticker id to match ticks and to
// cancel later.
Result<void> Client::req_mkt_data(std::int32_t ticker_id, const Contract& contract) {
    auto payload = encode_req_mkt_data(ticker_id, contract);
    if (!payload) return fail(payload.error());
    return core_->send(*payload);
}

Result<void> Client::cancel_mkt_data(std::int32_t ticker_id) {
    return core_->send(encode_cancel_mkt_data(ticker_id));
}

// One stream for all tickers of the connection. If several are open, each receives every tick, and
// closing one does not cancel any ticker at TWS.
Result<Subscription> Client::market_data() {
    {
        std::lock_guard lock(core_->mutex_);
        if (core_->closed_) return fail(*core_->closed_);
    }
    return Core::make_subscription(core_, RouteKind::MarketData, -1, std::nullopt, nullptr, "market data",
                                   std::nullopt);
}

}  // namespace tessmoor::tws
