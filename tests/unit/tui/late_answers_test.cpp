// Answers that come late and out of order. The inline runner answers every request before its key
// handler returns, so a fault that shows only when answers overlap passes under it; the manual
// runner holds each answer until the test lets it arrive, in the order the test chooses.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app.hpp"
#include "confirmation.hpp"
#include "fake_broker.hpp"
#include "keys.hpp"
#include "latest.hpp"
#include "requests.hpp"
#include "temp_dir.hpp"
#include "tessmoor/journal_read.hpp"
#include "watchlist.hpp"

namespace tessmoor::tui {
namespace {

using namespace fakes;

// --- the newest request wins ---------------------------------------------------------------------

TEST(LatestRequest, OnlyTheNewestAnswerCountsAndAMovedWishIsAskedAgain) {
    using Verdict = Latest<std::string>::Verdict;
    const auto named = [](Verdict v) -> std::string {
        switch (v) {
            case Verdict::Stale: return "stale";
            case Verdict::Moved: return "moved";
            case Verdict::Current: return "current";
        }
        return "?";
    };
    // One step of a script: ask for a value (the requests are numbered 1, 2, ... in the order
    // asked), an answer to request `number` with what is wanted then, a given-up request, a
    // forgotten one, or whether a value is due.
    struct Step {
        enum Op { Ask, Answer, Stop, Forget, Due } op;
        std::string value;
        std::uint64_t number = 0;
        Verdict verdict = Verdict::Stale;  // Answer: the verdict expected
        bool due = false;                  // Due: whether `value` is due
    };
    const auto ask = [](std::string v) { return Step{Step::Ask, std::move(v)}; };
    const auto answer = [](std::uint64_t n, std::string wanted, Verdict v) {
        return Step{Step::Answer, std::move(wanted), n, v};
    };
    const auto due = [](std::string v, bool is) { return Step{Step::Due, std::move(v), 0, Verdict::Stale, is}; };
    const Step stop{Step::Stop, {}};
    const Step forget{Step::Forget, {}};
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"nothing asked: an empty value is not due, any other is", {due("", false), due("A", true)}},
        {"one request, still wanted",
         {ask("A"), due("B", false), answer(1, "A", Verdict::Current), due("A", false), due("B", true)}},
        {"the older answer after the newer one is dropped",
         {ask("A"), ask("B"), answer(2, "B", Verdict::Current), answer(1, "B", Verdict::Stale)}},
        {"the older answer before the newer one is dropped",
         {ask("A"), ask("B"), answer(1, "B", Verdict::Stale), answer(2, "B", Verdict::Current)}},
        {"what is wanted moved while it was out: asked for again",
         {ask("A"), answer(1, "B", Verdict::Moved), due("B", true), ask("B"), answer(2, "B", Verdict::Current)}},
        {"an answer counts once", {ask("A"), answer(1, "A", Verdict::Current), answer(1, "A", Verdict::Stale)}},
        {"an answer never asked for is dropped", {ask("A"), answer(2, "A", Verdict::Stale)}},
        {"given up: its answer is dropped, and it is not asked again for the same value",
         {ask("A"), stop, answer(1, "A", Verdict::Stale), due("A", false), ask("A"), answer(2, "A", Verdict::Current)}},
        {"forgotten by the broker: due again, the empty value too",
         {ask("A"), answer(1, "A", Verdict::Current), forget, due("A", true), due("", false), due("B", true)}},
        {"forgotten while out: the answer is judged by what it asked for, then it is due again",
         {ask("A"), forget, answer(1, "A", Verdict::Current), due("A", true)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Latest<std::string> latest;
        std::uint64_t asked = 0;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& s = c.steps[i];
            switch (s.op) {
                case Step::Ask: EXPECT_EQ(latest.ask(s.value), ++asked); break;
                case Step::Answer: EXPECT_EQ(named(latest.answered(s.number, s.value)), named(s.verdict)); break;
                case Step::Stop: latest.stop(); break;
                case Step::Forget: latest.forget(); break;
                case Step::Due: EXPECT_EQ(latest.due(s.value), s.due); break;
            }
        }
    }
}

// --- answers held by the manual runner -----------------------------------------------------------

struct LateAnswers : ::testing::Test {
    App app = make_app(test_config(), {}, Requests::Runner::Manual);
    std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();

    void SetUp() override {
        app.jobs = ScreenJobs(ScreenJobs::Runner::Inline);
        connect(app, broker);
        set_accounts(app, {account("ACC-1", true)}, 0);
    }
    Requests& requests() { return app.session.requests; }
    std::vector<Requests::Number> held(RequestKind kind) {
        std::vector<Requests::Number> out;
        for (const Requests::Held& h : requests().pending())
            if (h.kind == kind) out.push_back(h.number);
        return out;
    }
    // Lets the answer of `number` arrive, then one pass of the loop.
    void arrive(Requests::Number number) {
        ASSERT_TRUE(requests().release(number)) << number;
        update_before_draw(app);
    }
    std::vector<Call> calls_of(const std::string& op) {
        std::vector<Call> out;
        for (const Call& call : broker->calls())
            if (call.op == op) out.push_back(call);
        return out;
    }
    std::size_t count(const std::string& op) {
        const auto ops = broker->ops();
        return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), op));
    }
    // The connection back, as a reconnect that succeeded leaves it.
    void reconnected() {
        app.session.stop_reconnecting();
        connect(app, broker);
    }
    void type_search(const std::u32string& text) {
        for (char32_t c : text) handle_search_key(app, ch(c));
        handle_search_key(app, key(term::KeyCode::Enter));
    }
};

// More positions than orders may wait at once: the closes past the cap go as answers make room,
// whatever order the answers come in and however late some are, each position's close exactly
// once. Under the inline runner each close is answered before the next one starts, so a flatten
// that stopped at the cap passed.
TEST_F(LateAnswers, AFlattenPastTheCapSendsEveryCloseWhateverOrderTheAnswersComeIn) {
    std::vector<Position> open;
    std::vector<std::string> symbols;
    for (int i = 0; i < 13; ++i) {
        const std::string symbol = "S" + std::to_string(10 + i);
        symbols.push_back(symbol);
        open.push_back(position(symbol, i % 2 == 0 ? 5 : -5, "uid-" + symbol));
        set_quote(app, symbol, 10.0, 10.02, 10.01);
    }
    set_positions(app, open);
    app.config.hotkeys = {{"F12", "flatten", {}, {}}};
    handle_main_key(app, key(term::KeyCode::F12));
    ASSERT_EQ(app.view.mode, Mode::Confirm);
    handle_confirmation_key(app, ch(U'y'));

    ASSERT_EQ(held(RequestKind::Order).size(), kMaxOrdersInFlight);
    EXPECT_EQ(count("close_position"), kMaxOrdersInFlight);
    // Two of the first closes stay unanswered to the end; the others answer newest first.
    const std::vector<Requests::Number> first = held(RequestKind::Order);
    const std::vector<Requests::Number> late = {first[0], first[3]};
    for (int guard = 0; guard < 100; ++guard) {
        std::vector<Requests::Number> now = held(RequestKind::Order);
        EXPECT_LE(now.size(), kMaxOrdersInFlight);
        std::erase_if(now, [&](Requests::Number n) { return std::ranges::find(late, n) != late.end(); });
        if (now.empty()) break;
        arrive(now.back());
    }
    EXPECT_EQ(count("close_position"), symbols.size()) << "every position's close is sent";
    EXPECT_EQ(app.view.line.text(), "Flatten: cancelling 0 orders, closing 13 positions: 11 done, 0 failed, 2 waiting");
    for (const Requests::Number n : late) arrive(n);
    // The positions' quotes were asked for alongside; their answers come last.
    for (const Requests::Number n : held(RequestKind::Quotes)) arrive(n);
    EXPECT_TRUE(requests().pending().empty());
    EXPECT_EQ(requests().waiting(), 0u);

    std::map<std::string, int> closed;
    for (const Call& call : broker->calls())
        if (call.op == "close_position") ++closed[call.args.at(1)];
    for (const std::string& symbol : symbols) EXPECT_EQ(closed[symbol], 1) << symbol;
    EXPECT_EQ(app.view.line.text(), "Flatten: cancelling 0 orders, closing 13 positions: 13 done, 0 failed, 0 waiting");
}

// A search answered after a newer one was asked for is dropped, whichever answer comes first, and
// so is one left waiting by a popup the trader closed: the popup shows the matches of its own
// text only.
TEST_F(LateAnswers, AnOlderSearchAnsweringAfterANewerOneChangesNothing) {
    DxTradeSuggest aa, ms;
    aa.name = "AA";
    ms.name = "MSFT";
    struct Case {
        const char* name;
        bool reopened;  // Esc and / between the two searches
        bool newer_first;
    };
    const Case cases[] = {
        {"the newer answers first", false, true},
        {"the older answers first", false, false},
        {"the older one's popup was closed, the newer answers first", true, true},
        {"the older one's popup was closed, the older answers first", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handle_main_key(app, ch(U'/'));
        ASSERT_EQ(app.view.mode, Mode::SymbolSearch);
        update_before_draw(app);
        requests().release_all();  // the quotes asked for on the way
        update_before_draw(app);

        broker->suggests = {aa};
        type_search(U"AA");
        const auto older = held(RequestKind::Quotes);
        ASSERT_EQ(older.size(), 1u);
        if (c.reopened) {
            handle_search_key(app, key(term::KeyCode::Esc));
            handle_main_key(app, ch(U'/'));
            ASSERT_EQ(app.view.mode, Mode::SymbolSearch);
        } else {
            handle_search_key(app, key(term::KeyCode::Backspace));
            handle_search_key(app, key(term::KeyCode::Backspace));
        }
        broker->suggests = {ms};
        type_search(U"MS");
        auto both = held(RequestKind::Quotes);
        ASSERT_EQ(both.size(), 2u);
        const Requests::Number newer = both.back();

        arrive(c.newer_first ? newer : older[0]);
        arrive(c.newer_first ? older[0] : newer);
        ASSERT_EQ(app.view.search.found.size(), 1u);
        EXPECT_EQ(app.view.search.found[0].name, std::optional<std::string>("MSFT"));
        EXPECT_EQ(app.view.search.searched, "MS");
        EXPECT_EQ(app.view.search.message, "");
        handle_search_key(app, key(term::KeyCode::Esc));
    }
}

// The quotes: asked for one at a time, the newest selection when the one out answers; an answer
// the lost connection left changes nothing on the next.
TEST_F(LateAnswers, TheQuotesFollowTheNewestSymbolAndALostConnectionsAnswerChangesNothing) {
    ask_quotes(app, "MSFT");
    ask_quotes(app, "NVDA");
    ask_quotes(app, "TSLA");
    const auto first = held(RequestKind::Quotes);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(broker->calls(), (std::vector<Call>{{"subscribe_quotes", {"MSFT"}}}));
    arrive(first[0]);
    // MSFT's answer is not taken for TSLA's: TSLA is asked for now.
    const auto second = held(RequestKind::Quotes);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(broker->calls().back(), (Call{"subscribe_quotes", {"TSLA"}}));
    EXPECT_TRUE(app.session.subscription.waiting());

    // The stream is lost with TSLA's answer out; the next connection asks afresh.
    begin_reconnect(app);
    EXPECT_FALSE(app.session.subscription.waiting());
    reconnected();
    broker->clear();
    ask_quotes(app, "AAPL");
    const auto third = held(RequestKind::Quotes);
    ASSERT_EQ(third.size(), 2u);
    EXPECT_EQ(broker->calls(), (std::vector<Call>{{"subscribe_quotes", {"AAPL"}}}));
    // The lost connection's answer comes last of all and changes nothing: AAPL's is still awaited.
    arrive(third.back());
    arrive(second[0]);
    EXPECT_FALSE(app.session.subscription.waiting());
    EXPECT_EQ(app.session.subscription.asked(), std::optional<std::vector<std::string>>({"AAPL"}));
}

// Watched symbols the broker's quotes do not vouch for are checked one request at a time: a
// symbol watched while a check is out is checked when that one answers, and a check the lost
// connection left out does not stop the next connection's.
TEST_F(LateAnswers, ASymbolWatchedWhileACheckIsOutIsCheckedWhenItAnswers) {
    app.config.watchlist.symbols = {"AAPL"};
    app.session.subscription.ask({"AAPL"});
    app.session.subscription.stop();
    check_watched_instruments(app);
    const auto first = held(RequestKind::Quotes);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(calls_of("get_instrument"), (std::vector<Call>{{"get_instrument", {"AAPL"}}}));

    broker->clear();
    app.config.watchlist.symbols.push_back("MSFT");
    check_watched_instruments(app);  // what the next subscription's answer does
    EXPECT_TRUE(calls_of("get_instrument").empty()) << "one check at a time";
    arrive(first[0]);
    EXPECT_TRUE(app.session.instruments_checked.contains("AAPL"));
    EXPECT_EQ(calls_of("get_instrument"), (std::vector<Call>{{"get_instrument", {"MSFT"}}}));

    // Lost with MSFT's check out: the next connection checks it.
    begin_reconnect(app);
    reconnected();
    broker->clear();
    check_watched_instruments(app);
    EXPECT_EQ(calls_of("get_instrument"), (std::vector<Call>{{"get_instrument", {"MSFT"}}}));
}

// An answer released after its connection was dropped changes nothing: the order's send row was
// written as unknown at the drop, and the screen is the new connection's.
TEST_F(LateAnswers, HeldAnswersOfADroppedConnectionChangeNothing) {
    set_quote(app, "AAPL", 187.25, 187.30, 187.27);
    app.view.active_symbol = "AAPL";
    app.config.hotkeys.push_back(HotkeyBinding{"Shift+!", "limit_buy", 1, std::nullopt});
    update_before_draw(app);
    requests().release_all();
    update_before_draw(app);
    handle_main_key(app, ch(U'!', kShift));
    ASSERT_EQ(held(RequestKind::Order).size(), 1u);
    EXPECT_EQ(requests().waiting(RequestKind::Order), 1u);
    requests().abandon();
    requests().release_all();
    update_before_draw(app);
    EXPECT_EQ(requests().waiting(), 0u);
    EXPECT_EQ(app.view.line.text(), "Sending: BUY AAPL ×1 @ 187.30 LIMIT DAY…");
}

// A broker call that throws leaves its order without an answer: whichever runner ran it, the send
// row says "unknown", the order no longer counts as waiting, and the screen goes on.
struct ThrowingBroker : RecordingBroker {
    Result<OrderAck> place_order(const NewOrder& order) const override {
        (void)RecordingBroker::place_order(order);
        throw std::runtime_error("connector fault");
    }
};

struct ThrowingJob : testing::TempDirTest {};

TEST_F(ThrowingJob, AnOrderWhoseCallThrowsIsJournalledAsUnknownUnderEveryRunner) {
    using namespace std::chrono_literals;
    const struct {
        const char* name;
        Requests::Runner runner;
    } cases[] = {{"inline", Requests::Runner::Inline},
                 {"threads", Requests::Runner::Threads},
                 {"manual", Requests::Runner::Manual}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir_ / (std::string(c.name) + ".db");
        auto broker = std::make_shared<ThrowingBroker>();
        {
            App app = make_app(test_config(), {}, c.runner);
            connect(app, broker);
            set_accounts(app, {account("ACC-1", true)}, 0);
            set_quote(app, "AAPL", 187.25, 187.30, 187.27);
            app.view.active_symbol = "AAPL";
            app.session.quoted_symbol = "AAPL";
            app.session.subscription.ask({"AAPL"});
            app.session.subscription.stop();
            app.config.hotkeys.push_back(HotkeyBinding{"Shift+!", "limit_buy", 1, std::nullopt});
            auto journal = OrderJournal::start(file);
            ASSERT_TRUE(journal.has_value());
            app.session.use_journal(std::move(*journal));

            handle_main_key(app, ch(U'!', kShift));
            app.session.requests.release_all();
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (app.session.requests.running() > 0 && std::chrono::steady_clock::now() < until)
                update_before_draw(app);
            EXPECT_EQ(app.session.requests.running(), 0u);
            EXPECT_EQ(broker->ops(), std::vector<std::string>{"place_order"});
            app.session.journal()->stop();
        }
        ASSERT_TRUE(OrderJournal::wait_for_writers(60s));
        auto reader = JournalReader::open(file);
        ASSERT_TRUE(reader.has_value());
        std::FILE* out = std::tmpfile();
        ASSERT_TRUE(export_journal(*reader, JournalTable::Sends, ExportFormat::Json, {}, out).has_value());
        std::rewind(out);
        std::string text;
        for (int ch = std::fgetc(out); ch != EOF; ch = std::fgetc(out)) text.push_back(static_cast<char>(ch));
        std::fclose(out);
        const auto rows = nlohmann::json::parse(text);
        ASSERT_EQ(rows.size(), 1u) << text;
        EXPECT_EQ(rows[0]["outcome"], "unknown");
        EXPECT_EQ(rows[0]["answer"], "the request ended without an answer");
    }
}

}  // namespace
}  // namespace tessmoor::tui
