// The dxTrade connector against tessmoor-sim on 127.0.0.1: what arrives at the platform (headers in
// order, bodies, URLs), the login's outcomes, the REST operations, the stream, the initial windows'
// timing and TLS verification. Runs inside scripts/with-keyring (the login reads the credential store).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "dxtrade/auth.hpp"
#include "dxtrade/broker.hpp"
#include "dxtrade/http.hpp"
#include "dxtrade/stream.hpp"
#include "orders.hpp"
#include "process.hpp"
#include "tessmoor/connectors.hpp"
#include "tessmoor/credentials.hpp"
#include "tessmoor/records_json.hpp"

#ifndef TESSMOOR_SIM_PATH
#error "the dxTrade integration tests need tessmoor-sim"
#endif

namespace tessmoor::dxtrade {
namespace {

using namespace std::chrono_literals;
using tessmoor::testing::ChildProcess;
using tessmoor::testing::wait_until;

// Spelled out here rather than taken from the connector, so a changed Sec-CH-UA value there fails
// the header comparisons. The User-Agent below is the connector's own constant, so its comparison
// follows any change.
const std::string kChrome = R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
const std::string kUa = std::string(kUserAgent);

// One simulated platform on a free port.
class Sim {
public:
    // Starts the simulator as a child process and learns its address from it: port 0 lets the
    // system pick a free port, so the URL is unknown until the listeners are reported. The fixed
    // seed is the same for all tests here.
    explicit Sim(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--dxtrade-port", "0", "--seed", "7"};
        // A caller that brings its own --tick-ms keeps it, as the quiet-stream test does with 0;
        // otherwise 20 is filled in, so the flag is not passed twice.
        if (std::find(extra.begin(), extra.end(), "--tick-ms") == extra.end()) {
            args.push_back("--tick-ms");
            args.push_back("20");
        }
        args.insert(args.end(), extra.begin(), extra.end());
        process_ = std::make_unique<ChildProcess>(TESSMOOR_SIM_PATH, args);
        auto listeners = tessmoor::testing::read_sim_listeners(*process_, true, false);
        // url_ stays empty when no dxTrade listener was reported, which is why some tests assert
        // on url() before they log in.
        if (listeners.dxtrade_url) url_ = *listeners.dxtrade_url;
    }
    const std::string& url() const { return url_; }

    // Asks the simulator for what it has recorded so far. A failed fetch gives an empty array
    // instead of an error, so in the tests it shows up as a wrong number of requests.
    Json requests() const {
        auto r = agent_.send("GET", url_ + "/__sim/requests", {});
        if (!r || r->status != 200) return Json::array();
        return Json::parse(r->body);
    }
    void clear_requests() const { (void)agent_.send("DELETE", url_ + "/__sim/requests", {}); }
    // Changes the simulator's behaviour while it runs. ASSERT_TRUE leaves just this function on
    // failure; the calling test is marked as failed but goes on.
    void control(const Json& knobs) const {
        auto r = agent_.send("POST", url_ + "/__sim/control", {{"Content-Type", "application/json"}}, knobs.dump());
        ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
    }
    // The recorded requests whose target starts with `prefix`.
    std::vector<Json> requests_to(const std::string& prefix) const {
        // The match is on the start of the target, query included. "/" therefore matches all
        // paths, while "/api/orders/single" does not match the pre-check's
        // "/api/prospectiveMetrics/orders/single". The order of arrival is kept.
        std::vector<Json> out;
        for (const Json& r : requests())
            if (r.value("target", "").rfind(prefix, 0) == 0) out.push_back(r);
        return out;
    }
    std::string host() const { return url_.substr(url_.find("://") + 3); }

private:
    // Owns the simulator for the lifetime of this object. Members are destroyed in reverse order,
    // so agent_ goes before the process it talks to.
    std::unique_ptr<ChildProcess> process_;
    std::string url_;
    HttpAgent agent_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The simulator records headers as an array of [name, value] pairs, not as an object. That keeps
// their order and any repeated name, both of which expect_headers depends on.
Headers headers_of(const Json& request) {
    Headers out;
    for (const Json& h : request.at("headers"))
        out.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    return out;
}

// Compares names in order and values; an expected value of "*" matches any value.
void expect_headers(const Json& request, const Headers& expected) {
    // Names the request in failure output, since one test calls this helper for several requests.
    SCOPED_TRACE(request.value("method", "") + " " + request.value("target", ""));
    Headers got = headers_of(request);
    // Must be fatal: the loop indexes both lists with the same i. Comparing the sizes also catches
    // a header that was added or left out, and the dump shows the full list received.
    ASSERT_EQ(got.size(), expected.size()) << request.at("headers").dump();
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, expected[i].first) << "header #" << i;
        if (expected[i].second != "*") {
            EXPECT_EQ(got[i].second, expected[i].second) << got[i].first;
        }
    }
}

// Gives the first value under exactly this spelling of the name. The "<absent>" marker keeps a
// header that was not sent apart from one sent with an empty value; the test without a CSRF token
// needs that difference.
std::string header(const Json& request, const std::string& name) {
    for (const auto& [n, v] : headers_of(request))
        if (n == name) return v;
    return "<absent>";
}

// Builds the header list expected on the connector's REST calls: 7 entries, then the optional two,
// then 9, so 18 with both. Content-Length is left to the caller because it depends on the body and
// comes last.
Headers xhr(const std::string& base, const std::optional<std::string>& csrf, const std::optional<std::string>& tracking,
            const std::string& host) {
    Headers h = {{"Host", host},
                 {"User-Agent", kUa},
                 {"Content-Type", "application/json; charset=UTF-8"},
                 {"Accept", "*/*"},
                 {"Accept-Language", "en-US,en;q=0.9"},
                 {"Accept-Encoding", "gzip, deflate, br, zstd"},
                 {"X-Requested-With", "XMLHttpRequest"}};
    // Position matters here, since expect_headers compares index by index: both optional headers
    // sit between X-Requested-With and Sec-CH-UA. With nullopt the header is missing altogether,
    // not empty.
    if (csrf) h.emplace_back("X-CSRF-Token", *csrf);
    if (tracking) h.emplace_back("X-Atmosphere-tracking-id", *tracking);
    Headers rest = {{"Sec-CH-UA", kChrome},
                    {"Sec-CH-UA-Mobile", "?0"},
                    {"Sec-CH-UA-Platform", "\"Linux\""},
                    {"Sec-Fetch-Dest", "empty"},
                    {"Sec-Fetch-Mode", "cors"},
                    {"Sec-Fetch-Site", "same-origin"},
                    {"Origin", base},
                    {"Referer", base + "/"},
                    {"Cookie", "*"}};
    h.insert(h.end(), rest.begin(), rest.end());
    return h;
}

// Windows short enough for tests that do not examine them; the platform sends ACCOUNTS at once.
LoginTimings fast() {
    // With accounts present a login waits about the 300ms of the second window; without them the
    // first window runs out too, about 3.3s in all. The DxTiming tests bypass these values and
    // measure the defaults.
    LoginTimings t;
    t.stream.first_window = 3s;
    t.stream.second_window = 300ms;
    t.stream.idle_read = 200ms;
    t.switch_wait = 20ms;
    return t;
}

// Leaves login_command unset, so the login comes from the credential store that DxEnvironment
// fills. A test that wants the command sets it on the result.
Config config_for(const std::string& base, std::optional<std::string> account = std::nullopt, bool allow_live = false) {
    Config c;
    c.broker.base_url = base;
    c.account.id = std::move(account);
    c.account.allow_live = allow_live;
    return c;
}

// Puts demo/demo into the credential store before the first test runs, because the logins below
// read it from there. A fatal failure here keeps the tests from running at all. It replaces a
// login already stored, hence the separate keyring.
class DxEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        auto saved = save_credentials("demo", "demo");
        ASSERT_TRUE(saved) << saved.error().message() << " (run inside scripts/with-keyring)";
    }
};
// The variable exists for its initialiser: the registration happens during static initialisation,
// before RUN_ALL_TESTS. GoogleTest takes ownership of the object and deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new DxEnvironment);

// Reaches the connector's own members, such as tracking_id(), behind the general broker interface.
// The cast to a reference throws std::bad_cast for another broker type. The result is valid as
// long as the connection holds its broker.
const DxTradeBroker& dx(const BrokerConnection& c) {
    return dynamic_cast<const DxTradeBroker&>(*c.broker);
}

// ---- login ------------------------------------------------------------------------------------

TEST(DxLogin, EveryRequestCarriesItsHeaderSetInOrder) {
    // A known token, so the switch and order headers further down can be compared with it exactly.
    Sim sim({"--csrf", "tok-1"});
    ASSERT_FALSE(sim.url().empty());
    // Origin, Referer and the stream's path are compared with the bare base below, so a slash left
    // on the URL would fail there.
    auto connection = login_with(config_for(sim.url() + "//"), fast());  // trailing "/" change nothing
    ASSERT_TRUE(connection) << connection.error().message();
    const std::string& base = sim.url();

    // The prefix "/" selects all recorded requests, and the front one is the first that reached
    // the platform: the start page has to be loaded before the login is posted.
    auto pages = sim.requests_to("/");
    ASSERT_FALSE(pages.empty());
    const Json& page = pages.front();
    EXPECT_EQ(page.at("method"), "GET");
    EXPECT_EQ(page.at("target"), "/");
    // There is no Cookie, Origin or Referer in this list, and the sizes must match, so sending one
    // of them with the first page load would fail.
    expect_headers(page, {{"Host", sim.host()},
                          {"User-Agent", kUa},
                          {"Accept",
                           "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;"
                           "q=0.8"},
                          {"Accept-Language", "en-US,en;q=0.9"},
                          {"Accept-Encoding", "gzip, deflate, br, zstd"},
                          {"Sec-CH-UA", kChrome},
                          {"Sec-CH-UA-Mobile", "?0"},
                          {"Sec-CH-UA-Platform", "\"Linux\""},
                          {"Sec-Fetch-Dest", "document"},
                          {"Sec-Fetch-Mode", "navigate"},
                          {"Sec-Fetch-Site", "none"},
                          {"Sec-Fetch-User", "?1"},
                          {"Upgrade-Insecure-Requests", "1"}});

    auto logins = sim.requests_to("/api/auth/login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].at("method"), "POST");
    // Compared as text, not as parsed JSON, so key order and spacing count. The text is 37
    // characters long, which is the Content-Length expected below.
    EXPECT_EQ(logins[0].at("body"), R"({"password":"demo","username":"demo"})");
    // At this point there is neither a token nor a tracking id in the headers, although the start
    // page has already been read; an empty header in their place would fail as well.
    Headers login_headers = xhr(base, std::nullopt, std::nullopt, sim.host());
    login_headers.emplace_back("Content-Length", "37");
    expect_headers(logins[0], login_headers);

    auto upgrades = sim.requests_to("/client/connector");
    ASSERT_EQ(upgrades.size(), 1u);  // the stream's own account: switched to, not reconnected
    // The request line carries no scheme or host, so the expected target is the part of
    // stream_url() from "/client/" on, query included.
    EXPECT_EQ(upgrades[0].at("target"), stream_url(base).substr(stream_url(base).find("/client/")));
    // The key differs from one handshake to the next and the cookie values come from the platform,
    // so both are wildcards; the two cookie names are checked separately below.
    expect_headers(upgrades[0], {{"Host", sim.host()},
                                 {"Cookie", "*"},
                                 {"Origin", base},
                                 {"Connection", "Upgrade"},
                                 {"Upgrade", "websocket"},
                                 {"Sec-WebSocket-Version", "13"},
                                 {"Sec-WebSocket-Key", "*"}});
    EXPECT_NE(header(upgrades[0], "Cookie").find("JSESSIONID="), std::string::npos);
    EXPECT_NE(header(upgrades[0], "Cookie").find("DXSESSION="), std::string::npos);

    auto switches = sim.requests_to("/api/accounts/switch");
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].at("target"), "/api/accounts/switch?accountId=default:DEMO1");
    EXPECT_EQ(switches[0].at("body"), "");
    // The switch at login carries the token but no tracking id, unlike the orders placed later on.
    // Its body is empty, yet Content-Length: 0 is still expected.
    Headers switch_headers = xhr(base, "tok-1", std::nullopt, sim.host());
    switch_headers.emplace_back("Content-Length", "0");
    expect_headers(switches[0], switch_headers);

    const auto& broker = dx(*connection);
    // The length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(broker.tracking_id().size(), 36u);
    EXPECT_EQ(broker.account_id(), "default:DEMO1");
    // The connector and the state both hold the current account, and they have to agree after
    // login: orders use the first, while the second was filled from the stream.
    EXPECT_EQ(connection->state.current_account_id(), "default:DEMO1");
    EXPECT_FALSE(connection->state.positions().empty());
    EXPECT_FALSE(connection->state.orders().empty());
    EXPECT_TRUE(connection->state.metrics().has_value());

    // Drops the login's requests, so the counts below concern this one order.
    sim.clear_requests();
    auto placed = broker.place_order(
        tessmoor::testing::order_of("AAPL", "BUY", "MARKET", 1, std::nullopt, "DAY", std::nullopt, std::nullopt));
    ASSERT_TRUE(placed) << placed.error().message();
    auto prechecks = sim.requests_to("/api/prospectiveMetrics/orders/single");
    auto orders = sim.requests_to("/api/orders/single");
    ASSERT_EQ(prechecks.size(), 1u);
    ASSERT_EQ(orders.size(), 1u);
    std::string body = orders[0].at("body");
    // The pre-check gets the very same text as the order, requestId included, so one body has to
    // be built once and sent twice.
    EXPECT_EQ(prechecks[0].at("body"), body);
    // From here on both optional headers are present: the token from the start page and the
    // tracking id of the stream.
    Headers rest = xhr(base, "tok-1", broker.tracking_id(), sim.host());
    rest.emplace_back("Content-Length", std::to_string(body.size()));
    expect_headers(prechecks[0], rest);
    expect_headers(orders[0], rest);
    // Orders must belong to the same session as the stream, so the cookies may not change between
    // the two.
    EXPECT_EQ(header(orders[0], "Cookie"), header(upgrades[0], "Cookie"));
}

// With [broker] login_command set, the login comes from the command and the credential store is
// not read (it holds a different password here); a command that fails stops the login before
// anything is sent to the platform.
TEST(DxLogin, ALoginCommandGivesTheLoginInsteadOfTheCredentialStore) {
    // The simulator accepts this password instead of the stored "demo", so a login that fell back
    // to the store would be refused.
    Sim sim({"--password", "from-command"});
    ASSERT_FALSE(sim.url().empty());
    Config config = config_for(sim.url());
    // The doubled backslash leaves \n for printf itself to turn into a line break. The command's
    // first output line is the username, the second the password.
    config.broker.login_command = std::vector<std::string>{"printf", "demo\\nfrom-command\\n"};
    auto connection = login_with(config, fast());
    ASSERT_TRUE(connection) << connection.error().message();
    auto logins = sim.requests_to("/api/auth/login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].at("body"), R"({"password":"from-command","username":"demo"})");
    connection->broker->disconnect();

    // This command prints a usable login and then exits with 1, which shows that the exit status
    // decides and that the output of a failed command is not used.
    config.broker.login_command = std::vector<std::string>{"sh", "-c", "printf 'demo\\nfrom-command\\n'; exit 1"};
    auto failed = login_with(config, fast());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "config error: Login command `sh` failed with exit status 1");
    // Still the one request of the successful login above: the failed attempt added none.
    EXPECT_EQ(sim.requests_to("/api/auth/login").size(), 1u);
}

TEST(DxLogin, ConfiguredAccountIsSwitchedToOnAFreshStream) {
    Sim sim;
    auto connection = login_with(config_for(sim.url(), "default:DEMO2"), fast());
    ASSERT_TRUE(connection) << connection.error().message();
    // One upgrade for the session's own account and one after the switch to DEMO2. When the wanted
    // account is already the current one, a single stream is enough, as the first test of this
    // group shows.
    EXPECT_EQ(sim.requests_to("/client/connector").size(), 2u);
    EXPECT_EQ(sim.requests_to("/api/accounts/switch").size(), 1u);
    EXPECT_EQ(connection->state.current_account_id(), "default:DEMO2");
    EXPECT_EQ(dx(*connection).account_id(), "default:DEMO2");
}

// Runs a full login per row against a simulator started with the row's flags. Rows with an error
// compare its kind and the start of its text; the others must log in even though the platform
// misbehaves in some way.
TEST(DxLogin, FailuresAndTolerances) {
    struct Case {
        std::string name;
        std::vector<std::string> sim_flags;
        std::optional<std::string> account;
        bool allow_live;
        std::optional<CoreError::Kind> error;  // nullopt: login succeeds
        std::string text_start;                // the start of the error's display text
    };
    // An account whose kind is unknown counts as not being a paper account, so the row without
    // accounts is stopped by the same guard as the live one. A missing token, compressed answers
    // and a refused switch are tolerated.
    const Case cases[] = {
        {"wrong password",
         {"--password", "other"},
         std::nullopt,
         false,
         CoreError::Kind::LoginFailed,
         "login failed: Login failed: {\n  \"loginInfoTO\": {\n"},
        {"platform refuses",
         {"--login-fail"},
         std::nullopt,
         false,
         CoreError::Kind::LoginFailed,
         "login failed: Login failed: {"},
        {"live account without allow_live",
         {},
         "default:LIVE1",
         false,
         CoreError::Kind::LiveAccountGuard,
         "live account guard: account default:LIVE1 is not a paper account (paperMoney=Some(false))."},
        {"live account with allow_live", {}, "default:LIVE1", true, std::nullopt, ""},
        {"no accounts ever",
         {"--accounts-never"},
         std::nullopt,
         false,
         CoreError::Kind::LiveAccountGuard,
         "live account guard: account unknown is not a paper account (paperMoney=None)."},
        {"start page without token", {"--csrf-missing"}, std::nullopt, false, std::nullopt, ""},
        {"compressed answers", {"--gzip"}, std::nullopt, false, std::nullopt, ""},
        {"switch refused at login", {"--switch-status", "403"}, std::nullopt, false, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim(c.sim_flags);
        ASSERT_FALSE(sim.url().empty());
        ::testing::internal::CaptureStderr();
        auto connection = login_with(config_for(sim.url(), c.account, c.allow_live), fast());
        // Collected before the first assertion that can leave the test, because GoogleTest allows
        // one stderr capture at a time and the next row starts another.
        std::string err = ::testing::internal::GetCapturedStderr();
        // The search is case-sensitive: it finds the username and password "demo" but not the
        // account "default:DEMO1", which the log may name.
        EXPECT_EQ(err.find("demo"), std::string::npos) << err;  // neither password nor cookies
        EXPECT_EQ(err.find("JSESSIONID"), std::string::npos) << err;
        if (c.error) {
            ASSERT_FALSE(connection);
            EXPECT_EQ(connection.error().kind(), *c.error);
            // Just the start is compared, since the rest can hold the platform's own answer.
            EXPECT_EQ(connection.error().message().rfind(c.text_start, 0), 0u) << connection.error().message();
            continue;
        }
        ASSERT_TRUE(connection) << connection.error().message();
        if (c.name == "start page without token") {
            auto switches = sim.requests_to("/api/accounts/switch");
            ASSERT_EQ(switches.size(), 1u);
            // The header is still sent, with an empty value. Leaving it out would give "<absent>"
            // here.
            EXPECT_EQ(header(switches[0], "X-CSRF-Token"), "");
        }
        if (c.name == "switch refused at login") {
            // A refused switch to the session's own account is reported on stderr and does not end
            // the login.
            EXPECT_NE(err.find("[auth] switch_account got 403 for account default:DEMO1: "), std::string::npos) << err;
        }
    }
}

TEST(DxLogin, UnreachablePlatformIsAnHttpError) {
    // A copy is needed: sim.url() refers to a member of an object that is gone after the inner
    // block.
    std::string url;
    {
        Sim sim;  // a port that was just free and is closed again
        url = sim.url();
    }
    auto connection = login_with(config_for(url), fast());
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().kind(), CoreError::Kind::HttpError);
}

// ---- REST operations --------------------------------------------------------------------------

class DxRest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sim_ = new Sim();
        auto connection = login_with(config_for(sim_->url()), fast());
        ASSERT_TRUE(connection) << connection.error().message();
        // Reached after a successful login; otherwise connection_ stays null and the check in
        // SetUp fails the tests instead of letting them dereference it.
        connection_ = new BrokerConnection(std::move(*connection));
    }
    static void TearDownTestSuite() {
        // The connection goes first, while the platform it is connected to is still running.
        delete connection_;
        delete sim_;
    }
    void SetUp() override {
        ASSERT_NE(connection_, nullptr);
        // A knob set by an earlier test would otherwise stay in force for this one.
        sim_->control({{"precheck_status", 0}, {"rest_status", 0}, {"switch_status", 0}, {"gzip", false}});
        sim_->clear_requests();
    }
    const DxTradeBroker& broker() const { return dx(*connection_); }

    static Sim* sim_;
    static BrokerConnection* connection_;
};
Sim* DxRest::sim_ = nullptr;
BrokerConnection* DxRest::connection_ = nullptr;

TEST_F(DxRest, OrderBodiesAsReceived) {
    // The id is read from the platform instead of being written into the expected bodies, and it
    // has to exist because the first row uses it as an instrument id.
    auto aapl = broker().get_instrument("AAPL");
    ASSERT_TRUE(aapl && aapl->id) << (aapl ? "no id" : aapl.error().message());
    const std::string id = *aapl->id;
    struct Case {
        std::string side, type;
        double quantity;
        std::optional<double> limit;
        std::optional<std::string> effect, instrument;
        std::string expected_tail;  // the body after "legs":[ ... up to requestId
    };
    // First row: the id with a leading "+" is sent as a plain number, no effect becomes OPENING,
    // and a sale of 100 becomes -100. Second row: "4a" is not a number, so instrumentId is left
    // out; the limit of 1.0 is dropped for a MARKET order, and the bought 0.5 stays positive.
    const Case cases[] = {
        {"SELL", "LIMIT", 100, 150.0, std::nullopt, "+" + id,
         R"("legs":[{"instrumentId":)" + id +
             R"(,"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
             R"("limitPrice":150.0,"orderSide":"SELL","orderType":"LIMIT","quantity":-100,)"},
        {"BUY", "MARKET", 0.5, 1.0, std::string("CLOSING"), std::string("4a"),
         R"("legs":[{"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}],)"
         R"("orderSide":"BUY","orderType":"MARKET","quantity":0.5,)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        sim_->clear_requests();
        ::testing::internal::CaptureStderr();
        auto placed = broker().place_order(
            tessmoor::testing::order_of("AAPL", c.side, c.type, c.quantity, c.limit, "GTC", c.effect, c.instrument));
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(placed) << placed.error().message();
        auto orders = sim_->requests_to("/api/orders/single");
        ASSERT_EQ(orders.size(), 1u);
        std::string body = orders[0].at("body");
        // Pins the body from its first character up to the counter in requestId. The keys come in
        // alphabetical order, so accountId and directExchange stand before the legs.
        std::string prefix =
            R"({"accountId":"default:DEMO1","directExchange":false,)" + c.expected_tail + R"("requestId":"gwt-uid-)";
        EXPECT_EQ(body.rfind(prefix, 0), 0u) << body;
        // A requestId reads gwt-uid-, a counter, "-" and the tracking id. The counter depends on
        // the requests made before, so it is the one part left unchecked between this ending and
        // the prefix.
        std::string id_and_tif = "-" + broker().tracking_id() + R"(","timeInForce":"GTC"})";
        EXPECT_EQ(body.substr(body.size() - id_and_tif.size()), id_and_tif) << body;
        // The five "[order]" lines, written without TESSMOOR_DEBUG.
        EXPECT_NE(err.find("[order] payload: " + body + "\n"), std::string::npos) << err;
        EXPECT_NE(err.find("[order] POST " + sim_->url() + "/api/prospectiveMetrics/orders/single (pre-check)\n"),
                  std::string::npos);
        EXPECT_NE(err.find("[order] pre-check response: "), std::string::npos);
        EXPECT_NE(err.find("[order] POST " + sim_->url() + "/api/orders/single (order)\n"), std::string::npos);
    }
}

// An order and a close go to the account they name, whatever account the connector is on: a switch
// that lands while they are on their way must not move them.
TEST_F(DxRest, OrdersAndClosesGoToTheAccountTheyName) {
    // The expected list below relies on this starting account: a test that left the connector on
    // DEMO2 would make its second half wrong.
    ASSERT_EQ(broker().account_id(), "default:DEMO1");
    NewOrder order = tessmoor::testing::order_of("AAPL", "BUY", "LIMIT", 1, 1.0, "DAY", std::nullopt, std::nullopt);
    order.account = "default:DEMO2";
    auto placed = broker().place_order(order);
    ASSERT_TRUE(placed) << placed.error().message();
    (void)broker().close_position("default:DEMO2", "MSFT", "MSFT");
    // Without an account of their own, the connector's.
    order.account.clear();
    (void)broker().place_order(order);
    (void)broker().close_position("", "MSFT", "MSFT");

    std::vector<std::string> accounts;
    for (const Json& r : sim_->requests()) {
        const std::string target = r.at("target");
        // An exact comparison, so the pre-checks, which also travel with each order, do not get
        // into the list.
        if (target != "/api/orders/single" && target != "/api/positions/close") continue;
        const Json body = Json::parse(r.at("body").get<std::string>());
        // A close names its account inside positionKey, an order at the top level of its body.
        accounts.push_back(
            target + " " +
            (body.contains("positionKey") ? body["positionKey"] : body).at("accountId").get<std::string>());
    }
    EXPECT_EQ(accounts, (std::vector<std::string>{
                            "/api/orders/single default:DEMO2",
                            "/api/positions/close default:DEMO2",
                            "/api/orders/single default:DEMO1",
                            "/api/positions/close default:DEMO1",
                        }));
    // The working order left behind in the second account.
    const Json answer = Json::parse(placed->text, nullptr, false);
    // The answer is parsed without exceptions; text that is not JSON gives a value for which
    // is_object() is false, and the cancel is skipped. The order has to be cancelled in the
    // account it was placed in, not in the connector's current one.
    if (answer.is_object() && answer.contains("orderChainId"))
        (void)broker().cancel_order("default:DEMO2", answer["orderChainId"].dump());
}

TEST_F(DxRest, PrecheckFailureDoesNotStopTheOrder) {
    // Makes the pre-check alone fail. Its result is informative: the order is sent all the same,
    // and the failure is noted on stderr.
    sim_->control({{"precheck_status", 500}});
    ::testing::internal::CaptureStderr();
    auto placed = broker().place_order(
        tessmoor::testing::order_of("AAPL", "BUY", "LIMIT", 1, 1.0, "DAY", std::nullopt, std::nullopt));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(placed) << placed.error().message();
    EXPECT_FALSE(placed->text.empty());
    EXPECT_FALSE(placed->order_id.empty());
    // The journal keeps the platform's JSON; the screen says it in words.
    EXPECT_EQ(placed->text.front(), '{');
    // The words are made from the order id, so an answer whose id was not recognised would fail
    // here even if the raw text were kept.
    EXPECT_EQ(placed->shown(), "Order " + placed->order_id + " accepted");
    EXPECT_NE(err.find("[order] pre-check failed (continuing): HTTP 500 from "), std::string::npos) << err;
    EXPECT_EQ(sim_->requests_to("/api/orders/single").size(), 1u);
}

TEST_F(DxRest, RefusedRequestsAreHttpErrorsExceptTheAsksThatNeverFail) {
    sim_->control({{"rest_status", 500}});
    auto placed = broker().place_order(
        tessmoor::testing::order_of("AAPL", "BUY", "MARKET", 1, std::nullopt, "DAY", std::nullopt, std::nullopt));
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().kind(), CoreError::Kind::HttpError);
    // detail() starts straight with the HTTP status and the URL. It is compared up to the colon,
    // as the platform's answer follows.
    EXPECT_EQ(placed.error().detail().rfind("HTTP 500 from " + sim_->url() + "/api/orders/single: ", 0), 0u)
        << placed.error().detail();
    // Calls whose result the user depends on pass the refusal on.
    EXPECT_FALSE(broker().cancel_order("default:DEMO1", "1"));
    EXPECT_FALSE(broker().close_position("", "AAPL", "AAPL"));
    EXPECT_FALSE(broker().search_symbols("AA"));
    EXPECT_FALSE(broker().get_instrument("AAPL"));
    // These report success under the same setting. For a caller this means that success from them
    // does not prove that the platform accepted anything.
    EXPECT_TRUE(broker().subscribe_quotes({"AAPL"}));
    EXPECT_TRUE(broker().request_order_history(0, 1));
    // Success with an empty list, so emptiness alone does not tell a caller that the account has
    // no orders or positions.
    EXPECT_TRUE(broker().fetch_orders() && broker().fetch_orders()->empty());
    EXPECT_TRUE(broker().fetch_positions() && broker().fetch_positions()->empty());
    EXPECT_EQ(broker().broker_name(), "dxtrade");
}

TEST_F(DxRest, UrlsAndBodiesOfTheOtherOperations) {
    (void)broker().cancel_order("default:DEMO1", "a&b=c d");
    (void)broker().close_position("", "AAPL", "AAPL");
    (void)broker().subscribe_quotes({"AAPL", "MSFT"});
    (void)broker().request_order_history(-5, 1700000000000);
    (void)broker().search_symbols("A#");
    // The return values above are ignored, since this test is about what was sent, in the order of
    // the calls.
    Json requests = sim_->requests();
    std::vector<std::string> lines;
    std::map<std::string, std::string> bodies;
    for (const Json& r : requests) {
        lines.push_back(r.at("method").get<std::string>() + " " + r.at("target").get<std::string>());
        // Keyed by the line just added, which is method plus target; that is unique for the six
        // requests expected here.
        bodies[lines.back()] = r.at("body");
    }
    // In parameter values "&" becomes %26, "=" %3D, a space %20 and "#" %23; unescaped, they would
    // end the value or the query early. The colon of the account id stays as it is. One
    // subscribe_quotes call makes two PUTs, and the negative start time passes through unchanged.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "DELETE /api/orders/cancel?accountId=default:DEMO1&orderChainId=a%26b%3Dc%20d",
                         "POST /api/positions/close",
                         "PUT /api/instruments/subscribeInstrumentSymbols",
                         "PUT /api/marketdata",
                         "POST /api/orders/historyToOrders?from=-5&to=1700000000000",
                         "GET /api/suggest?text=A%23",
                     }));
    EXPECT_EQ(bodies["PUT /api/instruments/subscribeInstrumentSymbols"], R"({"instruments":["AAPL","MSFT"]})");
    EXPECT_EQ(bodies["PUT /api/marketdata"], R"({"symbolsToAdd":["AAPL","MSFT"],"symbolsToRemove":[]})");
    // The close was called with an empty account, so the connector's own account has to appear in
    // the key.
    const std::string close = bodies["POST /api/positions/close"];
    const std::string head = R"({"positionKey":{"accountId":"default:DEMO1","positionCode":"AAPL","symbol":"AAPL"},)"
                             R"("requestId":"gwt-uid-)";
    ASSERT_EQ(close.rfind(head, 0), 0u) << close;
    // The 4 is the counter's length, so it must have four digits; with the hyphen, the tracking id
    // and the two closing characters that makes 43 characters after the head.
    EXPECT_EQ(close.size(), head.size() + 4 + 1 + 36 + 2) << close;                        // n, "-", a UUID, "\"}"
    // The first request is the cancel, a DELETE without a body and hence without Content-Length:
    // the 7 + 2 + 9 headers that xhr() lists.
    EXPECT_EQ(requests[0].at("headers").size(), 18u) << requests[0].at("headers").dump();  // 16 + Host + User-Agent
}

TEST_F(DxRest, LookupsReadTheirAnswersAlsoCompressed) {
    for (bool gzip : {false, true}) {
        SCOPED_TRACE(gzip);
        // The same lookups run plain and then compressed, so a failure in the second round alone
        // points to the decompression.
        sim_->control({{"gzip", gzip}});
        auto suggestions = broker().search_symbols("AA");
        ASSERT_TRUE(suggestions) << suggestions.error().message();
        EXPECT_FALSE(suggestions->empty());
        auto instrument = broker().get_instrument("AAPL");
        ASSERT_TRUE(instrument) << instrument.error().message();
        EXPECT_EQ(instrument->symbol, "AAPL");
    }
}

TEST_F(DxRest, RefusedSwitchKeepsTheAccount) {
    sim_->control({{"switch_status", 403}});
    auto refused = broker().switch_account("default:DEMO2");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::HttpError);
    EXPECT_EQ(refused.error().detail().rfind(
                  "HTTP 403 from " + sim_->url() + "/api/accounts/switch?accountId=default:DEMO2: ", 0),
              0u)
        << refused.error().detail();
    // The account may change only after the platform has agreed: orders without an account of
    // their own go to this one, so an early change would send them to the wrong place.
    EXPECT_EQ(broker().account_id(), "default:DEMO1");

    sim_->control({{"switch_status", 0}});
    ASSERT_TRUE(broker().switch_account("default:DEMO2"));
    EXPECT_EQ(broker().account_id(), "default:DEMO2");
    // Back to the account of the shared login; other tests of this fixture expect default:DEMO1.
    ASSERT_TRUE(broker().switch_account("default:DEMO1"));
    EXPECT_EQ(broker().account_id(), "default:DEMO1");
}

// ---- the stream -------------------------------------------------------------------------------

// Receives until `pred` holds for an event or the deadline passes.
template <typename Pred>
bool receive_until(Receiver<BrokerEvent>& events, Pred pred, std::chrono::milliseconds timeout) {
    // Consumes events as it goes, so those before the match are lost to later calls. Waiting in
    // slices of 100ms lets the deadline be checked on a silent stream and can overrun it by about
    // one slice. False means either that the deadline passed or that the channel closed.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        BrokerEvent event;
        auto status = events.recv_for(event, 100ms);
        if (status == RecvStatus::Closed) return false;
        if (status == RecvStatus::Value && pred(event)) return true;
    }
    return false;
}

bool closed_within(Receiver<BrokerEvent>& events, std::chrono::milliseconds timeout) {
    // Discards events until the channel reports Closed. Events still queued do not count as an
    // end, so the loop has to read past them.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        BrokerEvent event;
        if (events.recv_for(event, 100ms) == RecvStatus::Closed) return true;
    }
    return false;
}

TEST(DxStream, FramesBecomeEventsUntilTheSocketCloses) {
    Sim sim;
    auto connection = login_with(config_for(sim.url()), fast());
    ASSERT_TRUE(connection) << connection.error().message();
    // Events are delivered through this receiver from here on; the login itself has already used
    // up the stream's initial windows.
    auto events = connection->stream_starter->start();
    ASSERT_TRUE(events);
    EXPECT_FALSE(connection->stream_starter->start());  // one-shot

    ASSERT_TRUE(connection->broker->subscribe_quotes({"MSFT"}));
    EXPECT_TRUE(receive_until(
        *events,
        [](const BrokerEvent& e) {
            // std::get_if gives null for the other kinds of event, so p has to be tested before
            // the symbol is read.
            auto* p = std::get_if<event::PriceUpdate>(&e);
            return p && p->symbol == "MSFT";
        },
        10s));

    ASSERT_TRUE(connection->broker->place_order(
        tessmoor::testing::order_of("MSFT", "BUY", "MARKET", 1, std::nullopt, "DAY", std::nullopt, std::nullopt)));
    EXPECT_TRUE(receive_until(
        *events, [](const BrokerEvent& e) { return std::holds_alternative<event::Orders>(e); }, 10s));

    // Closes the stream from the platform's side. The consumer learns of it by the channel
    // closing, after any events still queued.
    sim.control({{"drop_stream_after", 3}});
    EXPECT_TRUE(closed_within(*events, 15s));
}

TEST(DxStream, QuietStreamSendsStreamIdle) {
    // With ticks and heartbeats off, the stream falls silent. StreamIdle then depends on the
    // idle_read of 200ms from fast(), well within the 10s allowed.
    Sim sim({"--tick-ms", "0", "--heartbeat-ms", "0"});
    auto connection = login_with(config_for(sim.url()), fast());
    ASSERT_TRUE(connection) << connection.error().message();
    auto events = connection->stream_starter->start();
    ASSERT_TRUE(events);
    EXPECT_TRUE(receive_until(
        *events, [](const BrokerEvent& e) { return std::holds_alternative<event::StreamIdle>(e); }, 10s));
}

TEST(DxStream, SocketClosedDuringTheFirstWindowStillLogsIn) {
    Sim sim({"--close-in-window-ms", "100", "--accounts-never"});
    // allow_live must be true here: without accounts the guard cannot see a paper account and
    // would refuse the login before the closed socket mattered.
    auto connection = login_with(config_for(sim.url(), std::nullopt, true), fast());
    ASSERT_TRUE(connection) << connection.error().message();
    EXPECT_FALSE(connection->state.current_account());
    // Starting still succeeds on a stream that has already ended; the end is reported as a closed
    // channel, the same way as for a later break.
    auto events = connection->stream_starter->start();
    ASSERT_TRUE(events);
    EXPECT_TRUE(closed_within(*events, 5s));
}

// ---- window timing (real windows; slow, so only these two) ------------------------------------

// Logs in over plain HTTP and returns the session cookie header.
std::string session_cookie(const Sim& sim) {
    // Goes through the steps of a login by hand, without the connector's windows and account
    // switch, so that connect_stream can be timed alone. Cookies are collected from both answers,
    // as the login may add to those of the start page.
    HttpAgent agent;
    CookieMap jar;
    auto page = agent.send("GET", sim.url(), start_page_headers());
    // ASSERT_TRUE cannot be used in a function that returns a value, hence the check for an answer
    // before its cookies are read.
    EXPECT_TRUE(page);
    if (page) capture_cookies(jar, page->set_cookies);
    auto posted =
        agent.send("POST", sim.url() + "/api/auth/login", xhr_headers(sim.url(), std::nullopt, cookie_header(jar)),
                   std::string(R"({"password":"demo","username":"demo"})"));
    EXPECT_TRUE(posted && posted->status == 200);
    if (posted) capture_cookies(jar, posted->set_cookies);
    return cookie_header(jar);
}

TEST(DxTiming, WindowsEndAfterThreeSecondsWithAccountsAndTwelvePlusThreeWithout) {
    struct Case {
        std::vector<std::string> flags;
        std::chrono::milliseconds at_least, at_most;
        bool accounts;
    };
    // With accounts the second window of 3s is all that is waited for. Without them the first 12s
    // pass in full before it: 12 + 3 = 15s. The upper bounds leave 2.5s for starting up and a busy
    // machine.
    const Case cases[] = {
        {{}, 3000ms, 5500ms, true},
        {{"--accounts-never"}, 15000ms, 17500ms, false},
    };
    for (const auto& c : cases) {
        Sim sim(c.flags);
        // Fetched before the clock starts, so the HTTP login does not count towards the measured
        // time.
        std::string cookie = session_cookie(sim);
        auto start = std::chrono::steady_clock::now();
        // No timings are passed, so the connector's default windows apply.
        auto stream = connect_stream(sim.url(), cookie);
        // The cast cuts off fractions: 2999.9ms counts as 2999 and misses the lower bound, so a
        // window may not end even slightly early.
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        ASSERT_TRUE(stream) << stream.error().message();
        EXPECT_GE(took, c.at_least);
        EXPECT_LE(took, c.at_most);
        EXPECT_EQ(stream->state.current_account().has_value(), c.accounts);
        EXPECT_EQ(stream->tracking_id.size(), 36u);
    }
}

TEST(DxTiming, StreamWithoutSessionIsRefusedWithTheStatus) {
    Sim sim;
    // A session the platform does not know. The refusal comes as the answer to the upgrade
    // request, so it has to be reported with its HTTP status and not as a stream without accounts.
    auto stream = connect_stream(sim.url(), "JSESSIONID=nope");
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().kind(), CoreError::Kind::WebSocketError);
    EXPECT_EQ(stream.error().detail().rfind("HTTP error: 401", 0), 0u) << stream.error().detail();
}

// ---- TLS ----------------------------------------------------------------------------------------

TEST(DxTls, SelfSignedPlatformIsRefusedForHttpsAndWss) {
    // The process id keeps test processes running at the same time out of each other's folder.
    auto dir = std::filesystem::temp_directory_path() / ("tessmoor-dx-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string cert = (dir / "cert.pem").string();
    std::string key = (dir / "key.pem").string();
    // -nodes leaves the key without a passphrase and -subj answers the questions openssl would
    // ask, so the command runs unattended. The quotes keep paths with spaces whole.
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout '" + key +
                          "' -out '" + cert + "' >/dev/null 2>&1";
    // Fails here when openssl is missing or refuses, before the simulator is started with files
    // that do not exist.
    ASSERT_EQ(std::system(command.c_str()), 0);
    {
        Sim sim({"--tls-cert", cert, "--tls-key", key});
        // Confirms that the simulator really speaks TLS; over plain HTTP the checks below would
        // not test the certificate.
        ASSERT_EQ(sim.url().rfind("https://", 0), 0u) << sim.url();

        auto connection = login_with(config_for(sim.url()), fast());
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error().kind(), CoreError::Kind::HttpError);
        // The kind alone would also fit an unreachable platform; the word in the detail shows that
        // the certificate was the reason.
        EXPECT_NE(connection.error().detail().find("certificate"), std::string::npos) << connection.error().detail();

        // login_with stops at its first HTTPS request, so the WebSocket side has to be tried
        // directly. The empty cookie does not matter, because the TLS handshake comes before the
        // upgrade request.
        auto stream = connect_stream(sim.url(), "");
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error().kind(), CoreError::Kind::WebSocketError);
        EXPECT_NE(stream.error().detail().find("certificate"), std::string::npos) << stream.error().detail();
    }
    // Runs after the inner block, when the simulator that was given these files is gone.
    std::filesystem::remove_all(dir);
}

// The configured text may be the full id or the name shown on screen. When no account matches or
// the switch is refused, login still succeeds on the session's own account, and account_note
// carries the reason.
TEST(DxLogin, ConfiguredAccountMatchesItsIdOrTheNameOnScreen) {
    using Reason = AccountNote::Reason;
    struct Case {
        std::string configured;
        std::vector<std::string> sim_flags;
        std::string current;              // the session's account after login
        std::optional<AccountNote> note;  // what the screen must be told
    };
    // "DEMO2" finds default:DEMO2, but "demo2" does not: case counts. The last row names an
    // existing account that the platform refuses, so the reason is Refused instead of NotOfLogin.
    // The note holds the configured text first and the account connected to second.
    const Case cases[] = {
        {"default:DEMO2", {}, "default:DEMO2", std::nullopt},
        {"DEMO2", {}, "default:DEMO2", std::nullopt},
        {"DEMO9", {}, "default:DEMO1", AccountNote{"DEMO9", "DEMO1", Reason::NotOfLogin}},
        {"demo2", {}, "default:DEMO1", AccountNote{"demo2", "DEMO1", Reason::NotOfLogin}},
        {"DEMO2", {"--switch-status", "400"}, "default:DEMO1", AccountNote{"DEMO2", "DEMO1", Reason::Refused}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured + (c.sim_flags.empty() ? "" : " refused"));
        Sim sim(c.sim_flags);
        ::testing::internal::CaptureStderr();
        auto connection = login_with(config_for(sim.url(), c.configured), fast());
        (void)::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(connection) << connection.error().message();
        // After a refused switch both the state and the connector must still be on the old
        // account.
        EXPECT_EQ(connection->state.current_account_id(), c.current);
        // Orders go where the screen says: never to the account that could not be made current.
        EXPECT_EQ(dx(*connection).account_id(), c.current);
        // Compares the optional as a whole, so a note given where none is due fails as well as a
        // missing one.
        EXPECT_EQ(connection->account_note, c.note);
    }
    // The two reasons differ in wording, so a mistyped id can be told from an account that exists
    // but was refused; both end with the account now in use.
    EXPECT_EQ(AccountNote({"DEMO9", "DEMO1", Reason::NotOfLogin}).text(),
              "[account] id DEMO9 is not an account of this login \u2014 connected to DEMO1");
    EXPECT_EQ(AccountNote({"DEMO2", "DEMO1", Reason::Refused}).text(),
              "[account] id DEMO2 could not be made current \u2014 connected to DEMO1");
}

}  // namespace
}  // namespace tessmoor::dxtrade
