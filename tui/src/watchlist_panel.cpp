// The watchlist panel and the symbol search popup.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "app.hpp"
#include "format.hpp"
#include "layout.hpp"
#include "term/utf8.hpp"
#include "term/widgets.hpp"
#include "watchlist.hpp"

namespace tessmoor::tui {

using term::Color;
using term::Line;
using term::Span;
using term::Style;

namespace {

// Past this width the chart stops growing, and whatever is left of the row stays blank to the
// right of the age marker.
constexpr std::size_t kMaxSparkWidth = 30;

// The columns shown, by the width inside the panel: the symbol, last, change, the chart and the
// age marker always; bid and ask, then the spread, where there is room; the chart takes the rest.
struct Columns {
    // Widths are in terminal cells and leave out the single blank that follows a column.
    int symbol = 6;
    bool bid_ask = false;
    bool spread = false;
    // Until columns_for overwrites it, this is the least the chart must keep before a wider panel
    // gives room to bid and ask, then to the spread.
    int spark = 8;
};
constexpr int kPrice = 9;
constexpr int kChange = 7;
constexpr int kSpread = 6;
constexpr int kNote = 4;

// Worked through: at 40 the fixed columns take 30, bid and ask would need 28 more and only 10 are
// left, so the chart gets 10. At 60 the symbol takes 8, 28 are left, and bid and ask fit with a
// chart of 8. At 67 the spread fits too, and from 89 on the chart has its full 30.
Columns columns_for(int width) {
    Columns c;
    c.symbol = width >= 58 ? 8 : 6;
    int used = c.symbol + 1 + kPrice + 1 + kChange + 1 + kNote + 1;  // plus the chart
    if (width - used >= c.spark + 2 * (kPrice + 1)) {
        c.bid_ask = true;
        used += 2 * (kPrice + 1);
    }
    if (c.bid_ask && width - used >= c.spark + kSpread + 1) {
        c.spread = true;
        used += kSpread + 1;
    }
    // A panel narrower than the fixed columns gives a negative rest, clamped to zero; the header
    // and the rows then both leave out the chart together with its blank.
    c.spark = std::clamp(width - used, 0, static_cast<int>(kMaxSparkWidth));
    return c;
}

// `text` cut or padded to `width` columns, to the right for numbers.
std::string fit(const std::string& text, int width, bool right = false) {
    // watch_row can pass a negative width in a very narrow panel, and cast to size_t for the
    // padding below it would ask for an enormous string.
    if (width <= 0) return {};
    const int shown = term::text_width(text);
    if (shown > width) {
        // Cut by characters; a symbol cut short ends in "…" so it never reads as another symbol.
        std::string out;
        int used = 0;
        // The loop has no step of its own: decoding moves `pos` past the character it read.
        for (std::size_t pos = 0; pos < text.size();) {
            const char32_t cp = term::utf8::decode(text, pos);
            const int cells = term::char_width(cp);
            // One cell is kept for the "…". A character two cells wide may not fit exactly: three
            // of them cut to 4 cells keep one, since a second would make 4 where 3 are allowed,
            // and the padding after the "…" fills the cell left over.
            if (used + cells > width - 1) break;
            term::utf8::append(out, cp);
            used += cells;
        }
        return out + "…" + std::string(static_cast<std::size_t>(std::max(0, width - 1 - used)), ' ');
    }
    const std::string pad(static_cast<std::size_t>(width - shown), ' ');
    return right ? pad + text : text + pad;
}

// Rounds down at each unit: 59 seconds is "59s", 119 seconds "1m", 3600 seconds "1h". Up to 999
// hours the text fits the kNote column uncut.
std::string age_text(std::chrono::steady_clock::duration age) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
    if (seconds < 60) return fmt("{}s", seconds);
    if (seconds < 3600) return fmt("{}m", seconds / 60);
    return fmt("{}h", seconds / 3600);
}

// The row's words where it has no prices.
std::string gap_text(const event::QuoteUnavailable& gap) {
    switch (gap.why) {
        case event::QuoteUnavailable::Why::LineLimit: return "no data: line limit";
        case event::QuoteUnavailable::Why::UnknownSymbol: return "unknown symbol";
        // A refusal lands here, with the broker's reason if it gave one. Stopped does not reach
        // the row, since note_quote_unavailable erases the gap instead of storing it.
        default: break;
    }
    return gap.reason.empty() ? "no data" : "no data: " + one_line(gap.reason);
}

// Builds the row as spans in the order of the header in draw_watchlist, each column followed by
// one blank. A column added, moved or resized here must change there too, or the titles no longer
// stand over their values.
Line watch_row(const App& app, const std::string& symbol, const Columns& c, int width, bool highlighted) {
    // The blanks between columns go through this as well, otherwise the blue bar of the selected
    // row would have holes.
    const auto style = [&](Style s) { return highlighted ? s.with_bg(Color::Blue) : s; };
    const auto dim = style(term::fg(Color::DarkGray));
    const bool active = app.view.active_symbol && *app.view.active_symbol == symbol;
    Line line;
    line.push_back({fit(symbol, c.symbol), style(term::fg(active ? Color::Cyan : Color::White).bolded())});
    line.push_back({" ", style({})});
    const Quote* quote = app.session.state.quote(symbol);
    // Without a price one message takes the place of all the columns after the symbol, cut to the
    // cells that remain: 33 in a row of 40 with a symbol of 6.
    if (quote == nullptr || !quote->has_price()) {
        const auto gap = app.session.quote_gaps.find(symbol);
        // A known reason comes first; with none, a connected session is still waiting for its
        // first quote, and without a connection the row stays blank.
        std::string text = gap != app.session.quote_gaps.end() ? gap_text(gap->second)
                           : app.session.broker()              ? "no quote yet"
                                                               : "";
        const Style text_style = gap != app.session.quote_gaps.end() ? style(term::fg(Color::Yellow)) : dim;
        line.push_back({fit(text, width - c.symbol - 1), text_style});
        return line;
    }
    // An absent value leaves its cell blank, or "--" where the broker withdrew that side; either
    // way the column keeps its width.
    const auto price = [&](const std::optional<double>& value, Color color, bool withdrawn = false) {
        line.push_back(
            {fit(value ? fmt2(*value) : (withdrawn ? "--" : ""), kPrice, true), value ? style(term::fg(color)) : dim});
        line.push_back({" ", style({})});
    };
    if (c.bid_ask) {
        price(quote->bid, Color::Green, quote->bid_withdrawn);
        price(quote->ask, Color::Red, quote->ask_withdrawn);
    }
    // A delayed price is marked in its colour as well as in the age column.
    price(quote->last, quote->delayed ? Color::Yellow : Color::White);
    const std::optional<double> now_price = shown_price(*quote);
    // The change is taken from shown_price, so it can appear while the last price is blank: bid
    // 10.00 and ask 10.20 against a close of 10.00 give +1.00%. Without a positive close there is
    // nothing to divide by, and the cell is left blank.
    if (now_price && quote->close && *quote->close > 0.0) {
        // Rounded to what is shown first: a change too small to show is neither up nor down, and
        // never reads "-0.00%".
        const double change = std::round((*now_price - *quote->close) / *quote->close * 10000.0) / 100.0;
        // With a close of 100, a price of 101.234 gives "+1.23%". A price of 99.997 rounds to
        // minus zero, which compares equal to 0.0 and so takes the unsigned text. A fall has its
        // minus sign from the number itself.
        const std::string text = change == 0.0 ? "0.00%" : (change > 0 ? "+" : "") + fmt2(change) + "%";
        const Color color = change == 0.0 ? Color::Gray : (change > 0 ? Color::Green : Color::Red);
        line.push_back({fit(text, kChange, true), style(term::fg(color))});
    } else {
        line.push_back({fit("", kChange), style({})});
    }
    line.push_back({" ", style({})});
    if (c.spread) {
        std::string spread;
        if (quote->bid && quote->ask) spread = fmt2(*quote->ask - *quote->bid);
        line.push_back({fit(spread, kSpread, true), style(term::fg(Color::Gray))});
        line.push_back({" ", style({})});
    }
    if (c.spark > 0) {
        std::string chart;
        Color color = Color::Gray;
        if (const auto trail = app.session.trails.find(symbol); trail != app.session.trails.end()) {
            // One slot is asked for per cell of the chart; a slot may hold no price.
            const auto slots = trail->second.slots(std::chrono::steady_clock::now(), static_cast<std::size_t>(c.spark));
            chart = sparkline(slots);
            // Green when the price stands at or above where the chart starts, red below.
            const auto first = std::find_if(slots.begin(), slots.end(), [](const auto& p) { return p.has_value(); });
            // Compares the first slot that holds a price with the newest one. If the newest slot
            // is empty there is no present price to compare, and the chart stays gray.
            if (first != slots.end() && slots.back()) color = *slots.back() >= **first ? Color::Green : Color::Red;
        }
        line.push_back({fit(chart, c.spark), style(term::fg(color))});
        line.push_back({" ", style({})});
    }
    std::string note;
    // The age of a stale quote wins over "dly", as the column has room for one of them; the yellow
    // last price still tells that the quote is delayed.
    if (const auto age = stale_quote_age(app, symbol))
        note = age_text(*age);
    else if (quote->delayed)
        note = "dly";
    line.push_back({fit(note, kNote), style(term::fg(Color::Yellow))});
    return line;
}

}  // namespace

void draw_watchlist(term::Frame& frame, const term::Rect& area, const App& app) {
    const auto& symbols = watched_symbols(app);
    const bool focused = app.view.focus == Focus::Watchlist;
    term::Block block;
    const std::string title = fmt(" Watchlist ({})", symbols.size());
    block.title = {{focused ? title + " — /:add  Del:remove " : title + " ", {}}};
    block.border_style = term::fg(focused ? Color::Cyan : Color::Gray);
    block.render(frame, area);
    const term::Rect inner = term::Block::inner(area);
    if (inner.empty()) return;
    // The first column is the selection's gutter: the selected row's mark, blank on the others.
    const int gutter = std::min(term::text_width(term::kSelectionMark), inner.width);
    const int width = inner.width - gutter;
    // Worked out once per drawing and handed to every row, which keeps the header and the rows on
    // the same columns.
    const Columns c = columns_for(width);

    Line header;
    const Style head = term::fg(Color::Yellow).bolded();
    header.push_back({std::string(static_cast<std::size_t>(gutter), ' '), head});
    header.push_back({fit("Symbol", c.symbol) + " ", head});
    if (c.bid_ask) header.push_back({fit("Bid", kPrice, true) + " " + fit("Ask", kPrice, true) + " ", head});
    header.push_back({fit("Last", kPrice, true) + " " + fit("Chg", kChange, true) + " ", head});
    if (c.spread) header.push_back({fit("Sprd", kSpread, true) + " ", head});
    if (c.spark > 0) header.push_back({fit("5 min", c.spark) + " ", head});
    term::render_line(frame, term::Rect{inner.x, inner.y, inner.width, 1}, header);

    const TableView& view = app.view.watchlist_view;
    const Viewport port = viewport(area, symbols.size(), view);
    // The symbols are read without a bounds check, so offset and count together must stay within
    // the size given to viewport.
    for (std::size_t row = 0; row < port.count; ++row) {
        const std::size_t i = port.offset + row;
        // The selection is kept while another panel has the focus, but it is not drawn.
        const bool highlighted = focused && view.selected && *view.selected == i;
        Line line = watch_row(app, symbols[i], c, width, highlighted);
        line.insert(line.begin(), highlighted
                                      ? Span{std::string(term::kSelectionMark), term::Style{}.with_bg(Color::Blue)}
                                      : Span{std::string(static_cast<std::size_t>(gutter), ' '), {}});
        if (highlighted) {
            // The columns can end before the edge: with 100 cells they take at most 89, and the
            // blue bar is carried on over the rest.
            const int used = term::line_width(line);
            if (used < inner.width)
                line.push_back({std::string(static_cast<std::size_t>(inner.width - used), ' '),
                                term::Style{}.with_bg(Color::Blue)});
        }
        // The line under the border belongs to the header, so the first row starts one below it.
        term::render_line(frame, term::Rect{inner.x, inner.y + 1 + static_cast<int>(row), inner.width, 1}, line);
    }
}

// Reads the same trails as the rows, but the caller sets the width and kMaxSparkWidth does not
// apply.
std::optional<std::string> active_sparkline(const App& app, std::size_t width) {
    if (!app.view.active_symbol) return std::nullopt;
    const auto trail = app.session.trails.find(*app.view.active_symbol);
    if (trail == app.session.trails.end() || trail->second.empty()) return std::nullopt;
    return sparkline(trail->second.slots(std::chrono::steady_clock::now(), width));
}

void draw_symbol_search(term::Frame& frame, const App& app) {
    const SymbolSearch& search = app.view.search;
    const term::Rect screen = frame.area();
    constexpr std::size_t kListed = 10;
    const std::size_t listed = std::min(search.found.size(), kListed);
    // Beyond the matches the popup needs six lines: two of border, the typed text, the message, a
    // blank and the help. It grows and shrinks with the matches, up to ten.
    const term::Rect area =
        center_rect(std::min(screen.width, 60), std::min(screen.height, static_cast<int>(listed) + 6), screen);
    // The popup lies over a screen already drawn, whose text would show through wherever the popup
    // writes nothing.
    term::render_clear(frame, area);
    term::Block block;
    block.title = {{" Add to watchlist ", {}}};
    block.border_style = term::fg(Color::Cyan);
    block.render(frame, area);
    const term::Rect inner = term::Block::inner(area);
    if (inner.empty()) return;
    const auto row = [&](int y) { return term::Rect{inner.x, inner.y + y, inner.width, 1}; };
    term::render_line(frame, row(0),
                      Line{{" Symbol: ", term::fg(Color::Gray)}, {search.text + "▏", term::fg(Color::White).bolded()}});
    if (!search.message.empty())
        term::render_line(frame, row(1), Line{{" " + one_line(search.message), term::fg(Color::Yellow)}});
    // The list scrolls so that the chosen match is always in sight.
    const std::size_t first = search.chosen >= kListed ? search.chosen - kListed + 1 : 0;
    // With the thirteenth match chosen, index 12, the list starts at index 3 and the chosen one
    // stands on its last line; up to index 9 it starts at the top.
    for (std::size_t i = first; i < search.found.size() && i < first + kListed; ++i) {
        const DxTradeSuggest& found = search.found[i];
        const bool chosen = i == search.chosen;
        // Names are fitted to 8 cells to line up the descriptions. A longer name is cut only on
        // screen: handle_search_key adds the full one.
        const std::string text =
            fmt("{}{}  {}  {}", chosen ? term::kSelectionMark : std::string_view(" "), fit(found.name.value_or(""), 8),
                found.description.value_or(""), found.type.value_or(""));
        const Style style = chosen ? term::fg(Color::Black).with_bg(Color::Cyan).bolded() : term::fg(Color::White);
        // Fitting to the full width cuts a long description and carries the chosen line's
        // background to the edge.
        Line line{{fit(text, inner.width), style}};
        term::render_line(frame, row(2 + static_cast<int>(i - first)), line);
    }
    // The help follows what Enter does in handle_search_key: editing the text clears the matches,
    // so Enter searches again instead of adding.
    const std::string help = search.found.empty() ? " Enter:search  Esc:close" : " ↑↓:choose  Enter:add  Esc:close";
    term::render_line(frame, term::Rect{inner.x, inner.bottom() - 1, inner.width, 1},
                      Line{{help, term::fg(Color::Gray)}});
}

}  // namespace tessmoor::tui
