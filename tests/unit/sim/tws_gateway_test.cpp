// The simulated TWS gateway over a real loopback socket, in process: the handshake and its refusal,
// the session start, the misbehaviour switches its command line offers, and the order sequences it
// answers placeOrder / cancelOrder with. The client side here is written from the protocol's facts
// (recorded client layouts), not from the gateway's decoders.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "market.hpp"
#include "tws_gateway.hpp"
#include "tws_wire.hpp"

using namespace std::chrono_literals;
namespace sim = tessmoor::sim;
namespace tws = tessmoor::sim::tws;
using Fields = std::vector<std::string>;

namespace {

// The bound covers one read_exact call, so a message may use it twice, for its length and for its
// payload, and read_until starts afresh with the next message. It has to stay above the 1500 ms
// answer delay that one test configures, or the wait for the delayed order would end too soon.
constexpr auto kDeadline = 5s;

// A raw TWS API client: frames out, frames in, with a deadline on every read.
class RawClient {
public:
    // The outcome of connect is stored, not asserted, so that a test can check connected() itself.
    // The port is given in host byte order and converted here. The object owns the descriptor and
    // closes it on destruction, which is why the helpers below take the client by reference.
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }

    // Loops because send may accept part of the bytes. An error ends the loop silently, and the
    // test then notices it at its next read. MSG_NOSIGNAL matters because several tests write to a
    // gateway that may have hung up: without it SIGPIPE would end the whole test process.
    void send_raw(std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // The prefix goes out unframed and the version offer follows in a length-prefixed frame.
    // Nothing is awaited here, so the caller reads the server hello itself.
    void handshake(std::string_view offer = "v100..193") {
        send_raw(std::string(tws::kHandshakePrefix) + tws::frame(offer));
    }
    void send(const Fields& fields) {
        std::string payload;
        // A NUL ends each field, the last included, so {"49", "1"} becomes a payload of five
        // bytes. The character form '\0' is needed: appending the string literal "\0" would add
        // nothing.
        for (const auto& f : fields) payload += f + '\0';
        send_raw(tws::frame(payload));
    }
    // Closes the sending half alone. The gateway sees end of input while this side can still read
    // whatever it does in response.
    void finish_sending() { ::shutdown(fd_, SHUT_WR); }

    // The next message; nullopt at end of stream (eof() tells) or when the deadline passes.
    std::optional<Fields> read() {
        unsigned char head[4];
        // A zero-length frame passes both reads and comes back as an empty Fields, which is
        // different from nullopt. The control test relies on that difference.
        if (!read_exact(head, 4)) return std::nullopt;
        std::string payload(tws::read_frame_length(head), '\0');
        if (!read_exact(payload.data(), payload.size())) return std::nullopt;
        return tws::split_fields(payload);
    }
    // Reads until a message with this id (and, when given, this second field) arrives.
    std::optional<Fields> read_until(std::string_view id, std::optional<std::string_view> second = std::nullopt,
                                     std::vector<Fields>* skipped = nullptr) {
        // Messages that do not match are consumed and lost unless skipped is given, so tests must
        // ask for messages in the order the gateway sends them. The matching message is returned
        // but not added to skipped. For orderStatus and openOrder the second field is the order
        // id; for error notices the tests pass "2".
        while (auto m = read()) {
            if (!m->empty() && (*m)[0] == id && (!second || (m->size() > 1 && (*m)[1] == *second))) return m;
            if (skipped) skipped->push_back(*m);
        }
        return std::nullopt;
    }
    // Start of an API session: handshake, server hello, startApi; returns the server version.
    int start(int client_id = 7, std::string_view offer = "v100..193") {
        // Returns 0 on failure, which callers catch by asserting a positive or an exact version.
        // Reading on to notice 2158 keeps the opening notices out of the way: they are also
        // messages with id 4, and a later read_until("4") would take one of them for its answer.
        handshake(offer);
        auto hello = read();
        if (!hello || hello->size() != 2) return 0;
        send({"71", "2", std::to_string(client_id), ""});
        if (!read_until("9")) return 0;  // nextValidId: the session is usable
        // The data-farm notices follow; the last one ends the session's opening.
        while (auto m = read_until("4"))
            if (m->size() > 3 && (*m)[3] == "2158") return std::stoi((*hello)[0]);
        return 0;
    }
    bool eof() const { return eof_; }
    std::size_t bytes_read() const { return bytes_read_; }

private:
    bool read_exact(void* data, std::size_t size) {
        auto* p = static_cast<char*>(data);
        // One deadline serves the whole block. The time left is worked out again in each round, so
        // bytes that trickle in cannot extend the wait.
        auto until = std::chrono::steady_clock::now() + kDeadline;
        while (size > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            // This check must come before poll, where a negative timeout means waiting without
            // limit.
            if (left.count() <= 0) return false;
            pollfd pfd{fd_, POLLIN, 0};
            // A timeout or a poll error returns false and leaves eof_ unset, so a test that
            // asserts eof() fails when the gateway merely stayed quiet.
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
            auto n = ::recv(fd_, p, size, 0);
            // Zero means the peer closed in order, and a negative result covers cases such as a
            // connection reset. Both count as the end of the stream.
            if (n <= 0) {
                eof_ = true;
                return false;
            }
            // Counted before the block is complete, so even a fragment of a frame that read()
            // reports as nullopt shows up in bytes_read().
            bytes_read_ += static_cast<std::size_t>(n);
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::size_t bytes_read_ = 0;
};

// placeOrder as @stoqey/ib writes it at server version 193 (118 fields; see the recorded vector).
Fields place_order(std::int64_t id, const std::string& symbol, const std::string& action, const std::string& qty,
                   const std::string& type, const std::string& price, const std::string& tif,
                   const std::string& account = "DU1234567") {
    // Fields not set here travel as empty strings, so every later field keeps its position. The
    // layout belongs to server version 193, so tests that place orders start the gateway with that
    // version and assert that start() returned it. The price is text and may be empty, as for
    // market orders and plain stops.
    Fields f(118);
    f[0] = "3";
    f[1] = std::to_string(id);
    f[3] = symbol;
    f[4] = "STK";
    f[9] = "SMART";
    f[11] = "USD";
    f[16] = action;
    f[17] = qty;
    f[18] = type;
    f[19] = price;
    f[21] = tif;
    f[23] = account;
    f[27] = "1";
    f[81] = "0";
    f[89] = "0";
    return f;
}

Fields cancel_order(std::int64_t id) {
    // Five fields, with the order id second. The malformed-input test sends a shorter cancel by
    // hand to provoke a refusal.
    return {"4", std::to_string(id), "", "", "2147483647"};
}

class TwsGatewayTest : public ::testing::Test {
protected:
    // Parses the options as a command line would and starts a gateway on port 0, so the system
    // picks a free port that port() then reports. The ASSERT returns from this helper alone, not
    // from the calling test. Calling it again within a test replaces the gateway but keeps the
    // same market and its state.
    void start(const std::string& options = "") {
        CLI::App app;
        auto parsed = sim::add_tws_gateway_options(app);
        app.parse(options);
        gateway_ = sim::start_tws_gateway(market_, *parsed, 0);
        ASSERT_NE(gateway_, nullptr);
    }
    void TearDown() override {
        // The null check serves the misbehaviour test, which stops and releases its gateway
        // itself.
        if (gateway_) gateway_->stop();
    }
    std::uint16_t port() const { return gateway_->port(); }

    // Declared before gateway_ so that it is destroyed after it: the gateway is started on this
    // market. Since prices hold still between commands, tests can read a quote first and compare a
    // fill with it later.
    sim::Market market_{sim::MarketOptions{1, 0ms}};  // moves only when told
    std::unique_ptr<sim::TwsGateway> gateway_;
};

}  // namespace

TEST_F(TwsGatewayTest, HandshakeNegotiatesAndStartsTheSession) {
    // 193 lies inside the client's offer of 176 to 193, so the hello must report exactly that
    // version. This test goes through the opening by hand because RawClient::start() would discard
    // the messages checked here.
    start("--tws-server-version 193 --tws-accounts DU111,DU222");
    RawClient c(port());
    c.handshake("v176..193");
    auto hello = c.read();
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->size(), 2u);
    EXPECT_EQ((*hello)[0], "193");
    c.send({"71", "2", "7", ""});
    std::vector<Fields> seen;
    // The opening is exactly these five messages in this order: the account list as given in the
    // option, nextValidId, then three farm notices.
    for (int i = 0; i < 5; ++i) seen.push_back(c.read().value_or(Fields{}));
    EXPECT_EQ(seen[0], (Fields{"15", "1", "DU111,DU222"}));
    EXPECT_EQ(seen[1][0], "9");
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(seen[i][0], "4");
        EXPECT_EQ(seen[i][2], "-1") << "farm notices are not tied to a request";
    }
}

TEST_F(TwsGatewayTest, VersionOutsideTheClientsRangeIsToldThenTheConnectionCloses) {
    // 170 is below the client's minimum of 176. The gateway still sends its own version first, so
    // the client can learn why the connection ends; eof() then proves a close, not a read that ran
    // out of time.
    start("--tws-server-version 170");
    RawClient c(port());
    c.handshake("v176..193");
    auto hello = c.read();
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)[0], "170");
    EXPECT_FALSE(c.read());
    EXPECT_TRUE(c.eof());
}

TEST_F(TwsGatewayTest, MisbehaviourSwitchesCloseOrStaySilent) {
    struct Case {
        std::string option;
        bool send_handshake;
    };
    // The refusing gateway closes without waiting for input, so no handshake is sent to it. The
    // TCP connection itself still succeeds in all three cases, as the assertion on connected()
    // demands.
    for (const auto& [option, send_handshake] :
         std::vector<Case>{{"--tws-refuse", false}, {"--tws-drop-handshake", true}, {"--tws-silent", true}}) {
        SCOPED_TRACE(option);
        start(option);
        RawClient c(port());
        ASSERT_TRUE(c.connected());
        if (send_handshake) c.handshake();
        // A silent gateway answers nothing until the client gives up; the others close on their own.
        if (option == "--tws-silent") c.finish_sending();
        EXPECT_FALSE(c.read());
        EXPECT_TRUE(c.eof());
        // read() also returns nullopt for a partial frame, so the byte count is what rules out a
        // fragment of an answer.
        EXPECT_EQ(c.bytes_read(), 0u) << "not a single byte answered";
        // Each round needs a gateway with its own switch, so this one is stopped and released
        // before the next start().
        gateway_->stop();
        gateway_.reset();
    }
}

TEST_F(TwsGatewayTest, ManagedAccountsResetThenAnswered) {
    // The first two account requests are answered with error 1100 and the third with the account
    // list, which the three attempts below follow.
    start("--tws-reset-accounts 2");
    RawClient c(port());
    c.handshake();
    ASSERT_TRUE(c.read());
    c.send({"71", "2", "7", ""});
    std::vector<Fields> before;
    ASSERT_TRUE(c.read_until("9", std::nullopt, &before));
    for (const auto& m : before) EXPECT_NE(m[0], "15") << "no accounts announced while the link is down";
    for (int attempt = 0; attempt < 3; ++attempt) {
        c.send({"17", "1"});
        auto answer = c.read_until(attempt < 2 ? "4" : "15");
        ASSERT_TRUE(answer) << "attempt " << attempt;
        if (attempt < 2) {
            EXPECT_EQ((*answer)[2], "-1");
            if ((*answer)[3] == "2104" || (*answer)[3] == "2106" || (*answer)[3] == "2158") {
                // The loop's increment restores the same attempt number, but the request is sent
                // again as well. That does no harm because answers queue in order: with three farm
                // notices waiting, attempt 0 goes round four times, yet the attempts still read
                // the first two 1100 answers and then the first account list.
                --attempt;  // a farm notice, not the answer
                continue;
            }
            EXPECT_EQ((*answer)[3], "1100");
            EXPECT_EQ((*answer)[4], "Connectivity between IB and Trader Workstation has been lost.");
        } else {
            EXPECT_EQ((*answer)[2], "DU1234567,DU7654321,U1234567");
        }
    }
}

TEST_F(TwsGatewayTest, PnlRefusedWhenSwitchedOffAndDuplicateClientIdRefused) {
    start("--tws-no-pnl");
    RawClient first(port());
    // start() has already consumed the farm notices, so the next message with id 4 is the refusal
    // of the request for 9002.
    ASSERT_GT(first.start(7), 0);
    first.send({"92", "9002", "DU1234567", ""});
    auto refused = first.read_until("4", "2");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)[2], "9002");
    EXPECT_EQ((*refused)[3], "321");
    EXPECT_TRUE((*refused)[4].starts_with("Error validating request"));

    RawClient second(port());
    second.handshake();
    ASSERT_TRUE(second.read());
    // Client id 7 is still held by first, which has to stay open until the end of the test. The
    // hand-written startApi is needed because start() would return 0 here and hide the notice.
    // Error 326 must be the first notice this connection gets, and the gateway then closes it.
    second.send({"71", "2", "7", ""});
    auto in_use = second.read_until("4");
    ASSERT_TRUE(in_use);
    EXPECT_EQ((*in_use)[3], "326");
    EXPECT_FALSE(second.read());
    EXPECT_TRUE(second.eof());
}

TEST_F(TwsGatewayTest, MalformedInputIsRefusedWithoutHarm) {
    start();
    {
        RawClient c(port());
        ASSERT_GT(c.start(), 0);
        // A message id that is not a number gets error 320 and leaves the session open, which the
        // following requests depend on.
        c.send({"abc"});
        auto e = c.read_until("4", "2");
        ASSERT_TRUE(e);
        EXPECT_EQ((*e)[3], "320");
        // A request with a field short is named, not guessed at.
        c.send({"4", "1", ""});
        e = c.read_until("4", "2");
        ASSERT_TRUE(e);
        EXPECT_EQ((*e)[3], "320");
        // The session still serves.
        c.send({"49", "1"});
        EXPECT_TRUE(c.read_until("49"));
        // A length prefix of gigabytes ends the connection.
        c.send_raw(std::string("\x7f\xff\xff\xff", 4));
        // No message has this id, so the call consumes whatever is still in the stream until it
        // ends.
        EXPECT_FALSE(c.read_until("never"));
        EXPECT_TRUE(c.eof());
    }
    {
        RawClient c(port());
        c.send_raw("GET / HTTP/1.1\r\n\r\n");  // not a TWS client at all
        EXPECT_FALSE(c.read());
        EXPECT_TRUE(c.eof());
    }
    // A different client id keeps the result independent of whether the gateway has already
    // dropped the first session, which used 7.
    RawClient healthy(port());
    EXPECT_GT(healthy.start(8), 0) << "the gateway goes on serving";
}

TEST_F(TwsGatewayTest, LimitOrderWorksThenCancelsAndCannotBeCancelledTwice) {
    start("--tws-server-version 193");
    RawClient c(port());
    ASSERT_EQ(c.start(), 193);
    // A bid of 1.00 is far under the market, so the order rests and can be cancelled. Its price
    // comes back as "1": prices are compared as text below, without trailing zeros.
    c.send(place_order(100, "AAPL", "BUY", "10", "LMT", "1.00", "GTC"));
    auto open = c.read_until("5");
    ASSERT_TRUE(open);
    ASSERT_EQ(open->size(), 133u);
    EXPECT_EQ((*open)[1], "100");
    EXPECT_EQ((*open)[3], "AAPL");
    EXPECT_EQ((*open)[13], "BUY");
    EXPECT_EQ((*open)[16], "1");
    EXPECT_EQ((*open)[18], "GTC");
    EXPECT_EQ((*open)[24], "7") << "client id";
    EXPECT_EQ((*open)[85], "Submitted");
    // In orderStatus the fields after the status are the filled and the remaining quantity, here 0
    // and 10.
    auto status = c.read_until("3");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)[2], "Submitted");
    EXPECT_EQ((*status)[3], "0");
    EXPECT_EQ((*status)[4], "10");

    c.send(cancel_order(100));
    // The Cancelled status comes before notice 202. Reading them the other way round would discard
    // the status and then wait in vain for it.
    auto cancelled = c.read_until("3");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ((*cancelled)[2], "Cancelled");
    auto notice = c.read_until("4", "2");
    ASSERT_TRUE(notice);
    EXPECT_EQ((*notice)[2], "100");
    EXPECT_EQ((*notice)[3], "202");

    // The two codes tell a finished order from an unknown one: 100 exists but can no longer be
    // cancelled (10148), while 4242 was never placed (10147).
    c.send(cancel_order(100));
    auto again = c.read_until("4", "2");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)[3], "10148");
    c.send(cancel_order(4242));
    auto unknown = c.read_until("4", "2");
    ASSERT_TRUE(unknown);
    EXPECT_EQ((*unknown)[3], "10147");
}

TEST_F(TwsGatewayTest, MarketOrderFillsWithExecutionFigures) {
    start("--tws-server-version 193");
    RawClient c(port());
    ASSERT_EQ(c.start(), 193);
    // Taken before the order is sent, which is valid because the market does not move on its own.
    const auto ask = market_.quote("MSFT")->ask;
    c.send(place_order(101, "MSFT", "BUY", "5", "MKT", "", "DAY"));
    // This skips the openOrder of the submission, so the next openOrder read is the one that
    // reports the fill. The whole sequence is openOrder and Submitted, openOrder and Filled, then
    // execution and commission report.
    auto submitted = c.read_until("3");
    ASSERT_TRUE(submitted);
    EXPECT_EQ((*submitted)[2], "Submitted");
    auto filled_open = c.read_until("5");
    ASSERT_TRUE(filled_open);
    EXPECT_EQ((*filled_open)[16], "") << "a market order has no limit price";
    EXPECT_EQ((*filled_open)[85], "Filled");
    auto filled = c.read_until("3");
    ASSERT_TRUE(filled);
    EXPECT_EQ((*filled)[2], "Filled");
    EXPECT_EQ((*filled)[3], "5");
    EXPECT_EQ((*filled)[4], "0");
    EXPECT_DOUBLE_EQ(std::stod((*filled)[5]), ask) << "market orders fill at the touch";
    auto execution = c.read_until("11");
    ASSERT_TRUE(execution);
    EXPECT_EQ((*execution)[2], "101");
    EXPECT_EQ((*execution)[18], "BOT");
    EXPECT_TRUE(c.read_until("59")) << "commission report follows the execution";
}

TEST_F(TwsGatewayTest, OrdersTheGatewayRefuses) {
    start("--tws-server-version 193 --tws-status-first");
    RawClient c(port());
    ASSERT_EQ(c.start(), 193);
    struct Case {
        Fields request;
        std::string code;
    };
    auto etrade = place_order(203, "AAPL", "BUY", "1", "LMT", "1.00", "DAY");
    // This single field is what separates the order from an acceptable one and draws error 10268.
    etrade[52] = "1";
    // One fault per order: 1.005 is off the 0.01 tick, NOPE is no known symbol, DU9999999 is not
    // among the gateway's accounts, TRAIL is an unsupported type and the last has a quantity of 0.
    // Separate ids let the loop check that each refusal names its own order.
    const std::vector<Case> cases = {
        {place_order(200, "AAPL", "BUY", "1", "LMT", "1.005", "DAY"), "110"},
        {place_order(201, "NOPE", "BUY", "1", "LMT", "1.00", "DAY"), "200"},
        {place_order(202, "AAPL", "BUY", "1", "LMT", "1.00", "DAY", "DU9999999"), "201"},
        {etrade, "10268"},
        {place_order(204, "AAPL", "BUY", "1", "TRAIL", "1.00", "DAY"), "201"},
        {place_order(205, "AAPL", "BUY", "0", "LMT", "1.00", "DAY"), "201"},
    };
    for (const auto& [request, code] : cases) {
        SCOPED_TRACE(request[1]);
        c.send(request);
        auto e = c.read_until("4", "2");
        ASSERT_TRUE(e);
        EXPECT_EQ((*e)[2], request[1]);
        EXPECT_EQ((*e)[3], code);
    }
    // Beyond the buying power: rejected by the market, reported Inactive (status first on this switch).
    c.send(place_order(206, "SPY", "BUY", "100000", "LMT", "540.00", "DAY"));
    auto e = c.read_until("4", "2");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)[3], "201");
    // Plain read() instead of read_until, so the test fails if anything comes between the notice,
    // the status and the openOrder, or if the last two change places.
    auto first = c.read();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)[0], "3");
    EXPECT_EQ((*first)[2], "Inactive");
    auto second = c.read();
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)[0], "5");
}

TEST_F(TwsGatewayTest, ControlSendsWhatNoGatewayShouldThenHangsUp) {
    start();
    RawClient c(port());
    const int version = c.start();
    ASSERT_GT(version, 0);
    // Connected and greeted but without startApi, so neither the messages nor the close below may
    // reach it.
    RawClient idle(port());  // no API session: left alone
    idle.handshake();
    ASSERT_TRUE(idle.read());

    // The items go out in list order: a message with an unknown id, an openOrder with its status,
    // a frame of length zero, and a frame that announces 0x64 = 100 bytes but carries two. The
    // close must come last, since it is what turns the truncated frame into an end of stream on
    // the client.
    gateway_->control({{"tws_send",
                        {{{"fields", {"999", "1", "x"}}},
                         {{"open_order", {{"order_id", 990001}, {"symbol", "Z\x1b[31m"}, {"limit", 3.5}}}},
                         {{"hex", "00000000"}},
                         {{"hex",
                           "00000064"
                           "3300"}}}},
                       {"tws_close", true}});
    EXPECT_EQ(c.read(), (Fields{"999", "1", "x"}));
    auto open = c.read_until("5");
    ASSERT_TRUE(open);
    EXPECT_EQ((*open)[1], "990001");
    // The escape sequence in the symbol must arrive unaltered. The check searches all fields and
    // so does not depend on the symbol's position.
    EXPECT_NE(std::find(open->begin(), open->end(), "Z\x1b[31m"), open->end());
    auto status = c.read();
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)[0], "3");
    EXPECT_EQ((*status)[1], "990001");
    EXPECT_EQ(c.read(), (Fields{}));  // the zero-length frame
    // The length promises 100 bytes, two arrive and then the connection ends, so read_exact fails
    // with eof set.
    EXPECT_FALSE(c.read());           // the truncated one, then the end
    EXPECT_TRUE(c.eof());

    idle.send({"71", "2", "8", ""});
    EXPECT_TRUE(idle.read_until("9")) << "a connection without a session at the time is untouched";
}

namespace {

// The fields of the status / notice messages a client received about order `id`, in arrival order
// ("3 Submitted", "4 202", ...), skipping everything else.
std::vector<std::string> order_story(const std::vector<Fields>& messages, const std::string& id) {
    // Messages about one order carry its id in different places: second field in orderStatus and
    // openOrder, third in notices. The size checks let short or empty messages pass through
    // harmlessly. A resting limit order, for example, gives {"5", "3 Submitted"}.
    std::vector<std::string> out;
    for (const auto& m : messages) {
        if (m.size() > 2 && m[0] == "3" && m[1] == id) out.push_back("3 " + m[2]);
        if (m.size() > 3 && m[0] == "4" && m[2] == id) out.push_back("4 " + m[3]);
        if (m.size() > 1 && m[0] == "5" && m[1] == id) out.push_back("5");
    }
    return out;
}

// Gateway and test run in one process and share the steady clock, so these values compare directly
// with the arrival times the gateway lists.
std::int64_t steady_ns(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

TEST_F(TwsGatewayTest, HeldOrdersStayOutOfTheMarketUnansweredUntilReleased) {
    start("--tws-server-version 193 --tws-hold-orders");
    RawClient c(port());
    ASSERT_EQ(c.start(), 193);
    const auto sent = std::chrono::steady_clock::now();
    c.send(place_order(300, "AAPL", "BUY", "10", "LMT", "1.00", "DAY"));
    c.send(place_order(301, "AAPL", "BUY", "10", "LMT", "1.00", "DAY"));
    c.send(cancel_order(300));
    // The gateway reads a session's messages in order, so once this is answered it has read the
    // two orders and the cancel. Finding nothing about them then means they are held, not merely
    // late.
    c.send({"49", "1"});  // reqCurrentTime: the session's other requests are served meanwhile
    std::vector<Fields> before;
    ASSERT_TRUE(c.read_until("49", std::nullopt, &before));
    EXPECT_TRUE(order_story(before, "300").empty());
    EXPECT_TRUE(order_story(before, "301").empty());
    // Orders are looked up by account, client id and order id together.
    EXPECT_FALSE(market_.order_by_tws_id("DU1234567", 7, 300)) << "a held order is not in the market";

    // Listed as they arrived, with the order they name and when the gateway read them.
    const auto listed = gateway_->requests(false);
    std::vector<std::pair<std::string, std::int64_t>> orders;
    std::int64_t last_seq = 0;
    for (const auto& r : listed) {
        EXPECT_GT(r["seq"].get<std::int64_t>(), last_seq);
        last_seq = r["seq"].get<std::int64_t>();
        // startApi is the message that brings the client id, so it is listed under -1 and later
        // requests under 7.
        EXPECT_EQ(r["client_id"], r["message"] == "startApi" ? -1 : 7);
        if (!r.contains("order_id")) continue;
        orders.emplace_back(r["message"].get<std::string>(), r["order_id"].get<std::int64_t>());
        EXPECT_GE(r["arrival_steady_ns"].get<std::int64_t>(), steady_ns(sent));
        // Together with the line above, this places the arrival between the moment before the
        // first send and now.
        EXPECT_LE(r["arrival_steady_ns"].get<std::int64_t>(), steady_ns(std::chrono::steady_clock::now()));
    }
    EXPECT_EQ(orders, (std::vector<std::pair<std::string, std::int64_t>>{
                          {"placeOrder", 300}, {"placeOrder", 301}, {"cancelOrder", 300}}));
    EXPECT_EQ(listed.back()["message"], "reqCurrentTime");
    EXPECT_EQ(listed.back()["msg_id"], 49);

    // Released: processed in arrival order, the cancel after the order it names.
    gateway_->control({{"tws_hold_orders", false}});
    std::vector<Fields> after;
    // The 202 for order 300 is the last message expected. Order 301 arrived before that cancel, so
    // its complete story is already in after by then.
    auto cancelled = c.read_until("4", "2", &after);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ((*cancelled)[2], "300");
    EXPECT_EQ((*cancelled)[3], "202");
    EXPECT_EQ(order_story(after, "300"), (std::vector<std::string>{"5", "3 Submitted", "3 Cancelled"}));
    EXPECT_EQ(order_story(after, "301"), (std::vector<std::string>{"5", "3 Submitted"}));
    EXPECT_TRUE(market_.order_by_tws_id("DU1234567", 7, 301));

    // Nothing was requested since the first listing, so the count must match. This call also
    // empties the list.
    EXPECT_EQ(gateway_->requests(true).size(), listed.size());
    EXPECT_TRUE(gateway_->requests(false).empty()) << "cleared";
}

TEST_F(TwsGatewayTest, DelayedOrderMessagesKeepTheirOrderWithoutHoldingTheConnection) {
    start("--tws-server-version 193 --tws-answer-delay-ms 1500");
    RawClient c(port());
    ASSERT_EQ(c.start(), 193);
    const auto sent = std::chrono::steady_clock::now();
    c.send(place_order(310, "AAPL", "BUY", "10", "LMT", "1.00", "DAY"));
    // Sent behind the delayed order. Its answer must arrive within the 1500 ms, which shows that
    // the delay holds back order messages and not the connection.
    c.send({"49", "1"});
    std::vector<Fields> early;
    ASSERT_TRUE(c.read_until("49", std::nullopt, &early));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1500ms) << "served while the order waits";
    EXPECT_TRUE(order_story(early, "310").empty());
    // No delay from now on; a cancel of the delayed order still waits for it, never overtakes it.
    gateway_->control({{"tws_answer_delay_ms", 0}});
    c.send(cancel_order(310));
    std::vector<Fields> story;
    auto cancelled = c.read_until("4", "2", &story);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ((*cancelled)[3], "202");
    const auto answered = std::chrono::steady_clock::now();
    // The time is taken from before the order was sent, so this lower bound holds on a slow
    // machine too.
    EXPECT_GE(answered - sent, 1500ms);
    EXPECT_EQ(order_story(story, "310"), (std::vector<std::string>{"5", "3 Submitted", "3 Cancelled"}));
    // And undelayed, an unknown order's cancel is answered at once with 10147.
    c.send(cancel_order(4242));
    auto unknown = c.read_until("4", "2");
    ASSERT_TRUE(unknown);
    EXPECT_EQ((*unknown)[2], "4242");
    EXPECT_EQ((*unknown)[3], "10147");
}

namespace {

// placeOrder fields changed from the plain order: {index, text}. Indices at server version 193.
Fields with(Fields f, const std::map<std::size_t, std::string>& changes) {
    // f is a copy, so the caller's order stays as it was. The indices must lie below the 118
    // fields of place_order, because the assignment checks no bounds.
    for (const auto& [i, text] : changes) f[i] = text;
    return f;
}
// Positions in the placeOrder request. The openOrder reply has its own: the stop price is at 17,
// the OCA group at 19, the OCA type at 53 and the parent at 57, so these constants must not be
// used on replies.
constexpr std::size_t kAux = 20, kOcaGroup = 22, kTransmit = 27, kParent = 28, kOcaType = 46;

// Reads until orderStatus `status` for order `id`, keeping what came before it.
std::optional<Fields> await_status(RawClient& c, const std::string& id, const std::string& status,
                                   std::vector<Fields>* seen = nullptr) {
    // Unlike read_until, the matching message is added to seen too, so an order_story made from it
    // ends with the awaited status when that status is for the same order.
    while (auto m = c.read()) {
        if (seen) seen->push_back(*m);
        if ((*m)[0] == "3" && (*m)[1] == id && (*m)[2] == status) return m;
    }
    return std::nullopt;
}

// The answer to a cancel of `id`: the story up to its 202 or 10148 (the latter: nothing to cancel).
std::vector<std::string> cancel_story(RawClient& c, const std::string& id) {
    // Stops at the notice that settles the cancel, so nothing about this order is left for later
    // reads. For a working order the result is {"3 Cancelled", "4 202"}. If the stream ends or a
    // read times out, the shorter story makes the comparison fail.
    c.send(cancel_order(std::stoll(id)));
    std::vector<Fields> seen;
    while (auto m = c.read()) {
        seen.push_back(*m);
        if ((*m)[0] == "4" && (*m)[2] == id && ((*m)[3] == "202" || (*m)[3] == "10148")) break;
    }
    return order_story(seen, id);
}

nlohmann::json quote(const char* symbol, double bid, double ask) {
    // A command for gateway_->control that sets both sides of a symbol's quote, the test's means
    // of moving the market to a chosen price.
    return {{"market_quote", {{"symbol", symbol}, {"bid", bid}, {"ask", ask}}}};
}

}  // namespace

TEST_F(TwsGatewayTest, StopsTriggerWhenTheTouchReachesThemThenTradeAsMarketOrLimit) {
    start("--tws-server-version 193");
    RawClient c(port());
    ASSERT_EQ(c.start(), 193);
    struct Case {
        const char* name;
        const char* action;
        const char* type;
        const char* stop;
        const char* limit;
        double bid, ask;     // where the market goes
        const char* filled;  // the fill price, or nullptr: still working
    };
    // Buy stops are measured against the ask and sell stops against the bid: a buy stop at 188
    // triggers at an ask of 188.00 but not 187.99. Once triggered, a plain stop fills at the
    // touch, such as 188.05, while a stop-limit also needs the touch within its limit: with limit
    // 188.1 an ask of 188.07 fills and 188.20 does not.
    const Case cases[] = {
        {"buy stop at the ask", "BUY", "STP", "188", "", 187.98, 188.00, "188"},
        {"buy stop passed", "BUY", "STP", "188", "", 188.03, 188.05, "188.05"},
        {"buy stop not reached", "BUY", "STP", "188", "", 187.97, 187.99, nullptr},
        {"sell stop at the bid", "SELL", "STP", "186", "", 186.00, 186.02, "186"},
        {"sell stop passed", "SELL", "STP", "186", "", 185.90, 185.92, "185.9"},
        {"sell stop not reached", "SELL", "STP", "186", "", 186.01, 186.03, nullptr},
        {"buy stop-limit at the ask", "BUY", "STP LMT", "188", "188.1", 187.98, 188.00, "188"},
        {"buy stop-limit passed within its limit", "BUY", "STP LMT", "188", "188.1", 188.05, 188.07, "188.07"},
        {"buy stop-limit passed beyond its limit", "BUY", "STP LMT", "188", "188.1", 188.15, 188.20, nullptr},
        {"buy stop-limit not reached", "BUY", "STP LMT", "188", "188.1", 187.97, 187.99, nullptr},
        {"sell stop-limit at the bid", "SELL", "STP LMT", "186", "185.9", 186.00, 186.02, "186"},
        {"sell stop-limit passed within its limit", "SELL", "STP LMT", "186", "185.9", 185.95, 185.97, "185.95"},
        {"sell stop-limit passed beyond its limit", "SELL", "STP LMT", "186", "185.9", 185.80, 185.82, nullptr},
        {"sell stop-limit not reached", "SELL", "STP LMT", "186", "185.9", 186.01, 186.03, nullptr},
    };
    std::int64_t id = 600;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Puts the quote back between the stops at 186 and 188, so the new order does not trigger
        // on arrival.
        gateway_->control(quote("AAPL", 187.00, 187.02));
        const auto sid = std::to_string(++id);
        c.send(with(place_order(id, "AAPL", k.action, "10", k.type, k.limit, "DAY"), {{kAux, k.stop}}));
        auto open = c.read_until("5", sid);
        ASSERT_TRUE(open);
        EXPECT_EQ((*open)[15], k.type);
        EXPECT_EQ((*open)[17], k.stop) << "the stop price travels in auxPrice";
        EXPECT_EQ((*open)[85], "Submitted") << "an untriggered stop is working";
        // Read directly because the status must follow its openOrder with nothing in between.
        auto status = c.read();
        ASSERT_TRUE(status);
        // The complete message is pinned down: filled 0, remaining 10, average price 0, then the
        // same value as field 25 of openOrder, parent 0, a further 0 and client id 7. The last
        // field is the largest double written out as text.
        EXPECT_EQ(*status, (Fields{"3", sid, "Submitted", "0", "10", "0", (*open)[25], "0", "0", "7", "",
                                   "1.7976931348623157E308"}));
        gateway_->control(quote("AAPL", k.bid, k.ask));
        if (k.filled) {
            auto filled = await_status(c, sid, "Filled");
            ASSERT_TRUE(filled);
            EXPECT_EQ((*filled)[5], k.filled) << "average fill price";
        } else {
            // The cancel proves that the order was still working and also removes it, so that
            // later rounds' quotes cannot fill it. A stop that triggered but missed its limit
            // looks the same here as one that never triggered.
            EXPECT_EQ(cancel_story(c, sid), (std::vector<std::string>{"3 Cancelled", "4 202"}));
        }
    }

    // A triggered stop-limit stays triggered: back below its stop, its limit still works.
    gateway_->control(quote("AAPL", 187.00, 187.02));
    c.send(with(place_order(700, "AAPL", "BUY", "10", "STP LMT", "188.1", "DAY"), {{kAux, "188"}}));
    // control() acts at once while the order still has to travel through the socket. Without this
    // wait the quotes could move before the order is in the market.
    ASSERT_TRUE(await_status(c, "700", "Submitted"));
    gateway_->control(quote("AAPL", 188.15, 188.20));  // triggers; the ask is beyond the limit
    // An untriggered buy stop-limit would ignore an ask of 187.52, since its stop is 188. The fill
    // therefore proves that the trigger at 188.20 was remembered.
    gateway_->control(quote("AAPL", 187.50, 187.52));  // back under the stop, inside the limit
    auto filled = await_status(c, "700", "Filled");
    ASSERT_TRUE(filled);
    EXPECT_EQ((*filled)[5], "188.1") << "a resting limit fills at its own price";

    // A stop needs its stop price on the tick.
    c.send(place_order(701, "AAPL", "SELL", "10", "STP", "", "DAY"));
    auto e = c.read_until("4", "2");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)[3], "201");
    c.send(with(place_order(702, "AAPL", "SELL", "10", "STP LMT", "185.9", "DAY"), {{kAux, "186.005"}}));
    e = c.read_until("4", "2");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)[3], "110");

    // Contract details offer the stop order types.
    c.send({"9", "8", "9004", "", "AAPL", "STK", "", "", "", "", "SMART", "", "USD", "", "", "", "", "", ""});
    auto details = c.read_until("10");
    ASSERT_TRUE(details);
    // The commas on both sides matter: a search for STP alone would also be satisfied by STP LMT.
    EXPECT_NE((*details)[16].find(",STP,"), std::string::npos) << (*details)[16];
    EXPECT_NE((*details)[16].find(",STP LMT,"), std::string::npos) << (*details)[16];
    EXPECT_EQ((*details)[14], "0.01") << "the minimum tick";
}

TEST_F(TwsGatewayTest, BracketWaitsForItsLastChildThenChildrenFollowTheParent) {
    start("--tws-server-version 193");
    RawClient c(port());
    ASSERT_EQ(c.start(), 193);
    gateway_->control(quote("AAPL", 187.00, 187.02));
    auto aapl_held = [&] { return market_.position("DU1234567", "AAPL").value_or(sim::Position{}).quantity; };
    // The position before the bracket is the reference for the check after the exit, so the test
    // does not rely on starting flat.
    const double held = aapl_held();
    // The bracket: entry, target, stop; the stop's transmit sends the group.
    auto bracket = [&](std::int64_t parent, const char* entry) {
        // Ids run from the parent: the target is parent + 1 and the stop parent + 2. The first two
        // are sent with transmit 0, while the stop is returned unsent, so the test can look at the
        // waiting group before it goes out.
        const auto p = std::to_string(parent);
        c.send(with(place_order(parent, "AAPL", "BUY", "100", "LMT", entry, "DAY"), {{kTransmit, "0"}}));
        c.send(with(place_order(parent + 1, "AAPL", "SELL", "100", "LMT", "188", "DAY"),
                    {{kTransmit, "0"}, {kParent, p}}));
        return with(place_order(parent + 2, "AAPL", "SELL", "100", "STP", "", "DAY"),
                    {{kAux, "186"}, {kTransmit, "1"}, {kParent, p}});
    };
    auto last = bracket(800, "186.5");
    c.send({"49", "1"});
    std::vector<Fields> before;
    ASSERT_TRUE(c.read_until("49", std::nullopt, &before));
    EXPECT_TRUE(order_story(before, "800").empty()) << "nothing said of an order not transmitted";
    EXPECT_TRUE(order_story(before, "801").empty());
    EXPECT_FALSE(market_.order_by_tws_id("DU1234567", 7, 800)) << "not in the market yet";

    c.send(last);
    std::vector<Fields> sent;
    // The last child is reported last, so by its status the messages about the whole group have
    // been collected. The parent works at once; its children are accepted but stay PreSubmitted
    // until it fills.
    ASSERT_TRUE(await_status(c, "802", "PreSubmitted", &sent));
    EXPECT_EQ(order_story(sent, "800"), (std::vector<std::string>{"5", "3 Submitted"}));
    EXPECT_EQ(order_story(sent, "801"), (std::vector<std::string>{"5", "3 PreSubmitted"}));
    EXPECT_EQ(order_story(sent, "802"), (std::vector<std::string>{"5", "3 PreSubmitted"}));
    for (const auto& m : sent) {
        if (m[1] != "801" && m[1] != "802") continue;
        if (m[0] == "5") {
            EXPECT_EQ(m[57], "800") << "openOrder parentId";
            EXPECT_EQ(m[85], "PreSubmitted");
        }
        if (m[0] == "3") {
            EXPECT_EQ(m[7], "800") << "orderStatus parentId";
        }
        if (m[0] == "5" && m[1] == "802") {
            EXPECT_EQ(m[17], "186");
        }
    }

    // The parent fills: the children work. The target fills: the stop is cancelled.
    gateway_->control(quote("AAPL", 186.48, 186.50));
    std::vector<Fields> entry;
    ASSERT_TRUE(await_status(c, "802", "Submitted", &entry));
    EXPECT_EQ(order_story(entry, "800"), (std::vector<std::string>{"5", "3 Filled"}));
    EXPECT_EQ(order_story(entry, "801"), (std::vector<std::string>{"5", "3 Submitted"}));
    // The bid reaches the target's 188. That fill must cancel the stop, or a later fall would sell
    // the shares a second time.
    gateway_->control(quote("AAPL", 188.00, 188.02));
    std::vector<Fields> exit;
    ASSERT_TRUE(await_status(c, "802", "Cancelled", &exit));
    EXPECT_EQ(order_story(exit, "801"), (std::vector<std::string>{"5", "3 Filled"}));
    // The notice follows the Cancelled status. Reading it here also keeps it from being taken for
    // the answer to something later.
    auto notice = c.read_until("4", "2");
    ASSERT_TRUE(notice);
    EXPECT_EQ((*notice)[2], "802");
    EXPECT_EQ((*notice)[3], "202");
    EXPECT_EQ(aapl_held(), held) << "bought by the entry, sold by the target";

    // The other way out: the parent fills, the stop triggers, the target is cancelled.
    gateway_->control(quote("AAPL", 187.00, 187.02));
    c.send(bracket(810, "187.02"));  // the entry crosses: it fills on arrival
    std::vector<Fields> opened;
    ASSERT_TRUE(await_status(c, "812", "Submitted", &opened));
    // The entry's limit equals the ask, yet it is still reported as Submitted before it fills, so
    // the parent shows two pairs of messages.
    EXPECT_EQ(order_story(opened, "810"), (std::vector<std::string>{"5", "3 Submitted", "5", "3 Filled"}));
    // A bid of 185.98 is under the stop at 186 and triggers it, and this time the target is the
    // child that gets cancelled.
    gateway_->control(quote("AAPL", 185.98, 186.00));
    std::vector<Fields> stopped;
    ASSERT_TRUE(await_status(c, "811", "Cancelled", &stopped));
    EXPECT_EQ(order_story(stopped, "812"), (std::vector<std::string>{"5", "3 Filled"}));

    // Cancelling a working parent cancels its waiting children.
    gateway_->control(quote("AAPL", 187.00, 187.02));
    // An entry at 180 rests under the market, so the children are still waiting when the parent is
    // cancelled.
    c.send(bracket(820, "180"));
    ASSERT_TRUE(await_status(c, "822", "PreSubmitted"));
    std::vector<Fields> cancelled;
    c.send(cancel_order(820));
    ASSERT_TRUE(await_status(c, "822", "Cancelled", &cancelled));
    EXPECT_EQ(order_story(cancelled, "820"), (std::vector<std::string>{"3 Cancelled", "4 202"}));
    EXPECT_EQ(order_story(cancelled, "821"), (std::vector<std::string>{"3 Cancelled", "4 202"}));
    for (auto id : {820, 821, 822})
        EXPECT_EQ(market_.order_by_tws_id("DU1234567", 7, id)->status, sim::OrderStatus::cancelled) << id;
}

TEST_F(TwsGatewayTest, OcaGroupAndUntransmittedOrdersCancel) {
    start("--tws-server-version 193");
    RawClient c(port());
    ASSERT_EQ(c.start(), 193);
    gateway_->control(quote("AAPL", 187.00, 187.02));
    // Two sells linked by an OCA group of type 1: the one that fills cancels the other.
    c.send(
        with(place_order(900, "AAPL", "SELL", "5", "LMT", "190", "DAY"), {{kOcaGroup, "tm-oca-1"}, {kOcaType, "1"}}));
    c.send(with(place_order(901, "AAPL", "SELL", "5", "STP", "", "DAY"),
                {{kAux, "185"}, {kOcaGroup, "tm-oca-1"}, {kOcaType, "1"}}));
    // The reply must repeat the group name and type sent in the request, though at other
    // positions.
    auto open = c.read_until("5", "901");
    ASSERT_TRUE(open);
    EXPECT_EQ((*open)[19], "tm-oca-1");
    EXPECT_EQ((*open)[53], "1");
    ASSERT_TRUE(await_status(c, "901", "Submitted"));
    // The bid reaches the limit of 190 and is far above the stop at 185, so order 900 fills and
    // 901 can end only through the group.
    gateway_->control(quote("AAPL", 190.00, 190.02));
    std::vector<Fields> seen;
    ASSERT_TRUE(await_status(c, "901", "Cancelled", &seen));
    EXPECT_EQ(order_story(seen, "900"), (std::vector<std::string>{"5", "3 Filled"}));

    // An order kept with transmit 0 can be cancelled before it is ever transmitted; its kept
    // children go with it, and a later child finds no parent.
    c.send(with(place_order(910, "AAPL", "BUY", "10", "LMT", "180", "DAY"), {{kTransmit, "0"}}));
    c.send(with(place_order(911, "AAPL", "SELL", "10", "LMT", "190", "DAY"), {{kTransmit, "0"}, {kParent, "910"}}));
    std::vector<Fields> gone;
    c.send(cancel_order(910));
    // The parent is reported before its child, so gone already holds both messages about 910. What
    // remains unread is the 202 for 911.
    ASSERT_TRUE(await_status(c, "911", "Cancelled", &gone));
    EXPECT_EQ(order_story(gone, "910"), (std::vector<std::string>{"3 Cancelled", "4 202"}));
    auto notice = c.read_until("4", "2");
    ASSERT_TRUE(notice);
    EXPECT_EQ((*notice)[2], "911");
    EXPECT_EQ((*notice)[3], "202");
    // This one keeps transmit 1, so it would go out at once if its parent existed. The parent is
    // gone, and the order is refused with 201 instead of being placed without one.
    c.send(with(place_order(912, "AAPL", "SELL", "10", "STP", "", "DAY"), {{kAux, "175"}, {kParent, "910"}}));
    auto refused = c.read_until("4", "2");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)[2], "912");
    EXPECT_EQ((*refused)[3], "201");
    EXPECT_FALSE(market_.order_by_tws_id("DU1234567", 7, 910));
    EXPECT_FALSE(market_.order_by_tws_id("DU1234567", 7, 912));
}

TEST_F(TwsGatewayTest, ReplacementChangesAWorkingOrderAndIsRefusedForAFinishedOne) {
    start("--tws-server-version 193");
    RawClient c(port());
    ASSERT_EQ(c.start(), 193);
    gateway_->control(quote("AAPL", 187.00, 187.02));
    c.send(place_order(500, "AAPL", "BUY", "10", "LMT", "180", "DAY"));
    ASSERT_TRUE(await_status(c, "500", "Submitted"));

    // New price and quantity: openOrder and orderStatus for the same id.
    c.send(place_order(500, "AAPL", "BUY", "12", "LMT", "181", "DAY"));
    auto open = c.read_until("5", "500");
    ASSERT_TRUE(open);
    EXPECT_EQ((*open)[14], "12");
    EXPECT_EQ((*open)[16], "181");
    auto status = c.read_until("3", "500");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)[2], "Submitted");
    EXPECT_EQ((*status)[4], "12");
    EXPECT_EQ(market_.order_by_tws_id("DU1234567", 7, 500)->limit_price, 181.0);

    // A replacement that crosses fills at once.
    c.send(place_order(500, "AAPL", "BUY", "12", "LMT", "187.5", "DAY"));
    auto filled = await_status(c, "500", "Filled");
    ASSERT_TRUE(filled);
    EXPECT_EQ((*filled)[5], "187.02");

    // A stop's new stop price.
    c.send(with(place_order(501, "AAPL", "SELL", "10", "STP", "", "DAY"), {{kAux, "180"}}));
    ASSERT_TRUE(await_status(c, "501", "Submitted"));
    // Both stops, 180 and 181.5, are below the bid of 187.00, so the change does not trigger the
    // order.
    c.send(with(place_order(501, "AAPL", "SELL", "10", "STP", "", "DAY"), {{kAux, "181.5"}}));
    open = c.read_until("5", "501");
    ASSERT_TRUE(open);
    EXPECT_EQ((*open)[17], "181.5");
    EXPECT_EQ(market_.order_by_tws_id("DU1234567", 7, 501)->stop_price, 181.5);

    c.send(place_order(502, "AAPL", "BUY", "10", "LMT", "170", "DAY"));
    ASSERT_TRUE(await_status(c, "502", "Submitted"));
    EXPECT_EQ(cancel_story(c, "502"), (std::vector<std::string>{"3 Cancelled", "4 202"}));

    struct Case {
        const char* name;
        Fields request;
        const char* code;
    };
    // The cases use the three orders left from above: 500 is filled (104), 502 is cancelled (161)
    // and 501 still works. For 501 the side, the symbol and the order type cannot be changed
    // (105), and a stop of 181.505 is off the tick (110).
    const Case cases[] = {
        {"a filled order", place_order(500, "AAPL", "BUY", "12", "LMT", "186", "DAY"), "104"},
        {"a cancelled order", place_order(502, "AAPL", "BUY", "10", "LMT", "171", "DAY"), "161"},
        {"another side", with(place_order(501, "AAPL", "BUY", "10", "STP", "", "DAY"), {{kAux, "190"}}), "105"},
        {"another symbol", with(place_order(501, "MSFT", "SELL", "10", "STP", "", "DAY"), {{kAux, "400"}}), "105"},
        {"another order type", place_order(501, "AAPL", "SELL", "10", "LMT", "190", "DAY"), "105"},
        {"a price off the tick", with(place_order(501, "AAPL", "SELL", "10", "STP", "", "DAY"), {{kAux, "181.505"}}),
         "110"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The snapshot's version is compared with the one after the refusal, so a partial change
        // to the order would be noticed even though the reply was an error.
        const auto before = market_.order_by_tws_id("DU1234567", 7, std::stoll(k.request[1]));
        c.send(k.request);
        auto e = c.read_until("4", "2");
        ASSERT_TRUE(e);
        EXPECT_EQ((*e)[2], k.request[1]);
        EXPECT_EQ((*e)[3], k.code);
        const auto after = market_.order_by_tws_id("DU1234567", 7, std::stoll(k.request[1]));
        EXPECT_EQ(after->version, before->version) << "nothing changed";
    }
}

namespace {

// reqMktData for a stock as the recorded clients write it (20 fields).
Fields mkt_data(std::int64_t id, const std::string& symbol) {
    return {"1", "11", std::to_string(id), "", symbol, "STK", "", "", "", "", "SMART", "", "USD", "", "", "0", "", "0",
            "0", ""};
}

// Everything the gateway sent before its answer to a reqCurrentTime sent now: a session answers in
// order, so that is all it had to say about what came before.
std::vector<Fields> drain(RawClient& c) {
    c.send({"49", "1"});
    std::vector<Fields> before;
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. The
    // currentTime answer itself is not part of the result.
    EXPECT_TRUE(c.read_until("49", std::nullopt, &before)) << "no currentTime answer";
    return before;
}

// The tickPrice messages of ticker `id`: tick type and price text, in arrival order.
std::vector<std::pair<std::string, std::string>> price_ticks(const std::vector<Fields>& messages, std::int64_t id) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : messages)
        if (m.size() > 4 && m[0] == "1" && m[2] == std::to_string(id)) out.emplace_back(m[3], m[4]);
    return out;
}

// How the gateway answered a market-data request for ticker `id`: "quoted", or the error code.
std::string market_data_answer(const std::vector<Fields>& messages, std::int64_t id) {
    // The first message that concerns the ticker decides. An empty string means the gateway said
    // nothing about it, which is the expected result after a cancel.
    for (const auto& m : messages) {
        if (m.size() > 3 && m[0] == "4" && m[2] == std::to_string(id)) return m[3];
        if (m.size() > 2 && m[0] == "1" && m[2] == std::to_string(id)) return "quoted";
    }
    return "";
}

}  // namespace

TEST_F(TwsGatewayTest, PreviousCloseFollowsTheFirstQuoteOncePerRequest) {
    struct Case {
        const char* name;
        const char* options;
        std::vector<std::string> first;  // bid, ask, last
        std::string close;
    };
    for (const auto& t : {Case{"live", "", {"1", "2", "4"}, "9"},
                          Case{"delayed", "--tws-delayed-market-data", {"66", "67", "68"}, "75"}}) {
        SCOPED_TRACE(t.name);
        start(t.options);
        RawClient c(port());
        ASSERT_GT(c.start(), 0);
        c.send({"59", "1", "3"});  // delayed where there is no live data
        c.send(mkt_data(7001, "AAPL"));
        c.send(mkt_data(7002, "AAPL"));  // a second request of the symbol has its own close
        // The answers to both requests are collected before the market moves, and a second drain
        // then waits for the ticks of the two steps.
        auto seen = drain(c);
        market_.step(2);
        for (auto& m : drain(c)) seen.push_back(std::move(m));

        const auto prev_close = market_.quote("AAPL")->prev_close;
        for (std::int64_t id : {7001, 7002}) {
            SCOPED_TRACE(id);
            const auto ticks = price_ticks(seen, id);
            ASSERT_GE(ticks.size(), 4u);
            EXPECT_EQ((std::vector<std::string>{ticks[0].first, ticks[1].first, ticks[2].first}), t.first);
            EXPECT_EQ(ticks[3].first, t.close) << "the close comes right after the first quote";
            EXPECT_DOUBLE_EQ(std::stod(ticks[3].second), prev_close);
            EXPECT_EQ(std::ranges::count(ticks, t.close, &std::pair<std::string, std::string>::first), 1)
                << "once per request";
            // One bid from the first quote and one for each of the two steps make three. Without
            // this, a gateway that stopped sending after the close would pass.
            EXPECT_EQ(std::ranges::count(ticks, t.first[0], &std::pair<std::string, std::string>::first), 3)
                << "the market's moves still came: the first bid and one per step";
        }
    }
}

TEST_F(TwsGatewayTest, MarketDataLinesAreLimitedAndACancelledTickerFreesItsLine) {
    for (const auto& [options, lines] :
         {std::pair<std::string, int>{"--tws-market-data-lines 2", 2}, std::pair<std::string, int>{"", 100}}) {
        SCOPED_TRACE(lines);
        start(options);
        RawClient c(port());
        ASSERT_GT(c.start(), 0);
        const std::vector<std::string> symbols{"AAPL", "MSFT", "TSLA", "NVDA", "SPY", "QQQ"};
        // Six symbols serve up to 100 tickers, id 1 being MSFT and id 6 AAPL again. Several
        // tickers share a symbol and still use a line each, so the limit counts requests and not
        // symbols.
        auto symbol = [&](std::int64_t id) { return symbols[static_cast<std::size_t>(id) % symbols.size()]; };
        for (std::int64_t id = 1; id <= lines; ++id) c.send(mkt_data(id, symbol(id)));
        auto seen = drain(c);
        for (std::int64_t id = 1; id <= lines; ++id) ASSERT_EQ(market_data_answer(seen, id), "quoted") << id;

        // The first id past the limit. In the second round it is 101, which happens to equal the
        // error code expected for it.
        const std::int64_t over = lines + 1;
        c.send(mkt_data(over, "AAPL"));
        seen = drain(c);
        EXPECT_EQ(market_data_answer(seen, over), "101");
        const auto refusal = std::ranges::find_if(
            seen, [&](const Fields& m) { return m.size() > 4 && m[0] == "4" && m[2] == std::to_string(over); });
        ASSERT_NE(refusal, seen.end());
        EXPECT_EQ((*refusal)[4], "Max number of tickers has been reached (" + std::to_string(lines) + ")");

        // Asking again under a running ticker's id takes no new line.
        c.send(mkt_data(lines, "QQQ"));
        EXPECT_EQ(market_data_answer(drain(c), lines), "quoted");
        // Cancelling a ticker that is not running frees nothing.
        c.send({"2", "1", "9999"});
        c.send(mkt_data(over, "AAPL"));
        seen = drain(c);
        EXPECT_EQ(market_data_answer(seen, 9999), "300");
        EXPECT_EQ(market_data_answer(seen, over), "101");
        // Cancelling a running one does.
        c.send({"2", "1", "1"});
        c.send(mkt_data(over, "AAPL"));
        seen = drain(c);
        EXPECT_EQ(market_data_answer(seen, 1), "") << "a cancel is not answered";
        EXPECT_EQ(market_data_answer(seen, over), "quoted");
        // The line freed by ticker 1 was taken by the request just before, so the next one is over
        // the limit again.
        c.send(mkt_data(over + 1, "AAPL"));
        EXPECT_EQ(market_data_answer(drain(c), over + 1), "101") << "and only the one";
    }
    // 0 and 1001 fall outside the accepted range and the last is no number. All three must fail
    // while the options are parsed, before a gateway exists.
    for (const char* bad : {"0", "1001", "many"}) {
        CLI::App app;
        sim::add_tws_gateway_options(app);
        EXPECT_THROW(app.parse(std::string("--tws-market-data-lines ") + bad), CLI::ParseError) << bad;
    }
}

TEST(TwsGatewayGeneratedInstruments, FoundDetailedQuotedAndTradedLikeTheOthers) {
    // Built without the fixture because this market needs a third option value, 50, which provides
    // the WL instruments. It is declared before the gateway and so outlives it.
    sim::Market market(sim::MarketOptions{1, 0ms, 50});
    CLI::App app;
    auto options = sim::add_tws_gateway_options(app);
    app.parse(std::string("--tws-server-version 193"));
    auto gateway = sim::start_tws_gateway(market, *options, 0);
    ASSERT_NE(gateway, nullptr);
    RawClient c(gateway->port());
    ASSERT_EQ(c.start(), 193);

    // The pattern WL04 matches exactly the ten symbols WL040 to WL049, hence the count of 10.
    c.send({"81", "1", "WL04"});
    auto samples = c.read_until("79");
    ASSERT_TRUE(samples);
    EXPECT_EQ((*samples)[2], "10");
    for (int n = 40; n <= 49; ++n) {
        const auto symbol = "WL0" + std::to_string(n);
        EXPECT_NE(std::ranges::find(*samples, symbol), samples->end()) << symbol;
    }

    const auto wl050 = *market.instrument("WL050");
    // The contract is named by its id alone and the symbol is left empty, so the gateway has to
    // find the instrument by that number.
    c.send({"9", "8", "2", std::to_string(wl050.con_id), "", "", "", "", "", "", "", "", "", "", "", "0", "", "", ""});
    auto details = c.read_until("10");
    ASSERT_TRUE(details);
    EXPECT_EQ((*details)[2], "WL050");
    EXPECT_NE(std::ranges::find(*details, std::to_string(wl050.con_id)), details->end());
    EXPECT_TRUE(c.read_until("52"));

    c.send(mkt_data(3, "WL050"));
    const auto ticks = price_ticks(drain(c), 3);
    // The market has not moved, so the first quote is all there is: bid, ask, last and the
    // previous close. For a generated instrument that close equals its start price.
    ASSERT_EQ(ticks.size(), 4u);
    EXPECT_DOUBLE_EQ(std::stod(ticks[0].second), market.quote("WL050")->bid);
    EXPECT_EQ(ticks[3].first, "9");
    EXPECT_DOUBLE_EQ(std::stod(ticks[3].second), wl050.start_price);

    c.send(place_order(401, "WL050", "BUY", "5", "MKT", "", "DAY"));
    std::vector<std::string> statuses;
    // Collects the statuses up to the fill. If the fill does not come, read_until gives up and the
    // comparison below fails.
    while (auto status = c.read_until("3", "401")) {
        statuses.push_back((*status)[2]);
        if (statuses.back() == "Filled") break;
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"Submitted", "Filled"}));
    EXPECT_EQ(market.position("DU1234567", "WL050")->quantity, 5);
    // There is no TearDown here, so the gateway is stopped by hand.
    gateway->stop();
}

TEST_F(TwsGatewayTest, RefusesAnOrderWithANoticeAloneAndSendsNoticesOnCommand) {
    start("--tws-server-version 193");
    RawClient c(port());
    ASSERT_EQ(c.start(), 193);
    gateway_->control(quote("AAPL", 187.00, 187.02));
    const std::string off_tick = "The price does not conform to the minimum price variation for this contract.";
    // The command waits for the next order of type STP, so the two limit orders sent first pass it
    // by.
    gateway_->control({{"tws_reject", {{"order_type", "STP"}, {"code", 110}, {"text", off_tick}}}});

    // A bracket whose stop, the order that was to transmit it, is refused: the entry and the target
    // go out without it, and nothing but the notice is said of the stop.
    c.send(with(place_order(900, "AAPL", "BUY", "100", "LMT", "180", "DAY"), {{kTransmit, "0"}}));
    c.send(with(place_order(901, "AAPL", "SELL", "100", "LMT", "188", "DAY"), {{kTransmit, "0"}, {kParent, "900"}}));
    c.send(with(place_order(902, "AAPL", "SELL", "100", "STP", "", "DAY"),
                {{kAux, "179.005"}, {kTransmit, "1"}, {kParent, "900"}}));
    std::vector<Fields> sent;
    // Order 901 can reach PreSubmitted only if the group was sent, so the refused stop must still
    // release the two orders kept for it.
    ASSERT_TRUE(await_status(c, "901", "PreSubmitted", &sent));
    EXPECT_EQ(order_story(sent, "902"), (std::vector<std::string>{"4 110"}));
    EXPECT_EQ(order_story(sent, "900"), (std::vector<std::string>{"5", "3 Submitted"}));
    for (const auto& m : sent)
        if (m[0] == "4" && m[2] == "902") {
            EXPECT_EQ(m[4], off_tick);
        }
    EXPECT_FALSE(market_.order_by_tws_id("DU1234567", 7, 902));

    // One refusal per command: the next stop goes.
    c.send(with(place_order(903, "AAPL", "SELL", "1", "STP", "", "DAY"), {{kAux, "150"}}));
    ASSERT_TRUE(await_status(c, "903", "Submitted"));

    for (int code : {1100, 1102, 100}) {
        // A notice sent on command belongs to no request, so its id field is -1, and the code and
        // text arrive as given.
        gateway_->control({{"tws_notice", {{"code", code}, {"text", "notice " + std::to_string(code)}}}});
        auto notice = c.read_until("4");
        ASSERT_TRUE(notice) << code;
        EXPECT_EQ((*notice)[2], "-1");
        EXPECT_EQ((*notice)[3], std::to_string(code));
        EXPECT_EQ((*notice)[4], "notice " + std::to_string(code));
    }
}

// The commission report of each fill charges IB's tiered stock rate (0.0035 a share, at least 0.35,
// at most 1% of the fill's value) and carries the realised P&L of a closing fill only: an opening
// one gets TWS's "not available".
TEST_F(TwsGatewayTest, CommissionReportsChargeTheTieredRate) {
    start("--tws-server-version 193");
    RawClient c(port());
    ASSERT_EQ(c.start(), 193);
    struct Case {
        std::string side, quantity;
        double bid, ask;
        double commission;
        std::string realized;  // as on the wire
    };
    // 1000 shares cost 3.5 and 200 cost 0.7 at the plain rate. Ten shares would cost 0.035 and are
    // raised to 0.35. One share at 5.00 shows that the cap beats the minimum: 1% of 5.00 is 0.05.
    // The sale closes the first row's purchase, so the order of rows matters, and its 500 is
    // (100.50 - 100.00) times 1000 with no commission taken off.
    const std::vector<Case> cases = {
        {"BUY", "1000", 99.98, 100.00, 3.5, "1.7976931348623157E308"},
        {"SELL", "1000", 100.50, 100.52, 3.5, "500"},
        {"BUY", "200", 49.98, 50.00, 0.7, "1.7976931348623157E308"},
        {"BUY", "10", 9.98, 10.00, 0.35, "1.7976931348623157E308"},
        {"BUY", "1", 4.99, 5.00, 0.05, "1.7976931348623157E308"},
    };
    int id = 300;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.side + " " + k.quantity);
        // Sets the touch directly on the market before the order is sent, since the market order
        // fills at the ask for a buy and at the bid for a sale.
        ASSERT_TRUE(market_.set_quote("MSFT", k.bid, k.ask, std::nullopt));
        c.send(place_order(id++, "MSFT", k.side, k.quantity, "MKT", "", "DAY"));
        ASSERT_TRUE(c.read_until("11"));
        auto report = c.read_until("59");
        ASSERT_TRUE(report);
        EXPECT_NEAR(std::stod((*report)[3]), k.commission, 1e-9);
        EXPECT_EQ((*report)[4], "USD");
        // The value for an opening fill is compared as exact wire text, while a real profit is
        // compared as a number with a small tolerance for rounding.
        if (k.realized.starts_with("1.79"))
            EXPECT_EQ((*report)[5], k.realized);
        else
            EXPECT_NEAR(std::stod((*report)[5]), std::stod(k.realized), 1e-6);
    }
}
