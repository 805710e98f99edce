// TradingState::apply: which account's data the trader sees, the pending maps, the metrics cache,
// symbol fill-in and partial price updates — and the "[state]" lines when diagnostics are on.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <map>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tessmoor/state.hpp"

namespace tessmoor {
namespace {

// The id doubles as the account code, so a test names an account with one string. Accounts are
// paper money unless the caller passes false or std::nullopt.
DxTradeAccount account(const std::string& id, std::optional<bool> paper = true) {
    DxTradeAccount a;
    a.id = id;
    a.accountCode = id;
    a.paperMoney = paper;
    return a;
}

Order order(const std::string& id) {
    Order o;
    o.orderId = id;
    return o;
}

Position position(const std::string& symbol) {
    Position p;
    p.symbol = symbol;
    p.quantity = 1;
    return p;
}

AccountMetrics metrics(double equity) {
    AccountMetrics m;
    m.equity = equity;
    return m;
}

// Builds the event that sets the current account and the list of known ones. Without `current` the
// event says that no account is current. `current` is not added to `ids`: a test that later
// switches to an account has to list it there itself.
event::Accounts accounts_event(std::optional<std::string> current, std::vector<std::string> ids) {
    event::Accounts e;
    if (current) e.current = account(*current);
    for (const auto& id : ids) e.available.push_back(account(id));
    return e;
}

TEST(TradingState, NewStateIsEmpty) {
    TradingState s;
    EXPECT_FALSE(s.current_account_id());
    EXPECT_FALSE(s.metrics());
    EXPECT_TRUE(s.accounts().empty());
    EXPECT_TRUE(s.orders().empty());
    EXPECT_TRUE(s.positions().empty());
    EXPECT_TRUE(s.quotes().empty());
}

// Orders and positions by (current account, event account id).
TEST(TradingState, SnapshotsFollowTheCurrentAccount) {
    // One row per pairing of current account and event account id. `shown` expects the event's
    // data in the visible lists and `pending` expects it in the pending maps; a row with both
    // false expects the data to be gone.
    struct Case {
        const char* name;
        std::optional<std::string> current;
        std::string event_account;
        bool shown;
        bool pending;
    };
    const Case cases[] = {
        {"no current, named account is buffered", std::nullopt, "B", false, true},
        {"no current, empty id replaces", std::nullopt, "", true, false},
        {"current A, same id replaces", "A", "A", true, false},
        {"current A, empty id replaces", "A", "", true, false},
        {"current A, other id is dropped", "A", "B", false, false},
        {"current A, id differs in case is dropped", "A", "a", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TradingState s;
        // Rows without a current account skip the Accounts event altogether, so the state is still
        // as constructed. Both A and B are listed as available, so B's data is dropped because B
        // is not current, not because B is unknown.
        if (c.current) s.apply(accounts_event(c.current, {"A", "B"}));
        s.apply(event::Orders{c.event_account, {order("1")}});
        s.apply(event::Positions{c.event_account, {position("AAPL")}});
        EXPECT_EQ(s.orders().size(), c.shown ? 1u : 0u);
        EXPECT_EQ(s.positions().size(), c.shown ? 1u : 0u);
        // Looked up under the event's own id. The empty id must not appear as a key here either,
        // since its data goes straight to the visible list.
        EXPECT_EQ(s.pending_orders().count(c.event_account), c.pending ? 1u : 0u);
        EXPECT_EQ(s.pending_positions().count(c.event_account), c.pending ? 1u : 0u);
    }
}

TEST(TradingState, OrdersForOtherAccountKeepCurrentOrders) {
    TradingState s;
    s.apply(accounts_event("A", {"A", "B"}));
    s.apply(event::Orders{"A", {order("a1")}});
    // B gets two orders against A's one, so a replaced list (2) or an appended one (3) would fail
    // the size check below.
    s.apply(event::Orders{"B", {order("b1"), order("b2")}});
    ASSERT_EQ(s.orders().size(), 1u);
    EXPECT_EQ(s.orders()[0].orderId, "a1");
}

TEST(TradingState, BufferedDataAppliesWhenItsAccountBecomesCurrent) {
    TradingState s;
    s.apply(event::Orders{"B", {order("b1")}});
    s.apply(event::Positions{"B", {position("MSFT")}});
    s.apply(event::Orders{"C", {order("c1")}});
    // One event does three things here: it makes B current, moves B's buffered orders and
    // positions into the visible lists and drops what was buffered for C. That is why both pending
    // maps end up empty although C never became current.
    s.apply(accounts_event("B", {"B", "C"}));
    ASSERT_EQ(s.orders().size(), 1u);
    EXPECT_EQ(s.orders()[0].orderId, "b1");
    ASSERT_EQ(s.positions().size(), 1u);
    EXPECT_TRUE(s.pending_orders().empty());
    EXPECT_TRUE(s.pending_positions().empty());
}

TEST(TradingState, BufferedDataOfAnotherAccountIsDiscarded) {
    TradingState s;
    s.apply(event::Orders{"B", {order("b1")}});
    s.apply(accounts_event("C", {"B", "C"}));
    EXPECT_TRUE(s.orders().empty());
    EXPECT_TRUE(s.pending_orders().empty());
    // B is in the available list, so the switch itself succeeds. Its orders were thrown away when
    // C became current, and B's list stays empty until a new snapshot arrives.
    s.apply(event::AccountSwitched{"B"});
    EXPECT_EQ(s.current_account_id(), "B");
    EXPECT_TRUE(s.orders().empty()) << "discarded orders must not come back";
}

TEST(TradingState, RepeatedAccountsKeepListsButEmptyPendingMaps) {
    TradingState s;
    s.apply(accounts_event("A", {"A"}));
    s.apply(event::Orders{"A", {order("1")}});
    s.apply(event::Positions{"A", {position("AAPL")}});
    s.apply(event::AccountMetrics{metrics(10), "A"});
    // The same current account again, now with a longer list. Orders, positions and metrics of A
    // survive, while the account list is replaced: one entry before, two after.
    s.apply(accounts_event("A", {"A", "B"}));
    EXPECT_EQ(s.orders().size(), 1u);
    EXPECT_EQ(s.positions().size(), 1u);
    ASSERT_TRUE(s.metrics());
    EXPECT_EQ(s.accounts().size(), 2u);
}

TEST(TradingState, AccountsChangeEmptiesListsAndTakesCachedMetrics) {
    TradingState s;
    s.apply(accounts_event("A", {"A", "B"}));
    s.apply(event::AccountMetrics{metrics(1), "A"});
    // B's metrics arrive while A is current. They go to the cache without touching what is shown,
    // so the equity checked below is still A's 1.
    s.apply(event::AccountMetrics{metrics(2), "B"});
    s.apply(event::Orders{"A", {order("1")}});
    ASSERT_EQ(s.metrics()->equity, 1);

    // A changed current account empties the order list at once, since A's orders must not show
    // under B. The metrics come from the cache, so B's equity of 2 is there without a new metrics
    // event.
    s.apply(accounts_event("B", {"A", "B"}));
    EXPECT_TRUE(s.orders().empty());
    ASSERT_TRUE(s.metrics());
    EXPECT_EQ(s.metrics()->equity, 2);

    // An Accounts event without a current account clears the current id and the shown metrics,
    // even though both accounts still have cached ones.
    s.apply(accounts_event(std::nullopt, {"A", "B"}));
    EXPECT_FALSE(s.current_account_id());
    EXPECT_FALSE(s.metrics());
}

TEST(TradingState, MetricsForOtherAccountAreCachedAndShownAfterSwitch) {
    TradingState s;
    s.apply(accounts_event("A", {"A", "B"}));
    s.apply(event::AccountMetrics{metrics(1), "A"});
    s.apply(event::AccountMetrics{metrics(2), "B"});
    EXPECT_EQ(s.metrics()->equity, 1);
    // The same cache lookup as after an Accounts event, reached through AccountSwitched: B's
    // metrics came in before the switch and show right after it.
    s.apply(event::AccountSwitched{"B"});
    ASSERT_TRUE(s.metrics());
    EXPECT_EQ(s.metrics()->equity, 2);
}

TEST(TradingState, MetricsWithEmptyAccountAreShownNotCached) {
    TradingState s;
    s.apply(accounts_event("A", {"A"}));
    // With no account id there is no key to cache under. The metrics are taken as the current
    // account's and shown directly.
    s.apply(event::AccountMetrics{metrics(5), ""});
    ASSERT_TRUE(s.metrics());
    EXPECT_EQ(s.metrics()->equity, 5);
    EXPECT_TRUE(s.metrics_cache().empty());
}

TEST(TradingState, AccountSwitchedRules) {
    TradingState s;
    s.apply(accounts_event("A", {"A", "B"}));
    s.apply(event::Orders{"A", {order("1")}});

    s.apply(event::AccountSwitched{"Z"});  // unknown: nothing changes
    EXPECT_EQ(s.current_account_id(), "A");
    EXPECT_EQ(s.orders().size(), 1u);

    // Switching to the account that is already current still reads the metrics from the cache.
    // None arrived in this test, so there are none to show, but the order is kept.
    s.apply(event::AccountSwitched{"A"});  // same: lists kept, metrics from cache (none)
    EXPECT_EQ(s.orders().size(), 1u);
    EXPECT_FALSE(s.metrics());

    s.apply(event::AccountSwitched{"B"});
    EXPECT_EQ(s.current_account_id(), "B");
    EXPECT_TRUE(s.orders().empty());
}

TEST(TradingState, PositionsTakeSymbolFromKnownInstrument) {
    TradingState s;
    Instrument inst;
    inst.id = "42";
    inst.symbol = "AAPL";
    Position keyed;
    // The key links a position to an instrument by id: "42" matches the instrument above, "7"
    // matches none. `named` has key "42" as well but brings its own symbol.
    keyed.positionKey = PositionKey{"42", std::nullopt};
    Position unknown;
    unknown.positionKey = PositionKey{"7", std::nullopt};
    Position named = position("MSFT");
    named.positionKey = PositionKey{"42", std::nullopt};

    // The empty account id lets the snapshot through although no account is current, so the test
    // needs no Accounts event.
    s.apply(event::Positions{"", {keyed}});
    EXPECT_FALSE(s.positions()[0].symbol) << "instrument not known yet";

    s.apply(event::Instruments{{inst}});
    EXPECT_FALSE(s.positions()[0].symbol) << "only the next snapshot is filled";

    // The fill-in touches absent symbols only: the first position gets AAPL through id 42, the
    // second finds no instrument, and the third keeps MSFT although its key leads to AAPL.
    s.apply(event::Positions{"", {keyed, unknown, named}});
    EXPECT_EQ(s.positions()[0].symbol, "AAPL");
    EXPECT_FALSE(s.positions()[1].symbol);
    EXPECT_EQ(s.positions()[2].symbol, "MSFT");
}

TEST(TradingState, InstrumentsReplaceBySymbolInPlace) {
    TradingState s;
    Instrument a;
    a.symbol = "AAPL";
    a.description = "old";
    Instrument b;
    b.symbol = "MSFT";
    Instrument none1, none2;
    none1.description = "x";
    none2.description = "y";
    s.apply(event::Instruments{{a, b, none1}});
    a.description = "new";
    // Index 0 is replaced through its symbol AAPL and index 2 through its absent symbol; MSFT is
    // not in the event and stays. The count remains 3, so an update neither appends known entries
    // nor removes missing ones.
    s.apply(event::Instruments{{a, none2}});
    ASSERT_EQ(s.instruments().size(), 3u);
    EXPECT_EQ(s.instruments()[0].description, "new");
    EXPECT_EQ(s.instruments()[1].symbol, "MSFT");
    EXPECT_EQ(s.instruments()[2].description, "y") << "two absent symbols count as the same";
}

TEST(TradingState, PriceUpdatesMergeValues) {
    TradingState s;
    s.apply(event::PriceUpdate{"AAPL", 1.0, 1.1, std::nullopt});
    // Absent values mean "unchanged", not "cleared": this update sets only last, and bid 1.0 and
    // ask 1.1 from the first one remain.
    s.apply(event::PriceUpdate{"AAPL", std::nullopt, std::nullopt, 1.05});
    const Quote* q = s.quote("AAPL");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->bid, 1.0);
    EXPECT_EQ(q->ask, 1.1);
    EXPECT_EQ(q->last, 1.05);
    EXPECT_EQ(s.quote("MSFT"), nullptr);
}

TEST(TradingState, DelayedMarkerAndUnavailableQuotes) {
    TradingState s;
    // A marker alone makes no quote; it sticks to one that has prices until a tick says otherwise.
    s.apply(event::PriceUpdate{"AAPL", std::nullopt, std::nullopt, std::nullopt, true});
    EXPECT_EQ(s.quote("AAPL"), nullptr);
    s.apply(event::PriceUpdate{"AAPL", 1.0, std::nullopt, std::nullopt, true});
    // This tick does not mention the delayed marker, so the marker from the previous update stays.
    // Only the explicit false further down clears it, and the bid of 1.0 outlives all of these
    // updates.
    s.apply(event::PriceUpdate{"AAPL", std::nullopt, 1.1, std::nullopt});
    ASSERT_NE(s.quote("AAPL"), nullptr);
    EXPECT_TRUE(s.quote("AAPL")->delayed);
    s.apply(event::PriceUpdate{"AAPL", std::nullopt, std::nullopt, 1.05, false});
    EXPECT_FALSE(s.quote("AAPL")->delayed);
    EXPECT_EQ(s.quote("AAPL")->bid, 1.0);
    // No prices any more: the quote goes, so that nothing is priced from it; other symbols stay.
    s.apply(event::PriceUpdate{"MSFT", 2.0, 2.1, std::nullopt});
    s.apply(event::QuoteUnavailable{"AAPL", "not subscribed"});
    EXPECT_EQ(s.quote("AAPL"), nullptr);
    EXPECT_NE(s.quote("MSFT"), nullptr);
    // Declaring a symbol unavailable that has no quote changes nothing: MSFT is the one quote
    // left.
    s.apply(event::QuoteUnavailable{"NONE", ""});
    EXPECT_EQ(s.quotes().size(), 1u);
}

TEST(TradingState, AWithdrawnSideLeavesTheQuoteUntilItsNextPrice) {
    // Makes an update for AAPL that carries no prices, only the marks for the sides that are
    // withdrawn.
    auto withdraw = [](bool bid, bool ask, bool last) {
        event::PriceUpdate u{"AAPL"};
        u.bid_withdrawn = bid;
        u.ask_withdrawn = ask;
        u.last_withdrawn = last;
        return u;
    };
    TradingState s;
    // A withdrawal alone makes no quote: there was nothing to show.
    s.apply(withdraw(false, true, false));
    EXPECT_EQ(s.quote("AAPL"), nullptr);

    s.apply(event::PriceUpdate{"AAPL", 10.0, 10.1, 10.05});
    s.apply(withdraw(false, true, false));
    ASSERT_NE(s.quote("AAPL"), nullptr);
    // The last two values are the withdrawn marks of bid and ask. The ask is emptied and marked,
    // while bid and last keep their prices.
    EXPECT_EQ(*s.quote("AAPL"), (Quote{10.0, std::nullopt, 10.05, false, false, true}));
    // Another side's price leaves the withdrawal in force; the side's own next price ends it.
    s.apply(event::PriceUpdate{"AAPL", 10.02, std::nullopt, std::nullopt});
    EXPECT_EQ(*s.quote("AAPL"), (Quote{10.02, std::nullopt, 10.05, false, false, true}));
    s.apply(event::PriceUpdate{"AAPL", std::nullopt, 10.12, std::nullopt});
    EXPECT_EQ(*s.quote("AAPL"), (Quote{10.02, 10.12, 10.05, false, false, false}));
    // Every side withdrawn: no price is left, the quote stays to show so.
    s.apply(withdraw(true, true, true));
    // Bid and ask are emptied and marked. The withdrawn last is emptied too, but the expected
    // quote names no mark for it.
    EXPECT_EQ(*s.quote("AAPL"), (Quote{std::nullopt, std::nullopt, std::nullopt, false, true, true}));
    EXPECT_FALSE(s.quote("AAPL")->has_price());
}

TEST(TradingState, ShortLocateDestinationsAndIdle) {
    TradingState s;
    s.apply(event::ShortLocateDestinations{{"X", "Y"}});
    // An idle stream event must leave the state alone; the destinations set before it are still
    // there, in the order given.
    s.apply(event::StreamIdle{});
    EXPECT_EQ(s.short_locate_destinations(), (std::vector<std::string>{"X", "Y"}));
}

// The "[state]" lines are checked in a child run of this same test program with TESSMOOR_DEBUG set,
// since the diagnostic switch is computed once per process.
constexpr const char* kChildMarker = "TESSMOOR_STATE_DIAG_CHILD";

// Has no checks of its own: its standard error is the result, which the parent test reads. The
// order of the events fixes the order of the expected lines there, so change the two together.
// Orders for B come before B is current so that the buffered-orders line is written, and the
// switch to Z, which is not listed, gives the "not found" line.
TEST(TradingStateDiagChild, Script) {
    if (!std::getenv(kChildMarker)) GTEST_SKIP() << "runs only as the child of TradingStateDiag";
    TradingState s;
    s.apply(event::Orders{"B", {order("b1")}});
    s.apply(accounts_event("B", {"A", "B"}));
    s.apply(event::AccountMetrics{metrics(100.5), "B"});
    s.apply(event::AccountSwitched{"Z"});
    s.apply(event::AccountSwitched{"A"});
    s.apply(event::PriceUpdate{"AAPL", 1.0, std::nullopt, 2.0});
    s.apply(event::ShortLocateDestinations{{"LOC1", "LOC2"}});
}

// Runs this test program again with only the tests matching `filter` and returns what it wrote to
// standard error. The variables in `env` are added to the inherited environment. It relies on
// /proc/self/exe, so it works on Linux only.
std::string run_child_capturing_stderr(std::map<std::string, std::string> env, std::string filter) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        // Standard error becomes the pipe's write end before the exec, and the new program
        // inherits it. Standard output goes to /dev/null so that the child's test report does not
        // mix with the parent's.
        dup2(fds[1], STDERR_FILENO);
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
        close(fds[0]);
        // Set after the fork, so the variables exist in the child only and the parent's
        // environment stays as it was.
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::string arg = "--gtest_filter=" + filter;
        // A fresh program image is the point of the exercise: in a child that was merely forked,
        // the diagnostic switch could already have been computed by the parent.
        execl("/proc/self/exe", "state_test_child", arg.c_str(), static_cast<char*>(nullptr));
        // Reached only when the exec failed. _exit skips the exit handlers and the buffered output
        // copied from the parent, which would otherwise run or be written twice.
        _exit(127);
    }
    // The parent has to give up its own write end, or the read loop below would never see the end
    // of the pipe and would wait forever.
    close(fds[1]);
    std::string out;
    std::array<char, 4096> buf{};
    ssize_t n;
    while ((n = read(fds[0], buf.data(), buf.size())) > 0) out.append(buf.data(), static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    // Waits only after the pipe has been read to its end. The other way round, a child that fills
    // the pipe would block on its write while the parent waits for it to exit.
    waitpid(pid, &status, 0);
    return out;
}

TEST(TradingStateDiag, LinesWhenDiagnosticsAreOn) {
    // An empty TESSMOOR_DEBUG is enough: the variable being set turns the lines on, not its value.
    const std::string err =
        run_child_capturing_stderr({{kChildMarker, "1"}, {"TESSMOOR_DEBUG", ""}}, "TradingStateDiagChild.Script");
    const char* expected[] = {
        "[state] ACCOUNTS: old_current=None new_current=Some(\"B\") available=2\n",
        "[state] Account changed — metrics_cached=false\n",
        "[state] Applying 1 buffered orders for account B\n",
        "[state] ACCOUNT_METRICS accountId=\"B\" current=Some(\"B\") matches=true\n",
        "[state] Metrics values: equity=Some(100.5) bp=None openPl=None dayRpl=None\n",
        "[state] ACCOUNT_SWITCHED: old=Some(\"B\") new=Z\n",
        "[state] ACCOUNT_SWITCHED: account Z not found in accounts list\n",
        "[state] ACCOUNT_SWITCHED: old=Some(\"B\") new=A\n",
        "[state] Switched to account A, same=false, metrics_cached=false\n",
        "[state] PRICE_UPDATE symbol=AAPL bid=Some(1.0) ask=None last=Some(2.0)\n",
        "[state] SHORT_LOCATE_DESTINATIONS: [\"LOC1\", \"LOC2\"]\n",
    };
    // Each search starts just behind the previous match, so the lines must come in this order,
    // while other output may stand between them. A missing line leaves `pos` where it was, and the
    // rest are still checked.
    std::size_t pos = 0;
    for (const char* line : expected) {
        auto found = err.find(line, pos);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "in:\n" << err;
        if (found != std::string::npos) pos = found + 1;
    }
}

TEST(TradingStateDiag, SilentWhenDiagnosticsAreOff) {
    // The child inherits this process's environment, so a TESSMOOR_DEBUG set by whoever started
    // the tests would otherwise turn the lines on.
    unsetenv("TESSMOOR_DEBUG");
    const std::string err = run_child_capturing_stderr({{kChildMarker, "1"}}, "TradingStateDiagChild.Script");
    EXPECT_EQ(err.find("[state]"), std::string::npos) << err;
}

}  // namespace
}  // namespace tessmoor
