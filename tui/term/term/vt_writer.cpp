// Frames into VT escape sequences.
#include "term/vt_writer.hpp"

#include <algorithm>
#include <optional>

#include "term/utf8.hpp"

namespace tessmoor::tui::term::vt {

namespace {

void append_number(std::string& out, int n) {
    out += std::to_string(n);
}

// The separator goes in only once something stands before it, so the same helper serves
// sgr_change, which starts from nothing, and sgr_full, which starts from "0".
void append_param(std::string& params, int n) {
    if (!params.empty()) params += ';';
    append_number(params, n);
}

std::string sgr(const std::string& params) {
    return "\x1b[" + params + "m";
}

}  // namespace

int sgr_color(Color color, bool foreground) {
    const int base = foreground ? 30 : 40;
    const int bright = foreground ? 90 : 100;
    switch (color) {
        case Color::Reset: return foreground ? 39 : 49;
        case Color::Black: return base + 0;
        case Color::Red: return base + 1;
        case Color::Green: return base + 2;
        case Color::Yellow: return base + 3;
        case Color::Blue: return base + 4;
        case Color::Magenta: return base + 5;
        case Color::Cyan: return base + 6;
        case Color::Gray: return base + 7;
        case Color::DarkGray: return bright + 0;
        case Color::White: return bright + 7;
    }
    return foreground ? 39 : 49;
}

// Bold and reverse are switched off by their own codes, since a reset would also drop colours that
// stay the same: bold red to plain red gives just "\x1b[22m".
std::string sgr_change(const Style& from, const Style& to) {
    std::string params;
    if (from.bold != to.bold) append_param(params, to.bold ? 1 : 22);
    if (from.reverse != to.reverse) append_param(params, to.reverse ? 7 : 27);
    if (from.fg != to.fg) append_param(params, sgr_color(to.fg, true));
    if (from.bg != to.bg) append_param(params, sgr_color(to.bg, false));
    // An SGR sequence without parameters means a reset, so equal styles must give no sequence at
    // all.
    return params.empty() ? std::string() : sgr(params);
}

std::string sgr_full(const Style& to) {
    std::string params = "0";
    if (to.bold) append_param(params, 1);
    if (to.reverse) append_param(params, 7);
    if (to.fg != Color::Reset) append_param(params, sgr_color(to.fg, true));
    if (to.bg != Color::Reset) append_param(params, sgr_color(to.bg, false));
    return sgr(params);
}

std::string cell_text(const Cell& cell) {
    std::string out;
    std::size_t pos = 0;
    while (pos < cell.symbol.size()) {
        char32_t cp = utf8::decode(cell.symbol, pos);
        if (utf8::is_control(cp)) cp = utf8::kReplacement;
        // Checked after the replacement above, so a control character is measured as U+FFFD. Once
        // out holds anything, later marks attach to that and get no space.
        if (out.empty() && char_width(cp) == 0) out += ' ';  // a lone mark needs a base
        utf8::append(out, cp);
    }
    if (out.empty()) out.push_back(' ');
    return out;
}

FrameBytes render(const Frame* previous, const Frame& frame, int screen_width, int screen_height) {
    // The comparison below reads both frames at the same x and y, which needs equal sizes.
    if (previous != nullptr && (previous->width() != frame.width() || previous->height() != frame.height()))
        previous = nullptr;
    const bool full = previous == nullptr;
    FrameBytes result;
    std::string& out = result.bytes;

    // Where the console's cursor is (-1: not known) and which style it writes with.
    int cx = -1;
    int cy = -1;
    std::optional<Style> current;
    if (full) {
        // The reset comes before the erase because many terminals fill erased cells with the
        // current background.
        out += "\x1b[0m\x1b[2J\x1b[H";
        cx = 0;
        cy = 0;
        current = Style{};
    }

    const int rows = std::max(0, std::min(frame.height(), screen_height));
    const int cols = std::max(0, std::min(frame.width(), screen_width));
    const Cell blank{};
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            const Cell& cell = frame.cell(x, y);
            if (cell.is_continuation()) continue;  // covered by the wide character before it
            // Skipped cells leave cx behind, which makes the next written cell move the cursor
            // first.
            if (full ? cell == blank : cell == previous->cell(x, y)) continue;

            if (cy == y && cx >= 0 && cx == x) {
                // already there
            } else if (cy == y && cx >= 0 && cx < x) {
                out += "\x1b[";
                // CUF without a count moves one column: from 3 to 4 is "\x1b[C", from 3 to 7
                // "\x1b[4C".
                if (x - cx > 1) append_number(out, x - cx);
                out += 'C';
            } else {
                out += "\x1b[";
                // CUP counts rows and columns from 1, frames from 0.
                append_number(out, y + 1);
                out += ';';
                append_number(out, x + 1);
                out += 'H';
            }
            // On a partial update the console's style is unknown until the first cell is written,
            // so that cell gets a full SGR and later ones only the differences.
            out += current ? sgr_change(*current, cell.style) : sgr_full(cell.style);
            current = cell.style;

            const std::string text = cell_text(cell);
            out += text;
            ++result.cells;

            std::size_t pos = 0;
            const char32_t first = utf8::decode(text, pos);
            // decode stopping at the end of the text means it holds exactly one code point.
            const bool one_narrow = pos == text.size() && char_width(first) == 1;
            cy = y;
            cx = one_narrow ? x + 1 : -1;
        }
    }
    return result;
}

}  // namespace tessmoor::tui::term::vt
