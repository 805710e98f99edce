// Each position's value as the trader reads it, on both brokers: the mark is the price the position
// could close at (a long's bid on the quote line), the value is the size at that mark, the open
// P&L is the mark against the average cost. On IBKR the figures are TWS's own (pnlSingle); on
// dxTrade they are worked out from the quote and marked "~".
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "screen.hpp"
#include "world.hpp"

namespace tessmoor::e2e {
namespace position_value {

// The figures of `symbol`'s row in the positions table, as shown.
struct Row {
    double qty = 0, basis = 0, mark = 0, value = 0, open = 0;
    bool estimated = false;  // the value and the open P&L carry "~"
};

std::optional<Row> position_row(const std::string& screen, const std::string& symbol) {
    const auto start = screen.find(" Positions (");
    const auto end = screen.find(" Orders (");
    if (start == std::string::npos || end == std::string::npos || end < start) return std::nullopt;
    std::istringstream box(screen.substr(start, end - start));
    // Symbol, Qty, Cost Basis, Mark, Value, Open P&L: the first six columns at this width.
    static const std::string number = R"((~?)([+-]?\d+\.\d+))";
    const std::regex row("^│(?: |›)" + symbol + R"( +(-?\d+\.\d) +(\d+\.\d+) +(\d+\.\d+) +)" + number + " +" + number +
                         " ");
    for (std::string line; std::getline(box, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, row)) continue;
        Row r;
        r.qty = std::stod(m[1]);
        r.basis = std::stod(m[2]);
        r.mark = std::stod(m[3]);
        r.value = std::stod(m[5]);
        r.open = std::stod(m[7]);
        r.estimated = m[4] == "~" && m[6] == "~";
        if ((m[4] == "~") != (m[6] == "~")) return std::nullopt;  // one figure reported, the other not
        return r;
    }
    return std::nullopt;
}

// Two figures of two decimals that are the same amount.
bool near(double a, double b) {
    return std::abs(a - b) < 0.006;
}

// The bid, or the ask, on the quote line of the active symbol.
std::optional<double> quote_side(const std::string& screen, const std::string& symbol, bool bid) {
    std::smatch m;
    const std::regex line("^  " + symbol + R"(  Bid (\d+\.\d+)  Ask (\d+\.\d+))", std::regex::multiline);
    if (!std::regex_search(screen, m, line)) return std::nullopt;
    return std::stod(m[bid ? 1 : 2]);
}

// The symbol of the first short position in the table, or "".
std::string first_short(const std::string& screen) {
    std::smatch m;
    static const std::regex row(R"(│(?: |›)(\S+) +-\d+\.\d )");
    const auto start = screen.find(" Positions (");
    const auto end = screen.find(" Orders (");
    if (start == std::string::npos || end == std::string::npos || end < start) return "";
    const std::string box = screen.substr(start, end - start);
    if (!std::regex_search(box, m, row)) return "";
    return m[1];
}

// Selects `symbol`'s row and checks its figures against the quote line: the mark is the bid of
// a long, the ask of a short.
void figures_agree(TmuxSession& tui, const std::string& symbol, bool reported) {
    ASSERT_TRUE(select_row(tui, [&](const std::string& r) { return contains(r, symbol) && contains(r, "x:close"); }))
        << tui.screen();
    std::optional<Row> row;
    std::optional<double> side;
    ASSERT_TRUE(tui.wait_for([&](const std::string& s) {
        row = position_row(s, symbol);
        side = row ? quote_side(s, symbol, row->qty > 0) : std::nullopt;
        return side && row->estimated != reported;
    })) << tui.screen();
    const std::string screen = tui.screen();
    EXPECT_TRUE(near(row->mark, *side)) << symbol
                                        << (row->qty > 0 ? ": a long closes at the bid\n" : ": a short at the ask\n")
                                        << screen;
    EXPECT_TRUE(near(row->value, row->qty * row->mark)) << screen;
    EXPECT_TRUE(near(row->open, (row->mark - row->basis) * row->qty)) << screen;
}

// The position the simulator opens in the first generated instrument, its quote on screen, and
// its figures agreeing with that quote; `reported` says whether they are the broker's own.
void agrees_with_the_quote(const std::string& broker, bool reported, std::vector<std::string> sim_args = {}) {
    WorldOptions options;
    options.broker = broker;
    options.tick_ms = 0;  // the quote stays where it is: the figures are read against one price
    options.sim_args = {"--extra-symbols", "1", "--extra-positions", "1"};
    options.sim_args.insert(options.sim_args.end(), sim_args.begin(), sim_args.end());
    World world("posvalue-" + broker, options);
    ASSERT_TRUE(world.sim_ready());
    TmuxSession& tui = world.start_tui(140, 45);
    ASSERT_TRUE(connect_broker(tui));
    const std::string symbol = "WL001";
    // Quoted without being active: every position's symbol is.
    std::optional<Row> row;
    ASSERT_TRUE(tui.wait_for(
        [&](const std::string& s) {
            row = position_row(s, symbol);
            return row && row->estimated != reported;
        },
        std::chrono::seconds(20)))
        << tui.screen();
    EXPECT_EQ(row->qty, 10.0) << tui.screen();
    figures_agree(tui, symbol, reported);
    // The account's short, where it holds one (the simulated IBKR account does).
    if (const std::string short_symbol = first_short(tui.screen()); !short_symbol.empty())
        figures_agree(tui, short_symbol, reported);
    else
        EXPECT_NE(broker, "ibkr") << "no short position to check:\n" << tui.screen();
    EXPECT_TRUE(quits_cleanly(tui));
}

TEST(DxTradePositionValue, MarkValueAndOpenPnlAgreeWithTheQuote) {
    agrees_with_the_quote("dxtrade", false);
}

TEST(IbkrPositionValue, MarkValueAndOpenPnlAgreeWithTheQuoteAndAreTwsOwn) {
    agrees_with_the_quote("ibkr", true);
}

// A gateway that refuses P&L subscriptions: the figures are worked out from the quote, and say so.
TEST(IbkrPositionValue, WithoutTwsFiguresTheyAreWorkedOutFromTheQuote) {
    agrees_with_the_quote("ibkr", false, {"--tws-no-pnl"});
}

}  // namespace position_value
}  // namespace tessmoor::e2e
