// The escape sequences a VT console (the Windows console with virtual terminal processing, or
// any xterm-like terminal) needs to show frames (internal). Pure and platform-neutral: it turns
// frames into bytes and never touches a console, so it is tested on every platform; the Windows
// console hands the bytes to the console in one write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "term/frame.hpp"
#include "term/style.hpp"

namespace tessmoor::tui::term::vt {

// Taking the console: the alternate screen, the cursor hidden, no automatic wrap at the right
// edge (so that writing the lower-right cell never scrolls the screen), default colours, the
// screen cleared and the cursor home.
inline constexpr std::string_view kEnterFullScreen = "\x1b[?1049h\x1b[?25l\x1b[?7l\x1b[0m\x1b[2J\x1b[H";
// Giving it back: default colours, wrapping on, the cursor shown, the main screen back.
inline constexpr std::string_view kLeaveFullScreen = "\x1b[0m\x1b[?7h\x1b[?25h\x1b[?1049l";

// The SGR parameter of a colour: 30–37 / 90–97 (foreground), 40–47 / 100–107 (background),
// 39 / 49 for Color::Reset. Gray is white (37), DarkGray bright black (90), White bright white
// (97), as ncurses shows them on a 16-colour terminal.
int sgr_color(Color color, bool foreground);

// The SGR sequence that turns a console showing `from` into one showing `to`: only the
// attributes that differ (bold 1 / 22, reverse 7 / 27, colours as above); empty when they are equal.
std::string sgr_change(const Style& from, const Style& to);
// The SGR sequence for `to` from an unknown state: a reset followed by what `to` needs
// ("\x1b[0m" for the default style).
std::string sgr_full(const Style& to);

// The text a cell puts on the screen, in UTF-8: control characters as U+FFFD, a space before a
// lone combining mark (it needs a base), a space for an empty symbol.
std::string cell_text(const Cell& cell);

struct FrameBytes {
    std::string bytes;      // everything to write, in order
    std::size_t cells = 0;  // cells written (continuation cells of wide characters not counted)
};

// The bytes that bring a screen of `screen_width` × `screen_height` cells showing `previous` to
// showing `frame`.
//
// - `previous` null (a full redraw: first draw, another size, after a resize): the screen is
//   cleared to the default colours and every cell of `frame` that is not blank is written.
//   A `previous` of another size than `frame` is taken as null.
// - Otherwise only the cells that differ from `previous` are written; equal frames give no
//   bytes at all.
// - Only the part of `frame` that lies on the screen is drawn. The continuation cell of a wide
//   character is skipped (the wide character covers it).
// - The cursor is placed with CUP (or CUF when it only has to move right on its row) before a
//   run of cells; it is trusted to have moved one column after a single character of width 1
//   and is placed anew after anything else (a wide character, combining marks), so a console
//   that measures such characters differently cannot shift the rest of the row.
FrameBytes render(const Frame* previous, const Frame& frame, int screen_width, int screen_height);

}  // namespace tessmoor::tui::term::vt
