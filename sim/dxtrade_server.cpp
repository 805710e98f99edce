// The simulated dxTrade platform: see dxtrade_server.hpp.
//
// One I/O thread runs everything (HTTP connections, stream sessions, timers) as coroutines, so the
// server's own state needs no locks; the market's listeners run on other threads and only post
// work to that thread.
#include "dxtrade_server.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <deque>
#include <expected>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include <CLI/CLI.hpp>
#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "dxtrade_wire.hpp"
#include "market.hpp"

namespace tessmoor::sim {

// Merges a JSON object into the live knobs. A key that is absent or has the wrong type leaves its
// knob as it was, so a control request names just what it changes. Both the control endpoint and
// the --answer option come through here, which gives them the same rules.
void apply_knobs(DxTradeKnobs& k, const nlohmann::json& c) {
    if (!c.is_object()) return;
    // Numbers are read as double and then cast to the knob's own type, so 250 and 250.0 both work;
    // a string such as "250" is ignored.
    auto integer = [&](const char* name, auto& target) {
        auto it = c.find(name);
        if (it == c.end()) return;
        if (it->is_number()) target = static_cast<std::remove_reference_t<decltype(target)>>(it->get<double>());
    };
    auto flag = [&](const char* name, bool& target) {
        auto it = c.find(name);
        if (it != c.end() && it->is_boolean()) target = it->get<bool>();
    };
    integer("accounts_delay_ms", k.accounts_delay_ms);
    flag("accounts_never", k.accounts_never);
    integer("close_in_window_ms", k.close_in_window_ms);
    integer("precheck_status", k.precheck_status);
    integer("switch_status", k.switch_status);
    flag("switch_unannounced", k.switch_unannounced);
    integer("rest_status", k.rest_status);
    integer("rest_delay_ms", k.rest_delay_ms);
    flag("login_fail", k.login_fail);
    flag("gzip", k.gzip);
    // null means no limit, stored as -1. The integer call after it skips null, so it cannot undo
    // that; with a number, the integer call alone decides.
    if (auto it = c.find("drop_stream_after"); it != c.end()) {
        if (it->is_null()) k.drop_stream_after = -1;
        integer("drop_stream_after", k.drop_stream_after);
    }
    // Three cases: a string becomes the token on the start page, null goes back to the random
    // token this server made at construction, and another type changes nothing.
    if (auto it = c.find("csrf"); it != c.end()) {
        if (it->is_string())
            k.csrf = it->get<std::string>();
        else if (it->is_null())
            k.csrf.reset();
    }
    flag("csrf_missing", k.csrf_missing);
    integer("heartbeat_ms", k.heartbeat_ms);
    // Overrides are kept per path. null drops them all; an object is merged, so paths it does not
    // name keep their override, and a path given as null loses its own. For example
    // {"/api/suggest": null} removes that single entry.
    if (auto it = c.find("answers"); it != c.end()) {
        if (it->is_null()) k.answers.clear();
        if (it->is_object()) {
            for (const auto& [path, spec] : it->items()) {
                if (spec.is_null()) {
                    k.answers.erase(path);
                    continue;
                }
                if (!spec.is_object()) continue;
                // Starts from a fresh override instead of the stored one, so a second spec for a
                // path replaces the first whole: {"delay_ms":500} followed by {"status":503}
                // leaves a 503 without that delay.
                AnswerOverride answer;
                if (auto hang = spec.find("hang"); hang != spec.end() && hang->is_boolean()) answer.hang = *hang;
                if (auto status = spec.find("status"); status != spec.end() && status->is_number_integer())
                    answer.status = status->get<int>();
                if (auto body = spec.find("body"); body != spec.end() && body->is_string())
                    answer.body = body->get<std::string>();
                // Read after "body", so it replaces the text when both are given. It goes through
                // control_bytes and can hold bytes that JSON text cannot, such as invalid UTF-8.
                if (spec.contains("body_hex")) answer.body = control_bytes({{"hex", spec["body_hex"]}});
                // A negative delay is raised to 0. An explicit 0 still counts as set, and
                // answer_delay then prefers it to the general REST delay.
                if (auto delay = spec.find("delay_ms"); delay != spec.end() && delay->is_number())
                    answer.delay_ms = std::max<std::int64_t>(0, static_cast<std::int64_t>(delay->get<double>()));
                k.answers[path] = std::move(answer);
            }
        }
    }
}

// Builds a byte string from a spec: "parts" (a list of specs, joined), else "text", else "hex",
// the result then taken "repeat" times. {"hex":"00ff","repeat":2} gives the four bytes 00 ff 00
// ff. nullopt means the spec is unreadable, which differs from an empty string.
std::optional<std::string> control_bytes(const nlohmann::json& spec) {
    if (!spec.is_object()) return std::nullopt;
    std::string one;
    if (auto parts = spec.find("parts"); parts != spec.end()) {
        if (!parts->is_array()) return std::nullopt;
        // Each part is a full spec with its own repeat, so a short header can be followed by a
        // long filler. One unreadable part makes the whole spec unreadable, so no half-built
        // message comes out.
        for (const auto& part : *parts) {
            auto bytes = control_bytes(part);
            if (!bytes) return std::nullopt;
            one += *bytes;
        }
    } else if (auto text = spec.find("text"); text != spec.end() && text->is_string()) {
        one = text->get<std::string>();
    } else if (auto hex = spec.find("hex"); hex != spec.end() && hex->is_string()) {
        const auto& digits = hex->get_ref<const std::string&>();
        // Two digits make one byte, so an odd count cannot be split and is refused.
        if (digits.size() % 2 != 0) return std::nullopt;
        for (std::size_t i = 0; i < digits.size(); i += 2) {
            unsigned value = 0;
            auto [end, ec] = std::from_chars(digits.data() + i, digits.data() + i + 2, value, 16);
            // from_chars stops quietly at the first character that is not a digit: for "1g" it
            // reports success after one. Comparing the end pointer with the full pair is what
            // rejects such input.
            if (ec != std::errc() || end != digits.data() + i + 2) return std::nullopt;
            one += static_cast<char>(value);
        }
    } else {
        return std::nullopt;
    }
    std::int64_t repeat = 1;
    if (auto r = spec.find("repeat"); r != spec.end()) {
        // Zero is allowed and gives an empty result; a negative or fractional count is refused,
        // which also keeps the cast to size_t below from wrapping.
        if (!r->is_number_integer() || r->get<std::int64_t>() < 0) return std::nullopt;
        repeat = r->get<std::int64_t>();
    }
    // One message of a test is at most tens of megabytes; more is a mistake in the test.
    if (static_cast<double>(one.size()) * static_cast<double>(repeat) > 256.0 * 1024 * 1024) return std::nullopt;
    std::string out;
    out.reserve(one.size() * static_cast<std::size_t>(repeat));
    for (std::int64_t i = 0; i < repeat; ++i) out += one;
    return out;
}

// Binds the command line to the options. CLI11 writes through the references given here while it
// parses, so the options object must still exist then.
void add_dxtrade_options(CLI::App& app, DxTradeOptions& o) {
    app.add_option("--user", o.user, "dxTrade login user name")->capture_default_str();
    app.add_option("--password", o.password, "dxTrade login password (a simulator's, not a secret)");
    auto* cert = app.add_option("--tls-cert", o.tls_cert, "PEM certificate: the dxTrade listener speaks HTTPS/WSS")
                     ->check(CLI::ExistingFile);
    auto* key = app.add_option("--tls-key", o.tls_key, "PEM private key for --tls-cert")->check(CLI::ExistingFile);
    // The two options require each other, so listen() can take a non-empty certificate path as a
    // sign that the key path is there too.
    cert->needs(key);
    key->needs(cert);
    // A reference into the options, captured by the callbacks below; it stays valid after this
    // function returns as long as the options object does.
    auto& k = o.knobs;
    app.add_option("--accounts-delay-ms", k.accounts_delay_ms, "send ACCOUNTS this long after the stream opens");
    app.add_flag("--accounts-never", k.accounts_never, "never send ACCOUNTS");
    app.add_option("--close-in-window-ms", k.close_in_window_ms, "close the stream this long after it opens");
    app.add_option("--precheck-status", k.precheck_status, "answer the order pre-check with this HTTP status");
    app.add_option("--switch-status", k.switch_status, "answer the account switch with this HTTP status");
    app.add_option("--rest-status", k.rest_status, "answer every other /api/ call with this HTTP status");
    app.add_option("--rest-delay-ms", k.rest_delay_ms, "answer every /api/ call this many ms after it arrived")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--login-fail", k.login_fail, "refuse every login");
    app.add_flag("--gzip", k.gzip, "gzip-encode response bodies");
    app.add_option("--drop-stream-after", k.drop_stream_after, "close the stream after this many messages");
    app.add_option_function<std::string>(
        "--csrf", [&k](const std::string& v) { k.csrf = v; }, "the start page's csrf token");
    app.add_flag("--csrf-missing", k.csrf_missing, "serve a start page without the csrf meta element");
    app.add_option("--heartbeat-ms", k.heartbeat_ms, "stream padding heartbeat while idle (0: none)")
        ->capture_default_str();
    app.add_option_function<std::vector<std::string>>(
        "--answer",
        [&k](const std::vector<std::string>& specs) {
            for (const auto& spec : specs) {
                // Splits at the first '=', so the JSON part may contain more of them.
                // /api/suggest={"status":503} gives the path /api/suggest and the object after it.
                const auto equals = spec.find('=');
                if (equals == std::string::npos) throw CLI::ValidationError("--answer", "expected PATH=JSON");
                // Parsing without exceptions gives a discarded value on bad input, which the next
                // check turns into a command-line error.
                const auto override = nlohmann::json::parse(spec.substr(equals + 1), nullptr, false);
                if (override.is_discarded() || !override.is_object())
                    throw CLI::ValidationError("--answer", "expected PATH=JSON with a JSON object");
                // Wraps the spec in the same shape a control request has, so the option may be
                // repeated: different paths add up, and for the same path the last one wins.
                apply_knobs(k, {{"answers", {{spec.substr(0, equals), override}}}});
            }
        },
        "answer a path differently: PATH={\"hang\":true}, PATH={\"status\":200,\"body\":\"...\"} or "
        "PATH={\"delay_ms\":500} (repeatable)");
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using nlohmann::json;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Clock = std::chrono::steady_clock;

// Boost 1.74's Beast speaks boost::string_view.
std::string_view sv(beast::string_view text) {
    // A view of the same characters, not a copy: it must not outlive the message field it was
    // taken from.
    return {text.data(), text.size()};
}
beast::string_view bv(std::string_view text) {
    return {text.data(), text.size()};
}

// Bound on the request log; record() drops the oldest entry once it is reached.
constexpr std::size_t kMaxRecorded = 100'000;
constexpr std::string_view kJson = "application/json;charset=UTF-8";

// What one successful login is to the server. The session map and every stream opened with its
// cookie share this one object, so an account switch or a subscription made over HTTP is seen by
// the open streams at once.
struct LoginSession {
    std::string id;
    std::string user;
    std::string account;            // the current account
    std::set<std::string> symbols;  // subscribed for quotes
};

class Server;

// One open push stream. Lives on the I/O thread only.
class StreamSession : public std::enable_shared_from_this<StreamSession> {
public:
    // The message kinds that describe a current state, for which just the newest picture matters;
    // they are queued as a marker and rendered when the writer takes them.
    enum class Snapshot { metrics, positions };

    StreamSession(Server& server, std::shared_ptr<LoginSession> login, const asio::any_io_executor& executor)
        : login(std::move(login)), server_(server), signal_(executor) {}
    virtual ~StreamSession() = default;
    virtual void close_socket() = 0;

    // A message rendered now.
    void push(std::string message) {
        // Dropped silently after the end of the stream, so callers need not ask first. The same
        // test guards the other push methods.
        if (closed) return;
        queue_.push_back({std::move(message), std::nullopt, {}});
        // Cancelling the timer ends the writer's idle wait. If the writer is busy sending instead,
        // this does nothing, and none is needed: it looks at the queue again before it waits, on
        // the same thread.
        signal_.cancel();
    }
    // One WebSocket message of exactly these bytes, outside the platform's framing and batching.
    void push_raw(std::string bytes) {
        if (closed) return;
        // Marked as raw, which makes the writer send it by itself; it is not counted against the
        // drop limit either.
        Item item;
        item.raw = std::move(bytes);
        queue_.push_back(std::move(item));
        signal_.cancel();
    }
    // A close frame after everything queued before it; nothing is sent after it.
    void push_close(std::uint16_t code, std::string reason) {
        if (closed) return;
        Item item;
        item.close = CloseFrame{code, std::move(reason)};
        queue_.push_back(std::move(item));
        signal_.cancel();
    }
    // A message rendered when it is sent, so a burst of changes goes out as one current picture.
    void push_snapshot(Snapshot kind, const std::string& account) {
        if (closed) return;
        // An equal marker already waiting will show this change too, so a second would be a
        // duplicate. Three fills before the writer gets to run give one POSITIONS message. The
        // marker keeps its earlier place in the queue, so its content can be newer than that of
        // messages queued before it.
        for (const auto& item : queue_)
            if (item.snapshot == kind && item.account == account) return;
        queue_.push_back({{}, kind, account});
        signal_.cancel();
    }
    // Makes an idle writer go round its loop again with nothing queued, so that it sees a changed
    // drop_remaining.
    void wake() { signal_.cancel(); }

    std::shared_ptr<LoginSession> login;
    // Set once the stream is over or its close has begun, and not reset. The pushes, each_stream,
    // the writer and the delayed actions all test it.
    bool closed = false;
    // Platform messages still to be sent before the socket is closed; unset means no limit, and 0
    // makes the writer close at its next turn.
    std::optional<std::int64_t> drop_remaining;
    std::int64_t heartbeat_ms = 0;

protected:
    struct CloseFrame {
        std::uint16_t code = 1000;
        std::string reason;
    };
    // One queue entry, in one of four forms: ready text, a snapshot marker with its account, raw
    // bytes, or a close. The writer tests raw, close and snapshot in turn and otherwise takes the
    // text.
    struct Item {
        std::string text;
        std::optional<Snapshot> snapshot;
        std::string account;
        std::optional<std::string> raw;
        std::optional<CloseFrame> close;
        // True for entries that must not share a WebSocket message with others; they also end the
        // batch in front of them, which keeps the queue's order.
        bool alone() const { return raw || close; }
    };
    Server& server_;
    std::deque<Item> queue_;
    // Used as a wake-up signal as much as a clock: its expiry means a heartbeat is due, its
    // cancellation means there is something to look at.
    asio::steady_timer signal_;
};

// Owns the listener, the I/O thread and all server state. Call listen() first and run() after it
// has succeeded; from then on the knobs, sessions, streams and request log belong to the I/O
// thread. Market callbacks arrive elsewhere and reach that state by asio::post.
class Server final : public DxTradeServer {
public:
    Server(Market& market, DxTradeOptions options)
        : market_(market),
          options_(std::move(options)),
          knobs_(options_.knobs),
          default_csrf_(dxtrade::random_hex(16)) {}

    // Joins the thread before the members it uses are destroyed. It also covers a server whose
    // listen() failed: then there is no listener to remove and no thread to join.
    ~Server() override { stop(); }

    bool listen(std::uint16_t port, std::string& error) {
        // The certificate and key are loaded before the port is opened, so a bad file fails
        // without having listened. With no certificate path the context stays empty and
        // connections are plain HTTP.
        if (!options_.tls_cert.empty()) {
            ssl_.emplace(asio::ssl::context::tls_server);
            boost::system::error_code ec;
            ssl_->use_certificate_chain_file(options_.tls_cert, ec);
            if (ec) {
                error = "cannot read the TLS certificate " + options_.tls_cert + ": " + ec.message();
                return false;
            }
            ssl_->use_private_key_file(options_.tls_key, asio::ssl::context::pem, ec);
            if (ec) {
                error = "cannot read the TLS key " + options_.tls_key + ": " + ec.message();
                return false;
            }
        }
        boost::system::error_code ec;
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        acceptor_.open(endpoint.protocol(), ec);
        // Each step runs only if the one before it succeeded, so ec holds the first failure when
        // it is tested below. Reusing the address lets a restarted server bind its port while old
        // connections still linger in TIME_WAIT.
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
            return false;
        }
        // Read back from the socket, because with port 0 the system chooses one; port() and url()
        // must give the real number.
        port_ = acceptor_.local_endpoint().port();
        return true;
    }

    void run() {
        // The ids are kept for stop(). Callbacks may come before the thread below runs; what they
        // post waits in io_ until then.
        market_listener_ = market_.on_market([this](const MarketUpdate& u) { on_market(u); });
        account_listener_ = market_.on_account([this](const AccountChange& c) { on_account(c); });
        // The pending accept gives io_.run() lasting work, so it does not return for lack of any
        // while the server is idle.
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] {
            // An exception thrown by a posted handler comes out of io_.run(). Asio allows run() to
            // be called again after that, so the error is logged and the other connections go on;
            // a normal return, as after stop(), ends the thread.
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (const std::exception& e) {
                    std::cerr << "tessmoor-sim: dxtrade: " << e.what() << '\n';
                }
            }
        });
    }

    std::uint16_t port() const override { return port_; }
    bool tls() const override { return ssl_.has_value(); }
    std::string url() const override {
        return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }

    void stop() override {
        // Makes a second call harmless, which matters because the destructor calls stop() again
        // after an explicit one.
        if (stopped_) return;
        stopped_ = true;
        // The listeners go first, so that the market stops handing over work before the loop ends.
        // An id of 0 means run() was not reached and nothing was registered.
        if (market_listener_) market_.remove_listener(market_listener_);
        if (account_listener_) market_.remove_listener(account_listener_);
        // Does not finish open connections: their suspended coroutines stay in io_ and are
        // destroyed with it. Joining afterwards makes sure no handler still runs on this object.
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    // ---- used by the connection coroutines (I/O thread) -----------------------------------------

    asio::ssl::context* ssl() { return ssl_ ? &*ssl_ : nullptr; }
    const DxTradeKnobs& knobs() const { return knobs_; }

    bool hangs(const Request& req) const {
        const auto path = dxtrade::parse_target(sv(req.target())).path;
        // The control endpoints are exempt, so an override cannot lock out the request that would
        // remove it. answer_delay makes the same exception.
        if (path.starts_with("/__sim/")) return false;
        auto it = knobs_.answers.find(path);
        return it != knobs_.answers.end() && it->second.hang;
    }

    // How long after its arrival a request is answered: its path's own delay, else the delay of
    // every /api/ call.
    std::chrono::milliseconds answer_delay(const Request& req) const {
        const auto path = dxtrade::parse_target(sv(req.target())).path;
        if (path.starts_with("/__sim/")) return {};
        // A path's own delay wins even when it is 0: with rest_delay_ms at 500 and {"delay_ms":0}
        // for one path, that path is answered at once and the other /api/ paths wait 500 ms.
        if (auto it = knobs_.answers.find(path); it != knobs_.answers.end() && it->second.delay_ms)
            return std::chrono::milliseconds(*it->second.delay_ms);
        if (path.starts_with("/api/"))
            return std::chrono::milliseconds(std::max<std::int64_t>(0, knobs_.rest_delay_ms));
        return {};
    }

    // Every cookie this platform sets, so that a test can look for its values where they must
    // never be written.
    void remember_cookies(const Response& res) {
        for (const auto& field : res) {
            if (field.name() != http::field::set_cookie) continue;
            const auto text = sv(field.value());
            // The value ends at the first ';' and the name at the first '=': "DXTFID=ab; Path=/;
            // HttpOnly" is remembered as DXTFID and ab.
            const auto pair = text.substr(0, text.find(';'));
            const auto equals = pair.find('=');
            if (equals == std::string_view::npos) continue;
            json cookie = {{"name", std::string(pair.substr(0, equals))},
                           {"value", std::string(pair.substr(equals + 1))}};
            // A pair already in the list is not added again; the same name with a new value is a
            // new entry.
            if (std::find(cookies_.begin(), cookies_.end(), cookie) == cookies_.end())
                cookies_.push_back(std::move(cookie));
        }
    }

    // Called as soon as a request has been read, before any delay or hang: the arrival time is
    // when the platform had it, which a test compares with when its client sent it.
    void record(const Request& req) {
        const auto arrival = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
        json headers = json::array();
        for (const auto& field : req) headers.push_back({std::string(field.name_string()), std::string(field.value())});
        // At the limit the oldest entry makes room for the new one.
        if (requests_.size() >= kMaxRecorded) requests_.erase(requests_.begin());
        // seq counts from 1 and goes on when the log is cleared or its oldest entries are dropped,
        // so numbers stay unique for the life of the server.
        requests_.push_back({{"seq", ++recorded_},
                             {"method", std::string(req.method_string())},
                             {"target", std::string(req.target())},
                             {"headers", std::move(headers)},
                             {"body", req.body()},
                             {"arrival_steady_ns", static_cast<std::int64_t>(arrival.count())}});
    }

    std::shared_ptr<LoginSession> session_of(const Request& req) const {
        // Looks through every Cookie header, since a request may carry several, and returns the
        // first session whose id is known. Null means not logged in, which the callers turn into a
        // 401 or a refused upgrade.
        for (const auto& field : req) {
            if (!beast::iequals(field.name_string(), "Cookie")) continue;
            if (auto id = dxtrade::cookie_value(sv(field.value()), "JSESSIONID")) {
                auto it = sessions_.find(*id);
                if (it != sessions_.end()) return it->second;
            }
        }
        return nullptr;
    }

    void add_stream(const std::shared_ptr<StreamSession>& stream) {
        // Clears out ended streams whenever one is added, which keeps the list from growing with
        // each reconnect.
        std::erase_if(streams_, [](const auto& weak) {
            auto s = weak.lock();
            return !s || s->closed;
        });
        streams_.push_back(stream);
    }

    template <class F>
    void each_stream(F&& f) {
        // Locking the weak pointer keeps the session alive during the call. The function must not
        // add a stream, since that would change the list being walked; pushing is fine, as it just
        // queues.
        for (const auto& weak : streams_)
            if (auto s = weak.lock(); s && !s->closed) f(*s);
    }

    std::string accounts_message(const LoginSession& login) const {
        json available = json::array();
        // Stays null when the login's account is not among the dxTrade accounts, for example when
        // there are none.
        json current = nullptr;
        for (const auto& a : market_.accounts(Protocol::dxtrade)) {
            available.push_back(dxtrade::account_json(a));
            if (a.id == login.account) current = dxtrade::account_json(a);
        }
        return dxtrade::envelope("ACCOUNTS", login.account,
                                 {{"currentAccount", current}, {"availableAccounts", available}});
    }

    std::string orders_message(const std::string& account, const std::vector<Order>& orders) const {
        json body = json::array();
        for (const auto& o : orders) body.push_back(dxtrade::order_json(o));
        return dxtrade::envelope("ORDERS", account, body);
    }

    std::string render(StreamSession::Snapshot kind, const std::string& account, const LoginSession& login) const {
        if (kind == StreamSession::Snapshot::metrics) {
            // Unlike the event messages this reads the market at the moment of sending. An account
            // without metrics gives a null body, not a missing message.
            const auto m = market_.metrics(account);
            return dxtrade::envelope("ACCOUNT_METRICS", account, m ? dxtrade::metrics_json(*m) : json(nullptr));
        }
        json body = json::array();
        for (const auto& p : market_.positions(account)) {
            const auto instrument = market_.instrument(p.symbol);
            const auto m = market_.metrics(account);
            // Falls back to instrument id 0 and a margin rate of 0.25 when the market has no
            // entry, so that the position is still reported.
            body.push_back(dxtrade::position_json(p, instrument ? instrument->instrument_id : 0, login.user,
                                                  m ? m->margin_rate : 0.25));
        }
        return dxtrade::envelope("POSITIONS", account, body);
    }

    std::string instruments_message(const std::vector<Instrument>& instruments) const {
        json body = json::array();
        for (const auto& i : instruments) body.push_back(dxtrade::instrument_json(i));
        // The account is null here and in QUOTE messages because the content does not depend on
        // one.
        return dxtrade::envelope("INSTRUMENTS", nullptr, body);
    }

    std::string quote_message(const std::vector<Quote>& quotes) const {
        json body = json::array();
        for (const auto& q : quotes) body.push_back(dxtrade::quote_json(q));
        return dxtrade::envelope("QUOTE", nullptr, body);
    }

    // What a stream receives when it opens or its session switches account.
    void push_account_picture(StreamSession& stream) {
        const auto& account = stream.login->account;
        // The two snapshots are markers, rendered on sending, while the ORDERS text is fixed now.
        // The account is taken from the login, so a switch has to set it before calling this.
        stream.push_snapshot(StreamSession::Snapshot::metrics, account);
        stream.push_snapshot(StreamSession::Snapshot::positions, account);
        stream.push(orders_message(account, market_.orders(account)));
    }

    void open_stream(StreamSession& stream) {
        stream.push_snapshot(StreamSession::Snapshot::metrics, stream.login->account);
        stream.push_snapshot(StreamSession::Snapshot::positions, stream.login->account);
        stream.push(orders_message(stream.login->account, market_.orders(stream.login->account)));
        // The instrument list is sent on opening but not on an account switch, as it is the same
        // for all accounts.
        stream.push(instruments_message(market_.instruments()));
    }

    Response handle(const Request& req, bool recorded);

private:
    awaitable<void> accept_loop();

    void on_market(const MarketUpdate& u) {
        // Rendered once here, on the market's thread, and the finished texts are moved into the
        // posted work; the update itself is not needed after this call returns.
        std::vector<std::string> messages{quote_message({u.quote})};
        if (u.trade) {
            messages.push_back(
                dxtrade::envelope("TRADE", nullptr, json::array({dxtrade::trade_json(*u.trade, u.quote.volume)})));
        }
        // Streams may be touched on the I/O thread only, hence the post. Work is posted in the
        // order of the updates, so a quote and its trade stay together, the quote first.
        asio::post(io_, [this, symbol = u.quote.symbol, messages = std::move(messages)] {
            each_stream([&](StreamSession& s) {
                // A stream gets a symbol it subscribed to, and also one in which its current
                // account holds a position, even without a subscription.
                const bool wanted = s.login->symbols.contains(symbol) || market_.position(s.login->account, symbol);
                if (!wanted) return;
                for (const auto& m : messages) s.push(m);
            });
        });
    }

    void on_account(const AccountChange& c) {
        const auto account = market_.account(c.account_id);
        // The market also has accounts of the other protocol; their changes are not for these
        // streams.
        if (!account || account->protocol != Protocol::dxtrade) return;
        std::optional<std::string> orders;
        if (c.order) {
            // The order as it was at this change (it may have filled since): every state it went
            // through reaches the stream.
            auto list = market_.orders(c.account_id);
            // Puts the changed order's recorded state in place of its current one. If an order was
            // placed and has filled by the time this runs, the list already says filled; this
            // message still shows it as placed, and the fill comes with its own change.
            for (auto& o : list)
                if (o.id == c.order->id) o = *c.order;
            orders = orders_message(c.account_id, list);
        }
        asio::post(
            io_, [this, id = c.account_id, orders = std::move(orders), fill = c.fill.has_value(), metrics = c.metrics] {
                each_stream([&](StreamSession& s) {
                    // Compared when the posted work runs, so a stream that has switched away in
                    // the meantime does not get the old account's change.
                    if (s.login->account != id) return;
                    if (orders) s.push(*orders);
                    if (fill) s.push_snapshot(StreamSession::Snapshot::positions, id);
                    // A fill changes balances as well, so it brings new metrics even when the
                    // change does not say so; a change of metrics alone leaves the positions
                    // unsent.
                    if (fill || metrics) s.push_snapshot(StreamSession::Snapshot::metrics, id);
                });
            });
    }

    Response hook(const Request& req, const dxtrade::Target& target);
    Response login(const Request& req);
    Response api(const Request& req, const dxtrade::Target& target, LoginSession& session);

    Market& market_;
    DxTradeOptions options_;
    DxTradeKnobs knobs_;
    std::string default_csrf_;
    std::optional<asio::ssl::context> ssl_;  // before io_: streams in pending coroutines refer to it
    asio::io_context io_{1};
    // Built from io_ and so declared after it; members are destroyed in reverse, which closes the
    // acceptor while its context still exists.
    tcp::acceptor acceptor_{io_};
    std::thread thread_;
    std::uint16_t port_ = 0;
    bool stopped_ = false;
    ListenerId market_listener_ = 0;
    ListenerId account_listener_ = 0;

    std::vector<json> requests_;
    std::uint64_t recorded_ = 0;  // requests recorded since the start
    std::vector<json> cookies_;
    std::map<std::string, std::shared_ptr<LoginSession>> sessions_;
    // Weak, because a session is kept alive by its own coroutines. Once those end it is gone,
    // without the server having to be told.
    std::vector<std::weak_ptr<StreamSession>> streams_;
};

// ---- responses ---------------------------------------------------------------------------------

Response make_response(const Request& req, http::status status, std::string body, std::string_view type) {
    Response res{status, req.version()};
    res.set(http::field::server, "Jetty(9.4.z-SNAPSHOT)");
    // The empty answers pass no type and so carry no Content-Type header.
    if (!body.empty() || !type.empty()) res.set(http::field::content_type, bv(type));
    res.set(http::field::cache_control, "no-cache, no-store");
    res.body() = std::move(body);
    // Follows what the client asked for; serve_http reads it back to decide whether to wait for
    // another request on the connection.
    res.keep_alive(req.keep_alive());
    return res;
}

Response json_response(const Request& req, http::status status, const json& body) {
    // Bytes that are not valid UTF-8 are replaced instead of making dump() throw. That matters
    // because recorded bodies and error texts repeat what the client sent.
    return make_response(req, status, body.dump(-1, ' ', false, json::error_handler_t::replace), kJson);
}

Response error_response(const Request& req, int status, std::string_view code, std::string_view description) {
    return json_response(req, static_cast<http::status>(status),
                         {{"errorCode", std::string(code)}, {"description", std::string(description)}});
}

// Reads an order body (the platform's single-order shape) into a market request.
std::expected<OrderRequest, std::string> read_order(const std::string& text, Market& market) {
    // Each check returns the text that goes out as the description of a 400, and the first failing
    // field decides it. The pre-check and the order call both use this function, so an order
    // refused here is refused by both in the same words.
    json body;
    try {
        body = json::parse(text);
    } catch (const json::exception& e) {
        return std::unexpected(std::string("Malformed JSON: ") + e.what());
    }
    if (!body.is_object()) return std::unexpected(std::string("The order must be a JSON object"));
    OrderRequest r;
    const auto account = body.find("accountId");
    if (account == body.end() || !account->is_string() || account->get<std::string>().empty())
        return std::unexpected(std::string("accountId is required"));
    r.account_id = account->get<std::string>();
    const auto a = market.account(r.account_id);
    if (!a || a->protocol != Protocol::dxtrade) return std::unexpected("Unknown account " + r.account_id);

    const auto legs = body.find("legs");
    if (legs == body.end() || !legs->is_array() || legs->size() != 1 || !(*legs)[0].is_object())
        return std::unexpected(std::string("legs must hold exactly one leg"));
    const auto& leg = (*legs)[0];
    const auto symbol = leg.find("symbol");
    if (symbol == leg.end() || !symbol->is_string()) return std::unexpected(std::string("The leg needs a symbol"));
    r.symbol = symbol->get<std::string>();
    const auto instrument = market.instrument(r.symbol);
    if (!instrument) return std::unexpected("Unknown symbol " + r.symbol);
    // The id is optional and null counts as absent, but when given it must be the id the market
    // has for the symbol.
    if (auto id = leg.find("instrumentId"); id != leg.end() && !id->is_null()) {
        if (!id->is_number_integer() || id->get<std::int64_t>() != instrument->instrument_id)
            return std::unexpected("instrumentId does not match the symbol " + r.symbol);
    }

    const auto side = body.find("orderSide");
    if (side == body.end() || !side->is_string()) return std::unexpected(std::string("orderSide is required"));
    // Compared in upper case, so "buy" and "BUY" are the same; the error repeats the client's
    // spelling.
    const auto side_text = upper(side->get<std::string>());
    if (side_text != "BUY" && side_text != "SELL")
        return std::unexpected("Unknown orderSide " + side->get<std::string>());
    r.side = side_text == "BUY" ? Side::buy : Side::sell;

    const auto type = body.find("orderType");
    if (type == body.end() || !type->is_string()) return std::unexpected(std::string("orderType is required"));
    const auto type_text = upper(type->get<std::string>());
    if (type_text == "LIMIT")
        r.type = OrderType::limit;
    else if (type_text == "MARKET")
        r.type = OrderType::market;
    else
        return std::unexpected("Order type " + type->get<std::string>() + " is not supported for this instrument");

    const auto quantity = body.find("quantity");
    if (quantity == body.end() || !quantity->is_number() || quantity->get<double>() == 0)
        return std::unexpected(std::string("quantity must be a number other than 0"));
    // The sign is dropped and the direction comes from orderSide alone: SELL with -5 is a sale of
    // 5, and so is SELL with 5.
    r.quantity = std::fabs(quantity->get<double>());

    // A market order's limitPrice is neither required nor read. Leaving it unset is what lets the
    // pre-check fall back to the quote.
    if (r.type == OrderType::limit) {
        const auto limit = body.find("limitPrice");
        if (limit == body.end() || !limit->is_number())
            return std::unexpected(std::string("limitPrice is required for a limit order"));
        r.limit_price = limit->get<double>();
    }
    // Without a timeInForce the request keeps its default. A value that is not text becomes an
    // empty string here and ends in the error below.
    if (auto tif = body.find("timeInForce"); tif != body.end() && !tif->is_null()) {
        const auto tif_text = tif->is_string() ? upper(tif->get<std::string>()) : std::string();
        if (tif_text == "DAY")
            r.tif = TimeInForce::day;
        else if (tif_text == "GTC")
            r.tif = TimeInForce::gtc;
        else
            return std::unexpected("Unsupported timeInForce " + tif->dump());
    }
    if (auto request_id = body.find("requestId"); request_id != body.end() && request_id->is_string())
        r.client_order_id = request_id->get<std::string>();
    return r;
}

std::optional<std::int64_t> to_integer(const std::optional<std::string>& text) {
    // Missing and empty parameters are both nullopt, the same as text that is not a number, so
    // callers need one check.
    if (!text || text->empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, value);
    // The whole text must be used up: "42" gives 42, while "42x" stops early and a number too
    // large for 64 bits sets ec; both give nullopt.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

Response Server::handle(const Request& req, bool recorded) {
    const auto target = dxtrade::parse_target(sv(req.target()));
    // Control requests leave here: they are not recorded, and the overrides, the cookie list and
    // gzip below do not apply to them.
    if (target.path.starts_with("/__sim/")) return hook(req, target);
    // The upgrade path records a request before it knows whether there is a session. When there is
    // none the request still comes here, and the flag keeps it from being logged twice.
    if (!recorded) record(req);

    // The lambda gathers the many early returns into one response, so the steps after it apply to
    // every one of them, errors included.
    Response res = [&]() -> Response {
        if (target.path == "/") {
            if (req.method() != http::verb::get && req.method() != http::verb::head)
                return error_response(req, 405, "METHOD_NOT_ALLOWED", "Use GET");
            std::string meta;
            // The token set by the knob, else the one made at construction, which stays the same
            // from page load to page load; the cookie below is new each time.
            if (!knobs_.csrf_missing)
                meta = "<meta name=\"csrf\" content=\"" + knobs_.csrf.value_or(default_csrf_) + "\">\n";
            std::string page =
                "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n" +
                meta +
                "<title>dxTrade</title>\n</head>\n<body>\n<div id=\"app\">Loading...</div>\n"
                "<script src=\"/static/app.js\"></script>\n</body>\n</html>\n";
            auto r = make_response(req, http::status::ok, std::move(page), "text/html;charset=UTF-8");
            r.insert(http::field::set_cookie, "DXTFID=" + dxtrade::random_hex(12) + "; Path=/; HttpOnly");
            return r;
        }
        if (target.path == "/api/auth/login") {
            if (req.method() != http::verb::post) return error_response(req, 405, "METHOD_NOT_ALLOWED", "Use POST");
            return login(req);
        }
        if (target.path.starts_with("/api/")) {
            // Everything under /api/ except the login needs a session. The check comes before the
            // path is looked at, so an unknown endpoint without a login gives 401, not 404.
            auto session = session_of(req);
            if (!session) return error_response(req, 401, "UNAUTHORIZED", "Not logged in");
            return api(req, target, *session);
        }
        if (target.path == "/client/connector")
            return error_response(req, session_of(req) ? 400 : 401, "BAD_REQUEST", "Expected a WebSocket upgrade");
        return error_response(req, 404, "NOT_FOUND", "No such page: " + target.path);
    }();

    // Changes the finished answer, after the request has had its effect: an order sent to a path
    // overridden with status 500 is still placed. A status of 0 keeps the real one, and headers
    // such as Set-Cookie stay.
    if (auto it = knobs_.answers.find(target.path); it != knobs_.answers.end()) {
        if (it->second.status != 0) res.result(static_cast<unsigned>(it->second.status));
        if (it->second.body) res.body() = *it->second.body;
    }
    remember_cookies(res);
    if (knobs_.gzip && !res.body().empty()) {
        // Comes after the override, so a replaced body is compressed too.
        res.body() = dxtrade::gzip(res.body());
        res.set(http::field::content_encoding, "gzip");
    }
    // Sets Content-Length from the final body and so has to be the last step; a body changed after
    // it would be cut short or waited for.
    res.prepare_payload();
    return res;
}

Response Server::hook(const Request& req, const dxtrade::Target& target) {
    Response res = [&]() -> Response {
        if (target.path == "/__sim/requests") {
            if (req.method() == http::verb::get) return json_response(req, http::status::ok, json(requests_));
            if (req.method() == http::verb::delete_) {
                requests_.clear();
                return json_response(req, http::status::ok, {{"ok", true}});
            }
            return json_response(req, http::status::method_not_allowed, {{"ok", false}});
        }
        if (target.path == "/__sim/tws_requests" &&
            (req.method() == http::verb::get || req.method() == http::verb::delete_)) {
            const bool clear = req.method() == http::verb::delete_;
            // Reads the other gateway's log through a callback. No callback, or a callback without
            // a list, is answered with 404.
            auto list = options_.tws_requests ? options_.tws_requests(clear) : std::nullopt;
            if (!list) return json_response(req, http::status::not_found, {{"ok", false}, {"error", "no TWS gateway"}});
            return json_response(req, http::status::ok, clear ? json{{"ok", true}} : *list);
        }
        if (target.path == "/__sim/cookies" && req.method() == http::verb::get)
            return json_response(req, http::status::ok, json(cookies_));
        if (target.path == "/__sim/control" && req.method() == http::verb::post) {
            json control;
            try {
                control = json::parse(req.body());
            } catch (const json::exception& e) {
                return json_response(req, http::status::bad_request, {{"ok", false}, {"error", e.what()}});
            }
            std::vector<std::string> sends;
            if (auto it = control.find("stream_send"); control.is_object() && it != control.end()) {
                if (!it->is_array())
                    return json_response(req, http::status::bad_request,
                                         {{"ok", false}, {"error", "stream_send must be an array"}});
                // All messages are decoded before anything is applied, so one unreadable spec
                // gives a 400 and leaves the knobs and streams untouched.
                for (const auto& spec : *it) {
                    auto bytes = control_bytes(spec);
                    if (!bytes)
                        return json_response(req, http::status::bad_request,
                                             {{"ok", false}, {"error", "stream_send: unreadable " + spec.dump()}});
                    sends.push_back(std::move(*bytes));
                }
            }
            apply_knobs(knobs_, control);
            // Queued after the knobs are applied and before the close below, so a single control
            // request can send some bytes and then end the stream.
            for (const auto& bytes : sends) each_stream([&](StreamSession& s) { s.push_raw(bytes); });
            if (auto it = control.find("stream_close"); control.is_object() && it != control.end() && it->is_object()) {
                const auto code = static_cast<std::uint16_t>(it->value("code", 1000));
                const auto reason = it->value("reason", std::string());
                each_stream([&](StreamSession& s) { s.push_close(code, reason); });
            }
            if (options_.on_control) options_.on_control(control);
            if (control.is_object() && control.contains("drop_stream_after")) {
                // Setting the knob alone would reach new streams only. Here each open stream
                // starts a fresh count too: 3 allows three more messages whatever was sent before,
                // and a negative number or null lifts the limit.
                each_stream([&](StreamSession& s) {
                    if (knobs_.drop_stream_after >= 0)
                        s.drop_remaining = knobs_.drop_stream_after;
                    else
                        s.drop_remaining.reset();
                    // An idle writer would otherwise notice a limit of 0 only at its next message
                    // or heartbeat.
                    s.wake();
                });
            }
            return json_response(req, http::status::ok, {{"ok", true}});
        }
        return json_response(req, http::status::not_found, {{"ok", false}});
    }();
    res.prepare_payload();
    return res;
}

Response Server::login(const Request& req) {
    json body;
    try {
        body = json::parse(req.body());
    } catch (const json::exception&) {
        return error_response(req, 400, "BAD_REQUEST", "The login must be a JSON object");
    }
    if (!body.is_object()) return error_response(req, 400, "BAD_REQUEST", "The login must be a JSON object");
    const auto user = body.find("username");
    const auto password = body.find("password");
    const bool matches = user != body.end() && user->is_string() && password != body.end() && password->is_string() &&
                         user->get<std::string>() == options_.user && password->get<std::string>() == options_.password;
    // Refused credentials are an HTTP 200 whose body says successful: false, so a client has to
    // read the body. The login_fail knob gives the same answer for correct ones.
    if (!matches || knobs_.login_fail) {
        return json_response(req, http::status::ok,
                             {{"loginInfoTO",
                               {{"successful", false},
                                {"errorCode", "INVALID_CREDENTIALS"},
                                {"errorMessage", "Invalid username or password"}}}});
    }
    auto session = std::make_shared<LoginSession>();
    session->id = upper(dxtrade::random_hex(16));
    session->user = options_.user;
    const auto accounts = market_.accounts(Protocol::dxtrade);
    // A new session starts on the first dxTrade account; with none, the account stays empty.
    if (!accounts.empty()) session->account = accounts.front().id;
    // Each login adds a session beside the earlier ones, so a client that logs in again does not
    // end another's stream.
    sessions_[session->id] = session;

    auto res = json_response(
        req, http::status::ok,
        {{"loginInfoTO", {{"successful", true}, {"userLogin", options_.user}, {"sessionTimeoutMinutes", 30}}}});
    // Secure is added only with TLS, since a client does not send a Secure cookie back over plain
    // HTTP and the login would be lost.
    const std::string attributes = ssl_ ? "; Path=/; Secure; HttpOnly" : "; Path=/; HttpOnly";
    res.insert(http::field::set_cookie, "JSESSIONID=" + session->id + attributes);
    // insert adds a second Set-Cookie header, where set would replace the session cookie put in
    // just before.
    res.insert(http::field::set_cookie, "DXSESSION=" + dxtrade::random_hex(16) + attributes + "; SameSite=Lax");
    return res;
}

Response Server::api(const Request& req, const dxtrade::Target& target, LoginSession& session) {
    const auto& path = target.path;
    const auto method = req.method();
    auto wrong_method = [&](std::string_view expected) {
        return error_response(req, 405, "METHOD_NOT_ALLOWED", "Use " + std::string(expected));
    };
    auto parse_body = [&]() -> std::optional<json> {
        try {
            return json::parse(req.body());
        } catch (const json::exception&) {
            return std::nullopt;
        }
    };

    if (path == "/api/accounts/switch") {
        if (method != http::verb::post) return wrong_method("POST");
        const auto id = target.param("accountId").value_or("");
        // A forced refusal returns before the session is changed, so the account current before
        // the switch stays current.
        if (knobs_.switch_status != 0)
            return error_response(req, knobs_.switch_status, "SWITCH_REFUSED",
                                  "Switching to account " + id + " is not allowed");
        const auto account = market_.account(id);
        if (!account || account->protocol != Protocol::dxtrade)
            return error_response(req, 400, "UNKNOWN_ACCOUNT", "Unknown account " + id);
        // Set before the pushes, because push_account_picture reads the account from this session.
        // Messages already queued for the former account are still sent, ahead of
        // ACCOUNT_SWITCHED.
        session.account = id;
        // The switch has taken effect, but the stream is told nothing about it.
        if (knobs_.switch_unannounced) return make_response(req, http::status::ok, "", "");
        each_stream([&](StreamSession& s) {
            // Compares the session object and not the user, so another login of the same user
            // keeps its own account and stream.
            if (s.login.get() != &session) return;
            s.push(dxtrade::envelope("ACCOUNT_SWITCHED", id, {{"accountId", id}}));
            push_account_picture(s);
        });
        return make_response(req, http::status::ok, "", "");
    }

    if (path == "/api/prospectiveMetrics/orders/single") {
        if (method != http::verb::post) return wrong_method("POST");
        // The pre-check has its own status knob and comes before the rest_status test, so it can
        // fail while orders go through, or the other way round.
        if (knobs_.precheck_status != 0)
            return error_response(req, knobs_.precheck_status, "INTERNAL_ERROR", "Pre-check failed");
        auto order = read_order(req.body(), market_);
        if (!order) return error_response(req, 400, "VALIDATION_FAILED", order.error());
        const auto quote = market_.quote(order->symbol);
        // The limit price if there is one, else the side's own quote: the ask for a buy, the bid
        // for a sell. Without a quote the price is 0, and so is the margin.
        const double price =
            order->limit_price.value_or(quote ? (order->side == Side::buy ? quote->ask : quote->bid) : 0);
        const auto metrics = market_.metrics(order->account_id);
        // The margin is a quarter of the order's value, rounded to cents: 3 at 10.55 is 31.65,
        // times 25 is 791.25, rounded to 791 and divided by 100 gives 7.91. Nothing is placed.
        return json_response(req, http::status::ok,
                             {{"status", "OK"},
                              {"initialMargin", std::round(order->quantity * price * 25.0) / 100.0},
                              {"availableFunds", metrics ? metrics->available_funds : 0.0},
                              {"commission", 0.0}});
    }

    // Everything below is an "other" REST call.
    if (knobs_.rest_status != 0)
        return error_response(req, knobs_.rest_status, "INTERNAL_ERROR", "Service unavailable");

    if (path == "/api/orders/single") {
        if (method != http::verb::post) return wrong_method("POST");
        auto order = read_order(req.body(), market_);
        if (!order) return error_response(req, 400, "VALIDATION_FAILED", order.error());
        auto placed = market_.place(*order);
        // There are two ways to fail: an order the market does not take is a 400, while one it
        // takes and then rejects is a 200 with a rejected status and a rejectReason.
        if (!placed) return error_response(req, 400, "ORDER_REJECTED", placed.error());
        json answer = {
            {"orderId", placed->id}, {"orderChainId", placed->chain_id}, {"status", to_string(placed->status)}};
        if (placed->status == OrderStatus::rejected) answer["rejectReason"] = placed->reject_reason;
        return json_response(req, http::status::ok, answer);
    }

    if (path == "/api/orders/cancel") {
        if (method != http::verb::delete_) return wrong_method("DELETE");
        const auto account = target.param("accountId").value_or("");
        const auto chain = to_integer(target.param("orderChainId"));
        if (!chain) return error_response(req, 400, "VALIDATION_FAILED", "orderChainId must be a number");
        std::optional<Order> found;
        // A chain can hold several orders. The first match is taken, and a working one replaces
        // it, so a chain with a filled and a working order cancels the working one. With none
        // working, the first match goes to the market, whose refusal becomes the 400 below.
        for (const auto& o : market_.orders(account))
            if (o.chain_id == *chain && (!found || o.status == OrderStatus::working)) found = o;
        if (!found)
            return error_response(req, 404, "ORDER_NOT_FOUND",
                                  "Order " + std::to_string(*chain) + " not found in account " + account);
        auto cancelled = market_.cancel(account, found->id);
        if (!cancelled) return error_response(req, 400, "CANCEL_REJECTED", cancelled.error());
        return json_response(req, http::status::ok,
                             {{"orderChainId", cancelled->chain_id}, {"status", to_string(cancelled->status)}});
    }

    if (path == "/api/positions/close") {
        if (method != http::verb::post) return wrong_method("POST");
        auto body = parse_body();
        if (!body || !body->is_object() || !body->contains("positionKey") || !(*body)["positionKey"].is_object())
            return error_response(req, 400, "VALIDATION_FAILED", "positionKey is required");
        const auto& key = (*body)["positionKey"];
        // A field that is missing or not text reads as empty, and the checks below treat empty as
        // not given.
        auto text = [&](const char* name) {
            auto it = key.find(name);
            return it != key.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        const auto account = text("accountId");
        if (account.empty()) return error_response(req, 400, "VALIDATION_FAILED", "positionKey.accountId is required");
        const auto code = text("positionCode");
        const auto symbol = text("symbol");
        std::optional<Position> position;
        for (const auto& p : market_.positions(account))
            if (!code.empty() && std::to_string(p.position_id) == code) position = p;
        // The position code is tried first; the symbol counts when the code is empty or matches no
        // position. The close itself then goes by the position's symbol.
        if (!position && !symbol.empty()) position = market_.position(account, symbol);
        if (!position)
            return error_response(req, 404, "POSITION_NOT_FOUND",
                                  "No open position " + (code.empty() ? symbol : code) + " in account " + account);
        auto closed = market_.close_position(account, position->symbol);
        if (!closed) return error_response(req, 400, "CLOSE_REJECTED", closed.error());
        return json_response(req, http::status::ok, {{"orderId", closed->id}, {"status", to_string(closed->status)}});
    }

    if (path == "/api/suggest") {
        if (method != http::verb::get) return wrong_method("GET");
        json suggests = json::array();
        for (const auto& i : market_.search(target.param("text").value_or("")))
            suggests.push_back(
                {{"id", i.instrument_id}, {"name", i.symbol}, {"description", i.description}, {"type", i.type}});
        return json_response(req, http::status::ok, {{"suggests", suggests}});
    }

    if (path == "/api/instruments/info") {
        if (method != http::verb::get) return wrong_method("GET");
        const auto symbol = target.param("symbol").value_or("");
        const auto instrument = market_.instrument(symbol);
        if (!instrument) return error_response(req, 404, "INSTRUMENT_NOT_FOUND", "Unknown symbol " + symbol);
        return json_response(req, http::status::ok, dxtrade::instrument_json(*instrument));
    }

    // Two endpoints with the same work: both subscribe the session to the symbols named. They
    // differ in the list they read and in what the stream gets, instrument details for one and
    // quotes for the other.
    if (path == "/api/instruments/subscribeInstrumentSymbols" || path == "/api/marketdata") {
        if (method != http::verb::put) return wrong_method("PUT");
        auto body = parse_body();
        if (!body || !body->is_object()) return error_response(req, 400, "VALIDATION_FAILED", "Expected a JSON object");
        const bool instruments = path == "/api/instruments/subscribeInstrumentSymbols";
        auto list = [&](const char* name) {
            std::vector<std::string> out;
            if (auto it = body->find(name); it != body->end() && it->is_array())
                for (const auto& v : *it)
                    if (v.is_string()) out.push_back(v.get<std::string>());
            return out;
        };
        std::vector<Instrument> known;
        std::vector<Quote> quotes;
        for (const auto& symbol : list(instruments ? "instruments" : "symbolsToAdd")) {
            // Symbols the market does not know are skipped without an error, and the call still
            // answers 200.
            if (auto i = market_.instrument(symbol)) {
                session.symbols.insert(symbol);
                known.push_back(*i);
                if (auto q = market_.quote(symbol)) quotes.push_back(*q);
            }
        }
        // Removal comes after adding, so a symbol in both lists ends up unsubscribed, though its
        // quote collected above is still sent once.
        if (!instruments)
            for (const auto& symbol : list("symbolsToRemove")) session.symbols.erase(symbol);
        // The data goes to this session's streams and the HTTP answer is empty. Without an open
        // stream the subscription is still stored and applies to one opened later.
        each_stream([&](StreamSession& s) {
            if (s.login.get() != &session) return;
            if (instruments && !known.empty()) s.push(instruments_message(known));
            if (!instruments && !quotes.empty()) s.push(quote_message(quotes));
        });
        return make_response(req, http::status::ok, "", "");
    }

    if (path == "/api/orders/historyToOrders") {
        if (method != http::verb::post) return wrong_method("POST");
        const auto from = to_integer(target.param("from"));
        const auto to = to_integer(target.param("to"));
        if (!from || !to) return error_response(req, 400, "VALIDATION_FAILED", "from and to must be numbers");
        const auto account = session.account;
        // Like the subscriptions, history is delivered as an ORDERS message on the stream; the
        // HTTP answer just confirms the request.
        const auto message = orders_message(account, market_.orders_between(account, *from, *to));
        each_stream([&](StreamSession& s) {
            if (s.login.get() == &session) s.push(message);
        });
        return make_response(req, http::status::ok, "", "");
    }

    return error_response(req, 404, "NOT_FOUND", "No such endpoint: " + path);
}

// ---- the push stream ---------------------------------------------------------------------------

websocket::close_reason make_close_reason(std::uint16_t code, const std::string& text) {
    websocket::close_reason reason;
    reason.code = code;
    // A control frame holds at most 125 bytes and the close code takes two of them.
    reason.reason = text.substr(0, 123);  // what fits in a control frame
    return reason;
}

// The stream over a plain or a TLS connection, chosen by the template argument. A reader and a
// writer coroutine share it, each holding a shared_ptr, so the object lives until the last of its
// coroutines ends.
template <class Stream>
class WsSession final : public StreamSession {
public:
    WsSession(Server& server, std::shared_ptr<LoginSession> login, Stream&& stream)
        : StreamSession(server, std::move(login), stream.get_executor()), ws_(std::move(stream)) {}

    void close_socket() override {
        closed = true;
        boost::system::error_code ec;
        // Closes the TCP socket with no WebSocket close frame, as a lost connection would look to
        // the client. The pending read then fails, which ends the reader.
        beast::get_lowest_layer(ws_).socket().close(ec);
        signal_.cancel();
    }

    // Both arguments are taken by value because the coroutine outlives the call's temporaries and
    // async_accept needs the request until it completes.
    static awaitable<void> run(std::shared_ptr<WsSession> self, Request req) {
        boost::system::error_code ec;
        self->ws_.text(true);
        self->ws_.auto_fragment(false);  // one message, one frame, as the platform sends them
        self->ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "Jetty(9.4.z-SNAPSHOT)"); }));
        co_await self->ws_.async_accept(req, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;

        auto& server = self->server_;
        // A copy made at opening: a later change of the heartbeat or the ACCOUNTS delay applies to
        // new streams. The drop limit is the exception, since a control request updates it on open
        // ones.
        const auto knobs = server.knobs();
        self->heartbeat_ms = knobs.heartbeat_ms;
        if (knobs.drop_stream_after >= 0) self->drop_remaining = knobs.drop_stream_after;
        // Registered only once the upgrade has succeeded. There is no suspension from here until
        // the first messages are queued, so no market event can get in front of them.
        server.add_stream(self);

        if (!knobs.accounts_never && knobs.accounts_delay_ms <= 0) self->push(server.accounts_message(*self->login));
        server.open_stream(*self);

        const auto executor = self->ws_.get_executor();
        // The messages queued above wait until this starts; the writer sends the handshake before
        // it looks at the queue.
        asio::co_spawn(executor, writer(self), asio::detached);
        if (!knobs.accounts_never && knobs.accounts_delay_ms > 0)
            asio::co_spawn(executor, after(self, knobs.accounts_delay_ms, false), asio::detached);
        if (knobs.close_in_window_ms > 0)
            asio::co_spawn(executor, after(self, knobs.close_in_window_ms, true), asio::detached);
        // The connection's own coroutine goes on as the reader, so serve_http returns when the
        // client is gone.
        co_await reader(self);
    }

private:
    static awaitable<void> reader(std::shared_ptr<WsSession> self) {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        while (!ec) {
            // What the client sends is discarded, but the read has to stay pending: Beast handles
            // pings and the closing handshake inside it, and it is how a lost connection is
            // noticed.
            co_await self->ws_.async_read(buffer, asio::redirect_error(use_awaitable, ec));
            buffer.consume(buffer.size());
        }
        self->closed = true;
        // Wakes an idle writer so that it sees closed and ends, letting go of its hold on the
        // session.
        self->signal_.cancel();
    }

    static awaitable<void> writer(std::shared_ptr<WsSession> self) {
        boost::system::error_code ec;
        const auto tracking_id = dxtrade::random_uuid();
        // The handshake tells the client the tracking id and the heartbeat interval. It does not
        // count against the drop limit, so a limit of 0 still lets it out.
        co_await self->ws_.async_write(asio::buffer(dxtrade::handshake(tracking_id, self->heartbeat_ms)),
                                       asio::redirect_error(use_awaitable, ec));
        auto last_send = Clock::now();
        // The only place that writes messages. Beast allows one write at a time, which is why the
        // other methods queue and wake this loop instead of sending.
        while (!ec && !self->closed) {
            if (self->drop_remaining && *self->drop_remaining <= 0) {
                self->close_socket();
                break;
            }
            if (self->queue_.empty()) {
                // The next heartbeat is counted from the last message of whatever kind. With 1000
                // ms and a send at 5.0 s it is due at 6.0 s; a message at 5.4 s moves it to 6.4 s.
                // With heartbeats off the wait ends by cancellation alone.
                self->signal_.expires_at(self->heartbeat_ms > 0
                                             ? last_send + std::chrono::milliseconds(self->heartbeat_ms)
                                             : Clock::time_point::max());
                boost::system::error_code wait_ec;
                co_await self->signal_.async_wait(asio::redirect_error(use_awaitable, wait_ec));
                if (self->closed) break;
                // No error means the timer ran out. The queue is tested as well because a message
                // may arrive just after expiry, when cancelling is too late; it then goes out in
                // place of the heartbeat.
                if (!wait_ec && self->queue_.empty()) {
                    co_await self->ws_.async_write(asio::buffer(dxtrade::heartbeat()),
                                                   asio::redirect_error(use_awaitable, ec));
                    last_send = Clock::now();
                }
                continue;
            }
            if (self->queue_.front().alone()) {
                auto item = std::move(self->queue_.front());
                // Taken off the queue before the write: pushes may add to the queue while the
                // write is suspended, and the local item keeps the bytes alive until it is done.
                self->queue_.pop_front();
                if (item.raw) {
                    co_await self->ws_.async_write(asio::buffer(*item.raw), asio::redirect_error(use_awaitable, ec));
                    last_send = Clock::now();
                    continue;
                }
                // The socket stays open until the client answers the close: a client must not
                // need the TCP close to know the stream is over.
                self->closed = true;
                co_await self->ws_.async_close(make_close_reason(item.close->code, item.close->reason),
                                               asio::redirect_error(use_awaitable, ec));
                break;
            }
            // Everything waiting goes out in one WebSocket message, as the platform batches.
            std::vector<std::string> messages;
            while (!self->queue_.empty() && !self->queue_.front().alone()) {
                // Stops in the middle of a batch when the limit is reached; what was gathered is
                // still sent, and the top of the loop closes the socket. With a limit of 2 a new
                // stream gets ACCOUNTS and ACCOUNT_METRICS in one frame and then loses the
                // connection.
                if (self->drop_remaining && *self->drop_remaining <= 0) break;
                auto item = std::move(self->queue_.front());
                self->queue_.pop_front();
                if (item.snapshot)
                    messages.push_back(self->server_.render(*item.snapshot, item.account, *self->login));
                else
                    messages.push_back(std::move(item.text));
                // Counts platform messages, not WebSocket frames; heartbeats and raw messages do
                // not count.
                if (self->drop_remaining) --*self->drop_remaining;
            }
            const auto text = dxtrade::frame(messages);
            co_await self->ws_.async_write(asio::buffer(text), asio::redirect_error(use_awaitable, ec));
            last_send = Clock::now();
        }
        // A failed write ends the stream for both coroutines: closing the socket makes the
        // reader's pending read fail too.
        if (ec) self->close_socket();
    }

    // After `ms`: send ACCOUNTS, or close the socket.
    static awaitable<void> after(std::shared_ptr<WsSession> self, std::int64_t ms, bool close) {
        asio::steady_timer timer(self->ws_.get_executor());
        timer.expires_after(std::chrono::milliseconds(ms));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        // The timer is not cancelled when the stream ends, so the session may be over by now; it
        // was held in memory until this point.
        if (self->closed) co_return;
        if (close)
            self->close_socket();
        else
            self->push(self->server_.accounts_message(*self->login));
    }

    websocket::stream<Stream> ws_;
};

// ---- HTTP connections --------------------------------------------------------------------------

template <class Stream>
awaitable<void> serve_http(Server* server, Stream stream) {
    // Kept across requests, because a read may already hold the first bytes of the next request on
    // the connection.
    beast::flat_buffer buffer;
    for (;;) {
        boost::system::error_code ec;
        // A parser reads a single message, so each turn needs a new one.
        http::request_parser<http::string_body> parser;
        parser.body_limit(16 * 1024 * 1024);
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        // Taken when the request is complete and before it is handled, so that the delay below
        // counts from its arrival.
        const auto arrived = Clock::now();
        Request req = parser.release();
        bool recorded = false;
        if (websocket::is_upgrade(req) && dxtrade::parse_target(sv(req.target())).path == "/client/connector") {
            server->record(req);
            recorded = true;
            // Without a valid session the stream is not moved from, and the request goes on to
            // handle(), which answers 401.
            if (auto login = server->session_of(req)) {
                auto session = std::make_shared<WsSession<Stream>>(*server, std::move(login), std::move(stream));
                co_await WsSession<Stream>::run(session, std::move(req));
                // The connection now belongs to the WebSocket session and the moved-from stream
                // must not be used again, so there is no way back into the loop.
                co_return;
            }
        }
        Response res = server->handle(req, recorded);
        // Asked after handle(), so the request has taken effect: an order sent to a hanging path
        // is placed, and its changes appear on the stream, while the client waits for an answer.
        if (server->hangs(req)) {
            // Handled, never answered: hold the connection until the client gives up on it.
            for (;;) {
                // Reading is how the server learns that the client has closed the connection; what
                // still arrives is thrown away.
                co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
                if (ec) co_return;
                buffer.consume(buffer.size());
            }
        }
        if (const auto delay = server->answer_delay(req); delay.count() > 0) {
            // A slow platform: this connection's answer waits, every other request goes on.
            asio::steady_timer timer(co_await asio::this_coro::executor);
            // An absolute time, so the handling time is included: with a delay of 500 ms and 20 ms
            // of handling the wait is 480 ms. The effects of the request, stream messages
            // included, are out before the answer.
            timer.expires_at(arrived + delay);
            co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        }
        const bool keep = res.keep_alive();
        co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
        if (ec || !keep) co_return;
    }
}

awaitable<void> serve(Server* server, tcp::socket socket) {
    boost::system::error_code ec;
    // Turns off Nagle's algorithm, so small messages are sent without waiting for earlier ones to
    // be acknowledged. A failure here is ignored, as the connection works without it.
    socket.set_option(tcp::no_delay(true), ec);
    beast::tcp_stream stream(std::move(socket));
    if (auto* context = server->ssl()) {
        beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *context);
        // A client that connects and does not finish the TLS handshake is dropped after 30
        // seconds. The limit is lifted afterwards, since keep-alive connections and streams may be
        // quiet for much longer.
        beast::get_lowest_layer(tls).expires_after(std::chrono::seconds(30));
        co_await tls.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        beast::get_lowest_layer(tls).expires_never();
        co_await serve_http(server, std::move(tls));
    } else {
        co_await serve_http(server, std::move(stream));
    }
}

awaitable<void> Server::accept_loop() {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(use_awaitable, ec));
        if (ec) {
            // A closed or cancelled acceptor ends the loop; other errors concern a single
            // connection attempt, and the next one is awaited.
            if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
            continue;
        }
        // Each connection runs as its own coroutine, so one that hangs or waits does not hold up
        // accepting. The raw server pointer holds because the coroutines live in the server's own
        // io_.
        asio::co_spawn(io_, serve(this, std::move(socket)), asio::detached);
    }
}

}  // namespace

std::unique_ptr<DxTradeServer> start_dxtrade_server(Market& market, const DxTradeOptions& options, std::uint16_t port,
                                                    std::string& error) {
    auto server = std::make_unique<Server>(market, options);
    // On failure the error text has been filled in and the server is destroyed without having been
    // run. On success it is already accepting when the caller gets it, and destroying it stops it.
    if (!server->listen(port, error)) return nullptr;
    server->run();
    return server;
}

}  // namespace tessmoor::sim
