// The key decoder, driven with input and arrival times as a table: no terminal, no clock.
#include "term/keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

// Has to stand before curses.h is included: it stops that header from defining function-like
// macros for its short lower-case names, which would otherwise rewrite the same words in C++ code
// after it.
#define NCURSES_NOMACROS 1
#include <ncursesw/curses.h>

#include "key_names.hpp"

namespace tessmoor::tui::term {
namespace {

using namespace std::chrono_literals;
using TP = KeyDecoder::TimePoint;

// One unit of console input: a character or a terminal key code, arriving `at` ms after start.
struct In {
    // The alternative held, not the number, decides which feed function decode calls. The two
    // ranges overlap: 258 is KEY_DOWN as an int but the letter U+0102 as a char32_t.
    std::variant<char32_t, int> what;
    int at = 0;
};
In ch(char32_t c, int at = 0) {
    return In{c, at};
}
In code(int k, int at = 0) {
    return In{k, at};
}

// Turns each byte into one character with the same arrival time, so an escape sequence comes in
// with no gap. UTF-8 is not decoded, so this suits ASCII only; the table passes é through ch
// instead. The unsigned loop variable keeps bytes from 0x80 up from turning negative.
std::vector<In> typed(const std::string& s, int at = 0) {
    std::vector<In> out;
    for (unsigned char c : s) out.push_back(ch(c, at));
    return out;
}

KeyEvent K(KeyCode k, Modifiers m = {}) {
    return KeyEvent::key(k, m);
}
KeyEvent C(char32_t c, Modifiers m = {}) {
    return KeyEvent::character(c, m);
}
// Combined modifiers in the table are written out in the order shift, alt, ctrl, because
// designated initialisers must follow declaration order.
const Modifiers kShift{.shift = true};
const Modifiers kAlt{.alt = true};
const Modifiers kCtrl{.ctrl = true};

// Feeds the input, then lets `settle_ms` pass without input.
std::vector<KeyEvent> decode(const std::vector<In>& input, int settle_ms = 100) {
    // The table's times are chosen around this delay: an x 10 ms after ESC still makes Alt+x, one
    // 40 ms after it comes too late.
    KeyDecoder d(25ms);
    const TP t0{};
    for (const In& in : input) {
        // Time is not advanced between inputs, so the decoder has to see from an input's own
        // arrival time that an earlier wait has run out. With ESC at 0 and x at 40, feeding x must
        // first give Esc and then a plain x.
        if (auto* c = std::get_if<char32_t>(&in.what))
            d.feed_char(*c, t0 + std::chrono::milliseconds(in.at));
        else
            d.feed_keycode(std::get<int>(in.what), t0 + std::chrono::milliseconds(in.at));
    }
    // The settling time counts from the last arrival: x at 60 gives a final advance to 160. Empty
    // input is treated as ending at 0, since back() needs an element.
    const int last = input.empty() ? 0 : input.back().at;
    // Without this step a lone ESC would still be held when the keys are drained; the default 100
    // ms is well past the 25 ms delay.
    d.advance(t0 + std::chrono::milliseconds(last + settle_ms));
    return d.drain();
}

struct Case {
    const char* name;
    std::vector<In> input;
    std::vector<KeyEvent> keys;
};

TEST(KeyDecoder, Table) {
    // In the xterm rows the modifier parameter is one more than a sum of shift 1, alt 2 and ctrl
    // 4: 5 means Ctrl, 4 means Shift+Alt, 2 means Shift. The ncurses function keys go in blocks of
    // twelve: 13 is Shift+F1, and 29 is 24 + 5, so Ctrl+F5.
    const Case cases[] = {
        {"plain letter", {ch('b')}, {C('b')}},
        {"upper-case letter carries Shift", {ch('C')}, {C('C', kShift)}},
        {"symbols carry nothing", {ch('!')}, {C('!')}},
        {"space", {ch(' ')}, {C(' ')}},
        {"non-ASCII character", {ch(U'é')}, {C(U'é')}},
        {"Tab is not Ctrl+I", {ch(9)}, {K(KeyCode::Tab)}},
        {"Enter as CR", {ch(13)}, {K(KeyCode::Enter)}},
        {"Enter as LF", {ch(10)}, {K(KeyCode::Enter)}},
        {"Backspace as DEL", {ch(127)}, {K(KeyCode::Backspace)}},
        {"Backspace as BS", {ch(8)}, {K(KeyCode::Backspace)}},
        {"Ctrl+C is c with ctrl", {ch(3)}, {C('c', kCtrl)}},
        {"Ctrl+A", {ch(1)}, {C('a', kCtrl)}},
        {"Ctrl+Z", {ch(26)}, {C('z', kCtrl)}},
        {"Ctrl+Space", {ch(0)}, {C(' ', kCtrl)}},
        {"Ctrl+backslash", {ch(28)}, {C('\\', kCtrl)}},
        {"C1 control is no key", {ch(0x85)}, {}},
        {"lone Esc after the delay", {ch(27)}, {K(KeyCode::Esc)}},
        {"Alt+x: ESC then x within the delay", {ch(27, 0), ch('x', 10)}, {C('x', kAlt)}},
        {"ESC then x too late: Esc, then x", {ch(27, 0), ch('x', 40)}, {K(KeyCode::Esc), C('x')}},
        {"Alt+Shift+X", {ch(27), ch('X')}, {C('X', Modifiers{.shift = true, .alt = true})}},
        {"Alt+Ctrl+a", {ch(27), ch(1)}, {C('a', Modifiers{.alt = true, .ctrl = true})}},
        {"Alt+1", {ch(27), ch('1')}, {C('1', kAlt)}},
        {"Esc pressed twice", {ch(27, 0), ch(27, 5)}, {K(KeyCode::Esc), K(KeyCode::Esc)}},
        {"Alt+Enter", {ch(27), ch(13)}, {K(KeyCode::Enter, kAlt)}},
        {"ncurses arrows",
         {code(KEY_UP), code(KEY_DOWN), code(KEY_LEFT), code(KEY_RIGHT)},
         {K(KeyCode::Up), K(KeyCode::Down), K(KeyCode::Left), K(KeyCode::Right)}},
        {"ncurses back-tab is its own key", {code(KEY_BTAB)}, {K(KeyCode::BackTab, kShift)}},
        {"ncurses Backspace and keypad Enter",
         {code(KEY_BACKSPACE), code(KEY_ENTER)},
         {K(KeyCode::Backspace), K(KeyCode::Enter)}},
        {"ncurses shifted arrows", {code(KEY_SR), code(KEY_SLEFT)}, {K(KeyCode::Up, kShift), K(KeyCode::Left, kShift)}},
        {"ncurses paging and editing",
         {code(KEY_PPAGE), code(KEY_NPAGE), code(KEY_HOME), code(KEY_END), code(KEY_DC)},
         {K(KeyCode::PageUp), K(KeyCode::PageDown), K(KeyCode::Home), K(KeyCode::End), K(KeyCode::Delete)}},
        {"ncurses function keys",
         {code(KEY_F(1)), code(KEY_F(12)), code(KEY_F(13)), code(KEY_F(29))},
         {K(KeyCode::F1), K(KeyCode::F12), K(KeyCode::F1, kShift), K(KeyCode::F5, kCtrl)}},
        {"resize is no key", {code(KEY_RESIZE), ch('a')}, {C('a')}},
        {"ESC then a key code: Alt", {ch(27), code(KEY_UP)}, {K(KeyCode::Up, kAlt)}},
        {"raw CSI arrow", typed("\x1b[A"), {K(KeyCode::Up)}},
        {"raw SS3 arrow", typed("\x1bOB"), {K(KeyCode::Down)}},
        {"raw CSI back-tab", typed("\x1b[Z"), {K(KeyCode::BackTab, kShift)}},
        {"Ctrl+Up with xterm parameters", typed("\x1b[1;5A"), {K(KeyCode::Up, kCtrl)}},
        {"Shift+Alt+Right", typed("\x1b[1;4C"), {K(KeyCode::Right, Modifiers{.shift = true, .alt = true})}},
        {"Delete and Ctrl+PageDown", typed("\x1b[3~\x1b[6;5~"), {K(KeyCode::Delete), K(KeyCode::PageDown, kCtrl)}},
        {"F5 and Shift+F12 by number", typed("\x1b[15~\x1b[24;2~"), {K(KeyCode::F5), K(KeyCode::F12, kShift)}},
        {"SS3 F1 and keypad Enter", typed("\x1bOP\x1bOM"), {K(KeyCode::F1), K(KeyCode::Enter)}},
        // Unknown sequences are swallowed whole: "\e[1;5X" must not type a Shift+X hotkey.
        {"unknown CSI is swallowed", typed("\x1b[1;5X"), {}},
        {"mouse and private sequences are swallowed", typed("\x1b[<0;3;4M\x1b[?1;2c"), {}},
        {"overlong sequence is swallowed to its end", typed("\x1b[" + std::string(100, '1') + "A" + "z"), {C('z')}},
        {"Alt+[ alone", {ch(27), ch('[')}, {C('[', kAlt)}},
        {"Alt+Shift+O alone", {ch(27), ch('O')}, {C('O', Modifiers{.shift = true, .alt = true})}},
        {"sequence cut short is dropped", {ch(27, 0), ch('[', 0), ch('1', 0), ch('x', 60)}, {C('x')}},
        {"sequence broken by a control character", {ch(27), ch('['), ch('1'), ch(13)}, {K(KeyCode::Enter)}},
    };
    // Compares the keys as text, so a failure prints readable names; a difference that to_string
    // does not show would go unnoticed. A row that expects no keys compares with the empty string.
    for (const Case& c : cases) EXPECT_EQ(names(decode(c.input)), names(c.keys)) << c.name;
}

TEST(KeyDecoder, EscIsHeldOnlyUntilTheDeadline) {
    KeyDecoder d(25ms);
    const TP t0{};
    d.feed_char(27, t0);
    EXPECT_FALSE(d.has_key());
    // Asserted rather than expected, because the next line dereferences the optional.
    ASSERT_TRUE(d.deadline().has_value());
    EXPECT_EQ(*d.deadline(), t0 + 25ms);
    d.advance(t0 + 24ms);
    EXPECT_FALSE(d.has_key());
    // The deadline itself counts as expired: nothing comes out at 24 ms, Esc does at exactly 25.
    d.advance(t0 + 25ms);
    EXPECT_EQ(d.next(), K(KeyCode::Esc));
    EXPECT_FALSE(d.deadline().has_value());
    EXPECT_FALSE(d.next().has_value());
}

// A defined code gives its key as soon as it is fed, with no advance. Code 601 is fed before the
// drain, so any key it made would show up behind Ctrl+Up in the joined text.
TEST(KeyDecoder, DefinedKeyCodes) {
    KeyDecoder d;
    d.define_keycode(600, K(KeyCode::Up, kCtrl));
    d.feed_keycode(600, TP{});
    d.feed_keycode(601, TP{});  // unknown: nothing
    EXPECT_EQ(names(d.drain()), "Ctrl+Up");
}

// Pins the text that the table's comparison relies on: Ctrl comes before Alt whatever the
// initialiser order, and é is written as its code point in four hex digits.
TEST(KeyEvent, Names) {
    EXPECT_EQ(to_string(C('x', Modifiers{.alt = true, .ctrl = true})), "Ctrl+Alt+x");
    EXPECT_EQ(to_string(C(' ')), "Space");
    EXPECT_EQ(to_string(C(U'é')), "U+00E9");
    EXPECT_EQ(to_string(K(KeyCode::F12)), "F12");
}

}  // namespace
}  // namespace tessmoor::tui::term
