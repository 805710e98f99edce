// Key presses as the application sees them, and the decoder that turns what the console reads
// (characters and the terminal library's key codes, with the time each arrived) into them.
// The decoder is pure: it never reads a clock or a terminal, so tests drive it with tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessmoor::tui::term {

enum class KeyCode {
    Char,  // a character; KeyEvent::ch holds it
    Enter,
    Esc,
    Tab,
    BackTab,  // Shift+Tab, reported as its own key
    Backspace,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Delete,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
};

struct Modifiers {
    bool shift = false;
    bool alt = false;
    bool ctrl = false;

    bool none() const { return !shift && !alt && !ctrl; }
    friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

// One key press. For KeyCode::Char, `ch` is the character as typed (upper-case letters carry
// Shift; Ctrl+letter is the lower-case letter with ctrl); for other codes `ch` is 0.
struct KeyEvent {
    KeyCode code = KeyCode::Char;
    char32_t ch = 0;
    Modifiers mods;

    static KeyEvent character(char32_t c, Modifiers m = {}) { return KeyEvent{KeyCode::Char, c, m}; }
    static KeyEvent key(KeyCode k, Modifiers m = {}) { return KeyEvent{k, 0, m}; }

    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// "Ctrl+Alt+x", "Shift+A", "Shift+Tab"-style text for logs and test messages ("BackTab",
// "Up", "F5", "Space", "U+1F600" for characters that are not printable ASCII).
std::string to_string(const KeyEvent& key);

// One character as a terminal sends it: control codes are Ctrl+letter or the named key a terminal
// cannot tell them from (Tab, Enter, Backspace, Esc), upper-case A–Z carry Shift, C1 controls and
// surrogates are no key. Every console backend reads characters by this one rule.
std::optional<KeyEvent> from_char(char32_t c);

// Turns console input into key presses.
//
// - Alt+x arrives as ESC followed by x; ESC followed by nothing within `escape_delay` is Esc.
// - Control codes are Ctrl+letter (1..26 → 'a'..'z', 0 → Ctrl+Space, 28..31 → Ctrl+\ ] ^ _),
//   except Tab (9), Enter (13 and 10) and Backspace (8 and 127).
// - Upper-case letters carry Shift.
// - Escape sequences the terminal library did not recognise (ESC [ … and ESC O …) are decoded
//   when they name a known key (arrows, Home/End, PageUp/Down, Insert/Delete, F1–F12, with
//   xterm modifier parameters, and ESC [ Z as BackTab) and swallowed otherwise, so that an
//   unknown sequence never types characters that could fire a hotkey.
// - The terminal library's key codes (ncurses KEY_*: arrows, shifted arrows, KEY_BTAB,
//   function keys, where F13–F24 are Shift+F1–F12, F25–F36 Ctrl+F1–F12, …) are mapped; codes
//   for resizes, the mouse and anything unknown produce no key.
class KeyDecoder {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    explicit KeyDecoder(std::chrono::milliseconds escape_delay = std::chrono::milliseconds(25));

    // A character read at `at` (a Unicode code point; control codes included).
    void feed_char(char32_t ch, TimePoint at);
    // A key code of the terminal library (ncurses KEY_* value) read at `at`.
    void feed_keycode(int code, TimePoint at);
    // Declares an extra terminal-library key code (one the library assigns at run time, such as
    // Ctrl+Up) and the key it stands for.
    void define_keycode(int code, KeyEvent key);

    // Tells the decoder that no input arrived up to `now`: a pending ESC (or an incomplete
    // sequence) older than the escape delay is settled.
    void advance(TimePoint now);
    // When the decoder is holding input that only time can settle, the moment to call advance();
    // nullopt when nothing is pending.
    std::optional<TimePoint> deadline() const;

    // The next decoded key, if any, oldest first.
    std::optional<KeyEvent> next();
    bool has_key() const { return !ready_.empty(); }

    // Convenience for tests and replays: everything decoded so far, in order.
    std::vector<KeyEvent> drain();

private:
    void settle_pending();
    void finish_sequence(char32_t final_byte);
    void emit(KeyEvent key, bool alt);

    std::chrono::milliseconds escape_delay_;
    enum class State { Idle, Escape, Csi, Ss3 } state_ = State::Idle;
    TimePoint pending_since_{};
    std::string sequence_;  // parameter and intermediate bytes of an ESC [ / ESC O sequence
    std::deque<KeyEvent> ready_;
    std::map<int, KeyEvent> extra_codes_;
};

}  // namespace tessmoor::tui::term
