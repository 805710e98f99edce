// The watchlist: the sparkline's time slots, the panel drawn at three screen sizes, and its keys
// (focus, selection making the symbol active, search and add, remove, the file written back), the
// quotes asked for, and the rows of symbols without data.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_broker.hpp"
#include "keys.hpp"
#include "reconnect.hpp"
#include "render.hpp"
#include "sparkline.hpp"
#include "temp_dir.hpp"
#include "watchlist.hpp"

namespace tessmoor::tui {
namespace {

using namespace fakes;
using namespace std::chrono_literals;
using term::Color;
using Clock = std::chrono::steady_clock;

// --- the sparkline ------------------------------------------------------------------------------

TEST(Sparkline, SlotsAndHeights) {
    // Prices at seconds before `now`; the window (300 s) cut into `width` slots.
    struct Point {
        // Counted back from `now`, so a larger number is an older price and each case lists its
        // points from oldest to newest.
        int seconds_ago;
        double price;
    };
    struct Case {
        const char* name;
        std::vector<Point> points;
        // With 5 slots over 300 s each slot is 60 s wide: a point 290 s ago falls in the first
        // slot, 170 s in the third and 50 s in the last.
        std::size_t width;
        std::string chart;
    };
    // Bars are scaled between the lowest and highest slot price, not the lowest and highest
    // recorded one. In the rising case 1 to 5 spread over eight heights: 2.0 is a quarter of the
    // way up, 1.75 of 7 steps, which rounds to the third bar. In "the last price of a slot counts"
    // the 1.0 is replaced within its slot, so the scale runs from 2.0 to 3.0 and 2.0 draws as the
    // lowest bar.
    const Case cases[] = {
        {"no price yet", {}, 5, "     "},
        {"a flat line stands in the middle", {{299, 10.0}, {150, 10.0}, {1, 10.0}}, 5, "▄▄▄▄▄"},
        {"nothing before the first price; it stands after", {{100, 10.0}}, 5, "   ▄▄"},
        {"rising", {{290, 1.0}, {230, 2.0}, {170, 3.0}, {110, 4.0}, {50, 5.0}}, 5, "▁▃▅▆█"},
        {"falling", {{290, 5.0}, {230, 4.0}, {170, 3.0}, {110, 2.0}, {50, 1.0}}, 5, "█▆▅▃▁"},
        // A slot shows its last price: a tick undone within its slot leaves no mark, one that
        // stands at the slot's end stands until the next price.
        {"an extreme tick undone within its slot", {{290, 10.0}, {170, 50.0}, {160, 10.0}, {50, 10.0}}, 5, "▄▄▄▄▄"},
        {"an extreme tick ending a slot", {{290, 10.0}, {130, 50.0}, {50, 10.0}}, 5, "▁▁██▁"},
        {"a gap carries the price that stood", {{290, 1.0}, {50, 2.0}}, 5, "▁▁▁▁█"},
        {"the last price of a slot counts", {{290, 1.0}, {280, 3.0}, {50, 2.0}}, 5, "████▁"},
        {"a price older than the window stands before it", {{400, 7.0}, {50, 8.0}}, 5, "▁▁▁▁█"},
    };
    // A fixed time instead of the real clock, so no point can drift over a slot boundary while the
    // test runs.
    const auto now = Clock::time_point(std::chrono::hours(1000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PriceTrail trail;
        // The trail is filled through the same call for points inside and outside the window; the
        // one 400 s old must still be kept, as it is the price the window opens with.
        for (const Point& p : c.points) trail.record(p.price, now - std::chrono::seconds(p.seconds_ago));
        EXPECT_EQ(sparkline(trail.slots(now, c.width)), c.chart);
    }
}

TEST(Sparkline, TheSameSecondKeepsItsLastPriceAndOldPricesGo) {
    // A whole number of seconds, so `start` and `start + 100ms` belong to the same second.
    const auto start = Clock::time_point(std::chrono::hours(1000));
    PriceTrail trail;
    trail.record(1.0, start);
    trail.record(9.0, start + 100ms);  // the same second: replaces 1.0
    // The slots are asked for at `start`, 100 ms before the 9.0 was recorded, and still contain
    // it: times are compared by the second.
    EXPECT_EQ(trail.slots(start, 1), std::vector<std::optional<double>>{9.0});
    // Ten minutes of a price a second keep no more than the window's worth, and draw the same.
    for (int s = 1; s <= 600; ++s) trail.record(static_cast<double>(s % 7), start + std::chrono::seconds(s));
    // The window now covers seconds 301 to 600, one slot for each second at width 300.
    const auto now = start + 600s;
    EXPECT_EQ(trail.slots(now, 300).size(), 300u);
    // 600 % 7 is 5, the price recorded last.
    EXPECT_EQ(*trail.slots(now, 300).back(), 600 % 7);
    // 301 % 7 is 0, while second 300 holds 6: a window one second too long would show here.
    EXPECT_EQ(*trail.slots(now, 300).front(), 301 % 7);
}

// --- the panel ----------------------------------------------------------------------------------

class WatchlistTest : public testing::TempDirTest {
protected:
    // The symbols are set before connecting, and no pass of the loop is run here, so each test
    // sees the first quote request itself. No symbol is active yet either.
    void SetUp() override {
        testing::TempDirTest::SetUp();
        app.config.watchlist.symbols = {"AAPL", "MSFT", "NVDA", "TSLA", "QQQ", "ZZZZ"};
        connect(app, broker);
    }

    // Feeds one price the two ways the screen needs it: the session state holds the quote, its
    // close and its age, and note_price adds to the symbol's trail and ends its gap. Both get the
    // same `at`, so a backdated price is old in the row and sits in the right sparkline slot.
    void price(const std::string& symbol, double bid, double ask, double last, Clock::time_point at = Clock::now(),
               std::optional<double> close = std::nullopt, std::optional<bool> delayed = std::nullopt) {
        event::PriceUpdate update{symbol, bid, ask, last, delayed};
        update.close = close;
        app.session.state.apply(BrokerEvent(update), at);
        note_price(app, symbol, at);
    }

    // A rising AAPL, a falling MSFT, a delayed NVDA, a stale TSLA all but at its close, QQQ past the line limit and an
    // unknown ZZZZ.
    void fill_rows() {
        // The real clock, because drawing measures the age of a quote against it.
        const auto now = Clock::now();
        // The prices are 290, 230, 170, 110 and 50 seconds old, recorded oldest first, so the
        // sparklines have a history before the newest price is added below.
        for (int i = 0; i < 5; ++i) {
            const auto at = now - std::chrono::seconds(290 - 60 * i);
            price("AAPL", 100.0 + i, 100.02 + i, 100.01 + i, at, 100.0);
            price("MSFT", 400.0 - i, 400.04 - i, 400.02 - i, at, 402.0);
        }
        // Against a close of 100.0 this is exactly +10.00%, and it is the highest price in the
        // trail, so the last bar is a full block.
        price("AAPL", 110.0, 110.02, 110.0, now, 100.0);
        // 390.02 against 402.0 is -11.98 / 402, shown as -2.98%.
        price("MSFT", 390.0, 390.04, 390.02, now, 402.0);
        price("NVDA", 120.0, 120.02, 120.01, now, std::nullopt, true);
        // 0.0001 below the close, about -0.00004%: it rounds to zero from below, the case where a
        // minus sign could be left in front of 0.00%.
        price("TSLA", 250.0, 250.1, 250.05, now - 42s, 250.0501);
        // QQQ and ZZZZ get no price in this function, since a price would end the gap noted here.
        note_quote_unavailable(
            app, {"QQQ", "Max number of tickers has been reached", event::QuoteUnavailable::Why::LineLimit});
        note_quote_unavailable(app, {"ZZZZ", "Unknown symbol ZZZZ", event::QuoteUnavailable::Why::UnknownSymbol});
    }

    // The first row from the top that contains the text, or -1. A symbol shown higher up, outside
    // the panel, would be found instead, so the tests that look for a symbol's row keep it out of
    // the tables.
    static int find_row(const term::Frame& frame, const std::string& text) {
        for (int y = 0; y < frame.height(); ++y)
            if (frame.row_text(y).find(text) != std::string::npos) return y;
        return -1;
    }
    // find() gives a byte offset, but cells are addressed by column. Borders and bars take three
    // bytes in UTF-8 and one column, so the width of the text before the match is measured
    // instead.
    static int find_col(const term::Frame& frame, int y, const std::string& text) {
        const std::string row = frame.row_text(y);
        const auto at = row.find(text);
        return at == std::string::npos ? -1 : term::text_width(row.substr(0, at));
    }

    // Shared with the app: the tests set its answers and read its calls through this pointer while
    // the app is connected to it.
    std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
    // Made without the Threads runner that the in-flight tests ask for; the tests here read calls
    // and results straight after a key or a pass, without waiting.
    App app = make_app();
};

TEST_F(WatchlistTest, PanelAtEachScreenSize) {
    fill_rows();
    struct Case {
        int width, height;
        bool beside;   // beside the tables, else below them
        bool bid_ask;  // room for the bid and ask columns
    };
    // At 120 columns the tables keep 80, which leaves 40 for the panel and no room for bid and
    // ask. At 80 the panel goes below the tables and has the whole width, so the two columns
    // return.
    for (const Case c : {Case{80, 24, false, true}, Case{120, 40, true, false}, Case{200, 60, true, true}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        term::Frame frame(c.width, c.height);
        draw_screen(frame, app);
        const int title = find_row(frame, " Watchlist (6) ");
        ASSERT_GE(title, 0) << frame.text();
        // The title text starts one column after the panel's left corner.
        const int panel_x = find_col(frame, title, " Watchlist (6) ") - 1;
        const int positions = find_row(frame, " Positions (0)");
        if (c.beside) {
            EXPECT_EQ(title, positions) << "the panel starts where the tables do";
            EXPECT_GE(panel_x, 80) << "the tables keep their 80 columns";
        } else {
            EXPECT_GT(title, find_row(frame, " Orders (0)"));
            EXPECT_EQ(panel_x, 0);
        }
        const int header = title + 1;
        EXPECT_EQ(find_col(frame, header, "Bid") >= 0, c.bid_ask) << frame.row_text(header);
        // On 80x24 the panel shows the first rows, on the others every one.
        const int aapl = find_row(frame, "AAPL");
        ASSERT_EQ(aapl, header + 1) << frame.text();
        // AAPL: 10% above its close, green, its sparkline rising to the top.
        const int change = find_col(frame, aapl, "+10.00%");
        ASSERT_GE(change, 0) << frame.row_text(aapl);
        // The colour is read at the first cell of the change text, the sign.
        EXPECT_EQ(frame.cell(change, aapl).style.fg, Color::Green);
        EXPECT_NE(frame.row_text(aapl).find("█"), std::string::npos) << frame.row_text(aapl);
        const int msft = find_row(frame, "MSFT");
        const int fall = find_col(frame, msft, "-2.98%");
        ASSERT_GE(fall, 0) << frame.row_text(msft);
        EXPECT_EQ(frame.cell(fall, msft).style.fg, Color::Red);
        // The rows from NVDA down are checked only on the taller screens; at 24 rows the panel may
        // end before them.
        if (c.height >= 40) {
            EXPECT_NE(frame.row_text(find_row(frame, "NVDA")).find("dly"), std::string::npos);
            const std::string tsla = frame.row_text(find_row(frame, "TSLA"));
            EXPECT_NE(tsla.find("42s"), std::string::npos) << "a stale quote says how old it is";
            // A change too small to show has no sign.
            EXPECT_NE(tsla.find(" 0.00%"), std::string::npos) << tsla;
            EXPECT_NE(frame.row_text(find_row(frame, "QQQ")).find("no data: line limit"), std::string::npos)
                << frame.text();
            EXPECT_NE(frame.row_text(find_row(frame, "ZZZZ")).find("unknown symbol"), std::string::npos);
        }
    }
}

TEST_F(WatchlistTest, SelectedRowIsHighlightedOnlyWhenFocused) {
    fill_rows();
    // Selects the second row without moving the focus, which is what the first draw depends on.
    select_watched(app, 1);
    term::Frame frame(120, 40);
    draw_screen(frame, app);
    const int msft = find_row(frame, "MSFT");
    EXPECT_NE(frame.cell(find_col(frame, msft, "MSFT"), msft).style.bg, Color::Blue);
    // Set directly rather than by Tab, so the selection stays on MSFT and the focus is the only
    // difference between the two draws.
    app.view.focus = Focus::Watchlist;
    term::Frame focused(120, 40);
    draw_screen(focused, app);
    // The row found in the first frame is used again: focus changes colours and the title, not the
    // layout.
    EXPECT_EQ(focused.cell(find_col(focused, msft, "MSFT"), msft).style.bg, Color::Blue);
    EXPECT_GE(find_row(focused, " Watchlist (6) — /:add  Del:remove "), 0);
}

// --- keys and quotes ----------------------------------------------------------------------------

TEST_F(WatchlistTest, TabReachesTheWatchlistAndItsSelectionIsTheActiveSymbol) {
    handle_main_key(app, key(term::KeyCode::Tab));
    EXPECT_EQ(app.view.focus, Focus::OrdersTable);
    handle_main_key(app, key(term::KeyCode::Tab));
    EXPECT_EQ(app.view.focus, Focus::Watchlist);
    // The active symbol follows the selection during a pass of the loop, so it is checked after
    // one.
    update_before_draw(app);
    EXPECT_EQ(app.view.active_symbol, "AAPL");
    // Down and j each move one row, from AAPL past MSFT to NVDA.
    handle_main_key(app, key(term::KeyCode::Down));
    handle_main_key(app, ch(U'j'));
    update_before_draw(app);
    EXPECT_EQ(app.view.active_symbol, "NVDA");
    // The form opens on it.
    handle_main_key(app, ch(U'b'));
    EXPECT_EQ(app.view.order_form.symbol, "NVDA");
    // Closes the form, so that the next Tab goes to the main screen's focus and not to the form.
    app.view.mode = Mode::Main;
    handle_main_key(app, key(term::KeyCode::Tab));
    EXPECT_EQ(app.view.focus, Focus::PositionsTable);
    // Without a watchlist Tab goes between the two tables only.
    app.config.watchlist.symbols.clear();
    // Two presses go to the orders and back to the positions; with a watchlist the second would
    // have stopped there instead.
    handle_main_key(app, key(term::KeyCode::Tab));
    handle_main_key(app, key(term::KeyCode::Tab));
    EXPECT_EQ(app.view.focus, Focus::PositionsTable);
}

TEST_F(WatchlistTest, QuotesAskedForTheActiveSymbolAndEveryWatchedOne) {
    update_before_draw(app);
    // Before any symbol is active, the watched ones are quoted.
    ASSERT_FALSE(broker->calls().empty());
    // Only the first call is compared, because the same pass also asks for the instrument of each
    // symbol.
    EXPECT_EQ(broker->calls()[0], (Call{"subscribe_quotes", {"AAPL", "MSFT", "NVDA", "TSLA", "QQQ", "ZZZZ"}}));
    set_positions(app, {position("SPY", 10)});
    select_position(app, 0);
    broker->clear();
    update_before_draw(app);
    ASSERT_FALSE(broker->calls().empty());
    // The active symbol leads and the watched ones follow in their order. The whole list is sent
    // again, not just the symbol that was added.
    EXPECT_EQ(broker->calls()[0], (Call{"subscribe_quotes", {"SPY", "AAPL", "MSFT", "NVDA", "TSLA", "QQQ", "ZZZZ"}}));
    // Nothing changed: nothing asked again.
    broker->clear();
    update_before_draw(app);
    EXPECT_TRUE(broker->calls().empty());
}

TEST_F(WatchlistTest, ASwitchToAnotherAccountAsksForTheQuotesAgain) {
    auto [events, received] = make_channel<BrokerEvent>();
    app.session.listen(std::move(received));
    set_accounts(app, {account("A1", true), account("A2", true)}, 0);
    update_before_draw(app);
    broker->clear();
    ASSERT_TRUE(events.send(BrokerEvent(event::AccountSwitched{"A2"})));
    update_before_draw(app);
    ASSERT_FALSE(broker->calls().empty());
    EXPECT_EQ(broker->calls()[0], (Call{"subscribe_quotes", {"AAPL", "MSFT", "NVDA", "TSLA", "QQQ", "ZZZZ"}}));
}

TEST_F(WatchlistTest, SymbolsTheBrokerDoesNotKnowSayUnknownAndGetTheirTicks) {
    broker->unknown_symbols = {"ZZZZ"};
    broker->instrument.priceIncrement = 0.05;
    update_before_draw(app);
    std::vector<std::string> asked;
    for (const Call& call : broker->calls())
        if (call.op == "get_instrument") asked.push_back(call.args[0]);
    EXPECT_EQ(asked, (std::vector<std::string>{"AAPL", "MSFT", "NVDA", "TSLA", "QQQ", "ZZZZ"}));
    EXPECT_EQ(app.session.quote_gaps.at("ZZZZ").why, event::QuoteUnavailable::Why::UnknownSymbol);
    EXPECT_EQ(app.session.ticks.at("AAPL"), 0.05);
    // Asked once per connection.
    broker->clear();
    app.session.subscription.forget();
    update_before_draw(app);
    EXPECT_EQ(broker->ops(), std::vector<std::string>{"subscribe_quotes"});
}

TEST_F(WatchlistTest, TheLineLimitIsToldOnceAndEachRowSaysSo) {
    update_before_draw(app);
    app.view.line.clear();
    for (const char* symbol : {"TSLA", "QQQ", "ZZZZ"})
        note_quote_unavailable(
            app, {symbol, "Max number of tickers has been reached", event::QuoteUnavailable::Why::LineLimit});
    EXPECT_EQ(app.view.line.text(), "Market data line limit reached: TSLA and the symbols after it have no data");
    app.view.line.clear();
    note_quote_unavailable(app, {"ZZZZ", "again", event::QuoteUnavailable::Why::LineLimit});
    EXPECT_EQ(app.view.line.text(), "");
    EXPECT_EQ(app.session.quote_gaps.size(), 3u);
    // A price ends the row's gap.
    price("QQQ", 470.0, 470.02, 470.01);
    EXPECT_FALSE(app.session.quote_gaps.contains("QQQ"));
}

TEST_F(WatchlistTest, SearchAddsTheChosenSymbolAndDeleteRemovesIt) {
    const auto file = write("config.toml",
                            "# my settings\r\n[broker]\r\nbase_url = \"https://dx.example\"\r\n\r\n"
                            "[watchlist]\r\nsymbols = [\"AAPL\", \"MSFT\"]  # the ones I watch\r\n");
    app.config_file = file;
    app.config.watchlist.symbols = {"AAPL", "MSFT"};
    DxTradeSuggest nvda, nvd;
    nvda.name = "NVDA";
    nvda.description = "NVIDIA Corporation";
    nvd.name = "NVD";
    broker->suggests = {nvd, nvda};

    handle_main_key(app, ch(U'/'));
    ASSERT_EQ(app.view.mode, Mode::SymbolSearch);
    for (char32_t c : std::u32string(U"nvda")) handle_search_key(app, ch(c));
    handle_search_key(app, key(term::KeyCode::Enter));
    EXPECT_EQ(broker->calls().back(), (Call{"search_symbols", {"nvda"}}));
    ASSERT_EQ(app.view.search.found.size(), 2u);
    EXPECT_EQ(app.view.search.chosen, 1u) << "the symbol typed whole is chosen first";
    term::Frame frame(80, 24);
    draw_screen(frame, app);
    EXPECT_GE(find_row(frame, "NVDA      NVIDIA Corporation"), 0) << frame.text();

    handle_search_key(app, key(term::KeyCode::Enter));
    EXPECT_EQ(app.view.mode, Mode::Main);
    EXPECT_EQ(app.config.watchlist.symbols, (std::vector<std::string>{"AAPL", "MSFT", "NVDA"}));
    EXPECT_EQ(app.view.focus, Focus::Watchlist);
    EXPECT_EQ(app.view.active_symbol, "NVDA");
    EXPECT_EQ(app.view.line.text(), "Added NVDA to the watchlist");
    // Written back, everything else in the file as it was.
    EXPECT_EQ(read(file),
              "# my settings\r\n[broker]\r\nbase_url = \"https://dx.example\"\r\n\r\n"
              "[watchlist]\r\nsymbols = [\"AAPL\", \"MSFT\", \"NVDA\"]  # the ones I watch\r\n");
    ASSERT_TRUE(load_config(file));
    EXPECT_EQ(load_config(file)->watchlist.symbols, app.config.watchlist.symbols);

    // Delete removes the selected row; the row after it is selected.
    select_watched(app, 0);
    handle_main_key(app, key(term::KeyCode::Delete));
    EXPECT_EQ(app.config.watchlist.symbols, (std::vector<std::string>{"MSFT", "NVDA"}));
    EXPECT_EQ(app.view.line.text(), "Removed AAPL from the watchlist");
    EXPECT_EQ(*selected_watched(app), "MSFT");
    EXPECT_EQ(load_config(file)->watchlist.symbols, app.config.watchlist.symbols);
}

TEST_F(WatchlistTest, ASearchThatFindsNothingSaysSo) {
    handle_main_key(app, ch(U'/'));
    handle_search_key(app, key(term::KeyCode::Enter));
    EXPECT_EQ(app.view.search.message, "Type a symbol or a name");
    for (char32_t c : std::u32string(U"QWXZ")) handle_search_key(app, ch(c));
    handle_search_key(app, key(term::KeyCode::Enter));
    EXPECT_EQ(app.view.search.message, "No symbol matches QWXZ");
    EXPECT_EQ(app.view.line.text(), "No symbol matches QWXZ");
    EXPECT_EQ(app.view.mode, Mode::SymbolSearch);
    handle_search_key(app, key(term::KeyCode::Esc));
    EXPECT_EQ(app.view.mode, Mode::Main);
    EXPECT_EQ(app.config.watchlist.symbols.size(), 6u);
}

TEST_F(WatchlistTest, AddingTwiceOrPastFiftyChangesNothing) {
    app.config_file = write("config.toml", "");
    add_watched(app, "MSFT");
    EXPECT_EQ(app.view.line.text(), "MSFT is already in the watchlist");
    EXPECT_EQ(app.config.watchlist.symbols.size(), 6u);
    EXPECT_EQ(app.view.active_symbol, "MSFT");
    app.config.watchlist.symbols.clear();
    for (int i = 0; i < 50; ++i) app.config.watchlist.symbols.push_back("S" + std::to_string(i));
    add_watched(app, "ONE");
    EXPECT_EQ(app.view.line.text(), "Watchlist full: 50 symbols — Delete one first");
    EXPECT_EQ(app.config.watchlist.symbols.size(), 50u);
}

// Below the tables the watchlist leaves each of them three rows at least (at 80x24 the positions
// table used to show one), and is still there with its first rows.
TEST_F(WatchlistTest, BelowTheTablesThePanelLeavesEachTableThreeRows) {
    fill_rows();
    std::vector<Position> positions;
    std::vector<Order> orders;
    for (int i = 1; i <= 6; ++i) {
        positions.push_back(position("PS" + std::to_string(i), i));
        orders.push_back(order("o" + std::to_string(i), "OR" + std::to_string(i), "WORKING", "2024-05-01T10:00:00Z"));
    }
    set_positions(app, positions);
    set_orders(app, orders);
    for (const auto& [width, height] : {std::pair{80, 24}, {119, 24}, {100, 26}, {100, 40}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        term::Frame frame(width, height);
        draw_screen(frame, app);
        const auto shown = [&](const std::string& prefix) {
            int rows = 0;
            for (int i = 1; i <= 6; ++i) rows += find_row(frame, prefix + std::to_string(i) + " ") >= 0;
            return rows;
        };
        EXPECT_GE(shown("PS"), 3) << frame.text();
        EXPECT_GE(shown("OR"), 3) << frame.text();
        const int title = find_row(frame, " Watchlist (6) ");
        ASSERT_GE(title, 0) << frame.text();
        EXPECT_EQ(find_row(frame, "AAPL "), title + 2) << frame.text();
    }
}

// A broker that refuses market data refuses it for every symbol, one after another: the status
// names the active symbol, whatever order the refusals come in; the others say so on their rows.
TEST_F(WatchlistTest, ARefusalOfMarketDataIsToldForTheActiveSymbol) {
    const std::string why = "Requested market data is not subscribed.";
    using Why = event::QuoteUnavailable::Why;
    app.view.active_symbol = "MSFT";
    for (const char* symbol : {"AAPL", "MSFT", "NVDA"}) note_quote_unavailable(app, {symbol, why, Why::Refused});
    EXPECT_EQ(app.view.line.text(), "No market data for MSFT: " + why);
    EXPECT_EQ(app.session.quote_gaps.size(), 3u);
    app.view.line.clear();
    note_quote_unavailable(app, {"TSLA", why, Why::Refused});
    EXPECT_EQ(app.view.line.text(), "");
}

// The connection is lost and is being re-established: the prices on screen are the last ones the
// lost connection brought, and they say how old they are just as on a live connection.
TEST_F(WatchlistTest, QuotesOfALostConnectionShowTheirAgeWhileReconnecting) {
    const auto now = Clock::now();
    price("AAPL", 110.0, 110.02, 110.01, now - 12s);
    app.view.active_symbol = "AAPL";
    begin_reconnect(app);
    ASSERT_TRUE(app.session.reconnecting());
    ASSERT_FALSE(app.session.broker());
    term::Frame frame(200, 60);
    draw_screen(frame, app);
    EXPECT_GE(find_row(frame, "  AAPL  Bid 110.00  Ask 110.02  Last 110.01 \u00b7 12s old"), 0) << frame.text();
    // The watchlist's row, below the panel's title, marks it too.
    const int title = find_row(frame, " Watchlist (6) ");
    ASSERT_GT(title, 5) << frame.text();
    std::string aapl;
    for (int row = title + 1; row < frame.height() && aapl.empty(); ++row)
        if (frame.row_text(row).find("AAPL") != std::string::npos) aapl = frame.row_text(row);
    EXPECT_NE(aapl.find("12s"), std::string::npos) << frame.text();
}

}  // namespace
// A symbol the broker suggests with an invisible format character in it (U+202E turns the rest
// of the line around) is not added: the file would hold a symbol that reads as another one.
TEST_F(WatchlistTest, ASuggestedSymbolWithAFormatCharacterIsNotAdded) {
    const std::string text = "[broker]\nbase_url = \"https://dx.example\"\n";
    const auto file = write("config.toml", text);
    app.config_file = file;
    const std::vector<std::string> before = app.config.watchlist.symbols;
    DxTradeSuggest reversed;
    reversed.name = "NV\u202EDA";
    broker->suggests = {reversed};

    handle_main_key(app, ch(U'/'));
    for (char32_t c : std::u32string(U"nv")) handle_search_key(app, ch(c));
    handle_search_key(app, key(term::KeyCode::Enter));
    ASSERT_EQ(app.view.search.found.size(), 1u);
    handle_search_key(app, key(term::KeyCode::Enter));
    EXPECT_EQ(app.view.line.text(), "Not added: the symbol holds an invisible format character");
    EXPECT_EQ(app.config.watchlist.symbols, before);
    EXPECT_EQ(read(file), text);
}

}  // namespace tessmoor::tui
