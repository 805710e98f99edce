// Frames as the classic Win32 console API takes them (internal): character cells with colour
// attributes, written as rectangles with WriteConsoleOutputW. The Windows console uses this on
// consoles that do not interpret VT sequences (Wine's console, the legacy Windows console).
//
// Pure and platform-neutral, like windows_keys.hpp: CHAR_INFO is mirrored as a plain struct and
// the attribute bits are spelled out below (checked against <windows.h> in console_windows.cpp),
// so this is tested on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "term/frame.hpp"
#include "term/style.hpp"

namespace tessmoor::tui::term::win32 {

// CHAR_INFO.Attributes bits.
inline constexpr std::uint16_t kForegroundBlue = 0x0001;
inline constexpr std::uint16_t kForegroundGreen = 0x0002;
inline constexpr std::uint16_t kForegroundRed = 0x0004;
inline constexpr std::uint16_t kForegroundIntensity = 0x0008;
inline constexpr std::uint16_t kBackgroundBlue = 0x0010;
inline constexpr std::uint16_t kBackgroundGreen = 0x0020;
inline constexpr std::uint16_t kBackgroundRed = 0x0040;
inline constexpr std::uint16_t kBackgroundIntensity = 0x0080;
inline constexpr std::uint16_t kLeadingByte = 0x0100;   // COMMON_LVB_LEADING_BYTE: left half of a wide character
inline constexpr std::uint16_t kTrailingByte = 0x0200;  // COMMON_LVB_TRAILING_BYTE: its right half

// One console cell: a UTF-16 code unit and its attributes (CHAR_INFO).
struct CharInfo {
    char16_t ch = u' ';
    std::uint16_t attributes = 0;

    friend bool operator==(const CharInfo&, const CharInfo&) = default;
};

// The attributes of `style`. Color::Reset takes the foreground or background of `defaults`
// (the console's own colours when the console was opened); the others map onto the 16-colour
// palette as the VT writer maps them (Gray = white 7, DarkGray = bright black 8, White = bright
// white 15); bold brightens the foreground, as the Windows console shows SGR 1; reverse swaps
// the two colours.
std::uint16_t attributes(const Style& style, std::uint16_t defaults);

// A rectangle of cells to write, row by row (width × height entries).
struct CellBlock {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::vector<CharInfo> cells;
    std::size_t changed = 0;  // cells that differ (continuation cells of wide characters not counted)

    bool empty() const { return width <= 0 || height <= 0; }
};

// What to write so that a screen of `screen_width` × `screen_height` cells showing `previous`
// shows `frame`.
//
// - `previous` null (a full redraw), or of another size than `frame`: the whole screen, the
//   cells outside `frame` blank in the default colours; `changed` counts the cells of `frame`
//   that are not blank.
// - Otherwise the smallest rectangle holding every cell that differs (the whole of a wide
//   character when either half changed), empty when nothing did.
// - A cell shows the first character of its symbol (combining marks are left out); control
//   characters and characters beyond U+FFFF, which one cell cannot hold, are U+FFFD. A wide
//   character fills its cell and its continuation cell, flagged leading and trailing; one cut
//   off by the screen's right edge is left blank.
CellBlock cell_update(const Frame* previous, const Frame& frame, int screen_width, int screen_height,
                      std::uint16_t defaults);

}  // namespace tessmoor::tui::term::win32
