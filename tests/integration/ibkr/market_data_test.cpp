// Quotes against the simulated gateway: subscribing and switching symbols (one ticker running at
// the gateway, the old symbol's quote leaving the screen), ticks as PriceUpdate events, delayed
// data marked as such, and the notices after which no prices come.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "sim_fixture.hpp"

namespace tessmoor::ibkr {
namespace {

using testing::open_session;
using testing::TwsSim;
using testing::wait_event;

// The predicate copies the symbol, so it stays valid after the caller's string is gone. It matches
// only an update that carries a bid, an ask or a last; one with nothing but a previous close, a
// delayed flag or a withdrawn side is passed over.
std::function<bool(const BrokerEvent&)> priced(const std::string& symbol) {
    return [symbol](const BrokerEvent& ev) {
        const auto* u = std::get_if<event::PriceUpdate>(&ev);
        return u && u->symbol == symbol && (u->bid || u->ask || u->last);
    };
}

// The same event reports a symbol dropped from the subscription and one the gateway refuses data
// for. A test that has to tell the two apart must look at the reason.
std::function<bool(const BrokerEvent&)> unavailable(const std::string& symbol) {
    return [symbol](const BrokerEvent& ev) {
        const auto* u = std::get_if<event::QuoteUnavailable>(&ev);
        return u && u->symbol == symbol;
    };
}

// What the client sent the gateway, from the gateway's record: reqMktData ticker ids by symbol
// and cancelled ticker ids, in order.
struct Sent {
    // The order of sending matters: the switching test pairs requested[i] with cancelled[i - 1].
    std::vector<std::pair<std::string, std::string>> requested;  // ticker id, symbol
    std::vector<std::string> cancelled;
    // One entry for each message with id 59, so the test can check that the type is asked for once
    // and not again with every symbol.
    std::vector<std::string> types;
};

// Reads the record line by line, each line a JSON value of its own, and keeps what the gateway
// received ("in"). A file that cannot be opened gives an empty result, which the size checks of
// the caller then catch.
Sent read_record(const std::filesystem::path& path) {
    Sent sent;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // With exceptions turned off, a line that does not parse comes back as a discarded value
        // and does not throw.
        auto j = nlohmann::json::parse(line, nullptr, false);
        // The discarded check has to come first, because value() throws on anything that is not a
        // JSON object.
        if (j.is_discarded() || j.value("dir", "") != "in" || !j.contains("fields")) continue;
        auto fields = j["fields"].get<std::vector<std::string>>();
        if (fields.empty()) continue;
        // The first field is the message id as text. For example, {"1", x, "7", y, "AAPL"} is
        // stored as the pair ("7", "AAPL"). The size checks guard the highest index each line
        // reads.
        if (fields[0] == "1" && fields.size() > 4) sent.requested.emplace_back(fields[2], fields[4]);
        if (fields[0] == "2" && fields.size() > 2) sent.cancelled.push_back(fields[2]);
        if (fields[0] == "59" && fields.size() > 2) sent.types.push_back(fields[2]);
    }
    return sent;
}

TEST(IbkrQuotes, SwitchingSymbolsKeepsOneTickerAndTicksBecomePriceUpdates) {
    // The clock's count keeps the file names of separate runs apart even when the seed is the
    // same.
    const auto record = std::filesystem::temp_directory_path() /
                        ("tessmoor-quotes-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                         "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".jsonl");
    TwsSim sim({"--tick-ms", "20", "--tws-record", record.string()});
    REQUIRE_SIM(sim);
    auto s = open_session(sim);
    ASSERT_TRUE(s);
    // The cast is unchecked and relies on the broker really being an IbkrBroker. It is needed to
    // look at tickers(), the running ticker ids and their symbols.
    const auto& broker = static_cast<const IbkrBroker&>(*s->connection.broker);

    ASSERT_TRUE(broker.subscribe_quotes({"AAPL"}));
    auto first = wait_event(s->rx, priced("AAPL"));
    ASSERT_TRUE(first);
    // Bid and ask both come (the snapshot, then every move), live, and never as "no price".
    std::optional<double> bid, ask;
    // The predicate also collects: a tick fills one side at most, so bid and ask are gathered over
    // several updates and the wait ends once both have been seen.
    ASSERT_TRUE(wait_event(s->rx, [&](const BrokerEvent& ev) {
        const auto* u = std::get_if<event::PriceUpdate>(&ev);
        if (!u || u->symbol != "AAPL") return false;
        // An update that carries only the previous close leaves the flag empty, so the check is
        // "not true" and not "equal to false".
        EXPECT_NE(u->delayed, std::optional<bool>(true));
        for (const auto& v : {u->bid, u->ask, u->last}) EXPECT_TRUE(!v || *v > 0.0);
        if (u->bid) bid = u->bid;
        if (u->ask) ask = u->ask;
        return bid && ask;
    }));
    EXPECT_LT(*bid, *ask);

    // MSFT replaces AAPL: AAPL's quote leaves the screen, and after that no AAPL price comes.
    ASSERT_TRUE(broker.subscribe_quotes({"MSFT"}));
    // Ticks of AAPL may still be queued ahead of this event. Waiting for it first means the check
    // below judges only what comes after it.
    ASSERT_TRUE(wait_event(s->rx, unavailable("AAPL")));
    int msft_updates = 0;
    // Ten MSFT updates, and not just one, give a stray AAPL tick time to turn up and fail the
    // test.
    ASSERT_TRUE(wait_event(
        s->rx,
        [&](const BrokerEvent& ev) {
            if (priced("MSFT")(ev)) ++msft_updates;
            return msft_updates >= 10;
        },
        std::chrono::seconds(10),
        [](const BrokerEvent& ev) { EXPECT_FALSE(priced("AAPL")(ev)) << "a tick of the cancelled ticker"; }));
    // The size is asserted before begin() is dereferenced, which would be undefined on an empty
    // map.
    ASSERT_EQ(broker.tickers().size(), 1u);
    EXPECT_EQ(broker.tickers().begin()->second, "MSFT");

    // Back to AAPL, and a re-request of the same symbol (the refresh key): still one ticker, the
    // one already running.
    ASSERT_TRUE(broker.subscribe_quotes({"AAPL"}));
    // This is a copy, so it can be compared with the map after the repeated request. Equal maps
    // mean that the ticker id stayed the same, not just the symbol.
    const auto aapl = broker.tickers();
    ASSERT_TRUE(broker.subscribe_quotes({"AAPL"}));
    ASSERT_TRUE(wait_event(s->rx, priced("AAPL")));
    ASSERT_EQ(broker.tickers(), aapl);

    s->connection.broker->disconnect();
    // The record is read only once the client has disconnected and the simulator has stopped, so
    // that the last messages are in it. The file is removed before the checks, so a failing one
    // below does not leave it behind.
    sim.stop();
    const Sent sent = read_record(record);
    std::filesystem::remove(record);
    ASSERT_EQ(sent.types, std::vector<std::string>{"3"}) << "market data type asked for once, delayed where needed";
    // Four subscribe calls give three requests (AAPL, MSFT, AAPL), since the repeated AAPL sends
    // nothing. There are two cancels, because disconnecting does not cancel the ticker still
    // running.
    ASSERT_EQ(sent.requested.size(), 3u);
    ASSERT_EQ(sent.cancelled.size(), 2u);
    // Replays the switches. With ticker ids a, b, c the set goes {a}, then {a, b} less a, then {b,
    // c} less b, so one id is left after each step. Requests and cancels are held in separate
    // lists, so this shows which ticker replaced which, not which message went first.
    std::set<std::string> running;
    for (std::size_t i = 0; i < sent.requested.size(); ++i) {
        running.insert(sent.requested[i].first);
        if (i > 0) {
            EXPECT_EQ(sent.cancelled[i - 1], sent.requested[i - 1].first) << "cancels the ticker before";
            running.erase(sent.cancelled[i - 1]);
        }
        EXPECT_EQ(running.size(), 1u);
    }
    EXPECT_EQ(sent.requested[1].second, "MSFT");
}

TEST(IbkrQuotes, AWatchlistKeepsTheTickersOfSymbolsStillWatched) {
    TwsSim sim({"--tick-ms", "20"});
    REQUIRE_SIM(sim);
    auto s = open_session(sim);
    ASSERT_TRUE(s);
    const auto& broker = static_cast<const IbkrBroker&>(*s->connection.broker);
    // Turns the map of ticker id to symbol around, so that the id of one symbol can be compared
    // before and after a change of the list.
    const auto symbols_of = [&] {
        std::map<std::string, std::int32_t> out;
        for (const auto& [id, symbol] : broker.tickers()) out.emplace(symbol, id);
        return out;
    };

    ASSERT_TRUE(broker.subscribe_quotes({"AAPL", "MSFT", "NVDA", "MSFT"}));
    const auto before = symbols_of();
    ASSERT_EQ(before.size(), 3u) << "a symbol asked for twice runs once";
    // Every watched symbol is quoted, with its previous close.
    std::set<std::string> priced_symbols, closed;
    // Prices and previous closes arrive in separate updates, so each has its own set, and the wait
    // ends when both hold all three symbols. On a timeout the message shows how far each one got.
    ASSERT_TRUE(wait_event(s->rx,
                           [&](const BrokerEvent& ev) {
                               if (const auto* u = std::get_if<event::PriceUpdate>(&ev)) {
                                   if (u->bid || u->ask || u->last) priced_symbols.insert(u->symbol);
                                   if (u->close) closed.insert(u->symbol);
                               }
                               return priced_symbols.size() == 3 && closed.size() == 3;
                           }))
        << priced_symbols.size() << " priced, " << closed.size() << " with a close";

    // AAPL leaves, TSLA comes: MSFT and NVDA keep their tickers and go on moving.
    ASSERT_TRUE(broker.subscribe_quotes({"TSLA", "MSFT", "NVDA"}));
    // Read straight after the call, without waiting for an event: the ticker map must already be
    // up to date when subscribe_quotes returns. The new list also puts TSLA first, so a kept
    // ticker must not depend on its symbol's place in the list.
    const auto after = symbols_of();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after.at("MSFT"), before.at("MSFT"));
    EXPECT_EQ(after.at("NVDA"), before.at("NVDA"));
    EXPECT_FALSE(after.contains("AAPL"));
    ASSERT_TRUE(wait_event(s->rx, unavailable("AAPL")));
    ASSERT_TRUE(wait_event(s->rx, priced("TSLA")));
    ASSERT_TRUE(wait_event(s->rx, priced("MSFT")));
    s->connection.broker->disconnect();
}

TEST(IbkrQuotes, DelayedDataIsMarkedAndRefusedDataSaysWhy) {
    {
        TwsSim sim({"--tick-ms", "20", "--tws-delayed-market-data"});
        REQUIRE_SIM(sim);
        auto s = open_session(sim);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->connection.broker->subscribe_quotes({"AAPL"}));
        auto update = wait_event(s->rx, priced("AAPL"));
        ASSERT_TRUE(update);
        // The first update with a price must already carry the mark; a delayed price shown as live
        // even briefly would fail here.
        EXPECT_EQ(std::get<event::PriceUpdate>(*update).delayed, std::optional<bool>(true));
        s->connection.broker->disconnect();
    }
    {
        TwsSim sim({"--tick-ms", "20", "--tws-no-market-data"});
        REQUIRE_SIM(sim);
        auto s = open_session(sim);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->connection.broker->subscribe_quotes({"AAPL"}));
        auto refused = wait_event(s->rx, unavailable("AAPL"));
        ASSERT_TRUE(refused);
        const auto& why = std::get<event::QuoteUnavailable>(*refused).reason;
        // Only the start of the text is compared, so whatever the gateway adds after it does not
        // matter.
        EXPECT_TRUE(why.starts_with("Requested market data is not subscribed")) << why;
        // The notice ends nothing: the connection still serves, and a new request is answered.
        ASSERT_TRUE(s->connection.broker->subscribe_quotes({"MSFT"}));
        // This gateway refuses MSFT as well, so the answer to the new request is another refusal.
        // The positions call then shows that ordinary requests still get through.
        ASSERT_TRUE(wait_event(s->rx, unavailable("MSFT")));
        EXPECT_TRUE(s->connection.broker->fetch_positions());
        s->connection.broker->disconnect();
    }
}

// Calls market_data_event directly, with no gateway. The messages carry only a ticker id, so the
// symbol is handed in beside them.
TEST(IbkrQuotes, TickMessagesMapToPriceUpdates) {
    using tws::ErrorNotice;
    using tws::MarketDataType;
    using tws::TickPrice;
    struct Case {
        const char* name;
        tws::Message message;
        // Empty when the message must produce no event at all.
        std::optional<BrokerEvent> expected;
    };
    // The values are filled in by position, so a change in the order of PriceUpdate's members
    // would silently shift them.
    auto update = [](std::optional<double> bid, std::optional<double> ask, std::optional<double> last,
                     std::optional<bool> delayed) {
        return std::optional<BrokerEvent>(BrokerEvent(event::PriceUpdate{"AAPL", bid, ask, last, delayed}));
    };
    // The previous close says nothing of whether the prices are delayed.
    auto close = [](double price) {
        event::PriceUpdate u{"AAPL"};
        u.close = price;
        return std::optional<BrokerEvent>(BrokerEvent(u));
    };
    // The second number of a TickPrice is the tick type: 2 with 10.1 gives a live ask, 67 with
    // 10.2 a delayed one. The notices fall into groups: 10167 and 10090 only mark the quote as
    // delayed, since prices still come; 354, 10168, 10089 and 10197 make it unavailable with the
    // notice's text as the reason; 101 does so too and adds LineLimit; 300 gives nothing. A close
    // of -1 or 0 is dropped, whereas a bid of -1 withdraws the bid, as the next test shows.
    const Case cases[] = {
        {"bid", TickPrice{1, 1, 10.0, 1.0, 0}, update(10.0, {}, {}, false)},
        {"ask", TickPrice{1, 2, 10.1, 1.0, 0}, update({}, 10.1, {}, false)},
        {"last", TickPrice{1, 4, 10.05, 1.0, 0}, update({}, {}, 10.05, false)},
        {"delayed bid", TickPrice{1, 66, 9.9, 1.0, 0}, update(9.9, {}, {}, true)},
        {"delayed ask", TickPrice{1, 67, 10.2, 1.0, 0}, update({}, 10.2, {}, true)},
        {"delayed last", TickPrice{1, 68, 10.0, 1.0, 0}, update({}, {}, 10.0, true)},
        {"empty price", TickPrice{1, 1, std::nullopt, std::nullopt, 0}, std::nullopt},
        {"high is not on the quote line", TickPrice{1, 6, 11.0, 0.0, 0}, std::nullopt},
        {"unknown tick type", TickPrice{1, 999, 11.0, 0.0, 0}, std::nullopt},
        {"size", tws::TickSize{1, 0, 100.0}, std::nullopt},
        {"delayed type", MarketDataType{1, 3}, update({}, {}, {}, true)},
        {"live type", MarketDataType{1, 1}, update({}, {}, {}, false)},
        {"10167", ErrorNotice{1, 10167, "Displaying delayed market data.", ""}, update({}, {}, {}, true)},
        {"10090", ErrorNotice{1, 10090, "Part of requested market data is not subscribed.", ""},
         update({}, {}, {}, true)},
        {"354", ErrorNotice{1, 354, "not subscribed", ""},
         BrokerEvent(event::QuoteUnavailable{"AAPL", "not subscribed"})},
        {"10168", ErrorNotice{1, 10168, "no delayed", ""}, BrokerEvent(event::QuoteUnavailable{"AAPL", "no delayed"})},
        {"10089", ErrorNotice{1, 10089, "API needs", ""}, BrokerEvent(event::QuoteUnavailable{"AAPL", "API needs"})},
        {"10197", ErrorNotice{1, 10197, "competing", ""}, BrokerEvent(event::QuoteUnavailable{"AAPL", "competing"})},
        {"101", ErrorNotice{1, 101, "Max tickers", ""},
         BrokerEvent(event::QuoteUnavailable{"AAPL", "Max tickers", event::QuoteUnavailable::Why::LineLimit})},
        {"close", TickPrice{1, 9, 187.5, 0.0, 0}, close(187.5)},
        {"delayed close", TickPrice{1, 75, 187.5, 0.0, 0}, close(187.5)},
        {"no close", TickPrice{1, 9, -1.0, 0.0, 0}, std::nullopt},
        {"zero close", TickPrice{1, 9, 0.0, 0.0, 0}, std::nullopt},
        {"300", ErrorNotice{1, 300, "Can't find EId", ""}, std::nullopt},
    };
    // Whole events are compared, so a field set by mistake fails as surely as a missing one.
    for (const auto& c : cases) EXPECT_EQ(market_data_event(c.message, "AAPL"), c.expected) << c.name;
}

// Exactly -1 on a bid, ask or last means there is no price now and clears that side. Other values
// that cannot be a price give no event but leave a line on stderr.
TEST(IbkrQuotes, NoPriceNowWithdrawsTheSideAndWhatIsNoPriceIsDropped) {
    using tws::TickPrice;
    // Withdrawal needs flags of its own, because an empty side already means that the update says
    // nothing about it: a bid tick leaves ask and last empty.
    auto withdrawn = [](bool bid, bool ask, bool last, bool delayed) {
        event::PriceUpdate u{"AAPL", {}, {}, {}, delayed};
        u.bid_withdrawn = bid;
        u.ask_withdrawn = ask;
        u.last_withdrawn = last;
        return std::optional<BrokerEvent>(BrokerEvent(u));
    };
    auto bid = [](double price) {
        return std::optional<BrokerEvent>(BrokerEvent(event::PriceUpdate{"AAPL", price, {}, {}, false}));
    };
    struct Case {
        const char* name;
        TickPrice tick;
        std::optional<BrokerEvent> expected;
        const char* line;  // the "[quotes]" line written, or nullptr for none
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The upper bound is inclusive: 1e9 passes and 1e9 + 1 is dropped with a line. Type 66 with
    // NaN is dropped too, although NaN compares false with everything, so a range check has to be
    // written to reject it. Type 6 with -1 stays silent, because that tick is not on the quote
    // line at all.
    const Case cases[] = {
        {"no bid now", TickPrice{1, 1, -1.0, 0.0, 0}, withdrawn(true, false, false, false), nullptr},
        {"no ask now", TickPrice{1, 2, -1.0, 0.0, 0}, withdrawn(false, true, false, false), nullptr},
        {"no last now", TickPrice{1, 4, -1.0, 0.0, 0}, withdrawn(false, false, true, false), nullptr},
        {"no delayed ask now", TickPrice{1, 67, -1.0, 0.0, 0}, withdrawn(false, true, false, true), nullptr},
        {"no high now is not on the quote line", TickPrice{1, 6, -1.0, 0.0, 0}, std::nullopt, nullptr},
        {"zero", TickPrice{1, 1, 0.0, 0.0, 0}, std::nullopt,
         "[quotes] dropped bid 0.0 of AAPL: not a price (finite, above 0, at most 1e9)\n"},
        {"below zero, not -1", TickPrice{1, 2, -2.5, 0.0, 0}, std::nullopt,
         "[quotes] dropped ask -2.5 of AAPL: not a price (finite, above 0, at most 1e9)\n"},
        {"1e308", TickPrice{1, 1, 1e308, 0.0, 0}, std::nullopt,
         "[quotes] dropped bid 1e308 of AAPL: not a price (finite, above 0, at most 1e9)\n"},
        {"inf", TickPrice{1, 4, inf, 0.0, 0}, std::nullopt,
         "[quotes] dropped last inf of AAPL: not a price (finite, above 0, at most 1e9)\n"},
        {"nan", TickPrice{1, 66, std::nan(""), 0.0, 0}, std::nullopt,
         "[quotes] dropped bid NaN of AAPL: not a price (finite, above 0, at most 1e9)\n"},
        {"just past the bound", TickPrice{1, 1, 1e9 + 1, 0.0, 0}, std::nullopt,
         "[quotes] dropped bid 1000000001.0 of AAPL: not a price (finite, above 0, at most 1e9)\n"},
        {"at the bound", TickPrice{1, 1, 1e9, 0.0, 0}, bid(1e9), nullptr},
        {"a cent", TickPrice{1, 1, 0.01, 0.0, 0}, bid(0.01), nullptr},
    };
    // The capture encloses only the call under test and ends before the checks, so their own
    // output cannot mix with the lines compared.
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        const auto event = market_data_event(tws::Message(c.tick), "AAPL");
        const std::string lines = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(event, c.expected) << c.name;
        // A std::string must not be compared with a null pointer, hence the choice. Rows without a
        // line thereby also check that nothing was written.
        EXPECT_EQ(lines, c.line ? c.line : "") << c.name;
    }
}

}  // namespace
}  // namespace tessmoor::ibkr
