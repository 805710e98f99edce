// The ncurses key codes (KEY_*) the key decoder understands.
#include <array>

#include "term/library_keys.hpp"

// Must stand before the curses header: it stops ncurses from defining its functions as macros,
// whose common names would otherwise rewrite unrelated C++ code.
#define NCURSES_NOMACROS 1
#include <ncursesw/curses.h>

namespace tessmoor::tui::term::detail {

// Modifiers are part of the result here, because ncurses gives shifted keys codes of their own;
// Alt from a preceding ESC is added afterwards by KeyDecoder::feed_keycode.
std::optional<KeyEvent> from_library_keycode(int code) {
    const Modifiers shift{.shift = true};
    switch (code) {
        case KEY_UP: return KeyEvent::key(KeyCode::Up);
        case KEY_DOWN: return KeyEvent::key(KeyCode::Down);
        case KEY_LEFT: return KeyEvent::key(KeyCode::Left);
        case KEY_RIGHT: return KeyEvent::key(KeyCode::Right);
        case KEY_HOME:
        // KEY_A1, KEY_A3, KEY_C1 and KEY_C3 are the corners of the keypad, which share their keys
        // with Home, PageUp, End and PageDown.
        case KEY_A1: return KeyEvent::key(KeyCode::Home);
        case KEY_END:
        case KEY_C1: return KeyEvent::key(KeyCode::End);
        case KEY_PPAGE:
        case KEY_A3: return KeyEvent::key(KeyCode::PageUp);
        case KEY_NPAGE:
        case KEY_C3: return KeyEvent::key(KeyCode::PageDown);
        case KEY_IC: return KeyEvent::key(KeyCode::Insert);
        case KEY_DC: return KeyEvent::key(KeyCode::Delete);
        case KEY_BACKSPACE: return KeyEvent::key(KeyCode::Backspace);
        case KEY_ENTER: return KeyEvent::key(KeyCode::Enter);
        // Shift is set to match what KeyDecoder produces for ESC [ Z, so both routes give equal
        // events.
        case KEY_BTAB: return KeyEvent::key(KeyCode::BackTab, shift);
        // ncurses has no separate shifted codes for Up and Down; it reports them as scroll
        // backward and scroll forward.
        case KEY_SR: return KeyEvent::key(KeyCode::Up, shift);
        case KEY_SF: return KeyEvent::key(KeyCode::Down, shift);
        case KEY_SLEFT: return KeyEvent::key(KeyCode::Left, shift);
        case KEY_SRIGHT: return KeyEvent::key(KeyCode::Right, shift);
        case KEY_SHOME: return KeyEvent::key(KeyCode::Home, shift);
        case KEY_SEND: return KeyEvent::key(KeyCode::End, shift);
        case KEY_SPREVIOUS: return KeyEvent::key(KeyCode::PageUp, shift);
        case KEY_SNEXT: return KeyEvent::key(KeyCode::PageDown, shift);
        case KEY_SIC: return KeyEvent::key(KeyCode::Insert, shift);
        case KEY_SDC: return KeyEvent::key(KeyCode::Delete, shift);
        default: break;
    }
    // Terminals report modified function keys as higher numbers, twelve per modifier set.
    if (code >= KEY_F(1) && code <= KEY_F(60)) {
        // F29 gives n = 28: 28 % 12 is 4, so F5, and 28 / 12 is 2, so Ctrl. The last code, F60,
        // gives 59, which is F12 with Alt.
        const int n = code - KEY_F(1);
        // Five groups of twelve cover exactly the 60 codes admitted above; widening that range
        // needs more entries here.
        static constexpr std::array<Modifiers, 5> kGroups{
            Modifiers{}, Modifiers{.shift = true}, Modifiers{.ctrl = true}, Modifiers{.shift = true, .ctrl = true},
            Modifiers{.alt = true}};
        // Relies on F1 to F12 being consecutive in KeyCode.
        return KeyEvent::key(static_cast<KeyCode>(static_cast<int>(KeyCode::F1) + n % 12),
                             kGroups[static_cast<std::size_t>(n / 12)]);
    }
    return std::nullopt;  // resize, mouse and keys this program has no use for
}

}  // namespace tessmoor::tui::term::detail
