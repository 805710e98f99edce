// The positions table with each position's value: the mark it could close at, its market value,
// its open P&L (IBKR: the day's too) and its share, at a wide screen and at 80x24, where columns
// give way in a fixed order and no figure is ever cut.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_broker.hpp"
#include "render.hpp"

namespace tessmoor::tui {
namespace position_columns {

using namespace fakes;
using term::Color;

term::Frame drawn(const App& app, int width, int height) {
    term::Frame frame(width, height);
    draw_screen(frame, app);
    return frame;
}

int row_with(const term::Frame& frame, const std::string& text) {
    for (int y = 0; y < frame.height(); ++y)
        if (frame.row_text(y).find(text) != std::string::npos) return y;
    return -1;
}

// The header row of the positions table.
int header_row(const term::Frame& frame) {
    return row_with(frame, "Symbol");
}

Position held(const std::string& symbol, double quantity, double basis) {
    Position p = position(symbol, quantity, "U1-" + symbol);
    p.costBasis = basis;
    p.cost = basis * quantity;
    return p;
}

// Whether the header row has the column `title` ("Cost" is also the start of "Cost Basis").
bool has_title(const std::string& titles, const std::string& title) {
    std::size_t count = 0;
    for (std::size_t at = titles.find(title); at != std::string::npos; at = titles.find(title, at + 1)) {
        if (title == "Cost" && titles.compare(at, 10, "Cost Basis") == 0) continue;
        ++count;
    }
    return count > 0;
}

// An IBKR account: a long valued from its quote, a short with TWS's own figures, a position
// without a quote.
App ibkr_app() {
    App app = make_app();
    auto broker = std::make_shared<RecordingBroker>();
    broker->name = "ibkr";
    connect(app, broker);
    set_accounts(app, {account("U1", true)}, 0);
    set_positions(app, {held("AAPL", 100, 180.0), held("MSFT", -20, 420.0), held("NVDA", 10, 1234.5)});
    set_quote(app, "AAPL", 187.25, 187.30, 187.27);
    set_quote(app, "MSFT", 414.90, 415.00, 414.95);
    app.session.state.apply(BrokerEvent(event::PositionPnl{"U1", "U1-MSFT", -25.0, 100.0, -8300.0}));
    return app;
}

TEST(PositionColumns, EveryFigureAtAWideScreen) {
    const App app = ibkr_app();
    const term::Frame frame = drawn(app, 160, 45);
    const int header = header_row(frame);
    ASSERT_GE(header, 0) << frame.text();
    for (const char* title : {"Qty", "Cost Basis", "Mark", "Value", "Open P&L", "Day P&L", "Cost", "Share"})
        EXPECT_NE(frame.row_text(header).find(title), std::string::npos) << title << "\n" << frame.text();

    // The long from its quote, at the bid, marked as worked out here; no day figure without TWS's.
    const int aapl = row_with(frame, " AAPL ");
    ASSERT_GE(aapl, 0) << frame.text();
    for (const char* figure : {" 100.0 ", " 180.00 ", " 187.25 ", " ~18725.00 ", " ~+725.00 ", " 18000.00 "})
        EXPECT_NE((frame.row_text(aapl) + " ").find(figure), std::string::npos)
            << figure << ": " << frame.row_text(aapl);
    // The short at the ask, with TWS's figures as they came: no mark before them.
    const int msft = row_with(frame, " MSFT ");
    ASSERT_GE(msft, 0);
    for (const char* figure : {" -20.0 ", " 415.00 ", " -8300.00 ", " +100.00 ", " -25.00 "})
        EXPECT_NE((frame.row_text(msft) + " ").find(figure), std::string::npos)
            << figure << ": " << frame.row_text(msft);
    EXPECT_EQ(frame.row_text(msft).find('~'), std::string::npos) << frame.row_text(msft);
    // Shares of the gross value 18725 + 8300.
    EXPECT_NE(frame.row_text(aapl).find(" 69.3%"), std::string::npos) << frame.row_text(aapl);
    EXPECT_NE(frame.row_text(msft).find(" 30.7%"), std::string::npos) << frame.row_text(msft);
    // Without a quote: nothing made up.
    const int nvda = row_with(frame, " NVDA ");
    ASSERT_GE(nvda, 0);
    EXPECT_NE(frame.row_text(nvda).find(" 1234.50 "), std::string::npos);
    EXPECT_EQ(frame.row_text(nvda).find('~'), std::string::npos) << frame.row_text(nvda);
    EXPECT_EQ(frame.row_text(nvda).find('%'), std::string::npos) << frame.row_text(nvda);

    // P&L in the header's colours: a gain green, a loss red, nothing dark gray.
    const auto style_at = [&](int y, const std::string& text) {
        const std::string row = frame.row_text(y);
        return frame.cell(term::text_width(row.substr(0, row.find(text))), y).style;
    };
    EXPECT_EQ(style_at(aapl, "~+725.00").fg, Color::Green);
    EXPECT_EQ(style_at(msft, "-25.00").fg, Color::Red);
    EXPECT_EQ(style_at(nvda, "--").fg, Color::DarkGray);
}

TEST(PositionColumns, AtEightyColumnsTheyGiveWayInOrderAndNoFigureIsCut) {
    // The order columns give way in; the hint (x:close) goes before any of them.
    const std::vector<std::string> give_way = {"Share", "Cost", "Day P&L", "Cost Basis", "Value"};
    struct Case {
        const char* name;
        double size;  // of the long; the short is a fifth of it
        std::vector<std::string> gone;
        std::vector<std::string> figures;  // AAPL's, then MSFT's
    };
    const std::vector<Case> cases = {
        {"everyday sizes: only the hint goes", 100, {}, {" ~18725.00 ", " ~+725.00 ", " -8300.00 ", " -25.00 "}},
        {"a large account: the share and the total cost go",
         100000,
         {"Share", "Cost"},
         {" 100000.0 ", " 187.25 ", " ~18725000.00 ", " ~+725000.00 ", " -8300.00 "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App app = ibkr_app();
        set_positions(app, {held("AAPL", c.size, 180.0), held("MSFT", -c.size / 5, 420.0), held("NVDA", 10, 1234.5)});
        for (const Focus focus : {Focus::PositionsTable, Focus::OrdersTable}) {
            app.view.focus = focus;
            app.view.positions_view.selected = 0;
            const term::Frame frame = drawn(app, 80, 24);
            const int header = header_row(frame);
            ASSERT_GE(header, 0) << frame.text();
            const std::string titles = frame.row_text(header) + " ";
            for (const char* title : {"Symbol", "Qty", "Mark", "Open P&L"})
                EXPECT_NE(titles.find(title), std::string::npos) << title << "\n" << frame.text();
            for (const std::string& title : give_way) {
                const bool gone = std::find(c.gone.begin(), c.gone.end(), title) != c.gone.end();
                EXPECT_EQ(!has_title(titles, title), gone) << title << "\n" << frame.text();
            }
            for (const char* symbol : {"AAPL ", "MSFT ", "NVDA "}) {
                const int y = row_with(frame, symbol);
                ASSERT_GE(y, 0) << frame.text();
                EXPECT_EQ(frame.row_text(y).find('#'), std::string::npos) << frame.row_text(y);
                EXPECT_EQ(frame.row_text(y).find("x:close"), std::string::npos) << frame.row_text(y);
            }
            const std::string rows =
                frame.row_text(row_with(frame, "AAPL ")) + " " + frame.row_text(row_with(frame, "MSFT ")) + " ";
            for (const std::string& figure : c.figures)
                EXPECT_NE(rows.find(figure), std::string::npos) << figure << "\n" << frame.text();
        }
    }
}

TEST(PositionColumns, DxTradeHasNoDayColumnAndValuesFromTheQuote) {
    App app = make_app();
    auto broker = std::make_shared<RecordingBroker>();
    broker->name = "dxtrade";
    connect(app, broker);
    set_accounts(app, {account("D1", true)}, 0);
    set_positions(app, {held("EURUSD", -1000, 1.1000)});
    set_quote(app, "EURUSD", 1.0950, 1.0952, std::nullopt);
    const term::Frame frame = drawn(app, 160, 45);
    EXPECT_EQ(frame.row_text(header_row(frame)).find("Day P&L"), std::string::npos) << frame.text();
    const int row = row_with(frame, " EURUSD ");
    ASSERT_GE(row, 0) << frame.text();
    // A short buys back at the ask: 1000 x (1.1000 - 1.0952) = +4.80.
    for (const char* figure : {" 1.10 ", " ~-1095.20 ", " ~+4.80 "})
        EXPECT_NE((frame.row_text(row) + " ").find(figure), std::string::npos) << figure << ": " << frame.row_text(row);
}

}  // namespace position_columns
}  // namespace tessmoor::tui
