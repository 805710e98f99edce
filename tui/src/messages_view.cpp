/*
 * Lays the whole message log out afresh on each draw: every entry is wrapped to the current width,
 * the resulting rows are gathered in one list, and a window of that list is painted above a line
 * of key help. Scrolling therefore counts wrapped rows, not messages, and the totals change with
 * the terminal's width. The draw leaves its row counts in the scroll state, where the key handler
 * finds them.
 */
#include "messages_view.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "format.hpp"
#include "term/utf8.hpp"
#include "term/widgets.hpp"

namespace tessmoor::tui {

namespace {

// "14:03:07" of a Unix millisecond time, UTC.
std::string clock_text(std::int64_t at_ms) {
    constexpr std::int64_t kDay = 86'400;
    std::int64_t seconds = at_ms / 1000 % kDay;
    // The remainder of a time before 1970 is negative: -1000 ms gives -1 and becomes 86399, shown
    // as 23:59:59.
    if (seconds < 0) seconds += kDay;
    const auto two = [](std::int64_t n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
    return two(seconds / 3600) + ":" + two(seconds / 60 % 60) + ":" + two(seconds % 60);
}

// The first characters of `text` that fit `width` columns (at least one character).
std::size_t fitting_bytes(std::string_view text, int width) {
    std::size_t pos = 0;
    int used = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        const int w = term::char_width(term::utf8::decode(text, next));
        // The first character is taken even when too wide; a cut of zero bytes would keep the loop
        // in wrap_text from ending.
        if (used + w > width && pos > 0) break;
        used += w;
        pos = next;
    }
    return pos;
}

}  // namespace

// Fills each row with as many words as fit, measured in columns, not bytes. At width 5, "ab cd
// efghijk" gives "ab cd", "efghi" and "jk".
std::vector<std::string> wrap_text(std::string_view text_in, int width) {
    const std::string text = one_line(text_in);
    width = std::max(width, 1);
    std::vector<std::string> rows;
    std::string row;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        std::string_view word = std::string_view(text).substr(start, end - start);
        start = end + 1;
        // Two spaces together yield an empty word: inside a row it still adds its space, at the
        // start of a row it leaves nothing.
        if (!row.empty() && term::text_width(row) + 1 + term::text_width(word) <= width) {
            row += ' ';
            row += word;
            continue;
        }
        if (!row.empty()) rows.push_back(std::exchange(row, {}));
        // A word wider than a row is cut where the row ends.
        while (term::text_width(word) > width) {
            const std::size_t cut = fitting_bytes(word, width);
            rows.emplace_back(word.substr(0, cut));
            word.remove_prefix(cut);
        }
        // The remainder of a cut word opens the next row, so following words can still join it.
        row = std::string(word);
    }
    // An empty text still gives one empty row, so its message keeps a line with its time.
    if (!row.empty() || rows.empty()) rows.push_back(std::move(row));
    return rows;
}

void draw_messages(term::Frame& frame, const MessageLog& log, const MessagesScroll& scroll) {
    const term::Rect area = frame.area();
    term::render_clear(frame, area);
    term::Block block;
    block.title = {{" Messages — newest at the bottom, times UTC ", term::fg(term::Color::White).bolded()}};
    block.border_style = term::fg(term::Color::Cyan);
    block.render(frame, area);
    const term::Rect inner = term::Block::inner(area);
    // The time column takes 10 columns, so a width of 12 leaves two for text. Anything smaller
    // shows the border alone.
    if (inner.height < 2 || inner.width < 12) return;

    // Each message: its time, then its text wrapped beside it; its later rows under the text.
    constexpr std::string_view kGap = "  ";
    const int time_width = 8 + static_cast<int>(kGap.size());
    const std::string indent(static_cast<std::size_t>(time_width), ' ');
    std::vector<term::Line> lines;
    for (const MessageLog::Entry& entry : log.entries()) {
        const auto rows = wrap_text(entry.text, inner.width - time_width);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            lines.push_back(
                {{i == 0 ? clock_text(entry.at_ms) + std::string(kGap) : indent, term::fg(term::Color::Gray)},
                 {rows[i], term::fg(term::Color::White)}});
        }
    }
    // The placeholder counts as a line, so the list is never empty below.
    if (lines.empty()) lines.push_back({{"No messages yet", term::fg(term::Color::Gray)}});

    // The last row says the keys; the rows above it show the log.
    const int rows = inner.height - 1;
    // Both counts are stored before the top row is asked for, so they describe this draw and not
    // the one before a resize or a new message.
    scroll.lines = lines.size();
    scroll.rows = static_cast<std::size_t>(rows);
    const std::size_t top = scroll.shown_top();
    const std::size_t shown_end = std::min(lines.size(), top + static_cast<std::size_t>(rows));
    const std::vector<term::Line> shown(lines.begin() + static_cast<std::ptrdiff_t>(top),
                                        lines.begin() + static_cast<std::ptrdiff_t>(shown_end));
    term::render_paragraph(frame, term::Rect{inner.x, inner.y, inner.width, rows}, shown);

    std::string where = fmt("lines {}–{} of {}", top + 1, shown_end, lines.size());
    if (scroll.top && shown_end < lines.size()) where += " — End: newest";
    const term::Line keys = {{" ↑↓ PgUp PgDn Home End: scroll   Esc/m: close   ", term::fg(term::Color::Gray)},
                             {where, term::fg(term::Color::Gray)}};
    term::render_line(frame, term::Rect{inner.x, inner.y + rows, inner.width, 1}, keys);
}

}  // namespace tessmoor::tui
