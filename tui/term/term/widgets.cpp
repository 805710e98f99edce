// Paragraphs, boxes, clearing, layouts and tables.
#include "term/widgets.hpp"

#include <algorithm>

namespace tessmoor::tui::term {

int line_width(const Line& line) {
    int width = 0;
    for (const Span& span : line) width += text_width(span.text);
    return width;
}

int render_line(Frame& frame, const Rect& area, const Line& line, Alignment align) {
    if (area.empty()) return 0;
    const int width = line_width(line);
    int x = area.x;
    if (width < area.width) {
        if (align == Alignment::Right) x += area.width - width;
        // Halving rounds down, so an odd column goes to the right: a line of 4 in an area of 9
        // starts 2 columns in and leaves 3 after it.
        if (align == Alignment::Center) x += (area.width - width) / 2;
    }
    int written = 0;
    for (const Span& span : line) {
        if (x >= area.right()) break;
        const int n = frame.set_string_patched(x, area.y, span.text, span.style, area.right() - x);
        x += n;
        written += n;
        // Without this stop, a later run could land in a column the cut run left free and read as
        // its continuation.
        if (n < text_width(span.text)) break;  // cut at the edge
    }
    return written;
}

void render_paragraph(Frame& frame, const Rect& area, const std::vector<Line>& lines) {
    if (area.empty()) return;
    const auto rows = std::min<std::size_t>(lines.size(), static_cast<std::size_t>(area.height));
    for (std::size_t i = 0; i < rows; ++i)
        render_line(frame, Rect{area.x, area.y + static_cast<int>(i), area.width, 1}, lines[i]);
}

void render_clear(Frame& frame, const Rect& area) {
    frame.clear(area);
}

Rect Block::inner(const Rect& area) {
    // The origin moves in by one even when the size drops to 0, so the result can start outside a
    // tiny area; test it with empty() before drawing.
    return Rect{area.x + 1, area.y + 1, std::max(0, area.width - 2), std::max(0, area.height - 2)};
}

void Block::render(Frame& frame, const Rect& area) const {
    if (area.empty()) return;
    frame.patch_style(area, style);
    // r and b are the last column and row inside the area, not one past them.
    const int l = area.left(), r = area.right() - 1, t = area.top(), b = area.bottom() - 1;
    for (int x = l; x <= r; ++x) {
        frame.set_string_patched(x, t, "─", border_style, 1);
        frame.set_string_patched(x, b, "─", border_style, 1);
    }
    for (int y = t; y <= b; ++y) {
        frame.set_string_patched(l, y, "│", border_style, 1);
        frame.set_string_patched(r, y, "│", border_style, 1);
    }
    // The corners come after the edges because both loops also write the corner cells. In an area
    // one row high t equals b, and the bottom corners replace the top ones.
    frame.set_string_patched(l, t, "┌", border_style, 1);
    frame.set_string_patched(r, t, "┐", border_style, 1);
    frame.set_string_patched(l, b, "└", border_style, 1);
    frame.set_string_patched(r, b, "┘", border_style, 1);
    if (area.width > 2) render_line(frame, Rect{l + 1, t, area.width - 2, 1}, title);
}

namespace {

// Sizes along one axis of length `total`, following the rules documented with layout_vertical.
std::vector<int> split(int total, const std::vector<Constraint>& constraints) {
    total = std::max(total, 0);
    std::vector<int> sizes;
    sizes.reserve(constraints.size());
    // Summed in long long so that several large Length values cannot overflow before they are cut
    // down to total.
    long long sum = 0;
    for (const Constraint& c : constraints) {
        // Negative values count as 0 and percentages above 100 as 100. Rounding down makes 33 % of
        // 80 cells 26.
        int size = std::max(c.value, 0);
        if (c.kind == ConstraintKind::Percentage)
            size = static_cast<int>(static_cast<long long>(total) * std::min(size, 100) / 100);
        sizes.push_back(size);
        sum += size;
    }
    if (sizes.empty()) return sizes;
    if (sum < total) {
        int extra = static_cast<int>(total - sum);
        std::vector<std::size_t> mins;
        for (std::size_t i = 0; i < constraints.size(); ++i)
            if (constraints[i].kind == ConstraintKind::Min) mins.push_back(i);
        if (mins.empty()) {
            sizes.back() += extra;
        } else {
            // With 10 cells left and three Min parts each gets 3, and the last also takes the
            // remaining 1.
            const int share = extra / static_cast<int>(mins.size());
            for (std::size_t i : mins) sizes[i] += share;
            sizes[mins.back()] += extra - share * static_cast<int>(mins.size());
        }
    } else if (sum > total) {
        long long over = sum - total;
        // One pass per kind, each from the last part upwards, until the excess is gone. Length 8,
        // Min 5, Length 4 in 10 cells are 7 too many: Min drops to 0, the last Length to 2, giving
        // 8, 0, 2.
        for (ConstraintKind kind : {ConstraintKind::Min, ConstraintKind::Percentage, ConstraintKind::Length}) {
            for (std::size_t i = sizes.size(); i-- > 0 && over > 0;) {
                if (constraints[i].kind != kind) continue;
                const int take = static_cast<int>(std::min<long long>(over, sizes[i]));
                sizes[i] -= take;
                over -= take;
            }
        }
    }
    return sizes;
}

// The columns laid out by their widest cells, when one is cut by its share and all of them fit.
// True when the last column is to be left blank.
bool fit_columns(const Table& table, std::vector<Rect>& cols, long long avail, int left, int spacing) {
    // cols must hold one Rect per entry of table.widths, as render_table builds it. It is changed
    // only once the content is known to fit, so each early return keeps the layout by shares.
    std::vector<int> widest(cols.size(), 0);
    const auto measure = [&](const std::vector<Line>& cells) {
        for (std::size_t i = 0; i < cells.size() && i < cols.size(); ++i)
            widest[i] = std::max(widest[i], line_width(cells[i]));
    };
    measure(table.header);
    // Every row is measured, not just the visible ones, so the columns do not shift while
    // scrolling; the cost grows with the whole table.
    for (const Row& row : table.rows) measure(row.cells);
    long long needed = 0;
    bool cut = false;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        needed += widest[i];
        cut = cut || widest[i] > cols[i].width;
    }
    if (!cut) return false;
    bool blank_last = false;
    // With 20 columns and widest cells of 8, 7 and 9, all three need 24; without the last, 15 fit
    // and 5 are left to share out.
    if (needed > avail && table.last_gives_way && !cols.empty() && needed - widest.back() <= avail) {
        needed -= widest.back();
        widest.back() = 0;
        blank_last = true;
    }
    if (needed > avail) return false;
    const long long extra = avail - needed;
    long long cum = 0, given = 0, x = left;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        cum += std::clamp(table.widths[i], 0, 100);
        // Each column gets the running total minus what was already given, so rounding loses
        // nothing: 5 spare columns at shares 50, 30, 20 become 2, 2 and 1. A last column left
        // blank still takes its share of the spare room.
        const long long share = extra * std::min<long long>(cum, 100) / 100 - given;
        given += share;
        const int width = widest[i] + static_cast<int>(share);
        cols[i].x = static_cast<int>(x);
        cols[i].width = width;
        x += width + spacing;
    }
    return blank_last;
}

}  // namespace

std::vector<Rect> layout_vertical(const Rect& area, const std::vector<Constraint>& constraints) {
    const Rect a{area.x, area.y, std::max(area.width, 0), std::max(area.height, 0)};
    std::vector<Rect> out;
    int y = a.y;
    // The sizes from split add up to the height whenever there is a constraint, so the parts end
    // exactly at the area's bottom.
    for (int h : split(a.height, constraints)) {
        out.push_back(Rect{a.x, y, a.width, h});
        y += h;
    }
    return out;
}

std::vector<Rect> layout_horizontal(const Rect& area, const std::vector<Constraint>& constraints) {
    const Rect a{area.x, area.y, std::max(area.width, 0), std::max(area.height, 0)};
    std::vector<Rect> out;
    int x = a.x;
    for (int w : split(a.width, constraints)) {
        out.push_back(Rect{x, a.y, w, a.height});
        x += w;
    }
    return out;
}

void render_table(Frame& frame, const Rect& area, const Table& table, TableState& state) {
    Rect inner = Rect{area.x, area.y, std::max(area.width, 0), std::max(area.height, 0)};
    if (table.block) {
        table.block->render(frame, area);
        inner = Block::inner(inner);
    }
    const bool has_header = !table.header.empty();
    // In a box with a single inner row the header takes it and no body row is visible.
    const int header_rows = has_header ? std::min(1, inner.height) : 0;
    const Rect body{inner.x, inner.y + header_rows, inner.width, inner.height - header_rows};
    const std::size_t visible = static_cast<std::size_t>(std::max(body.height, 0));
    const std::size_t count = table.rows.size();
    // The columns start after the selection's gutter; the highlight still spans the whole row.
    const int gutter = std::min(text_width(table.highlight_symbol), std::max(inner.width, 0));
    const Rect cells_area{inner.x + gutter, inner.y, inner.width - gutter, inner.height};

    // Keep the selection in view, and never leave blank rows below while rows above are hidden.
    if (count == 0) {
        state.offset = 0;
    } else {
        // The largest offset that still fills the view: 50 rows with 10 visible give 40.
        const std::size_t last_start = count > visible ? count - visible : 0;
        if (state.selected) {
            const std::size_t s = std::min(*state.selected, count - 1);
            if (s < state.offset) state.offset = s;
            // With 10 rows visible from offset 0, selecting row 12 moves the offset to 3, showing
            // rows 3 to 12. Without the check on visible, a body of no height would push the
            // offset past the selection.
            if (visible > 0 && s >= state.offset + visible) state.offset = s - visible + 1;
        }
        state.offset = std::min(state.offset, last_start);
    }
    // Returns only after the offset is settled, so the state is adjusted even when there is no
    // room to draw.
    if (inner.empty()) return;

    // Column edges from the running sum of shares, so rounding never adds up to a gap at the end.
    const std::size_t columns = table.widths.size();
    const int spacing = std::max(table.column_spacing, 0);
    const int gaps = columns > 1 ? spacing * static_cast<int>(columns - 1) : 0;
    const long long avail = std::max(cells_area.width - gaps, 0);
    std::vector<Rect> cols;
    long long cum = 0;
    for (std::size_t i = 0; i < columns; ++i) {
        // Taking each edge from the running sum, shares 33, 33, 34 of 10 columns give edges 0, 3,
        // 6, 10 and widths 3, 3, 4. The gaps are added to x afterwards.
        const long long from = avail * std::min<long long>(cum, 100) / 100;
        cum += std::clamp(table.widths[i], 0, 100);
        const long long to = avail * std::min<long long>(cum, 100) / 100;
        const int x = cells_area.x + static_cast<int>(from) + spacing * static_cast<int>(i);
        // When the gaps alone are wider than the box, later columns start beyond its right edge;
        // they get width 0 instead of a negative one.
        const int w = std::max(0, std::min(static_cast<int>(to - from), inner.right() - x));
        cols.push_back(Rect{x, 0, w, 1});
    }
    const bool blank_last = table.fit_content && fit_columns(table, cols, avail, cells_area.x, spacing);
    const std::size_t drawn = blank_last ? cols.size() - 1 : cols.size();
    const auto draw_cells = [&](int y, const std::vector<Line>& cells, bool header) {
        for (std::size_t i = 0; i < cells.size() && i < drawn; ++i) {
            const Rect at{cols[i].x, y, cols[i].width, 1};
            int width = 0;
            for (const Span& span : cells[i]) width += text_width(span.text);
            // The header is exempt because its titles are text. A number 8 columns wide in a
            // column of 5 becomes "#####" in the style of the cell's first run.
            if (!header && i < table.numeric.size() && table.numeric[i] && width > at.width && !cells[i].empty())
                render_line(frame, at, Line{{std::string(static_cast<std::size_t>(at.width), '#'), cells[i][0].style}});
            else
                render_line(frame, at, cells[i]);
        }
    };

    if (header_rows > 0) {
        frame.patch_style(Rect{inner.x, inner.y, inner.width, 1}, table.header_style);
        draw_cells(inner.y, table.header, true);
    }
    for (std::size_t i = state.offset, y = 0; i < count && y < visible; ++i, ++y) {
        const int row_y = body.y + static_cast<int>(y);
        const Rect row_area{inner.x, row_y, inner.width, 1};
        const Row& row = table.rows[i];
        // The row's style goes down before the cells, so colours set in a run win over it.
        frame.patch_style(row_area, row.style);
        draw_cells(row_y, row.cells, false);
        if (state.selected && *state.selected == i) {
            if (gutter > 0) frame.set_string_patched(inner.x, row_y, table.highlight_symbol, {}, gutter);
            // Laid on last, so its colours replace those of the cells and the symbol, while bold
            // and reverse already set there remain.
            frame.patch_style(row_area, table.highlight_style);
        }
    }
}

TableState render_table(Frame& frame, const Rect& area, const Table& table, const TableState& state) {
    TableState copy = state;
    // copy is not const, so this picks the overload that adjusts its state rather than calling
    // itself.
    render_table(frame, area, table, copy);
    return copy;
}

}  // namespace tessmoor::tui::term
