// The simulated dxTrade platform over real loopback sockets: the program itself (listener line,
// start page, request record, a port that is taken), and the server in process (login and
// sessions, the misbehaviour knobs, the push stream and what trading pushes on it).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "build_paths.hpp"
#include "dxtrade_server.hpp"
#include "market.hpp"
#include "process.hpp"

namespace tessmoor::sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using nlohmann::json;
using namespace std::chrono_literals;

// Bounds a whole HTTP exchange, the stream handshake and the wait for one frame. The test of an
// answer that hangs waits this out in full, and the 1500 ms delayed answer has to fit inside it.
constexpr auto kDeadline = 5s;

// Set-Cookie headers are kept as a list because a response may repeat that header.
// content_encoding is empty when the response has no such header.
struct Reply {
    int status = 0;
    std::string body;
    std::vector<std::string> set_cookies;
    std::string content_encoding;
};

// One HTTP exchange on a fresh connection, bounded by a deadline.
std::optional<Reply> request(std::uint16_t port, http::verb method, const std::string& target,
                             const std::vector<std::pair<std::string, std::string>>& headers = {},
                             const std::string& body = "") {
    asio::io_context io;
    beast::tcp_stream stream(io);
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // insert keeps repeated names and the order given, where set would replace an earlier header.
    // The request record test compares the header list exactly, so Host must come first and the
    // caller's headers must follow in order.
    for (const auto& [name, value] : headers) req.insert(name, value);
    req.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is assigned. A GET
    // without a body gets no such header, which the exact header list in the request record test
    // relies on.
    req.prepare_payload();
    http::response<http::string_body> res;
    beast::flat_buffer buffer;
    bool ok = false;
    // Set once before the chain starts, so connect, write and read share one deadline instead of
    // getting five seconds each.
    stream.expires_after(kDeadline);
    // Each step starts the next from its handler, and ok turns true only when the read at the end
    // succeeds. The handlers capture locals by reference, which holds because io.run() below
    // returns before those locals go away.
    stream.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
        if (ec) return;
        http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
            if (ec) return;
            http::async_read(stream, buffer, res, [&](beast::error_code ec, std::size_t) { ok = !ec; });
        });
    });
    // Blocks until no work is left: either the response was read, or a step failed or timed out
    // and started nothing further.
    io.run();
    // A refused connection, a broken exchange and a passed deadline all give nullopt. An HTTP
    // error status does not: it comes back as a Reply.
    if (!ok) return std::nullopt;
    Reply r;
    r.status = static_cast<int>(res.result_int());
    r.body = res.body();
    // Walks all the fields because looking a header up by name gives just its first value, and a
    // login may set several cookies.
    for (const auto& f : res)
        if (f.name() == http::field::set_cookie) r.set_cookies.emplace_back(f.value());
    r.content_encoding = std::string(res[http::field::content_encoding]);
    return r;
}

// Puts a time point in the unit of the record's arrival_steady_ns, so that the two can be compared
// directly.
std::int64_t steady_ns(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Logs in and builds a Cookie header value from the answer. Each Set-Cookie is cut at its first
// semicolon, so "A=1; Path=/" and "B=2; Path=/" become "A=1; B=2". The result is empty when the
// request fails or no cookie is set, and a refused login is not reported in any other way.
std::string login_cookie(std::uint16_t port) {
    auto r = request(port, http::verb::post, "/api/auth/login", {{"Content-Type", "application/json"}},
                     R"({"password":"demo","username":"demo"})");
    if (!r) return {};
    std::string cookie;
    for (const auto& c : r->set_cookies) {
        if (!cookie.empty()) cookie += "; ";
        cookie += c.substr(0, c.find(';'));
    }
    return cookie;
}

// The stream as a client reads it: every length-prefixed message of every WebSocket message.
class StreamClient {
public:
    // Connects and performs the WebSocket handshake before returning. Nothing is thrown for a
    // failed connect or a refused handshake: the caller has to look at open() or status(). After a
    // failed connect, status() is 0.
    StreamClient(std::uint16_t port, const std::string& cookie) : ws_(io_) {
        auto& tcp = beast::get_lowest_layer(ws_);
        tcp.expires_after(kDeadline);
        beast::error_code ec;
        tcp.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (ec) return;
        // Must be set before the handshake, since it edits the upgrade request. The cookie is
        // captured by value because the stream keeps the decorator.
        ws_.set_option(websocket::stream_base::decorator(
            [cookie](websocket::request_type& req) { req.set(http::field::cookie, cookie); }));
        websocket::response_type response;
        // The response is passed in so that a refusal can be inspected: with a forged session the
        // handshake fails, yet the 401 is still there to read.
        ws_.async_handshake(response, "127.0.0.1:" + std::to_string(port),
                            "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-TrackMessageSize=true",
                            [&](beast::error_code e) { ec = e; });
        io_.run();
        status_ = response.result_int();
        open_ = !ec;
        // Lifts the handshake's deadline, which would otherwise cut off later reads on the same
        // socket. next_frame limits its own waiting instead.
        tcp.expires_never();
    }
    // Turns false for good after the first failed read, a passed deadline included.
    bool open() const { return open_; }
    unsigned status() const { return status_; }
    // The platform ended the stream (rather than our deadline passing).
    bool peer_closed() const { return peer_closed_; }
    // The close frame's code and reason, when the platform sent one.
    websocket::close_reason close_reason() const { return ws_.reason(); }

    // The next WebSocket message, or nullopt when the socket closed or the deadline passed.
    std::optional<std::string> next_frame() {
        // After a failed read, later calls return at once without touching the socket, so a loop
        // over frames ends.
        if (!open_) return std::nullopt;
        beast::flat_buffer buffer;
        beast::error_code ec = asio::error::timed_out;
        bool done = false;
        ws_.async_read(buffer, [&](beast::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        // A context that ran out of work stays stopped, and without restart() run_for would return
        // immediately and look like a timeout.
        io_.restart();
        io_.run_for(kDeadline);
        // The deadline passed with the read still pending. Cancelling and running the context
        // again lets the handler finish while buffer, ec and done, which it refers to, still
        // exist. It then reports operation_aborted.
        if (!done) {
            beast::get_lowest_layer(ws_).cancel();
            io_.restart();
            io_.run();
        }
        if (ec) {
            open_ = false;
            // Our own cancel ends in operation_aborted, so any other error counts as closed by the
            // peer. That includes a message the client itself refuses, such as text that is not
            // UTF-8.
            peer_closed_ = ec != asio::error::operation_aborted;
            return std::nullopt;
        }
        return beast::buffers_to_string(buffer.data());
    }

    // Splits a frame by its length prefixes (UTF-16 units equal bytes for the ASCII sent here).
    static std::vector<std::string> messages(const std::string& frame) {
        // Traced on "5|abcde2|xy": the bar at 1 gives length 5 and "abcde", and i moves to 7. The
        // bar at 8 gives length 2 and "xy", and i reaches 11, the end. Bars inside a message do no
        // harm, because the length decides where it stops.
        std::vector<std::string> out;
        std::size_t i = 0;
        while (i < frame.size()) {
            const auto bar = frame.find('|', i);
            // Trailing bytes without a bar are dropped. A prefix that is not a number makes stoul
            // throw, and one that is too large yields whatever is left, so deliberately malformed
            // frames are read with next_frame alone.
            if (bar == std::string::npos) break;
            const auto length = std::stoul(frame.substr(i, bar - i));
            out.push_back(frame.substr(bar + 1, length));
            i = bar + 1 + length;
        }
        return out;
    }

    // Reads envelopes until `want` accepts one; nullopt if the stream ended or went quiet first.
    template <class Want>
    std::optional<json> until(Want want) {
        // Messages left from an earlier frame are looked at before the socket is read again.
        // Envelopes that want rejects are consumed, so a test must wait for types in the order
        // they arrive. What follows the accepted envelope in its frame stays queued for the next
        // call.
        for (;;) {
            while (!pending_.empty()) {
                auto m = std::move(pending_.front());
                pending_.pop_front();
                // Envelopes are JSON objects. Anything else, such as an empty message or the
                // handshake's id line, is skipped and does not enter seen.
                if (m.empty() || m.front() != '{') continue;
                auto j = json::parse(m);
                // Recorded before want is asked, so seen holds the accepted envelope as well as
                // the rejected ones.
                seen.push_back(j["type"].get<std::string>());
                if (want(j)) return j;
            }
            // The deadline starts afresh for each frame, so this loop gives up on a silent stream
            // but goes on as long as unwanted messages keep coming.
            auto frame = next_frame();
            if (!frame) return std::nullopt;
            for (auto& m : messages(*frame)) pending_.push_back(std::move(m));
        }
    }
    std::optional<json> until_type(const std::string& type) {
        return until([&](const json& j) { return j["type"] == type; });
    }

    // Types of the envelopes until has looked at, in arrival order and across calls. Frames taken
    // directly with next_frame are not in it.
    std::vector<std::string> seen;

private:
    // Declared before ws_ so that it is built first and destroyed last, as the stream uses it
    // throughout its life.
    asio::io_context io_;
    websocket::stream<beast::tcp_stream> ws_;
    bool open_ = false;
    bool peer_closed_ = false;
    std::deque<std::string> pending_;  // messages of a frame not yet looked at
    unsigned status_ = 0;
};

#ifdef TESSMOOR_SIM_PATH
// Runs the built program as a child process. Port 0 lets the system choose a free port, which is
// then read from the listener line, so parallel runs do not collide.
TEST(DxTradeSimProgram, ServesTheStartPageAndRecordsRequestsAsReceived) {
    testing::ChildProcess sim(TESSMOOR_SIM_PATH,
                              {"--dxtrade-port", "0", "--tick-ms", "0", "--seed", "3", "--rest-delay-ms", "300"});
    const auto listeners = testing::read_sim_listeners(sim, true, false);
    ASSERT_TRUE(listeners.dxtrade_url);
    ASSERT_TRUE(listeners.dxtrade_url->starts_with("http://127.0.0.1:"));
    const auto port = static_cast<std::uint16_t>(std::stoi(listeners.dxtrade_url->substr(17)));

    const auto first_sent = std::chrono::steady_clock::now();
    // The lower-case header name and the value with a comma show whether the record keeps names,
    // order and values as they were sent, without normalising or splitting them.
    auto page =
        request(port, http::verb::get, "/", {{"Accept", "text/html"}, {"sec-ch-ua-mobile", "?0"}, {"X-Order", "a, b"}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find(R"(<meta name="csrf" content=")"), std::string::npos);

    // Taken just before sending, and paired with a time just after the answer. Both the delay and
    // the recorded arrival are checked against this pair.
    const auto login_sent = std::chrono::steady_clock::now();
    auto bad = request(port, http::verb::post, "/api/auth/login", {}, R"({"password":"nope","username":"demo"})");
    const auto login_answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(bad);
    // A refused login shows in the JSON body and in the absence of cookies.
    EXPECT_EQ(json::parse(bad->body)["loginInfoTO"]["successful"], false);
    EXPECT_TRUE(bad->set_cookies.empty());
    EXPECT_GE(login_answered - login_sent, 300ms) << "--rest-delay-ms delays /api/ answers";

    auto record = request(port, http::verb::get, "/__sim/requests");
    ASSERT_TRUE(record);
    const auto requests = json::parse(record->body);
    ASSERT_EQ(requests.size(), 2u);  // the hook's own request is not recorded
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["target"], "/");
    // Headers are recorded as a list of name and value pairs, not as an object, which would lose
    // their order and any repeated names.
    EXPECT_EQ(requests[0]["headers"], json::parse(R"([["Host","127.0.0.1:)" + std::to_string(port) +
                                                  R"("],["Accept","text/html"],["sec-ch-ua-mobile","?0"],)"
                                                  R"(["X-Order","a, b"]])"));
    EXPECT_EQ(requests[1]["target"], "/api/auth/login");
    EXPECT_EQ(requests[1]["body"], R"({"password":"nope","username":"demo"})");
    // Numbered, and timed on arrival by the machine's steady clock, which this process reads too.
    EXPECT_EQ(requests[0]["seq"], 1);
    EXPECT_EQ(requests[1]["seq"], 2);
    const auto page_at = requests[0]["arrival_steady_ns"].get<std::int64_t>();
    const auto login_at = requests[1]["arrival_steady_ns"].get<std::int64_t>();
    EXPECT_GE(page_at, steady_ns(first_sent));
    EXPECT_GE(login_at, steady_ns(login_sent));
    // An answer held for 300 ms after arrival means arrival is at least 300 ms before the answer
    // was received. A request recorded only when answered would miss this bound.
    EXPECT_LE(login_at, steady_ns(login_answered - 300ms)) << "recorded before its delay, not when answered";

    // DELETE empties the record. The count is 0 right afterwards because neither this call nor the
    // one that reads it is itself recorded.
    ASSERT_TRUE(request(port, http::verb::delete_, "/__sim/requests"));
    EXPECT_EQ(json::parse(request(port, http::verb::get, "/__sim/requests")->body).size(), 0u);
    EXPECT_EQ(request(port, http::verb::get, "/__sim/tws_requests")->status, 404) << "no TWS gateway runs";

    // A second simulator on the same port says so and exits 1.
    testing::ChildProcess clash(TESSMOOR_SIM_PATH, {"--dxtrade-port", std::to_string(port)});
    // The first simulator is still alive and holding the port, since its ChildProcess lasts until
    // the end of the test.
    EXPECT_EQ(clash.wait_exit(10s), 1);
}
#endif

// Each test gets its own market and server, so knobs, sessions and orders do not carry over from
// one test to the next.
class DxTradeServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        MarketOptions o;
        o.seed = 11;
        // Tests that need the market to move call market_->step() themselves, which lets them
        // compare a quote with the market's current state.
        o.tick_period = 0ms;
        // Read during SetUp, so a derived fixture has to set extra_symbols_ in its constructor.
        // Its own SetUp would be too late if it called this one first.
        o.extra_symbols = extra_symbols_;
        market_ = std::make_unique<Market>(o);
        DxTradeOptions options;
        // Tests that compare the next frame exactly would trip over a heartbeat arriving in
        // between.
        options.knobs.heartbeat_ms = 0;
        std::string error;
        server_ = start_dxtrade_server(*market_, options, 0, error);
        ASSERT_TRUE(server_) << error;
        port_ = server_->port();
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp failed, and server_ may then be null.
        if (server_) server_->stop();
    }
    // A failed ASSERT here ends this helper but not the calling test, which goes on with the knobs
    // possibly unset.
    void control(const json& knobs) {
        auto r = request(port_, http::verb::post, "/__sim/control", {}, knobs.dump());
        ASSERT_TRUE(r && r->status == 200);
    }
    std::optional<Reply> api(http::verb method, const std::string& target, const std::string& cookie,
                             const std::string& body = "") {
        return request(port_, method, target, {{"Cookie", cookie}}, body);
    }

    int extra_symbols_ = 0;  // generated instruments in the market
    // Declared before server_ so that it is destroyed after it: the server was given a reference
    // to this market.
    std::unique_ptr<Market> market_;
    std::unique_ptr<DxTradeServer> server_;
    std::uint16_t port_ = 0;
};

// A market with 50 generated instruments besides the built-in ones, enough to watch 50 at once.
class DxTradeWideMarketTest : public DxTradeServerTest {
protected:
    DxTradeWideMarketTest() { extra_symbols_ = 50; }
};

// Builds the order as the terminal would post it. The sign of quantity follows the side, so SELL 3
// is sent as -3 and BUY 3 as 3. Passing a limit price makes it a LIMIT order, and leaving it out
// makes it a MARKET order.
std::string order_body(const std::string& account, const std::string& symbol, const std::string& side, double quantity,
                       std::optional<double> limit = std::nullopt) {
    json body = {{"accountId", account},
                 {"directExchange", false},
                 {"legs", json::array({{{"positionEffect", "OPENING"}, {"ratioQuantity", 1}, {"symbol", symbol}}})},
                 {"orderSide", side},
                 {"orderType", limit ? "LIMIT" : "MARKET"},
                 {"quantity", side == "SELL" ? -quantity : quantity},
                 {"requestId", "gwt-uid-1234-"},
                 {"timeInForce", "DAY"}};
    // A market order has no limitPrice key at all, not a null one.
    if (limit) body["limitPrice"] = *limit;
    return body.dump();
}

TEST_F(DxTradeServerTest, SessionsGuardTheApiAndTheStream) {
    // The same call is refused without a cookie and with a made-up session id. Further down it
    // succeeds with the cookie from a real login, so the session alone makes the difference.
    EXPECT_EQ(request(port_, http::verb::get, "/api/suggest?text=AA")->status, 401);
    EXPECT_EQ(api(http::verb::get, "/api/suggest?text=AA", "JSESSIONID=forged")->status, 401);
    EXPECT_EQ(StreamClient(port_, "JSESSIONID=forged").status(), 401u);

    const auto cookie = login_cookie(port_);
    ASSERT_NE(cookie.find("JSESSIONID="), std::string::npos);
    auto suggest = api(http::verb::get, "/api/suggest?text=AA", cookie);
    ASSERT_TRUE(suggest);
    EXPECT_EQ(json::parse(suggest->body)["suggests"][0]["name"], "AAPL");
    auto info =
        api(http::verb::get, "/api/instruments/info?symbol=SPY&timezoneOffset=-300&withExDividends=true", cookie);
    EXPECT_EQ(json::parse(info->body)["type"], "ETF");
    EXPECT_EQ(api(http::verb::get, "/api/instruments/info?symbol=NOPE", cookie)->status, 404);
    // The colon is sent as %3A, so this passes only if the server decodes the query before looking
    // the account up. The next call names an account the platform does not have and gets 400.
    EXPECT_EQ(api(http::verb::post, "/api/accounts/switch?accountId=default%3ADEMO2", cookie)->status, 200);
    EXPECT_EQ(api(http::verb::post, "/api/accounts/switch?accountId=DU1234567", cookie)->status, 400);
}

// Each case turns one knob, sends one request, checks status and body, then turns the knobs back.
TEST_F(DxTradeServerTest, KnobsMakeThePlatformMisbehave) {
    const auto cookie = login_cookie(port_);
    const auto order = order_body("default:DEMO1", "AAPL", "BUY", 1);
    struct Case {
        const char* name;
        json knobs;
        http::verb method;
        std::string target;
        std::string body;
        int status;
        std::string needle;  // in the body, when not empty
    };
    // The requests would not fail by themselves in the same way. The refused login, for one,
    // carries the right password, so its "successful":false can come only from the knob, and its
    // status is still 200.
    const Case cases[] = {
        {"csrf text", {{"csrf", "tok-123"}}, http::verb::get, "/", "", 200, R"(<meta name="csrf" content="tok-123">)"},
        {"pre-check 500",
         {{"precheck_status", 500}},
         http::verb::post,
         "/api/prospectiveMetrics/orders/single",
         order,
         500,
         ""},
        {"switch 403",
         {{"switch_status", 403}},
         http::verb::post,
         "/api/accounts/switch?accountId=default:DEMO2",
         "",
         403,
         "default:DEMO2"},
        {"rest 500",
         {{"rest_status", 500}},
         http::verb::delete_,
         "/api/orders/cancel?accountId=x&orderChainId=1",
         "",
         500,
         ""},
        {"login refused",
         {{"login_fail", true}},
         http::verb::post,
         "/api/auth/login",
         R"({"password":"demo","username":"demo"})",
         200,
         R"("successful":false)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        control(c.knobs);
        auto r = api(c.method, c.target, cookie, c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (!c.needle.empty()) {
            EXPECT_NE(r->body.find(c.needle), std::string::npos) << r->body;
        }
        // Without this, a case such as rest_status 500 would spoil the ones after it. The csrf
        // text is left as it is, since no later case reads it. The call also shows that the
        // control path keeps answering while rest_status is set.
        control({{"precheck_status", 0}, {"switch_status", 0}, {"rest_status", 0}, {"login_fail", false}});
    }

    control({{"csrf_missing", true}, {"gzip", true}});
    auto page = request(port_, http::verb::get, "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->content_encoding, "gzip");
    EXPECT_EQ(page->body.find("csrf"), std::string::npos);  // gzip-encoded, and no meta element anyway
    // A gzip stream begins with the byte 0x1f, so the body really is compressed and not merely
    // labelled so.
    EXPECT_EQ(static_cast<unsigned char>(page->body[0]), 0x1f);
}

TEST_F(DxTradeServerTest, StreamOpensWithHandshakeAccountsAndTheAccountsData) {
    const auto cookie = login_cookie(port_);
    StreamClient stream(port_, cookie);
    ASSERT_TRUE(stream.open());
    auto first = stream.next_frame();
    ASSERT_TRUE(first);
    const auto parts = StreamClient::messages(*first);
    // The handshake text contains bars of its own. Its prefix is 41, so the splitter takes 41
    // characters after the first bar and finds one message, not several.
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].size(), 36u + 1 + 1 + 3);  // "{id}|0|X|"
    EXPECT_EQ(parts[0].substr(36), "|0|X|");

    auto accounts = stream.until_type("ACCOUNTS");
    ASSERT_TRUE(accounts);
    EXPECT_EQ((*accounts)["body"]["currentAccount"]["id"], "default:DEMO1");
    EXPECT_EQ((*accounts)["body"]["availableAccounts"].size(), 3u);
    auto orders = stream.until_type("ORDERS");
    ASSERT_TRUE(orders);
    EXPECT_EQ((*orders)["accountId"], "default:DEMO1");
    EXPECT_FALSE((*orders)["body"].empty());
    EXPECT_TRUE(stream.until_type("INSTRUMENTS"));
    // seen also holds the types until_type passed over, so this checks the complete opening
    // sequence, ACCOUNT_METRICS and POSITIONS included.
    EXPECT_EQ(stream.seen,
              (std::vector<std::string>{"ACCOUNTS", "ACCOUNT_METRICS", "POSITIONS", "ORDERS", "INSTRUMENTS"}));
}

TEST_F(DxTradeServerTest, TradingPushesEveryOrderStateThenPositionsAndMetrics) {
    const auto cookie = login_cookie(port_);
    StreamClient stream(port_, cookie);
    // INSTRUMENTS comes last in the opening data. Waiting for it uses up the opening ORDERS and
    // POSITIONS, so the ones read below are pushes caused by trading.
    ASSERT_TRUE(stream.until_type("INSTRUMENTS"));

    auto placed = api(http::verb::post, "/api/orders/single", cookie, order_body("default:DEMO1", "SPY", "BUY", 3));
    ASSERT_TRUE(placed);
    ASSERT_EQ(placed->status, 200) << placed->body;
    // Kept as a JSON value, so it can be compared with the pushed ids as it stands and written
    // into the cancel URL with dump().
    const auto id = json::parse(placed->body)["orderId"];
    std::vector<std::string> states;
    // Finds this order's status in an ORDERS envelope. The account already has other orders, so
    // they are passed over by id. Other types, or a push without this order, give nullopt.
    auto state_of = [&](const json& j) -> std::optional<std::string> {
        if (j["type"] != "ORDERS") return std::nullopt;
        for (const auto& o : j["body"])
            if (o["orderId"] == id) return o["status"].get<std::string>();
        return std::nullopt;
    };
    // The predicate also collects: each status of the order is stored on the way to FILLED. An
    // empty optional does not equal "FILLED", so unrelated envelopes do not end the wait.
    auto filled = stream.until([&](const json& j) {
        auto s = state_of(j);
        if (s) states.push_back(*s);
        return s == "FILLED";
    });
    ASSERT_TRUE(filled);
    EXPECT_EQ(states, (std::vector<std::string>{"WORKING", "FILLED"}));
    // The wait above stopped at the FILLED push, so a POSITIONS envelope found here must have come
    // after it.
    auto positions = stream.until_type("POSITIONS");
    ASSERT_TRUE(positions);
    bool spy = false;
    for (const auto& p : (*positions)["body"]) spy = spy || p["symbol"] == "SPY";
    EXPECT_TRUE(spy);

    // A position's symbol now has quotes on the stream as the market moves.
    market_->step();
    auto quote = stream.until([](const json& j) { return j["type"] == "QUOTE" && j["body"][0]["symbol"] == "SPY"; });
    EXPECT_TRUE(quote);

    // Cancelling what is no longer working is refused with a reason.
    auto cancel =
        api(http::verb::delete_, "/api/orders/cancel?accountId=default:DEMO1&orderChainId=" + id.dump(), cookie);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->status, 400);
    EXPECT_NE(cancel->body.find("already filled"), std::string::npos);

    // An empty account id is refused with 400, although the session and the rest of the order are
    // the same as in the accepted one.
    auto refused = api(http::verb::post, "/api/orders/single", cookie, order_body("", "SPY", "BUY", 3));
    EXPECT_EQ(refused->status, 400);
}

TEST_F(DxTradeServerTest, SwitchingAccountsPushesTheNewAccount) {
    const auto cookie = login_cookie(port_);
    StreamClient stream(port_, cookie);
    // Uses up the opening data, whose ACCOUNT_METRICS belong to DEMO1 and would otherwise be taken
    // for those of the new account.
    ASSERT_TRUE(stream.until_type("INSTRUMENTS"));
    ASSERT_EQ(api(http::verb::post, "/api/accounts/switch?accountId=default:DEMO2", cookie)->status, 200);
    auto switched = stream.until_type("ACCOUNT_SWITCHED");
    ASSERT_TRUE(switched);
    EXPECT_EQ((*switched)["body"]["accountId"], "default:DEMO2");
    auto metrics = stream.until_type("ACCOUNT_METRICS");
    ASSERT_TRUE(metrics);
    EXPECT_EQ((*metrics)["accountId"], "default:DEMO2");
    EXPECT_TRUE((*metrics)["body"]["allMetrics"]["equity"].is_number());
}

TEST_F(DxTradeServerTest, StreamWindowsAndDrops) {
    const auto cookie = login_cookie(port_);
    {
        // Set before the client connects, because the opening data is sent at connection time.
        control({{"accounts_never", true}});
        StreamClient stream(port_, cookie);
        ASSERT_TRUE(stream.until_type("INSTRUMENTS"));
        // Set after the opening data has been read, so the one allowed message is the quote that
        // the subscription below brings.
        control({{"drop_stream_after", 1}});
        api(http::verb::put, "/api/marketdata", cookie, R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})");
        EXPECT_TRUE(stream.until_type("QUOTE"));
        EXPECT_FALSE(stream.next_frame());  // closed after that one message
        EXPECT_TRUE(stream.peer_closed());
        // seen covers the stream from its start, so this also rules out an ACCOUNTS message that
        // came before INSTRUMENTS.
        EXPECT_EQ(std::count(stream.seen.begin(), stream.seen.end(), "ACCOUNTS"), 0);
    }
    // Turns the two earlier knobs off again, with -1 meaning no drop, so that the close seen next
    // is due to close_in_window_ms alone.
    control({{"accounts_never", false}, {"drop_stream_after", -1}, {"close_in_window_ms", 50}});
    StreamClient stream(port_, cookie);
    EXPECT_TRUE(stream.until_type("ACCOUNTS"));
    // No envelope has this type, so the call reads until the stream ends. peer_closed() then tells
    // a close by the platform from a silent five seconds.
    EXPECT_FALSE(stream.until_type("NEVER"));
    EXPECT_TRUE(stream.peer_closed());  // the socket closed by itself
}

TEST(ControlBytes, TextHexRepeatAndParts) {
    struct Case {
        const char* name;
        json spec;
        std::optional<std::string> bytes;
    };
    // In the parts case "9|" is followed by hex 20, a space, repeated twice, which gives "9|  ".
    // The expected hex bytes are built with an explicit length of 4, as a plain literal would stop
    // at the zero byte. One bad part refuses the whole list.
    const Case cases[] = {
        {"text", {{"text", "5|abc"}}, "5|abc"},
        {"hex, bytes JSON text cannot carry", {{"hex", "c328ff00"}}, std::string("\xc3\x28\xff\x00", 4)},
        {"repeated", {{"text", "ab"}, {"repeat", 3}}, "ababab"},
        {"parts", {{"parts", {{{"text", "9|"}}, {{"hex", "20"}, {"repeat", 2}}}}}, "9|  "},
        {"odd hex", {{"hex", "abc"}}, std::nullopt},
        {"not hex", {{"hex", "zz"}}, std::nullopt},
        {"negative repeat", {{"text", "a"}, {"repeat", -1}}, std::nullopt},
        {"neither", {{"bytes", "a"}}, std::nullopt},
        {"a part that is neither", {{"parts", {{{"text", "a"}}, 7}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing optionals covers both outcomes at once: a refused spec must be nullopt, not an
        // empty string.
        EXPECT_EQ(control_bytes(c.spec), c.bytes);
    }
}

TEST_F(DxTradeServerTest, AnswerOverridesActThenAnswerOtherwiseOrNever) {
    const auto cookie = login_cookie(port_);
    // The account starts with orders of its own, so the test counts from here instead of from
    // zero.
    const auto orders_before = market_->orders("default:DEMO1").size();

    // A page instead of the order's JSON: the order is placed all the same.
    control({{"answers", {{"/api/orders/single", {{"status", 200}, {"body", "<html>\x1b[31m</html>"}}}}}});
    auto placed =
        api(http::verb::post, "/api/orders/single", cookie, order_body("default:DEMO1", "SPY", "BUY", 1, 1.0));
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->status, 200);
    EXPECT_EQ(placed->body, "<html>\x1b[31m</html>");
    // Asks the market directly, because the overridden answer says nothing about whether the order
    // was placed.
    EXPECT_EQ(market_->orders("default:DEMO1").size(), orders_before + 1);

    // Never answered, yet placed: the client's deadline passes with the connection still open.
    control({{"answers", {{"/api/orders/single", {{"hang", true}}}}}});
    // nullopt here means that the client's own deadline passed, so this step takes the full five
    // seconds.
    EXPECT_FALSE(
        api(http::verb::post, "/api/orders/single", cookie, order_body("default:DEMO1", "SPY", "BUY", 1, 1.0)));
    EXPECT_EQ(market_->orders("default:DEMO1").size(), orders_before + 2);

    // Dropped again: the platform's own answer.
    control({{"answers", {{"/api/orders/single", nullptr}}}});
    auto normal =
        api(http::verb::post, "/api/orders/single", cookie, order_body("default:DEMO1", "SPY", "BUY", 1, 1.0));
    ASSERT_TRUE(normal);
    // A null override removes the entry for that path, and the platform's JSON with an orderId is
    // back.
    EXPECT_TRUE(json::parse(normal->body).contains("orderId")) << normal->body;
}

// The last recorded request whose target starts with `prefix`.
json recorded(const json& log, const std::string& prefix) {
    // Searches from the newest entry backwards and matches by prefix, because recorded targets
    // include the query string. When nothing matches the result is JSON null, so callers check
    // is_object() first.
    for (auto it = log.rbegin(); it != log.rend(); ++it)
        if ((*it)["target"].get<std::string>().starts_with(prefix)) return *it;
    return nullptr;
}

TEST_F(DxTradeServerTest, DelayedAnswerComesLateWhileOtherRequestsAreAnswered) {
    const auto cookie = login_cookie(port_);
    const auto orders_before = market_->orders("default:DEMO1").size();
    control({{"answers", {{"/api/orders/single", {{"delay_ms", 1500}}}}}});
    const auto sent = std::chrono::steady_clock::now();
    // launch::async forces a separate thread. A deferred task would not send the order until
    // get(), and the wait below for the order to appear would fail.
    auto slow = std::async(std::launch::async, [&] {
        return api(http::verb::post, "/api/orders/single", cookie, order_body("default:DEMO1", "SPY", "BUY", 1, 1.0));
    });
    // Handled when it arrives: the order is in the market before its answer leaves.
    ASSERT_TRUE(
        testing::wait_until([&] { return market_->orders("default:DEMO1").size() == orders_before + 1; }, kDeadline));
    // Another connection is served meanwhile.
    auto quick = api(http::verb::get, "/api/suggest?text=AA", cookie);
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->status, 200);
    // Waiting zero seconds just polls: the slow request must still be open after the quick one has
    // been answered.
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "answered before its delay";
    auto placed = slow.get();
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->status, 200);
    EXPECT_TRUE(json::parse(placed->body).contains("orderId")) << placed->body;
    // sent was taken before the request left, so the measured time includes the whole delay and
    // cannot fall short of it.
    EXPECT_GE(answered - sent, 1500ms);

    // Recorded on arrival, not when answered: the order before the request that overtook it.
    const auto log = json::parse(request(port_, http::verb::get, "/__sim/requests")->body);
    const auto order = recorded(log, "/api/orders/single");
    const auto suggest = recorded(log, "/api/suggest");
    ASSERT_TRUE(order.is_object() && suggest.is_object()) << log.dump();
    EXPECT_LT(order["seq"].get<std::int64_t>(), suggest["seq"].get<std::int64_t>());
    const auto order_at = order["arrival_steady_ns"].get<std::int64_t>();
    const auto suggest_at = suggest["arrival_steady_ns"].get<std::int64_t>();
    EXPECT_GE(order_at, steady_ns(sent));
    EXPECT_LT(order_at, suggest_at);
    // If the order goes out at 0 ms, its answer leaves at 1500 ms at the earliest. An arrival
    // before that mark shows that the second request did not wait for the first.
    EXPECT_LT(suggest_at, steady_ns(sent + 1500ms)) << "the quick request arrived while the order waited";
}

TEST_F(DxTradeServerTest, RestDelaySlowsEveryApiAnswerUnlessThePathSaysOtherwise) {
    const auto cookie = login_cookie(port_);
    // The platform-wide delay is 1200 ms, and two paths carry their own. A path's delay replaces
    // the general one instead of adding to it, and a delay of 0 counts as a setting of its own.
    control({{"rest_delay_ms", 1200},
             {"answers",
              {{"/api/suggest", {{"delay_ms", 0}}},
               {"/api/orders/cancel", {{"status", 503}, {"body", "busy"}, {"delay_ms", 400}}}}}});
    struct Case {
        const char* name;
        http::verb method;
        std::string target;
        int status;
        std::chrono::milliseconds at_least;
        std::optional<std::chrono::milliseconds> below;  // an answer without delay, with room for a busy machine
    };
    // The 1000 ms upper bound sits below the platform's 1200 ms, so an answer that wrongly waited
    // for it fails. For the cancel path a result between 400 and 1000 ms also rules out the sum of
    // both delays, 1600 ms.
    const Case cases[] = {
        {"an /api/ call waits the platform's delay", http::verb::get, "/api/instruments/info?symbol=AAPL", 200, 1200ms,
         std::nullopt},
        {"a path with delay 0 is answered at once", http::verb::get, "/api/suggest?text=AA", 200, 0ms, 1000ms},
        {"the start page is not an /api/ call", http::verb::get, "/", 200, 0ms, 1000ms},
        {"a path's own delay and answer", http::verb::delete_, "/api/orders/cancel?accountId=x&orderChainId=1", 503,
         400ms, 1000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sent = std::chrono::steady_clock::now();
        auto r = api(c.method, c.target, cookie);
        const auto took = std::chrono::steady_clock::now() - sent;
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_GE(took, c.at_least);
        if (c.below) {
            EXPECT_LT(took, *c.below);
        }
    }
    // Null for answers as a whole drops all path overrides at once. The call timed next is the one
    // that took 1200 ms before.
    control({{"rest_delay_ms", 0}, {"answers", nullptr}});
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(api(http::verb::get, "/api/instruments/info?symbol=AAPL", cookie));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1000ms);
}

TEST_F(DxTradeServerTest, CookiesItSetAreListed) {
    // The start page is fetched before the login, and the list below is expected to name three
    // cookies in this exact order.
    ASSERT_TRUE(request(port_, http::verb::get, "/"));
    auto login = request(port_, http::verb::post, "/api/auth/login", {}, R"({"password":"demo","username":"demo"})");
    ASSERT_TRUE(login);
    auto listed = request(port_, http::verb::get, "/__sim/cookies");
    ASSERT_TRUE(listed);
    const auto cookies = json::parse(listed->body);
    std::vector<std::string> names;
    for (const auto& c : cookies) names.push_back(c["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"DXTFID", "JSESSIONID", "DXSESSION"}));
    // Takes each cookie apart as the list shows it: "NAME=v1; Path=/" gives the pair "NAME=v1",
    // the name "NAME" and, from index 5 on, the value "v1". An equals sign inside the value is
    // kept, because the split is at the first one.
    for (const auto& set : login->set_cookies) {
        const auto pair = set.substr(0, set.find(';'));
        const auto name = pair.substr(0, pair.find('='));
        bool listed_with_value = false;
        for (const auto& c : cookies)
            listed_with_value = listed_with_value || (c["name"] == name && c["value"] == pair.substr(name.size() + 1));
        EXPECT_TRUE(listed_with_value) << set;
    }
}

TEST_F(DxTradeServerTest, StreamSendsRawMessagesAndCloseFrames) {
    const auto cookie = login_cookie(port_);
    {
        StreamClient stream(port_, cookie);
        // Empties the opening data first. The checks below call next_frame directly, which does
        // not look at messages still queued by until.
        ASSERT_TRUE(stream.until_type("INSTRUMENTS"));
        // Sent as given, one WebSocket message each, no framing added.
        control(
            {{"stream_send", {{{"text", "99|{"}}, {{"parts", {{{"text", "2|"}}, {{"text", " "}, {"repeat", 3}}}}}}}});
        // The prefix promises 99 characters and one follows. Reading the raw frame shows that the
        // server did not correct it.
        EXPECT_EQ(stream.next_frame(), "99|{");
        EXPECT_EQ(stream.next_frame(), "2|   ");
        // A close frame; the reason arrives as given.
        control({{"stream_close", {{"code", 1011}, {"reason", "going"}}}});
        EXPECT_FALSE(stream.next_frame());
        EXPECT_TRUE(stream.peer_closed());
        // The close code and reason are available once a read has failed on the close frame, so
        // they are checked after next_frame.
        EXPECT_EQ(stream.close_reason().code, 1011);
        EXPECT_EQ(std::string(stream.close_reason().reason.c_str()), "going");
    }
    // A text message that is not UTF-8 reaches the client, which refuses it (not a time-out).
    StreamClient stream(port_, cookie);
    ASSERT_TRUE(stream.until_type("INSTRUMENTS"));
    control({{"stream_send", {{{"hex", "357cc328a0a1ff"}}}}});
    const auto start = std::chrono::steady_clock::now();
    // Beast checks that text messages are valid UTF-8 and fails the read itself. That error is not
    // operation_aborted, so peer_closed() is true, and the elapsed time confirms that the deadline
    // was not what ended the wait.
    EXPECT_FALSE(stream.next_frame());
    EXPECT_TRUE(stream.peer_closed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline);
}

}  // namespace
}  // namespace tessmoor::sim

namespace tessmoor::sim {
namespace {

TEST_F(DxTradeWideMarketTest, EverySubscribedSymbolIsQuotedOnEveryTickAndUnknownOnesAreLeftOut) {
    const auto cookie = login_cookie(port_);
    StreamClient stream(port_, cookie);
    auto listed = stream.until_type("INSTRUMENTS");
    ASSERT_TRUE(listed);
    // 50 generated instruments and 6 built-in ones make 56.
    EXPECT_EQ((*listed)["body"].size(), 56u) << "the opening list names every instrument";

    auto suggest = api(http::verb::get, "/api/suggest?text=wl04", cookie);
    ASSERT_TRUE(suggest);
    // The text is in lower case and still finds WL040 to WL049, ten symbols, so the search ignores
    // case.
    EXPECT_EQ(json::parse(suggest->body)["suggests"].size(), 10u);
    auto info = api(http::verb::get, "/api/instruments/info?symbol=WL050", cookie);
    ASSERT_TRUE(info);
    ASSERT_EQ(info->status, 200);
    EXPECT_EQ(json::parse(info->body)["id"], market_->instrument("WL050")->instrument_id);
    // WL050 is the last generated symbol, so the next number must be unknown.
    EXPECT_EQ(api(http::verb::get, "/api/instruments/info?symbol=WL051", cookie)->status, 404);

    // The watched list as the terminal sends it: the whole list at once, with one unknown symbol.
    json symbols = json::array();
    // Counts from 1, giving WL001 to WL050. The three-digit padding matches the generated names,
    // and five characters plus the terminator fit in the buffer.
    for (int n = 1; n <= 50; ++n) {
        char symbol[8];
        std::snprintf(symbol, sizeof symbol, "WL%03d", n);
        symbols.push_back(symbol);
    }
    symbols.push_back("NOPE");
    ASSERT_EQ(api(http::verb::put, "/api/instruments/subscribeInstrumentSymbols", cookie,
                  json{{"instruments", symbols}}.dump())
                  ->status,
              200);
    ASSERT_EQ(api(http::verb::put, "/api/marketdata", cookie,
                  json{{"symbolsToAdd", symbols}, {"symbolsToRemove", json::array()}}.dump())
                  ->status,
              200);
    // The opening INSTRUMENTS was read above, so this one answers the subscription. It lists 50 of
    // the 51 symbols sent, with NOPE left out and the request still answered with 200.
    auto subscribed = stream.until_type("INSTRUMENTS");
    ASSERT_TRUE(subscribed);
    EXPECT_EQ((*subscribed)["body"].size(), 50u);
    auto first = stream.until_type("QUOTE");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["body"].size(), 50u) << "the current quote of every known symbol at once";

    // Each tick quotes every watched symbol; NOPE never appears.
    for (int tick = 0; tick < 3; ++tick) {
        SCOPED_TRACE(tick);
        market_->step();
        // Fresh for each tick, so a symbol quoted on an earlier tick does not count for this one.
        std::set<std::string> quoted;
        // The predicate gathers symbols over as many QUOTE envelopes as the tick takes and accepts
        // once all 50 have been seen. If one is missing, the stream goes quiet, the wait ends, and
        // the message below tells how many came.
        auto all = stream.until([&](const json& j) {
            if (j["type"] != "QUOTE") return false;
            for (const auto& q : j["body"]) {
                const auto symbol = q["symbol"].get<std::string>();
                EXPECT_NE(symbol, "NOPE");
                if (symbol.starts_with("WL")) {
                    // The market stands still between steps, so the bid on the stream must equal
                    // its current one. A quote left over from the previous tick would show up here
                    // as soon as the price had moved.
                    EXPECT_DOUBLE_EQ(q["bid"].get<double>(), market_->quote(symbol)->bid) << symbol;
                    quoted.insert(symbol);
                }
            }
            return quoted.size() == 50;
        });
        ASSERT_TRUE(all) << quoted.size() << " of 50 quoted";
    }
}

}  // namespace
}  // namespace tessmoor::sim
