// Colours and text styles of the drawing layer: the console's standard palette plus bold.
#pragma once

#include <cstdint>

namespace tessmoor::tui::term {

// The colours the trading view uses. Reset is the console's own default colour (foreground or
// background); the console backend maps the others onto the standard 16-colour palette:
// Black..Cyan = 0..6, Gray = white (7), DarkGray = bright black (8), White = bright white (15).
enum class Color : std::uint8_t { Reset, Black, Red, Green, Yellow, Blue, Magenta, Cyan, Gray, DarkGray, White };

// Foreground, background, bold and reverse video of one cell or one run of text. Reverse is
// how a console without colours (NO_COLOR) still shows what a coloured background marks.
//
// When a style is laid over another (a text run over a table row, a highlight over a row),
// Color::Reset means "keep what is underneath" and bold adds to bold; see patched().
// When a cell reaches the console, Color::Reset is the console's default colour.
struct Style {
    Color fg = Color::Reset;
    Color bg = Color::Reset;
    bool bold = false;
    bool reverse = false;

    constexpr Style with_fg(Color c) const {
        Style s = *this;
        s.fg = c;
        return s;
    }
    constexpr Style with_bg(Color c) const {
        Style s = *this;
        s.bg = c;
        return s;
    }
    constexpr Style bolded() const {
        Style s = *this;
        s.bold = true;
        return s;
    }
    constexpr Style reversed() const {
        Style s = *this;
        s.reverse = true;
        return s;
    }
    // This style with `over` laid on top: over's colours where they are not Reset, bold (and
    // reverse) if either is.
    constexpr Style patched(Style over) const {
        Style s = *this;
        if (over.fg != Color::Reset) s.fg = over.fg;
        if (over.bg != Color::Reset) s.bg = over.bg;
        s.bold = s.bold || over.bold;
        s.reverse = s.reverse || over.reverse;
        return s;
    }

    friend constexpr bool operator==(const Style&, const Style&) = default;
};

// Shorthands for building styles: fg(Color::Red).bolded(), fg(Color::White).with_bg(Color::Blue).
constexpr Style fg(Color c) {
    return Style{}.with_fg(c);
}
constexpr Style bg(Color c) {
    return Style{}.with_bg(c);
}

}  // namespace tessmoor::tui::term
