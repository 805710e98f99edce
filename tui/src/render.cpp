// The trading view's drawing.
#include "render.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>

#include "tessmoor/valuation.hpp"
#include "tessmoor/version.hpp"

#include "account_switcher.hpp"
#include "app.hpp"
#include "config_screen_view.hpp"
#include "confirmation_view.hpp"
#include "format.hpp"
#include "hotkeys.hpp"
#include "layout.hpp"
#include "messages_view.hpp"
#include "order_form_view.hpp"
#include "term/widgets.hpp"
#include "watchlist.hpp"

namespace tessmoor::tui {

using term::Color;
using term::Line;
using term::Span;
using term::Style;

namespace {

// The default style, used for the blank spacer spans, titles and header cells, so that they set no
// colour of their own.
constexpr Style kPlain{};

Style col(Color c) {
    return term::fg(c);
}
Style bold(Color c) {
    return term::fg(c).bolded();
}

// --- header -----------------------------------------------------------------------------------

Line header_line(const App& app) {
    Line line;
    const std::string name = app.session.broker() ? broker_display_name(app.session.broker_label())
                                                  : std::string(broker_display_name(app.config.broker.broker_type));
    line.push_back({" " + name + " ", term::fg(Color::Black).with_bg(Color::Cyan).bolded()});

    const auto& current = app.session.state.current_account();
    if (!current) {
        if (!app.session.broker()) line.push_back({"  press c to connect", col(Color::White)});
    } else {
        const std::string code = current->accountCode.value_or(current->id);
        const char* kind = current->paperMoney.value_or(false) ? "PAPER" : "LIVE";
        std::string part = fmt("  {}  {}", code, kind);
        const std::size_t n = app.session.state.accounts().size();
        if (n >= 2) part += fmt("  ({} accounts — a:switch)", n);
        line.push_back({std::move(part), col(Color::White)});
    }
    line.push_back({"  ", kPlain});
    if (app.session.reconnecting()) {
        line.push_back({" RECONNECTING ", term::fg(Color::Black).with_bg(Color::Yellow).bolded()});
    } else if (app.session.connecting()) {
        line.push_back({" CONNECTING… ", term::fg(Color::Black).with_bg(Color::Yellow).bolded()});
    } else if (app.session.broker() && app.session.stream_closed()) {
        line.push_back({" STREAM CLOSED ", term::fg(Color::White).with_bg(Color::Red).bolded()});
    } else if (app.session.broker() && app.session.broker_link_lost) {
        // Connected to TWS, which cannot reach IB: nothing sent now reaches the market.
        line.push_back({" TWS LOST IB ", term::fg(Color::White).with_bg(Color::Red).bolded()});
    } else if (app.session.broker()) {
        line.push_back({" CONNECTED ", term::fg(Color::Black).with_bg(Color::Green).bolded()});
    } else {
        line.push_back({" DISCONNECTED ", term::fg(Color::White).with_bg(Color::Red).bolded()});
    }
    // While the broker owes answers, how many: an order pressed now goes out at once all the same.
    if (const std::size_t waiting = app.session.requests.waiting(); waiting > 0) {
        line.push_back({"  ", kPlain});
        line.push_back({fmt(" {} WAITING ", waiting), term::fg(Color::Black).with_bg(Color::Yellow)});
    }
    // The guards that change what a key does are always in sight.
    if (!app.guards.armed) {
        line.push_back({"  ", kPlain});
        line.push_back({" SAFE ", term::fg(Color::Black).with_bg(Color::Yellow).bolded()});
    }
    if (app.session.broker() && loss_limit_active(app)) {
        line.push_back({"  ", kPlain});
        line.push_back({" LOSS LIMIT ", term::fg(Color::White).with_bg(Color::Red).bolded()});
    }
    // Orders are going unjournalled on disk (kept in memory) for as long as this shows.
    if (app.session.journal_trouble()) {
        line.push_back({"  ", kPlain});
        line.push_back({" JOURNAL FAILING ", term::fg(Color::White).with_bg(Color::Red).bolded()});
    }
    return line;
}

// --- metrics ----------------------------------------------------------------------------------

Span plain_value(const std::optional<double>& value) {
    return {fmt2_or_dash(value), bold(Color::White)};
}

// A missing value is a grey "--", kept apart from a real zero, which counts as not negative and is
// drawn green.
Span pl_value(const std::optional<double>& value) {
    if (!value) return {"--", bold(Color::DarkGray)};
    return {fmt2(*value), bold(*value >= 0 ? Color::Green : Color::Red)};
}

// draw_screen gives this box four rows, borders included, for the two lines built below; a further
// line needs a larger length in the layout there.
void draw_metrics(term::Frame& frame, const term::Rect& area, const App& app) {
    const term::Block box{};
    box.render(frame, area);
    const AccountMetrics none{};
    // Until the state holds metrics, the fields are read from the empty `none`. It is a named
    // local because `m` is a reference that is used until the lines are built.
    const AccountMetrics& m = app.session.state.metrics() ? *app.session.state.metrics() : none;
    const Style label = col(Color::Gray);
    std::vector<Line> lines = {
        {{"  Equity ", label},
         plain_value(m.equity),
         {"     BP ", label},
         plain_value(m.stockBuyingPower),
         {"     Open P&L ", label},
         pl_value(m.openPl)},
        {{"  Day RPL ", label}, pl_value(m.dayClosedPl), {"     Margin ", label}, plain_value(m.initialMargin)},
    };
    term::render_paragraph(frame, term::Block::inner(area), lines);
}

// --- quote line -------------------------------------------------------------------------------

// The active symbol's prices and the hotkeys; the symbol's sparkline between them where the
// line has room for it.
Line quote_line(const App& app, int width) {
    Line line;
    if (!app.view.active_symbol) {
        line.push_back({watched_symbols(app).empty()
                            ? "  navigate to a position or order — that symbol becomes active for hotkeys"
                            : "  navigate to a watched symbol, a position or an order — that symbol becomes active "
                              "for hotkeys",
                        col(Color::DarkGray)});
        return line;
    }
    const std::string& symbol = *app.view.active_symbol;
    line.push_back({"  ", kPlain});
    line.push_back({symbol, bold(Color::White)});
    line.push_back({"  ", kPlain});
    if (const Quote* quote = app.session.state.quote(symbol); quote == nullptr || !quote->has_price()) {
        line.push_back({"no quote", col(Color::DarkGray)});
        line.push_back({"  ", kPlain});
    } else {
        // A side the broker withdrew shows as "--": it has no price now.
        const auto add = [&](const char* label, const std::optional<double>& value, Style style, bool withdrawn) {
            if (!value && !withdrawn) return;
            line.push_back({label, col(Color::DarkGray)});
            line.push_back(value ? Span{fmt2(*value), style} : Span{"--", col(Color::DarkGray)});
            line.push_back({"  ", kPlain});
        };
        add("Bid ", quote->bid, bold(Color::Green), quote->bid_withdrawn);
        add("Ask ", quote->ask, bold(Color::Red), quote->ask_withdrawn);
        add("Last ", quote->last, col(Color::White), false);
        // A delayed price must never pass for a live one: the marker follows the values.
        if (quote->delayed) {
            line.pop_back();
            line.push_back({" delayed", col(Color::Yellow)});
            line.push_back({"  ", kPlain});
        }
        // A quote that stopped moving looks just like a quiet market; past a few seconds it says so.
        if (const auto age = stale_quote_age(app, symbol)) {
            line.pop_back();
            line.push_back({fmt(" · {}s old", std::chrono::duration_cast<std::chrono::seconds>(*age).count()),
                            col(Color::Yellow)});
            line.push_back({"  ", kPlain});
        }
    }
    Line hints;
    if (!app.config.hotkeys.empty()) {
        hints.push_back({"│  ", col(Color::DarkGray)});
        bool first = true;
        for (const HotkeyBinding& binding : app.config.hotkeys) {
            if (!first) hints.push_back({"  ", col(Color::DarkGray)});
            first = false;
            hints.push_back({hotkey_hint(binding), col(Color::Cyan)});
        }
    }
    constexpr std::size_t kSparkWidth = 12;
    if (term::line_width(line) + term::line_width(hints) + static_cast<int>(kSparkWidth) + 2 <= width) {
        if (const auto chart = active_sparkline(app, kSparkWidth)) {
            line.push_back({*chart, col(Color::Cyan)});
            line.push_back({"  ", kPlain});
        }
    }
    line.insert(line.end(), hints.begin(), hints.end());
    return line;
}

}  // namespace

// --- tables -----------------------------------------------------------------------------------

namespace {

// The focused table is told apart twice, by the cyan border and by the Tab hint in its title.
term::Block table_block(const std::string& title, bool focused) {
    term::Block block;
    block.title = {{focused ? title + " — Tab:switch " : title + " ", kPlain}};
    block.border_style = col(focused ? Color::Cyan : Color::Gray);
    return block;
}

void draw_table(term::Frame& frame, const term::Rect& area, term::Table table, const TableView& view,
                const Viewport& port) {
    term::TableState state;
    if (view.selected && *view.selected >= port.offset && *view.selected < port.offset + port.count) {
        state.selected = *view.selected - port.offset;
    }
    table.header_style = bold(Color::Yellow);
    table.highlight_style = term::fg(Color::White).with_bg(Color::Blue).bolded();
    table.highlight_symbol = std::string(term::kSelectionMark);
    term::render_table(frame, area, table, state);
}

Line cell(std::string text, Style style) {
    return Line{{std::move(text), style}};
}

// A P&L figure as the orders table and the header colour it, its sign written out so that it
// reads without colours too; "~" before it when it was worked out here rather than reported.
Line pl_cell(const std::optional<double>& value, bool estimated) {
    if (!value) return cell("--", col(Color::DarkGray));
    const std::string text = (estimated ? "~" : "") + std::string(*value >= 0 ? "+" : "") + fmt2(*value);
    return cell(text, col(*value >= 0 ? Color::Green : Color::Red));
}

// The positions table's columns, left to right. Symbol, Qty, Mark and Open P&L always show; the
// others give way, one by one, when the table is too narrow for every figure whole.
enum class PositionColumn { Symbol, Qty, CostBasis, Mark, Value, OpenPl, DayPl, Cost, Share, Hint };

// The order in which columns give way: the hint first (the footer names the key too), then the
// share, the total cost, the day's P&L, the average cost and the market value.
constexpr PositionColumn kGiveWay[] = {PositionColumn::Hint,  PositionColumn::Share,     PositionColumn::Cost,
                                       PositionColumn::DayPl, PositionColumn::CostBasis, PositionColumn::Value};

void draw_positions(term::Frame& frame, const term::Rect& area, const App& app) {
    const auto& positions = app.session.state.positions();
    const bool focused = app.view.focus == Focus::PositionsTable;
    // TWS reports each position's day P&L; dxTrade has no such figure.
    const bool day_column = app.session.broker() && app.session.broker()->reports_position_day_pnl();

    std::vector<PositionValue> values;
    values.reserve(positions.size());
    for (const Position& p : positions) {
        const std::string symbol = position_display_symbol(p).value_or("");
        values.push_back(value_position(p, app.session.state.quote(symbol),
                                        p.uid ? app.session.state.position_pnl(*p.uid) : nullptr));
    }

    struct Column {
        PositionColumn id;
        const char* title;
        int share;
        bool numeric;
        std::vector<Line> cells;  // one per position
    };
    std::vector<Column> columns = {
        {PositionColumn::Symbol, "Symbol", 14, false, {}},       {PositionColumn::Qty, "Qty", 9, true, {}},
        {PositionColumn::CostBasis, "Cost Basis", 11, true, {}}, {PositionColumn::Mark, "Mark", 10, true, {}},
        {PositionColumn::Value, "Value", 12, true, {}},          {PositionColumn::OpenPl, "Open P&L", 12, true, {}},
        {PositionColumn::DayPl, "Day P&L", 11, true, {}},        {PositionColumn::Cost, "Cost", 11, true, {}},
        {PositionColumn::Share, "Share", 7, true, {}},           {PositionColumn::Hint, "", 8, false, {}},
    };
    if (!day_column) std::erase_if(columns, [](const Column& c) { return c.id == PositionColumn::DayPl; });
    const auto column = [&](PositionColumn id) -> Column* {
        for (Column& c : columns)
            if (c.id == id) return &c;
        return nullptr;
    };
    const auto put = [&](PositionColumn id, Line line) {
        if (Column* c = column(id)) c->cells.push_back(std::move(line));
    };
    const double gross = gross_value(values);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const Position& p = positions[i];
        const PositionValue& v = values[i];
        const std::string symbol = position_display_symbol(p).value_or("?");
        const bool active = app.view.active_symbol && symbol == *app.view.active_symbol;
        const double qty = p.quantity.value_or(0.0);
        const auto share = value_share(v, gross);
        put(PositionColumn::Symbol, cell(symbol, bold(active ? Color::Cyan : Color::White)));
        put(PositionColumn::Qty, cell(fmt1(qty), bold(qty >= 0 ? Color::Green : Color::Red)));
        put(PositionColumn::CostBasis, cell(fmt2_or_dash(p.costBasis), col(Color::White)));
        put(PositionColumn::Mark, v.mark ? cell(fmt2(*v.mark), col(Color::White)) : cell("--", col(Color::DarkGray)));
        put(PositionColumn::Value, v.market_value
                                       ? cell((v.estimated ? "~" : "") + fmt2(*v.market_value), col(Color::White))
                                       : cell("--", col(Color::DarkGray)));
        put(PositionColumn::OpenPl, pl_cell(v.open_pl, v.estimated));
        put(PositionColumn::DayPl, pl_cell(v.day_pl, false));
        put(PositionColumn::Cost, cell(fmt2_or_dash(p.cost), col(Color::White)));
        put(PositionColumn::Share, share ? cell(fmt1(*share) + "%", col(Color::Gray)) : cell("", kPlain));
        put(PositionColumn::Hint, cell(qty != 0 && focused ? "x:close" : "", col(Color::Gray)));
    }

    // Columns give way until every figure left shows whole: a number cut short reads as another.
    const auto needed = [&] {
        int total = 0;
        for (const Column& c : columns) {
            int widest = term::text_width(c.title);
            for (const Line& line : c.cells) widest = std::max(widest, term::line_width(line));
            total += widest;
        }
        return total + static_cast<int>(columns.size()) - 1;
    };
    const int room = area.width - 2 - term::text_width(term::kSelectionMark);
    for (const PositionColumn id : kGiveWay) {
        if (needed() <= room) break;
        std::erase_if(columns, [id](const Column& c) { return c.id == id; });
    }

    term::Table table;
    table.block = table_block(fmt(" Positions ({})", positions.size()), focused);
    table.fit_content = true;
    for (const Column& c : columns) {
        table.widths.push_back(c.share);
        table.numeric.push_back(c.numeric);
        table.header.push_back(cell(c.title, kPlain));
    }
    const Viewport port = viewport(area, positions.size(), app.view.positions_view);
    for (std::size_t i = port.offset; i < port.offset + port.count; ++i) {
        term::Row row;
        for (const Column& c : columns) row.cells.push_back(c.cells[i]);
        table.rows.push_back(std::move(row));
    }
    draw_table(frame, area, std::move(table), app.view.positions_view, port);
}

// An order in a final state has nothing left to cancel: its row offers no cancel.
bool can_still_cancel(const Order& o) {
    return !o.status || !is_final_status(*o.status);
}

// dxTrade writes CANCELED, IBKR's orders come as CANCELLED: the trader reads one spelling.
std::string status_text(const Order& o) {
    if (!o.status) return "?";
    return *o.status == "CANCELED" ? std::string("CANCELLED") : *o.status;
}

void draw_orders(term::Frame& frame, const term::Rect& area, const App& app) {
    const auto& pnl = derived_orders(app).pnl;
    const bool focused = app.view.focus == Focus::OrdersTable;
    term::Table table;
    const std::size_t total = app.session.known_orders.size();
    table.block = table_block(fmt(" Orders ({})", total), focused);
    // Shares of the width after the selection's gutter. At the tables' 80 columns this gives
    // Limit, Fill and P&L eight characters each ("1234.56", "+1234.56"), Type six ("MARKET"),
    // Status nine ("CANCELLED") and Time eight: a number cut short reads as another number.
    table.widths = {9, 6, 9, 7, 12, 12, 12, 13, 12, 8};
    table.numeric = {false, false, false, true, true, true, true};
    // A stop-limit's type and its two prices are wider than their shares: the columns give way.
    // The x:cancel hint, also in the footer, gives way first.
    table.fit_content = true;
    table.last_gives_way = true;
    for (const char* title : {"Symbol", "Side", "Type", "Qty", "Limit", "Fill", "P&L", "Status", "Time", ""}) {
        table.header.push_back(cell(title, kPlain));
    }

    const Viewport port = viewport(area, total, app.view.orders_view);
    for (const Order* shown : visible_orders_window(app, port.offset, port.count)) {
        const Order& o = *shown;
        const bool filled = o.status && *o.status == "FILLED";
        const auto style = [&](Style normal) { return filled ? col(Color::Gray) : normal; };
        const std::string side = o.side.value_or("?");
        const std::string time(order_time_text(o));

        Line pnl_cell;
        if (const auto key = order_key(o); key) {
            if (const auto it = pnl.find(*key); it != pnl.end()) {
                pnl_cell = it->second >= 0 ? cell("+" + fmt2(it->second), col(Color::Green))
                                           : cell(fmt2(it->second), col(Color::Red));
            }
        }
        term::Row row;
        // A bracket's child is marked under its parent.
        const bool child = o.parentId && app.session.known_orders.find(*o.parentId) != nullptr;
        row.cells.push_back(cell((child ? "└ " : "") + o.instrument.value_or("?"), style(col(Color::White))));
        row.cells.push_back(cell(side, style(bold(side == "BUY" ? Color::Green : Color::Red))));
        row.cells.push_back(cell(o.type.value_or("?"), style(col(Color::White))));
        row.cells.push_back(cell(fmt1(std::abs(o.quantity.value_or(0.0))), style(col(Color::White))));
        // A stop order's price is its trigger, marked as such; a stop-limit's limit follows it.
        std::string price = fmt2_or_dash(o.limitPrice);
        if (o.stopPrice) price = "@" + fmt2(*o.stopPrice) + (o.limitPrice ? " " + price : std::string());
        row.cells.push_back(cell(price, style(col(Color::White))));
        row.cells.push_back(cell(fmt2_or_dash(o.averagePrice), style(col(Color::White))));
        row.cells.push_back(std::move(pnl_cell));
        row.cells.push_back(cell(status_text(o), style(col(Color::Cyan))));
        row.cells.push_back(cell(time.empty() && !o.transactionTime && !o.issueTime ? "--" : time_cell_text(time),
                                 style(col(Color::White))));
        row.cells.push_back(cell(focused && can_still_cancel(o) ? "x:cancel" : "", col(Color::Gray)));
        table.rows.push_back(std::move(row));
    }
    draw_table(frame, area, std::move(table), app.view.orders_view, port);
}

// --- footer -----------------------------------------------------------------------------------

// An alert too wide for `width` cells gives up the middle of its text, never its last part (after
// its last " — "): that says what the trader is left with ("position NOT protected").
std::string keep_the_end(std::string text, int width) {
    if (term::text_width(text) <= width) return text;
    const auto last = text.rfind(" — ");
    if (last == std::string::npos || last == 0) return text;
    const std::string tail = text.substr(last);
    std::string head = text.substr(0, last);
    const int room = width - term::text_width(tail) - 1;
    if (room <= 0) return text;
    while (!head.empty() && term::text_width(head) > room) {
        // One character at a time: its continuation bytes, then its first byte.
        while (!head.empty() && (static_cast<unsigned char>(head.back()) & 0xC0) == 0x80) head.pop_back();
        if (!head.empty()) head.pop_back();
    }
    return head + "…" + tail;
}

// A text too wide for `width` cells keeps its start and says where to read the rest: the
// messages view holds it whole.
std::string with_rest_in_messages(std::string text, int width) {
    static const std::string kRest = "… m:messages";
    if (term::text_width(text) <= width) return text;
    const int room = width - term::text_width(kRest);
    if (room <= 0) return text;
    while (!text.empty() && term::text_width(text) > room) {
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
        if (!text.empty()) text.pop_back();
    }
    return text + kRest;
}

void draw_footer(term::Frame& frame, const term::Rect& area, const App& app) {
    std::vector<std::string_view> entries;
    if (app.session.broker()) {
        // The messages view's key gives way first: a status too wide for the line names it itself.
        entries = {"↑↓/jk:select", "Tab:focus", "b:buy",      "s:sell", "x:close/cancel", "a:accounts",
                   "r:refresh",    "/:watch",   "Esc:config", "q:quit", "m:messages"};
    } else if (app.session.reconnecting()) {
        entries = {"c:try now", "d:stop", "q:quit"};
    } else if (app.session.connecting()) {
        entries = {"connecting…", "q:quit"};
    } else {
        entries = {"c:connect", "Esc:config", "q:quit", "m:messages"};
    }
    const std::string version = fmt("v{} ", kVersionText);
    const int version_width = term::text_width(version);

    Line line;
    int used = 0;
    std::string help_lead = " ";
    if (!app.view.line.alert_text().empty()) {
        std::string alert =
            " " +
            with_rest_in_messages(keep_the_end(one_line(app.view.line.alert_text()), area.width - 2), area.width - 1) +
            " ";
        used = term::text_width(alert);
        line.push_back({std::move(alert), term::fg(Color::White).with_bg(Color::Red).bolded()});
        help_lead = "  ";
    } else if (!app.view.line.text().empty()) {
        // The status gives way to nothing else: it is what the trader must read. Wider than the
        // screen, it says where the rest reads.
        std::string status = " " + with_rest_in_messages(one_line(app.view.line.text()), area.width - 1) + " ";
        used = term::text_width(status);
        line.push_back({std::move(status), term::fg(Color::White).with_bg(Color::DarkGray)});
        help_lead = "  ";
    }
    // The help gives way to the version entry by entry, never mid-word, with at least one blank
    // before the version.
    const int room = area.width - version_width - 1;
    std::string help;
    for (std::string_view entry : entries) {
        std::string next = help + (help.empty() ? help_lead : std::string("  ")) + std::string(entry);
        if (used + term::text_width(next) > room) break;
        help = std::move(next);
    }
    if (!help.empty()) {
        used += term::text_width(help);
        line.push_back({std::move(help), col(Color::Gray)});
    }
    term::render_line(frame, area, line);
    if (used + 1 + version_width <= area.width)
        term::render_line(frame, area, Line{{version, col(Color::DarkGray)}}, term::Alignment::Right);
}

}  // namespace

namespace {

// Below this the tables' columns are too narrow for their numbers, and a number cut short
// ("100." for 100.0) reads as another number.
constexpr int kMinWidth = 80;
constexpr int kMinHeight = 24;
// From this width the watchlist stands beside the tables, at most this wide.
constexpr int kWideWidth = 120;
constexpr int kMaxPanelWidth = 80;
// A table of three rows: its borders, its header and the rows.
constexpr int kTableHeightAtLeast = 6;

}  // namespace

bool screen_fits(int width, int height) {
    return width >= kMinWidth && height >= kMinHeight;
}

namespace {

// Says what the screen needs instead of drawing a misleading one, and that the keys do nothing
// meanwhile: the trader cannot see what a key would act on. The words wrap to fit.
void draw_too_small(term::Frame& frame) {
    const std::vector<std::string> texts = {
        fmt("Terminal too small: {}×{}, needs {}×{}", frame.width(), frame.height(), kMinWidth, kMinHeight),
        "Keys are off — q quits"};
    std::vector<std::string> lines;
    for (const std::string& text : texts) {
        lines.emplace_back();
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find(' ', start);
            if (end == std::string::npos) end = text.size();
            const std::string word = text.substr(start, end - start);
            std::string& line = lines.back();
            if (!line.empty() && term::text_width(line + " " + word) > frame.width())
                lines.push_back(word);
            else
                line += (line.empty() ? "" : " ") + word;
            start = end + 1;
        }
    }
    const int top = std::max(0, (frame.height() - static_cast<int>(lines.size())) / 2);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int x = std::max(0, (frame.width() - term::text_width(lines[i])) / 2);
        frame.set_string(x, top + static_cast<int>(i), lines[i], term::fg(Color::Yellow).bolded());
    }
}

}  // namespace

void draw_screen(term::Frame& frame, const App& app) {
    if (!screen_fits(frame.width(), frame.height())) {
        draw_too_small(frame);
        return;
    }
    const auto rows = term::layout_vertical(
        frame.area(), {term::Constraint::length(1), term::Constraint::length(4), term::Constraint::length(1),
                       term::Constraint::min(6), term::Constraint::length(1)});
    term::render_line(frame, rows[0], header_line(app));
    draw_metrics(frame, rows[1], app);
    term::render_line(frame, rows[2], quote_line(app, rows[2].width));
    // The watchlist stands beside the tables on a wide screen, and below them, as tall as its rows
    // (up to two fifths of the height), on a narrow one. The tables keep the width they need.
    term::Rect tables_area = rows[3];
    if (const auto& watched = watched_symbols(app); !watched.empty()) {
        std::vector<term::Rect> parts;
        if (frame.width() >= kWideWidth) {
            const int panel = std::min(kMaxPanelWidth, frame.width() - kMinWidth);
            parts =
                term::layout_horizontal(rows[3], {term::Constraint::min(kMinWidth), term::Constraint::length(panel)});
        } else {
            // Never so tall that the tables above it drop below three rows each: a positions table of
            // one row hides the trader's book behind the symbols watched.
            const int wanted = static_cast<int>(std::min<std::size_t>(watched.size(), 1000)) + 3;
            const int panel = std::clamp(std::min(wanted, rows[3].height - 2 * kTableHeightAtLeast), 5,
                                         std::max(5, rows[3].height * 2 / 5));
            parts = term::layout_vertical(rows[3], {term::Constraint::min(6), term::Constraint::length(panel)});
        }
        tables_area = parts[0];
        draw_watchlist(frame, parts[1], app);
    }
    const int positions_height = std::max(kTableHeightAtLeast, tables_area.height * 40 / 100);
    const auto tables =
        tables_area.height * 40 / 100 >= kTableHeightAtLeast
            ? term::layout_vertical(tables_area, {term::Constraint::percentage(40), term::Constraint::percentage(60)})
            : term::layout_vertical(tables_area,
                                    {term::Constraint::length(positions_height), term::Constraint::min(0)});
    draw_positions(frame, tables[0], app);
    draw_orders(frame, tables[1], app);
    draw_footer(frame, rows[4], app);

    switch (app.view.mode) {
        case Mode::AccountSwitcher: draw_account_switcher(frame, app); break;
        case Mode::Configuration: draw_config_form(frame, app.view.config_form, app.config); break;
        case Mode::OrderEntry: draw_order_form(frame, app); break;
        case Mode::Confirm:
            // The popup sits over what it interrupted: an order form stays visible beneath it.
            if (app.view.confirmation && app.view.confirmation->back_to == Mode::OrderEntry)
                draw_order_form(frame, app);
            if (app.view.confirmation) draw_confirmation(frame, *app.view.confirmation);
            break;
        case Mode::SymbolSearch: draw_symbol_search(frame, app); break;
        case Mode::Messages: draw_messages(frame, app.view.line.log(), app.view.messages); break;
        case Mode::Main: break;
    }
}

}  // namespace tessmoor::tui
