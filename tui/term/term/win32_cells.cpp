// Frames into Win32 console cells.
#include "term/win32_cells.hpp"

#include <algorithm>

#include "term/utf8.hpp"
#include "term/vt_writer.hpp"

namespace tessmoor::tui::term::win32 {

namespace {

// Palette index (0..15, Windows order: bit 0 blue, 1 green, 2 red, 3 intensity); -1 for Reset.
int palette(Color c) {
    switch (c) {
        case Color::Reset: return -1;
        case Color::Black: return 0;
        case Color::Red: return 4;
        case Color::Green: return 2;
        case Color::Yellow: return 6;
        case Color::Blue: return 1;
        case Color::Magenta: return 5;
        case Color::Cyan: return 3;
        case Color::Gray: return 7;
        case Color::DarkGray: return 8;
        case Color::White: return 15;
    }
    return -1;
}

// The first character a cell shows, as one UTF-16 unit.
char32_t shown_char(const Cell& cell) {
    const std::string text = vt::cell_text(cell);  // control characters already U+FFFD
    std::size_t pos = 0;
    char32_t cp = utf8::decode(text, pos);  // a lone mark's cell text starts with a space
    if (cp > 0xFFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = utf8::kReplacement;
    return cp;
}

}  // namespace

std::uint16_t attributes(const Style& style, std::uint16_t defaults) {
    const int fg = palette(style.fg);
    const int bg = palette(style.bg);
    std::uint16_t a = 0;
    a |= fg < 0 ? static_cast<std::uint16_t>(defaults & 0x0F) : static_cast<std::uint16_t>(fg);
    a |= bg < 0 ? static_cast<std::uint16_t>(defaults & 0xF0) : static_cast<std::uint16_t>(bg << 4);
    if (style.bold) a |= kForegroundIntensity;
    // Reverse video: the two colours swap places (the console's own reverse attribute is not
    // drawn by every console host).
    if (style.reverse) a = static_cast<std::uint16_t>((a & ~0xFFu) | ((a & 0x0F) << 4) | ((a & 0xF0) >> 4));
    return a;
}

CellBlock cell_update(const Frame* previous, const Frame& frame, int screen_width, int screen_height,
                      std::uint16_t defaults) {
    if (previous != nullptr && (previous->width() != frame.width() || previous->height() != frame.height()))
        previous = nullptr;
    const int sw = std::max(0, screen_width);
    const int sh = std::max(0, screen_height);
    const int cols = std::min(frame.width(), sw);
    const int rows = std::min(frame.height(), sh);
    CellBlock block;

    // The area to write.
    int left = 0;
    int top = 0;
    int right = sw;  // one past
    int bottom = sh;
    const Cell blank{};
    if (previous == nullptr) {
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                const Cell& cell = frame.cell(x, y);
                if (!cell.is_continuation() && cell != blank) ++block.changed;
            }
    } else {
        left = cols;
        top = rows;
        right = 0;
        bottom = 0;
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < cols; ++x) {
                const Cell& cell = frame.cell(x, y);
                if (cell == previous->cell(x, y)) continue;
                if (!cell.is_continuation()) ++block.changed;
                // Both halves of a wide character, the old one and the new one, are written.
                const int from = (cell.is_continuation() || previous->cell(x, y).is_continuation()) ? x - 1 : x;
                const int to = x + 1 < cols && (frame.cell(x + 1, y).is_continuation() ||
                                                previous->cell(x + 1, y).is_continuation())
                                   ? x + 2
                                   : x + 1;
                left = std::min(left, std::max(0, from));
                right = std::max(right, to);
                top = std::min(top, y);
                bottom = std::max(bottom, y + 1);
            }
        }
        if (right <= left || bottom <= top) return block;
        // On the other rows of the rectangle a wide character may straddle its edge: take it whole.
        int wider_left = left;
        int wider_right = right;
        for (int y = top; y < bottom; ++y) {
            if (left > 0 && frame.cell(left, y).is_continuation()) wider_left = left - 1;
            if (right < cols && frame.cell(right, y).is_continuation()) wider_right = right + 1;
        }
        left = wider_left;
        right = wider_right;
    }

    block.x = left;
    block.y = top;
    block.width = right - left;
    block.height = bottom - top;
    block.cells.assign(static_cast<std::size_t>(block.width) * static_cast<std::size_t>(block.height),
                       CharInfo{u' ', static_cast<std::uint16_t>(defaults & 0xFF)});
    for (int y = top; y < std::min(bottom, rows); ++y) {
        for (int x = left; x < std::min(right, cols); ++x) {
            CharInfo& out = block.cells[static_cast<std::size_t>(y - top) * static_cast<std::size_t>(block.width) +
                                        static_cast<std::size_t>(x - left)];
            const Cell& cell = frame.cell(x, y);
            out.attributes = attributes(cell.style, defaults);
            if (cell.is_continuation()) {
                const Cell* lead = x > 0 ? &frame.cell(x - 1, y) : nullptr;
                if (lead != nullptr && !lead->is_continuation() && char_width(shown_char(*lead)) == 2) {
                    out.ch = static_cast<char16_t>(shown_char(*lead));
                    out.attributes = static_cast<std::uint16_t>(attributes(lead->style, defaults) | kTrailingByte);
                }
                continue;  // else an orphan: blank
            }
            const char32_t cp = shown_char(cell);
            if (char_width(cp) == 2) {
                if (x + 1 < cols && frame.cell(x + 1, y).is_continuation()) {
                    out.ch = static_cast<char16_t>(cp);
                    out.attributes |= kLeadingByte;
                }
                // else cut off by the screen's edge: blank
                continue;
            }
            out.ch = static_cast<char16_t>(cp);
        }
    }
    return block;
}

}  // namespace tessmoor::tui::term::win32
