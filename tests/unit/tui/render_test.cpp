// The trading view drawn into an 80x24 frame: what the trader reads, and the colours that matter.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_broker.hpp"
#include "format.hpp"
#include "layout.hpp"
#include "render.hpp"
#include "tessmoor/version.hpp"

namespace tessmoor::tui {
namespace {

using namespace fakes;
using term::Color;

// Draws into a fresh frame on each call, so a test can change the app and draw again without old
// cells showing through. The app comes in as const, yet a draw may still move a scroll offset kept
// in its view; SelectedOrderScrollsIntoView reads that offset after drawing.
term::Frame draw(const App& app, int width = 80, int height = 24) {
    term::Frame frame(width, height);
    draw_screen(frame, app);
    return frame;
}

// The row that contains `text`, or -1.
int find_row(const term::Frame& frame, const std::string& text) {
    // Rows are searched from the top, so text that stands on several rows gives the uppermost one.
    // Callers therefore add blanks, a border or a hint to the text to single out the row they
    // mean.
    for (int y = 0; y < frame.height(); ++y) {
        if (frame.row_text(y).find(text) != std::string::npos) return y;
    }
    return -1;
}

// The column where `text` starts on row y (counted in cells), or -1.
int find_col(const term::Frame& frame, int y, const std::string& text) {
    // The find works on UTF-8 bytes, while a frame is addressed in cells, so the text before the
    // match is measured with text_width. In "│  Equity" the border takes three bytes but one cell:
    // the byte offset is 5 and the column returned is 3.
    const std::string row = frame.row_text(y);
    const auto at = row.find(text);
    if (at == std::string::npos) return -1;
    return term::text_width(row.substr(0, at));
}

// Reads the style of one cell only, the first cell of the topmost match. A text that begins with a
// blank therefore checks the colour of that blank, which is how badge padding gets covered.
term::Style style_of(const term::Frame& frame, const std::string& text) {
    const int y = find_row(frame, text);
    // EXPECT and not ASSERT: a fatal gtest assertion can only be used in a function returning
    // void. The early return below then keeps the row -1 from reaching cell().
    EXPECT_GE(y, 0) << "no row with " << text << "\n" << frame.text();
    if (y < 0) return {};
    return frame.cell(find_col(frame, y, text), y).style;
}

// Needed because std::string(n, c) repeats a single char, and a box-drawing character such as "─"
// is three bytes in UTF-8.
std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Takes a copy, so the caller's text stays as it was. Only plain blanks go: a row that ends in a
// border keeps its whole width, and the padding inside the box still counts in a comparison.
std::string rtrim(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// No broker, no active symbol and no data applied: each figure that has no value must read "--"
// and not as a zero, which would look like a real balance.
TEST(TradingView, EmptyStateOffline) {
    App app = make_app();
    const term::Frame frame = draw(app);

    EXPECT_EQ(rtrim(frame.row_text(0)), " dxTrade   press c to connect   DISCONNECTED");
    EXPECT_EQ(style_of(frame, " dxTrade "), term::fg(Color::Black).with_bg(Color::Cyan).bolded());
    EXPECT_EQ(style_of(frame, " DISCONNECTED "), term::fg(Color::White).with_bg(Color::Red).bolded());

    // 78 dashes and the two corners make the full 80 cells.
    EXPECT_EQ(rtrim(frame.row_text(1)), "┌" + repeat("─", 78) + "┐");
    // The padding is counted in cells: the text up to the last "--" takes 38, 41 blanks follow and
    // the border closes the 80. The next row is 27 + 52 + 1. A changed label or gap needs its
    // blank count changed with it.
    EXPECT_EQ(rtrim(frame.row_text(2)), "│  Equity --     BP --     Open P&L --" + std::string(41, ' ') + "│");
    EXPECT_EQ(rtrim(frame.row_text(3)), "│  Day RPL --     Margin --" + std::string(52, ' ') + "│");
    EXPECT_EQ(style_of(frame, "Equity").fg, Color::Gray);

    EXPECT_EQ(rtrim(frame.row_text(5)), "  navigate to a position or order — that symbol becomes active for hotkeys");
    EXPECT_EQ(style_of(frame, "navigate to").fg, Color::DarkGray);

    // Only the title of the focused table carries the Tab hint, and positions have the focus at
    // the start. The plain Orders title would match with or without the hint, so its absence gets
    // a check of its own.
    EXPECT_GE(find_row(frame, " Positions (0) — Tab:switch "), 0) << frame.text();
    EXPECT_GE(find_row(frame, " Orders (0) "), 0);
    EXPECT_LT(find_row(frame, " Orders (0) — Tab:switch "), 0);

    const std::string footer = frame.row_text(23);
    EXPECT_TRUE(footer.starts_with(" c:connect  Esc:config  q:quit")) << footer;
    const std::string version = std::string("v") + kVersionText + " ";
    EXPECT_TRUE(footer.ends_with(version)) << footer;
    // The version ends at the right edge with one blank after it, so its first cell lies at 80
    // minus its length. Bytes may stand for cells here only as long as the version text is plain
    // ASCII.
    EXPECT_EQ(frame.cell(80 - static_cast<int>(version.size()), 23).style.fg, Color::DarkGray);
}

TEST(TradingView, HeaderBadgeFollowsConnectionState) {
    // The three flags are steps applied in order to a new app: start a connection attempt, attach
    // a broker, close the stream. With none set the session stays offline.
    struct Case {
        const char* name;
        bool connecting;
        bool broker;
        bool stream_closed;
        const char* badge;
        term::Style style;
    };
    const Case cases[] = {
        {"offline", false, false, false, " DISCONNECTED ", term::fg(Color::White).with_bg(Color::Red).bolded()},
        {"connecting", true, false, false, " CONNECTING… ", term::fg(Color::Black).with_bg(Color::Yellow).bolded()},
        {"connected", false, true, false, " CONNECTED ", term::fg(Color::Black).with_bg(Color::Green).bolded()},
        {"stream closed", false, true, true, " STREAM CLOSED ", term::fg(Color::White).with_bg(Color::Red).bolded()},
    };
    for (const Case& c : cases) {
        // Names the failing case in the output, as the checks below are shared by all four.
        SCOPED_TRACE(c.name);
        App app = make_app();
        // An attempt whose worker has nothing to connect with runs until its result is taken.
        if (c.connecting) app.session.connect(nullptr, app.config, {});
        if (c.broker) connect(app, std::make_shared<RecordingBroker>());
        // Comes after the connect step, so this case starts from a connected session and loses
        // only its stream; the badge must then turn from green to red.
        if (c.stream_closed) app.session.close_stream();
        const term::Frame frame = draw(app);
        // The blanks around the badge matter: without the leading one, "CONNECTED " would also be
        // found inside " DISCONNECTED ".
        EXPECT_NE(frame.row_text(0).find(c.badge), std::string::npos) << frame.row_text(0);
        EXPECT_EQ(style_of(frame, c.badge), c.style);
    }
}

TEST(TradingView, ConnectedWithAccountsMetricsPositionsAndOrders) {
    App app = make_app();
    connect(app, std::make_shared<RecordingBroker>());
    // The last argument makes A1 the current account. The header then shows its number U123 and
    // not its id, PAPER from the true flag, and the count with the switch key because there are
    // three accounts.
    set_accounts(app, {account("A1", true, "U123"), account("A2", false), account("A3", true)}, 0);
    // One value for each case of the header: a plain amount in white (100000.5 reads 100000.50), a
    // loss in red (-12.345 reads -12.35) and a gain in green (7 reads 7.00).
    AccountMetrics m;
    m.equity = 100000.5;
    m.stockBuyingPower = 400000;
    m.openPl = -12.345;
    m.dayClosedPl = 7;
    // The metrics go through the same event path as broker data and are tagged with A1, the
    // current account.
    app.session.state.apply(BrokerEvent(event::AccountMetrics{m, "A1"}));
    set_positions(app, {position("AAPL", 10), position("MSFT", -5), position("TSLA", std::nullopt)});
    Order buy = order("o1", "AAPL", "WORKING", "2024-05-01T13:45:10.123Z");
    buy.side = "BUY";
    buy.type = "LIMIT";
    buy.quantity = -3;
    buy.limitPrice = 187.3;
    Order filled = order("o2", "MSFT", "FILLED", "2024-05-01T09:30:00Z");
    filled.side = "SELL";
    // The third order has no status and a time that is not a full stamp, to show how a row reads
    // when the broker leaves things out.
    set_orders(app, {buy, filled, order("o3", "TSLA", std::nullopt, "12:00")});
    app.view.active_symbol = "AAPL";
    // Without a last price the quote line has no "Last" part at all, unlike a missing bid or ask,
    // which reads "--". The quote belongs to the active symbol set just above, the one the line is
    // drawn for.
    set_quote(app, "AAPL", 187.25, 187.3, std::nullopt);
    app.view.positions_view.selected = 0;
    app.session.attach(app.session.broker(), "dxtrade");

    // Wide enough for every column of the orders table to show its numbers whole.
    const term::Frame frame = draw(app, 140, 24);
    // The badge closes with a blank, which rtrim removes, so the expected text ends at the word
    // itself.
    EXPECT_EQ(rtrim(frame.row_text(0)), " dxTrade   U123  PAPER  (3 accounts — a:switch)   CONNECTED");
    EXPECT_TRUE(frame.row_text(2).starts_with("│  Equity 100000.50     BP 400000.00     Open P&L -12.35   "));
    EXPECT_EQ(style_of(frame, "-12.35"), term::fg(Color::Red).bolded());
    EXPECT_EQ(style_of(frame, "7.00"), term::fg(Color::Green).bolded());
    EXPECT_EQ(style_of(frame, "100000.50"), term::fg(Color::White).bolded());

    // Quote line with the default hotkeys.
    EXPECT_EQ(rtrim(frame.row_text(5)),
              "  AAPL  Bid 187.25  Ask 187.30  │  S-!:buy×1  S-@:buy×2  M-1:sell×1  M-2:sell×2  S-C:½close  S-X:close"
              "  F9:cancel all  F12:flatten  F2:arm");
    EXPECT_EQ(style_of(frame, "187.25"), term::fg(Color::Green).bolded());
    EXPECT_EQ(style_of(frame, "S-!:buy×1").fg, Color::Cyan);

    // Positions: selected row white on blue; quantity colours; hint only with a quantity.
    const int aapl = find_row(frame, "x:close");
    ASSERT_GE(aapl, 0) << frame.text();
    EXPECT_NE(frame.row_text(aapl).find("AAPL"), std::string::npos);
    EXPECT_EQ(frame.cell(find_col(frame, aapl, "AAPL"), aapl).style,
              term::fg(Color::White).with_bg(Color::Blue).bolded());
    // Quantities show one decimal and keep their sign, so -5 reads "-5.0", in red for a short
    // position.
    const int msft = find_row(frame, "-5.0");
    EXPECT_EQ(frame.cell(find_col(frame, msft, "-5.0"), msft).style, term::fg(Color::Red).bolded());
    // TSLA is also in the orders table, but the positions table stands above it, so the first
    // match is the position. It has no quantity: the cell falls back to 0.0 in the colour of a
    // non-negative amount.
    const int tsla = find_row(frame, "TSLA ");
    ASSERT_GE(tsla, 0);
    EXPECT_NE(frame.row_text(tsla).find("0.0"), std::string::npos);
    EXPECT_EQ(frame.row_text(tsla).find("x:close"), std::string::npos);
    EXPECT_EQ(frame.cell(find_col(frame, tsla, "0.0"), tsla).style, term::fg(Color::Green).bolded());

    // Orders, newest first: the time cell shows the clock time; a short time text shows whole.
    const int first = find_row(frame, "13:45:10");
    const int second = find_row(frame, "09:30:00");
    ASSERT_GE(first, 0) << frame.text();
    EXPECT_LT(first, second);
    EXPECT_NE(frame.row_text(first).find("3.0"), std::string::npos);  // |quantity|
    EXPECT_NE(frame.row_text(first).find("187.30"), std::string::npos);
    EXPECT_EQ(frame.cell(find_col(frame, first, "BUY"), first).style, term::fg(Color::Green).bolded());
    EXPECT_EQ(frame.cell(find_col(frame, first, "WORKING"), first).style.fg, Color::Cyan);
    // FILLED rows are gray throughout.
    EXPECT_EQ(frame.cell(find_col(frame, second, "SELL"), second).style, term::fg(Color::Gray));
    // For comparison, the working order above has a green side and a cyan status; a filled one
    // loses such accents, so both its side and its symbol are checked.
    EXPECT_EQ(frame.cell(find_col(frame, second, "MSFT"), second).style, term::fg(Color::Gray));
    // This is the order built without a status: its row must carry a "?" rather than leave the
    // reader with a blank.
    const int third = find_row(frame, "12:00");
    ASSERT_GE(third, 0);
    EXPECT_NE(frame.row_text(third).find("?"), std::string::npos);

    // Footer with the connected key help.
    EXPECT_TRUE(frame.row_text(23).starts_with(" ↑↓/jk:select  Tab:focus  b:buy"));
}

TEST(TradingView, OrdersPnlColumnAndHints) {
    App app = make_app();
    connect(app, std::make_shared<RecordingBroker>());
    // Builds a filled order with what the P&L column needs: whether its leg opens or closes a
    // position, the side, the filled quantity and the average price. The symbol is AAPL for each,
    // so the fills belong to one running position.
    auto fill = [](std::string id, std::string effect, std::string side, double qty, double price, std::string time) {
        Order o = order(std::move(id), "AAPL", "FILLED", std::move(time));
        o.side = std::move(side);
        o.filledQuantity = qty;
        o.averagePrice = price;
        o.legs = std::vector<OrderLeg>{OrderLeg{.positionEffect = std::move(effect)}};
        return o;
    };
    // Worked through in time order: 10 are bought at 100. Selling 5 at 120 earns (120 - 100) × 5 =
    // +100.00 and leaves 5 open. The next order sells 10 at 90, but only those 5 have an entry
    // price, so it shows (90 - 100) × 5 = -50.00 and not -100.00.
    set_orders(app, {fill("open", "OPENING", "BUY", 10, 100, "2024-05-01T10:00:00Z"),
                     fill("win", "CLOSING", "SELL", 5, 120, "2024-05-01T11:00:00Z"),
                     fill("loss", "CLOSING", "SELL", 10, 90, "2024-05-01T12:00:00Z"),
                     order("live", "AAPL", "WORKING", "2024-05-01T13:00:00Z")});
    // Moves the focus off the positions, so the Tab hint has to move to the Orders title as well.
    app.view.focus = Focus::OrdersTable;
    const term::Frame frame = draw(app, 120, 24);

    const int win = find_row(frame, "+100.00");
    const int loss = find_row(frame, "-50.00");
    ASSERT_GE(win, 0) << frame.text();
    ASSERT_GE(loss, 0) << frame.text();
    // The P&L cell keeps its colour in a gray FILLED row.
    EXPECT_EQ(frame.cell(find_col(frame, win, "+100.00"), win).style.fg, Color::Green);
    EXPECT_EQ(frame.cell(find_col(frame, loss, "-50.00"), loss).style.fg, Color::Red);
    // A filled order can no longer be cancelled and so gets no hint, while the working one does.
    EXPECT_EQ(frame.row_text(win).find("x:cancel"), std::string::npos);
    EXPECT_NE(frame.row_text(find_row(frame, "WORKING")).find("x:cancel"), std::string::npos);
    EXPECT_GE(find_row(frame, " Orders (4) — Tab:switch "), 0);
    EXPECT_GE(find_row(frame, " Positions (0) "), 0);
}

// The tightest supported width with the longest ordinary values. The two orders together fill the
// columns: a long status, four-digit prices, a three-digit quantity, and a MARKET order that
// carries a limit price.
TEST(TradingView, OrdersAtEightyColumnsShowEveryValueWhole) {
    App app = make_app();
    connect(app, std::make_shared<RecordingBroker>());
    Order limit = order("1", "SPY", "CANCELLED", "2024-05-01T10:00:00Z");
    limit.side = "SELL";
    limit.type = "LIMIT";
    limit.quantity = 100;
    limit.limitPrice = 1234.56;
    limit.averagePrice = 1234.55;
    Order market = order("2", "SPY", "WORKING", "2024-05-01T11:00:00Z");
    market.side = "BUY";
    market.type = "MARKET";
    market.quantity = 1;
    market.limitPrice = 539.94;
    set_orders(app, {limit, market});
    const term::Frame frame = draw(app, 80, 24);
    // The blank on each side is what proves a value whole: a cell cut to "CANCELLE" or "1234.5"
    // would not match. The texts are looked up on any row, since only their being whole matters
    // here.
    for (const char* whole : {"CANCELLED", "1234.56", "1234.55", "100.0", "MARKET", "539.94", "10:00:00"}) {
        EXPECT_GE(find_row(frame, std::string(" ") + whole + " "), 0) << whole << " is cut:\n" << frame.text();
    }
}

// No broker is attached, so the help beside the status is the short offline one. The symbol has no
// quote, and the line must say so while still listing the hotkeys.
TEST(TradingView, StatusLineAndNoQuote) {
    App app = make_app();
    app.view.line.say("Not connected");
    app.view.active_symbol = "ZZZ";
    const term::Frame frame = draw(app);
    EXPECT_TRUE(frame.row_text(23).starts_with(" Not connected   c:connect  Esc:config  q:quit")) << frame.row_text(23);
    EXPECT_EQ(style_of(frame, " Not connected "), term::fg(Color::White).with_bg(Color::DarkGray));
    EXPECT_TRUE(frame.row_text(5).starts_with("  ZZZ  no quote  │  S-!:buy×1")) << frame.row_text(5);
}

TEST(TradingView, DelayedPricesSaySoInYellow) {
    App app = make_app();
    app.view.active_symbol = "AAPL";
    // The fields are symbol, bid, ask, last and the delayed flag. The flag belongs to the quote
    // and not to one price, so the line carries a single marker after the last price.
    app.session.state.apply(event::PriceUpdate{"AAPL", 187.25, 187.30, 187.28, true});
    term::Frame frame = draw(app);
    EXPECT_TRUE(frame.row_text(5).starts_with("  AAPL  Bid 187.25  Ask 187.30  Last 187.28 delayed  │  S-!:buy×1"))
        << frame.row_text(5);
    // The text begins with the blank before the word, so it is that blank's style that is read:
    // the gap is yellow too.
    EXPECT_EQ(style_of(frame, " delayed"), term::fg(Color::Yellow));
    // The order form's quote row, where the prefilled price comes from, says so too.
    connect(app, std::make_shared<RecordingBroker>());
    app.view.mode = Mode::OrderEntry;
    app.view.order_form.symbol = "AAPL";
    app.view.order_form.focused = OrderField::Qty;
    frame = draw(app);
    EXPECT_GE(find_row(frame, "  AAPL  Bid 187.25  Ask 187.30  Last 187.28 delayed"), 0) << frame.text();
    // Live again: the marker goes.
    app.view.mode = Mode::Main;
    // An update may carry a part of the quote. Only the bid is given here, so the ask and last
    // price stay at 187.30 and 187.28, while the false flag clears the marker.
    app.session.state.apply(event::PriceUpdate{"AAPL", 187.26, std::nullopt, std::nullopt, false});
    frame = draw(app);
    EXPECT_TRUE(frame.row_text(5).starts_with("  AAPL  Bid 187.26  Ask 187.30  Last 187.28  │")) << frame.row_text(5);
    // The broker withdrew the ask (no ask now): it shows as "--", not as the old price.
    event::PriceUpdate no_ask{"AAPL"};
    // An empty ask in an update means "unchanged", as the step before shows, so it cannot say that
    // the ask is gone. That takes this separate flag; bid and last price stay.
    no_ask.ask_withdrawn = true;
    app.session.state.apply(no_ask);
    frame = draw(app);
    EXPECT_TRUE(frame.row_text(5).starts_with("  AAPL  Bid 187.26  Ask --  Last 187.28  │")) << frame.row_text(5);
}

TEST(TradingView, GuardsShowInTheHeaderAndAStaleQuoteItsAge) {
    using namespace std::chrono_literals;
    App app = make_app();
    connect(app, std::make_shared<RecordingBroker>());
    // Switched off to bring up the SAFE badge beside the connection badge.
    app.guards.armed = false;
    app.config.risk.daily_loss_limit = 500;
    // Open and closed P&L are added before the comparison: -300 - 200 = -500 is exactly the limit
    // of 500, and reaching it already counts. Further down, -300 - 199 = -499 stays one short, and
    // the badge must go.
    app.session.state.apply(event::AccountMetrics{AccountMetrics{.openPl = -300.0, .dayClosedPl = -200.0}, ""});
    app.view.active_symbol = "AAPL";
    // The second argument is the time the quote arrived. Setting it back by 12 seconds gives a
    // stale quote without waiting; the real clock at drawing time then yields the "12s old".
    app.session.state.apply(event::PriceUpdate{"AAPL", 187.25, 187.30, {}}, std::chrono::steady_clock::now() - 12s);
    term::Frame frame = draw(app, 120);
    EXPECT_NE(frame.row_text(0).find(" CONNECTED    SAFE    LOSS LIMIT "), std::string::npos) << frame.row_text(0);
    EXPECT_EQ(style_of(frame, " SAFE "), term::fg(Color::Black).with_bg(Color::Yellow).bolded());
    EXPECT_TRUE(frame.row_text(5).starts_with("  AAPL  Bid 187.25  Ask 187.30 · 12s old  │")) << frame.row_text(5);
    EXPECT_EQ(style_of(frame, " · 12s old"), term::fg(Color::Yellow));

    // A fresh quote, an armed terminal and a loss above the limit show none of them.
    app.guards.armed = true;
    app.session.state.apply(event::AccountMetrics{AccountMetrics{.openPl = -300.0, .dayClosedPl = -199.0}, ""});
    // Applied without a time, so it counts as just received and the age disappears. It carries
    // only a bid, yet that freshens the whole line, with the ask kept from before.
    app.session.state.apply(event::PriceUpdate{"AAPL", 187.26, {}, {}});
    frame = draw(app, 120);
    EXPECT_EQ(frame.row_text(0).find("SAFE"), std::string::npos) << frame.row_text(0);
    EXPECT_EQ(frame.row_text(0).find("LOSS LIMIT"), std::string::npos) << frame.row_text(0);
    EXPECT_TRUE(frame.row_text(5).starts_with("  AAPL  Bid 187.26  Ask 187.30  │")) << frame.row_text(5);
}

TEST(TradingView, SelectedOrderScrollsIntoView) {
    App app = make_app();
    std::vector<Order> orders;
    // Each order gets its own minute, written with two digits so that the stamps sort correctly as
    // text. The first one made is the oldest and, with the newest on top, ends at index 39.
    for (int i = 0; i < 40; ++i) {
        char time[32];
        std::snprintf(time, sizeof time, "2024-05-01T10:%02d:00Z", i);
        orders.push_back(order("o" + std::to_string(i), "S" + std::to_string(i), "WORKING", time));
    }
    set_orders(app, orders);
    app.view.focus = Focus::OrdersTable;
    app.view.orders_view.selected = 39;  // the oldest, at the bottom of the list
    const term::Frame frame = draw(app);
    // Only the order from minute 00 has this time, so finding it means that the selected row
    // itself was drawn.
    const int row = find_row(frame, "10:00:00");
    ASSERT_GE(row, 0) << frame.text();
    // Column 0 is the border and column 1 the selection mark, so column 2 is the first cell of the
    // symbol.
    EXPECT_EQ(frame.cell(2, row).style.bg, Color::Blue);
    // Forty orders do not fit in 24 lines, so showing the last one requires a scrolled list. The
    // offset is changed by the draw, not by the test.
    EXPECT_GT(app.view.orders_view.offset, 0u);
}

// One app goes through three popups in turn, so each part sets its mode and inherits whatever
// state the parts before it left.
TEST(TradingView, PopupsDrawOnTop) {
    App app = make_app();
    connect(app, std::make_shared<RecordingBroker>());

    app.view.mode = Mode::Configuration;
    term::Frame frame = draw(app);
    EXPECT_GE(find_row(frame, "┌ Configuration ─"), 0) << frame.text();
    EXPECT_GE(find_row(frame, "  URL       https://dx.example"), 0);
    EXPECT_GE(find_row(frame, "Tab:next field   Enter:save   Esc:cancel"), 0);
    // The popup covers only the middle: the header behind it must still be there in its own
    // colours.
    EXPECT_EQ(style_of(frame, " dxTrade ").bg, Color::Cyan);
    // Every field's note shows whole at 80 columns, on both brokers' forms.
    for (const BrokerType broker : {BrokerType::DxTrade, BrokerType::Ibkr}) {
        app.view.config_form.broker = broker;
        frame = draw(app);
        for (const char* note : {"  optional", "  empty = off", "  seconds"})
            EXPECT_GE(find_row(frame, note), 0) << note << " is cut:\n" << frame.text();
    }
    // Puts the form back to the first broker, since the loop leaves it on the last one.
    app.view.config_form.broker = BrokerType::DxTrade;

    app.view.mode = Mode::OrderEntry;
    app.view.order_form.symbol = "AAPL";
    // The cursor block "▌" marks the focused field, which is why it is expected right after "Qty"
    // below.
    app.view.order_form.focused = OrderField::Qty;
    frame = draw(app);
    EXPECT_GE(find_row(frame, "┌ Order Entry ─"), 0) << frame.text();
    EXPECT_GE(find_row(frame, "  AAPL  no quote yet"), 0) << frame.text();
    EXPECT_GE(find_row(frame, "  Symbol AAPL           Qty ▌   Price "), 0) << frame.text();
    // BUY is the side at the start, so it is lit and SELL is plain. The blanks are part of each
    // button, and the style is read from the first of them.
    EXPECT_EQ(style_of(frame, " BUY "), term::fg(Color::Black).with_bg(Color::Green).bolded());
    EXPECT_EQ(style_of(frame, " SELL "), term::fg(Color::Gray));
    EXPECT_EQ(style_of(frame, " SEND "), term::fg(Color::Black).with_bg(Color::Cyan).bolded());

    set_accounts(app, {account("A1", true, "U1"), account("A2", false)}, 0);
    app.view.mode = Mode::AccountSwitcher;
    // Highlights the account that is not in use, so that the two marks fall on different rows: "●"
    // for the current account, a cyan background for the highlighted one. An account built without
    // a number shows its id in both places, hence "A2 · A2".
    app.view.switcher_index = 1;
    frame = draw(app);
    EXPECT_GE(find_row(frame, "┌ Switch Account ─"), 0) << frame.text();
    EXPECT_EQ(style_of(frame, "● A1 · U1 · PAPER"), term::fg(Color::White).bolded());
    EXPECT_EQ(style_of(frame, "  A2 · A2 · LIVE"), term::fg(Color::Black).with_bg(Color::Cyan).bolded());
    EXPECT_GE(find_row(frame, " ↑↓:select  Enter:switch  Esc:cancel"), 0);
}

TEST(TradingView, SwitcherScrollsToTheHighlightedAccount) {
    App app = make_app();
    std::vector<DxTradeAccount> accounts;
    for (int i = 0; i < 30; ++i) accounts.push_back(account("ACC" + std::to_string(i), true));
    set_accounts(app, accounts, 0);
    app.view.mode = Mode::AccountSwitcher;
    // The last of 30 accounts, more than a 24-line screen can list, while account 0 stays the
    // current one.
    app.view.switcher_index = 29;
    const term::Frame frame = draw(app, 80, 24);
    EXPECT_GE(find_row(frame, "ACC29 · ACC29"), 0) << frame.text();
    // ACC0 is the current account, so its list row starts with "● ". Searching for that row and
    // not the bare name avoids a match outside the list; it must have scrolled away.
    EXPECT_LT(find_row(frame, "● ACC0 "), 0);
}

TEST(TradingView, PasswordIsMaskedOneStarPerByte) {
    App app = make_app();
    app.view.config_form.password = "pässw";  // five characters, six bytes
    app.view.mode = Mode::Configuration;
    const term::Frame frame = draw(app);
    // The "ä" is two bytes in UTF-8, which makes six stars for five characters. The blank after
    // them rules out a seventh, and the label before them rules out a longer run to the left.
    EXPECT_GE(find_row(frame, "  Password  ****** "), 0) << frame.text();
    EXPECT_LT(find_row(frame, "pässw"), 0);
}

// Texts far longer than any row meet frames down to no cells at all, in each of the four modes.
// What counts is that drawing returns; the width check only confirms that the frame kept its size.
TEST(TradingView, TinyAndNarrowScreensClipWithoutFaults) {
    App app = make_app();
    connect(app, std::make_shared<RecordingBroker>());
    set_accounts(app, {account("A1", true)}, 0);
    set_positions(app, {position(std::string(300, 'X'), 1)});
    set_orders(app, {order("o1", std::string(300, 'Y'), "WORKING", "2024-05-01T10:00:00Z")});
    app.view.active_symbol = std::string(300, 'Z');
    app.view.line.say(std::string(500, 'S'));
    for (Mode mode : {Mode::Main, Mode::OrderEntry, Mode::AccountSwitcher, Mode::Configuration}) {
        app.view.mode = mode;
        // The sizes fall short in different ways: {20, 40} is high enough but too narrow, {200, 3}
        // wide enough but too low, and {0, 0} has no valid cell to write to.
        for (auto [w, h] : {std::pair{1, 1}, {0, 0}, {3, 2}, {10, 5}, {20, 40}, {200, 3}}) {
            term::Frame frame(w, h);
            draw_screen(frame, app);
            EXPECT_EQ(frame.width(), w);
        }
    }
}

// A broker's refusal may carry its raw JSON with line breaks and escapes: the status shows it as one
// line, and no control character reaches the screen (they used to be drawn as "�").
TEST(TradingView, TheStatusIsOneLineWithoutControlCharacters) {
    App app = make_app();
    // Mixes the awkward cases: a CR LF pair, a tab inside a value, indentation and a terminal
    // colour sequence.
    app.view.line.say("Reconnect stopped: login failed: {\r\n  \"error\": \"bad\tlogin\",\n  \x1b[31m\"code\": 7\n}");
    const term::Frame frame = draw(app, 140, 24);
    const std::string footer = frame.row_text(23);
    // A run of blanks and control characters shrinks to one blank, so "{\\r\\n  " becomes "{ ". Of
    // the colour sequence only the escape byte goes; the "[31m" after it is ordinary text and
    // stays, harmless without its escape.
    EXPECT_NE(footer.find(R"(Reconnect stopped: login failed: { "error": "bad login", [31m"code": 7 })"),
              std::string::npos)
        << footer;
    EXPECT_EQ(frame.text().find("\xEF\xBF\xBD"), std::string::npos) << frame.text();  // U+FFFD
    // Covers controls beyond the ASCII line breaks: U+0085, two bytes in UTF-8, separates a and b
    // like a blank, and the DEL with the blanks around it vanishes at the end, as does the leading
    // blank.
    EXPECT_EQ(one_line(" a\u0085b \x7f\t "), "a b");
}

// Below 80×24 the tables would cut numbers ("100." for 100.0, "WORKIN"): the screen says what it
// needs instead of drawing a misleading table, in every mode.
TEST(TradingView, ATerminalBelowEightyByTwentyFourSaysSoInsteadOfCuttingNumbers) {
    App app = make_app();
    connect(app, std::make_shared<RecordingBroker>());
    set_positions(app, {position("AAPL", 100)});
    for (Mode mode : {Mode::Main, Mode::OrderEntry}) {
        app.view.mode = mode;
        const term::Frame small = draw(app, 60, 20);
        // The position of 100 would show up as "100." followed by a digit or a cut, so the missing
        // text proves that no table was drawn.
        EXPECT_EQ(small.text().find("100."), std::string::npos) << small.text();
        EXPECT_NE(small.text().find("Terminal too small: 60×20, needs 80×24"), std::string::npos) << small.text();
        // One line too low with plenty of width: either dimension alone is enough to bring up the
        // message.
        const term::Frame short_one = draw(app, 120, 23);
        EXPECT_NE(short_one.text().find("Terminal too small: 120×23, needs 80×24"), std::string::npos);
    }
    // Too narrow for the sentence: its words wrap, none is cut.
    const term::Frame narrow = draw(app, 12, 24);
    EXPECT_NE(narrow.text().find("12×24,"), std::string::npos) << narrow.text();
    EXPECT_NE(narrow.text().find("80×24"), std::string::npos) << narrow.text();
    // The loop left the app in order entry, and the table is to be checked without a popup over
    // it.
    app.view.mode = Mode::Main;
    // Exactly 80×24 is accepted: the limits are inclusive.
    const term::Frame enough = draw(app, 80, 24);
    EXPECT_NE(enough.text().find("100.0"), std::string::npos) << enough.text();
}

TEST(CenterRect, CentresAndNeverExceedsTheArea) {
    struct Case {
        int w, h;
        term::Rect area, expected;
    };
    // A Rect is x, y, width, height. The offset is half of the spare room, rounded down: 50 in 80
    // gives 15, and 51 gives 29 / 2 = 14 with the odd cell on the right. A 100×30 request shrinks
    // to the area, and an area starting at (5, 2) adds its origin: 5 + (20 - 10) / 2 = 10.
    const Case cases[] = {
        {50, 10, {0, 0, 80, 24}, {15, 7, 50, 10}}, {51, 11, {0, 0, 80, 24}, {14, 6, 51, 11}},
        {100, 30, {0, 0, 80, 24}, {0, 0, 80, 24}}, {10, 4, {5, 2, 20, 10}, {10, 5, 10, 4}},
        {0, 0, {0, 0, 1, 1}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(center_rect(c.w, c.h, c.area), c.expected);
}

// The clock time is cut from the stamp without any time zone conversion: fraction and "Z" are
// simply dropped. A text too short to be a full stamp comes back unchanged, and an empty one stays
// empty.
TEST(TimeCell, ClockTimeOfLongStamps) {
    EXPECT_EQ(time_cell_text("2024-05-01T13:45:10.123Z"), "13:45:10");
    EXPECT_EQ(time_cell_text("2024-05-01T13:45:10"), "13:45:10");
    EXPECT_EQ(time_cell_text("12:00"), "12:00");
    EXPECT_EQ(time_cell_text(""), "");
}

}  // namespace
}  // namespace tessmoor::tui

namespace tessmoor::tui {
namespace {

// On any screen from 80 to 120 columns the key help gives way to the version a whole entry at a
// time, with a blank before the version, and the status is never cut.
TEST(TradingView, FooterCutsTheHelpAtAWholeEntryBeforeTheVersion) {
    const std::string version = std::string("v") + kVersionText + " ";
    // These must stand in the order the footer draws them, because the expected help is rebuilt
    // from the front of this list.
    const std::vector<std::string> entries = {"↑↓/jk:select",   "Tab:focus",  "b:buy",     "s:sell",
                                              "x:close/cancel", "a:accounts", "r:refresh", "/:watch",
                                              "Esc:config",     "q:quit",     "m:messages"};
    App app = make_app();
    connect(app, std::make_shared<RecordingBroker>());
    // No status, a short one, and one long enough to leave little or no room for help. The dash in
    // the last one takes several bytes, so the lengths below must be compared in bytes throughout.
    for (const std::string status :
         {"", "Cancelling 4711", "Order outcome unknown after 30 s — check the orders table"}) {
        app.view.line.say(status);
        for (int width = 80; width <= 120; ++width) {
            SCOPED_TRACE(::testing::Message() << "width " << width << ", status \"" << status << "\"");
            const std::string footer = draw(app, width).row_text(23);
            ASSERT_TRUE(footer.ends_with(" " + version)) << footer;
            // The version was just confirmed as the ending, so its bytes can be cut off; trimming
            // then removes the gap before it, and also the lead when no entry fitted.
            std::string left = rtrim(footer.substr(0, footer.size() - version.size()));
            if (!status.empty()) {
                ASSERT_TRUE(left.starts_with(" " + status)) << footer;
                // The extra one is the blank before the status. The gap after the status stays in,
                // and the lead below accounts for it.
                left = left.substr(status.size() + 1);
            }
            // What is left is whole entries, in order, two blanks apart.
            const std::string lead = status.empty() ? " " : "   ";
            std::string expected;
            for (const std::string& entry : entries) {
                // Adds entries for as long as the result is no longer than what was drawn. Had the
                // footer shown "Tab:fo" after the first entry, the loop would stop at that first
                // entry and the comparison below would fail. Both lengths are in bytes, so the
                // arrows do no harm.
                const std::string next = expected + (expected.empty() ? lead : "  ") + entry;
                if (next.size() > left.size()) break;
                expected = next;
            }
            EXPECT_EQ(left, expected) << footer;
            // Holds for the empty and the short status; beside the long one the help may vanish
            // completely.
            if (status.size() < 20) {
                EXPECT_FALSE(left.empty()) << "80 columns have room for some help";
            }
        }
    }
    // A status wider than the screen keeps its start and gives up the help and the version; its
    // end says where the whole text reads.
    app.view.line.say(std::string(100, 'S'));
    const std::string footer = draw(app, 80).row_text(23);
    // Fills the 80 cells exactly: one blank, 67 letters, the ellipsis, one blank and the ten cells
    // of "m:messages".
    EXPECT_EQ(footer, " " + std::string(67, 'S') + "… m:messages");
}

// An alert has three parts: what happened, the broker's words and the consequence. Shortening
// happens in the middle part, so that the unprotected position stays readable.
TEST(TradingView, AnAlertTooWideGivesUpTheBrokersWordsBeforeWhatItLeavesBehind) {
    App app = make_app();
    // An ordinary status is set first, to show that the alert takes its place in the footer.
    app.view.line.say("Sent: Bracket 2 submitted: target 3, stop 4");
    app.view.line.alert(
        "Bracket 2: stop 4 rejected — TWS error 110: The price does not conform to the minimum price variation "
        "for this contract. — position NOT protected");
    const term::Frame frame = draw(app);
    const std::string last = rtrim(frame.row_text(frame.height() - 1));
    // The text takes 79 cells, and the remaining blank is trimmed. The ellipsis stands in the
    // broker's sentence, cut in the middle of "price".
    EXPECT_EQ(last, " Bracket 2: stop 4 rejected — TWS error 110: The pric… — position NOT protected");
    EXPECT_EQ(style_of(frame, "position NOT protected"), term::fg(Color::White).with_bg(Color::Red).bolded());
    // Wide enough, the whole text; a short alert is never cut.
    EXPECT_NE(rtrim(draw(app, 200).row_text(23)).find("for this contract. — position NOT protected"),
              std::string::npos);
    // A key press comes between the two alerts, so the second must then stand at the very start of
    // the footer.
    app.view.line.key_pressed();
    app.view.line.alert("Order 7 rejected — TWS error 201: Order rejected");
    EXPECT_EQ(rtrim(draw(app).row_text(23)).find(" Order 7 rejected — TWS error 201: Order rejected "), 0u);
}

// A stop-limit row reads whole beside the widest ordinary ones: its type, its trigger and its
// limit (the limit used to be cut off and the type shown as "STOP_L").
TEST(TradingView, StopLimitRowsShowTheirTypeAndBothPrices) {
    App app = make_app();
    connect(app, std::make_shared<RecordingBroker>());
    Order stop_limit = order("1", "AAPL", "WORKING", "2024-05-01T10:00:00Z");
    stop_limit.side = "SELL";
    stop_limit.type = "STOP_LIMIT";
    stop_limit.quantity = 10;
    // The price cell joins both values, the trigger marked with "@" and then the limit: "@180.00
    // 179.90". A plain stop has only the trigger, "@530.50", and a limit order its bare price.
    stop_limit.stopPrice = 180.0;
    stop_limit.limitPrice = 179.90;
    Order limit = order("2", "MSFT", "CANCELLED", "2024-05-01T11:00:00Z");
    limit.side = "BUY";
    limit.type = "LIMIT";
    limit.quantity = 100;
    limit.limitPrice = 1234.56;
    limit.averagePrice = 1234.55;
    Order stop = order("3", "SPY", "WORKING", "2024-05-01T12:00:00Z");
    stop.side = "SELL";
    stop.type = "STOP";
    stop.quantity = 1;
    stop.stopPrice = 530.5;
    set_orders(app, {stop_limit, limit, stop});
    // Runs with either table focused, as the cancel hint competes for the same room only while the
    // orders have the focus.
    for (const Focus focus : {Focus::PositionsTable, Focus::OrdersTable}) {
        app.view.focus = focus;
        for (const int width : {80, 100, 120, 160}) {
            SCOPED_TRACE(width);
            const term::Frame frame = draw(app, width, 24);
            const int row = find_row(frame, "AAPL ");
            ASSERT_GE(row, 0) << frame.text();
            // These must all stand on the stop-limit's own row, while the values of the other two
            // orders are accepted on any row.
            for (const char* whole : {" STOP_LIMIT ", " @180.00 179.90 ", " 10.0 ", " WORKING ", " 10:00:00 "})
                EXPECT_NE(frame.row_text(row).find(whole), std::string::npos) << whole << ":\n" << frame.text();
            for (const char* whole : {" CANCELLED ", " 1234.56 ", " 1234.55 ", " 100.0 ", " @530.50 "})
                EXPECT_GE(find_row(frame, whole), 0) << whole << " is cut:\n" << frame.text();
            // The hint gives way at 80 columns, where the row needs its room.
            if (focus == Focus::OrdersTable && width >= 100) {
                EXPECT_NE(frame.row_text(row).find("x:cancel"), std::string::npos) << frame.text();
            }
        }
    }
}

// The orders table's cancel hint: only on rows that can still be cancelled, and whole or not at
// all, at every width. One spelling of a cancelled order, whichever broker reported it.
TEST(TradingView, TheCancelHintIsWholeAndOnlyOnOrdersThatCanStillBeCancelled) {
    App app = make_app();
    connect(app, std::make_shared<RecordingBroker>());
    std::vector<Order> orders;
    // Paired by index with the symbols below, so each symbol stands for one status; only the first
    // can still be cancelled. Both spellings of a cancelled order are included.
    const char* statuses[] = {"WORKING", "FILLED", "CANCELLED", "CANCELED", "REJECTED", "EXPIRED"};
    const char* symbols[] = {"AAPL", "MSFT", "SPY", "QQQ", "NVDA", "TSLA"};
    for (int i = 0; i < 6; ++i) {
        Order o = order(std::to_string(i), symbols[i], statuses[i], fmt("2024-05-01T1{}:00:00Z", i));
        o.side = "SELL";
        o.type = "LIMIT";
        o.quantity = 100;
        o.limitPrice = 1234.56;
        o.averagePrice = 1234.55;
        orders.push_back(o);
    }
    // A stop-limit's prices take the room the hint would need at 80 columns.
    Order stop_limit = order("6", "GOOG", "WORKING", "2024-05-01T16:00:00Z");
    stop_limit.side = "BUY";
    stop_limit.type = "STOP_LIMIT";
    stop_limit.quantity = 10;
    stop_limit.stopPrice = 1180.0;
    stop_limit.limitPrice = 1179.90;
    orders.push_back(stop_limit);
    set_orders(app, orders);
    app.view.focus = Focus::OrdersTable;
    for (const int width : {80, 90, 100, 120, 160}) {
        SCOPED_TRACE(width);
        const term::Frame frame = draw(app, width, 24);
        for (int y = 0; y < frame.height(); ++y) {
            const std::string row = frame.row_text(y);
            // Looks for the hint without its last letter, which matches both the whole hint and
            // one cut by a letter, and then insists on the whole. The footer's "x:close/cancel"
            // does not match.
            if (row.find("x:cance") != std::string::npos) {
                EXPECT_NE(row.find("x:cancel"), std::string::npos) << "cut hint:\n" << frame.text();
            }
        }
        // Starts at 1 to leave out the working order. The border and blank before the symbol tie
        // the search to a table row.
        for (int i = 1; i < 6; ++i) {
            const int y = find_row(frame, std::string("│ ") + symbols[i] + " ");
            ASSERT_GE(y, 0) << frame.text();
            EXPECT_EQ(frame.row_text(y).find("x:cance"), std::string::npos) << statuses[i] << ":\n" << frame.text();
        }
        // "CANCELLED" does not contain "CANCELED", so this finds only the other spelling. QQQ was
        // given that one and must still read CANCELLED.
        EXPECT_LT(find_row(frame, "CANCELED"), 0) << frame.text();
        EXPECT_NE(frame.row_text(find_row(frame, "│ QQQ ")).find(" CANCELLED "), std::string::npos) << frame.text();
        // Narrower screens may drop the hint, so it is demanded only from 100 columns on.
        if (width >= 100) {
            EXPECT_NE(frame.row_text(find_row(frame, "│ AAPL ")).find("x:cancel"), std::string::npos) << frame.text();
        }
    }
}

// At 80 columns the selected row of each table carries the mark at its start and every other row a
// blank there, and the gutter cuts no number: wide quantities and prices, a stop-limit's two prices,
// all whole (never "#"), in both tables, selected or not.
TEST(TradingView, TheSelectionMarkCutsNoNumberAtEightyColumns) {
    App app = make_app();
    connect(app, std::make_shared<RecordingBroker>());
    Position wide = position("AAPL", 100000.0);
    // The cents are there on purpose: 100000 × 187.25 is 18725000 even, and the extra half makes
    // the cell show its full width, 18725000.50. The short position does the same with a minus
    // sign in front.
    wide.cost = 18725000.5;
    wide.costBasis = 187.25;
    Position shorted = position("MSFT", -2500.0);
    shorted.cost = -1032500.25;
    shorted.costBasis = 413.0;
    set_positions(app, {wide, shorted});
    Order limit = order("1", "NVDA", "WORKING", "2024-05-01T15:00:00Z");
    limit.side = "SELL";
    limit.type = "LIMIT";
    limit.quantity = 10000;
    limit.limitPrice = 1234.56;
    limit.averagePrice = 1234.55;
    Order stop_limit = order("2", "GOOG", "WORKING", "2024-05-01T16:00:00Z");
    stop_limit.side = "BUY";
    stop_limit.type = "STOP_LIMIT";
    stop_limit.quantity = 10;
    stop_limit.stopPrice = 1180.0;
    stop_limit.limitPrice = 1179.90;
    set_orders(app, {limit, stop_limit});
    for (const Focus focus : {Focus::PositionsTable, Focus::OrdersTable}) {
        for (const std::size_t selected : {0u, 1u}) {
            SCOPED_TRACE(::testing::Message() << (focus == Focus::OrdersTable ? "orders " : "positions ") << selected);
            app.view.focus = focus;
            app.view.positions_view.selected = selected;
            // Runs opposite to the positions: with 0 selected, AAPL and NVDA carry the mark, and
            // with 1 it is MSFT and GOOG. Both tables keep their mark, whichever has the focus.
            app.view.orders_view.selected = 1 - selected;  // newest first: GOOG, then NVDA
            const term::Frame frame = draw(app, 80, 24);
            const std::string aapl = std::string(selected == 0 ? "│›" : "│ ") + "AAPL ";
            const std::string msft = std::string(selected == 1 ? "│›" : "│ ") + "MSFT ";
            const std::string nvda = std::string(selected == 0 ? "│›" : "│ ") + "NVDA ";
            const std::string goog = std::string(selected == 1 ? "│›" : "│ ") + "GOOG ";
            // Pairs the start of each row, mark or blank included, with the numbers that must
            // stand on it. Finding the row at all is thus already the check of the mark.
            for (const auto& [row, numbers] : std::vector<std::pair<std::string, std::vector<std::string>>>{
                     {aapl, {" 100000.0 ", " 18725000.50 ", " 187.25 "}},
                     {msft, {" -2500.0 ", " -1032500.25 ", " 413.00 "}},
                     {nvda, {" 10000.0 ", " 1234.56 ", " 1234.55 "}},
                     {goog, {" 10.0 ", " @1180.00 1179.90 "}}}) {
                const int y = find_row(frame, row);
                ASSERT_GE(y, 0) << row << "\n" << frame.text();
                // The added blank lets a number at the very end of the row match the
                // blank-enclosed pattern too.
                const std::string text = frame.row_text(y) + " ";
                EXPECT_EQ(text.find('#'), std::string::npos) << text;
                for (const auto& number : numbers)
                    EXPECT_NE(text.find(number), std::string::npos) << number << ": " << text;
            }
        }
    }
}

}  // namespace
}  // namespace tessmoor::tui
