// The Windows console key decoder, checked against the Linux decoder: each physical key is given
// once as the console records Windows hands out and once as the bytes a terminal sends for it,
// and both must come out as the same key press.
#include "term/windows_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "key_names.hpp"
#include "term/keys.hpp"

namespace tessmoor::tui::term {
namespace {

using namespace std::chrono_literals;
using namespace win32;

// These are bits of control_key_state. The cases combine them with |, as in kLCtrl | kShiftHeld
// for two keys held at once.
constexpr std::uint32_t kShiftHeld = kShiftPressed;
constexpr std::uint32_t kLAlt = kLeftAltPressed;
constexpr std::uint32_t kRAlt = kRightAltPressed;
constexpr std::uint32_t kLCtrl = kLeftCtrlPressed;
constexpr std::uint32_t kRCtrl = kRightCtrlPressed;
// These bits alone cannot tell AltGr from right Alt held together with left Ctrl, so the expected
// key also depends on the character: with u'@' the case wants a plain @, with no Ctrl or Alt left
// on it.
constexpr std::uint32_t kAltGr = kRightAltPressed | kLeftCtrlPressed;  // how Windows reports AltGr

// Builds a key press. A ch of 0 means that the record carries no character, so only the virtual
// key and the held modifiers are left to decode from. The repeat count changes nothing in the
// expected result: the case with 5 still wants a single j.
WindowsKeyRecord down(std::uint16_t vk, char16_t ch, std::uint32_t state = 0, std::uint16_t repeat = 1) {
    return WindowsKeyRecord{
        .key_down = true, .repeat_count = repeat, .virtual_key = vk, .unicode_char = ch, .control_key_state = state};
}
// A release differs from its press in key_down alone and keeps its character, so a decoder that
// looked only at unicode_char would report the key twice.
WindowsKeyRecord up(std::uint16_t vk, char16_t ch, std::uint32_t state = 0) {
    WindowsKeyRecord r = down(vk, ch, state);
    r.key_down = false;
    return r;
}

// The two halves follow from 1F600 - 10000 = F600: the upper ten bits are 3D, giving D800 + 3D =
// D83D, and the lower ten are 200, giving DC00 + 200 = DE00.
constexpr char16_t kHigh = 0xD83D;  // U+1F600 as UTF-16: D83D DE00
constexpr char16_t kLow = 0xDE00;

// One decoder takes the whole list, because a high surrogate has to be remembered until a later
// record brings its low half. Each record yields at most one key, and those that yield none leave
// no trace in the result.
std::vector<KeyEvent> on_windows(const std::vector<WindowsKeyRecord>& records) {
    WindowsKeyDecoder decoder;
    std::vector<KeyEvent> out;
    for (const auto& r : records) {
        if (auto key = decoder.feed(r)) out.push_back(*key);
    }
    return out;
}

// What the Linux decoder makes of a terminal's bytes for the same keys, once no more input came.
std::vector<KeyEvent> on_linux(const std::u32string& terminal) {
    // The decoder works with times passed in by the caller, so the test needs no sleeping and
    // gives the same result on a slow machine.
    KeyDecoder decoder(25ms);
    const KeyDecoder::TimePoint t0{};
    // Every character arrives at the same instant, so no wait can run out in the middle of a
    // sequence such as ESC [ 1 ; 2 A.
    for (char32_t c : terminal) decoder.feed_char(c, t0);
    // A lone ESC could still be the start of Alt+key or of an arrow sequence. Moving on by 1 s,
    // far beyond the 25 ms given above, settles it as Esc; without this step the Esc cases could
    // find nothing to drain.
    decoder.advance(t0 + 1s);
    return decoder.drain();
}

// One physical key or run of keys in both forms. Several expected keys are separated by spaces, as
// in "b ! Alt+1". The name and keys pointers are not owned, so the strings behind them must
// outlive the case.
struct SameAsTerminal {
    const char* name;
    std::vector<WindowsKeyRecord> records;
    std::u32string terminal;  // what a terminal on Linux sends for the same keys
    const char* keys;         // and what both must decode to, so the two cannot agree on nothing
};

// Each side is compared with the expected text and not with the other side, so a failure tells
// which decoder is off. Both checks run even if the first one fails.
void expect_same(const SameAsTerminal& c) {
    EXPECT_EQ(names(on_linux(c.terminal)), c.keys) << c.name << " (Linux)";
    EXPECT_EQ(names(on_windows(c.records)), c.keys) << c.name << " (Windows)";
}

TEST(WindowsKeyDecoder, CharactersAsOnATerminal) {
    // In the terminal strings an octal escape ends after three digits, so U"\0331" is ESC followed
    // by the character 1. Ctrl+Space sends a NUL, which needs the constructor with a length, since
    // a plain literal would end at it and give an empty string. Control codes map to letters by
    // adding 0x60: 0x01 becomes a. Where a code is shared, as 0x0D is by Ctrl+M and Enter, the
    // named key wins and Ctrl is dropped.
    const SameAsTerminal cases[] = {
        {"letter", {down('B', u'b')}, U"b", "b"},
        {"Shift+X carries Shift", {down('X', u'X', kShiftHeld)}, U"X", "Shift+X"},
        {"Shift+C carries Shift", {down('C', u'C', kShiftHeld)}, U"C", "Shift+C"},
        // The terminal cannot tell Caps Lock from Shift either: both sides must agree.
        {"Caps Lock x is an upper-case X", {down('X', u'X', kCapsLockOn)}, U"X", "Shift+X"},
        {"Shift+1 is ! without Shift", {down('1', u'!', kShiftHeld)}, U"!", "!"},
        {"Shift+2 is @ without Shift", {down('2', u'@', kShiftHeld)}, U"@", "@"},
        {"Alt+1", {down('1', u'1', kLAlt)}, U"\0331", "Alt+1"},
        {"right Alt is Alt on a layout without AltGr", {down('2', u'2', kRAlt)}, U"\0332", "Alt+2"},
        {"Alt+Shift+2 is Alt+@", {down('2', u'@', kLAlt | kShiftHeld)}, U"\033@", "Alt+@"},
        {"Alt+Shift+x", {down('X', u'X', kLAlt | kShiftHeld)}, U"\033X", "Alt+Shift+X"},
        {"Alt+1 arriving without a character", {down('1', 0, kLAlt)}, U"\0331", "Alt+1"},
        {"Alt+x arriving without a character", {down('X', 0, kLAlt)}, U"\033x", "Alt+x"},
        {"Ctrl+A", {down('A', 0x01, kLCtrl)}, U"\x01", "Ctrl+a"},
        {"Ctrl+Shift+A is still Ctrl+a", {down('A', 0x01, kLCtrl | kShiftHeld)}, U"\x01", "Ctrl+a"},
        {"right Ctrl+Z", {down('Z', 0x1A, kRCtrl)}, U"\x1a", "Ctrl+z"},
        {"Ctrl+C", {down('C', 0x03, kLCtrl)}, U"\x03", "Ctrl+c"},
        {"Ctrl+Alt+A", {down('A', 0x01, kLCtrl | kLAlt)}, U"\033\x01", "Ctrl+Alt+a"},
        {"Ctrl+Alt+A without a character", {down('A', 0, kLCtrl | kLAlt)}, U"\033\x01", "Ctrl+Alt+a"},
        {"Ctrl+Space", {down(kVkSpace, u' ', kLCtrl)}, std::u32string(1, U'\0'), "Ctrl+Space"},
        {"Ctrl+Space without a character", {down(kVkSpace, 0, kLCtrl)}, std::u32string(1, U'\0'), "Ctrl+Space"},
        {"Ctrl+backslash", {down(0xDC, 0x1C, kLCtrl)}, U"\x1c", "Ctrl+\\"},
        {"Ctrl+M is Enter", {down('M', 0x0D, kLCtrl)}, U"\r", "Enter"},
        {"Ctrl+I is Tab", {down('I', 0x09, kLCtrl)}, U"\t", "Tab"},
        {"Ctrl+H is Backspace", {down('H', 0x08, kLCtrl)}, U"\x08", "Backspace"},
        {"Ctrl+[ is Esc", {down(kVkOem4, 0x1B, kLCtrl)}, U"\033", "Esc"},
        {"Space", {down(kVkSpace, u' ')}, U" ", "Space"},
        {"accented letter", {down(0xBA, u'é')}, U"é", "U+00E9"},
        {"keypad digit with Num Lock on", {down(kVkNumpad0 + 1, u'1', kNumLockOn)}, U"1", "1"},
        {"a character handed over without a key", {down(kVkPacket, u'z')}, U"z", "z"},
        {"AltGr+Q on a German layout is @", {down('Q', u'@', kAltGr)}, U"@", "@"},
        {"AltGr+E is the euro sign", {down('E', u'€', kAltGr)}, U"€", "U+20AC"},
        {"AltGr+8 is [", {down('8', u'[', kAltGr)}, U"[", "["},
        {"left Ctrl+left Alt stands in for AltGr", {down('Q', u'@', kLCtrl | kLAlt)}, U"@", "@"},
        {"AltGr+Shift+A on a Polish layout", {down('A', u'Ą', kAltGr | kShiftHeld)}, U"Ą", "U+0104"},
        {"held key merged into one record is one press", {down('J', u'j', 0, 5)}, U"j", "j"},
        {"a run of presses and releases",
         {down('B', u'b'), up('B', u'b'), down(kVkShift, 0, kShiftHeld), down('1', u'!', kShiftHeld),
          up('1', u'!', kShiftHeld), up(kVkShift, 0), down(kVkMenu, 0, kLAlt), down('1', u'1', kLAlt),
          up('1', u'1', kLAlt)},
         U"b!\0331",
         "b ! Alt+1"},
    };
    // Every case gets fresh decoders, so a half-finished character or sequence cannot leak into
    // the next one.
    for (const auto& c : cases) expect_same(c);
}

TEST(WindowsKeyDecoder, NamedKeysAsOnATerminal) {
    // The number after the semicolon is 1 plus 1 for Shift, 2 for Alt and 4 for Ctrl:
    // Ctrl+Shift+Right gives 1 + 1 + 4 = 6, hence ESC [1;6C. Enter, Tab and Backspace have no such
    // form, so Ctrl is dropped on them, while Alt+Enter keeps Alt through the leading ESC. The
    // virtual key outranks the character here: 0x7F on the Delete key is still Delete, and on the
    // Backspace key it is Backspace.
    const SameAsTerminal cases[] = {
        {"Enter", {down(kVkReturn, u'\r')}, U"\r", "Enter"},
        {"keypad Enter", {down(kVkReturn, u'\r', kEnhancedKey)}, U"\r", "Enter"},
        {"Ctrl+Enter is Enter", {down(kVkReturn, u'\n', kLCtrl)}, U"\r", "Enter"},
        {"Shift+Enter is Enter", {down(kVkReturn, u'\r', kShiftHeld)}, U"\r", "Enter"},
        {"Alt+Enter", {down(kVkReturn, u'\r', kLAlt)}, U"\033\r", "Alt+Enter"},
        {"Esc", {down(kVkEscape, 0x1B)}, U"\033", "Esc"},
        {"Tab", {down(kVkTab, u'\t')}, U"\t", "Tab"},
        {"Shift+Tab is BackTab", {down(kVkTab, u'\t', kShiftHeld)}, U"\033[Z", "Shift+BackTab"},
        {"Ctrl+Tab is Tab", {down(kVkTab, 0, kLCtrl)}, U"\t", "Tab"},
        {"Backspace", {down(kVkBack, 0x08)}, U"\x7f", "Backspace"},
        {"Ctrl+Backspace is Backspace", {down(kVkBack, 0x7F, kLCtrl)}, U"\x7f", "Backspace"},
        {"Up", {down(kVkUp, 0, kEnhancedKey)}, U"\033[A", "Up"},
        {"Shift+Up", {down(kVkUp, 0, kShiftHeld)}, U"\033[1;2A", "Shift+Up"},
        {"Alt+Down", {down(kVkDown, 0, kLAlt)}, U"\033[1;3B", "Alt+Down"},
        {"Ctrl+Left", {down(kVkLeft, 0, kRCtrl)}, U"\033[1;5D", "Ctrl+Left"},
        {"Ctrl+Shift+Right", {down(kVkRight, 0, kLCtrl | kShiftHeld)}, U"\033[1;6C", "Ctrl+Shift+Right"},
        {"Alt+Shift+Up", {down(kVkUp, 0, kLAlt | kShiftHeld)}, U"\033[1;4A", "Alt+Shift+Up"},
        {"Home", {down(kVkHome, 0)}, U"\033[H", "Home"},
        {"End", {down(kVkEnd, 0)}, U"\033[F", "End"},
        {"Page Up", {down(kVkPrior, 0)}, U"\033[5~", "PageUp"},
        {"Page Down", {down(kVkNext, 0)}, U"\033[6~", "PageDown"},
        {"Insert", {down(kVkInsert, 0)}, U"\033[2~", "Insert"},
        {"Delete", {down(kVkDelete, 0)}, U"\033[3~", "Delete"},
        {"Delete carrying DEL is still Delete", {down(kVkDelete, 0x7F)}, U"\033[3~", "Delete"},
        {"Ctrl+Home", {down(kVkHome, 0, kLCtrl)}, U"\033[1;5H", "Ctrl+Home"},
        {"Shift+Delete", {down(kVkDelete, 0, kShiftHeld)}, U"\033[3;2~", "Shift+Delete"},
        {"Ctrl+Page Down", {down(kVkNext, 0, kLCtrl)}, U"\033[6;5~", "Ctrl+PageDown"},
        {"keypad Home with Num Lock off", {down(kVkHome, 0)}, U"\033[H", "Home"},
        {"Shift+F5", {down(kVkF1 + 4, 0, kShiftHeld)}, U"\033[15;2~", "Shift+F5"},
        {"Ctrl+F12", {down(kVkF12, 0, kLCtrl)}, U"\033[24;5~", "Ctrl+F12"},
        {"Alt+F1", {down(kVkF1, 0, kLAlt)}, U"\033[1;3P", "Alt+F1"},
        {"Ctrl+Shift+F3", {down(kVkF1 + 2, 0, kLCtrl | kShiftHeld)}, U"\033[1;6R", "Ctrl+Shift+F3"},
    };
    for (const auto& c : cases) expect_same(c);

    // F1 to F12 in a row, each as its own key.
    const std::u32string function_keys[] = {U"\033OP",   U"\033OQ",   U"\033OR",   U"\033OS",
                                            U"\033[15~", U"\033[17~", U"\033[18~", U"\033[19~",
                                            U"\033[20~", U"\033[21~", U"\033[23~", U"\033[24~"};
    // The sequences come from a table because their numbers have gaps: F5 is 15 but F6 is 17, and
    // F10 is 21 but F11 is 23. The virtual keys do run on without gaps, so i = 4 gives kVkF1 + 4,
    // which is F5.
    for (int i = 0; i < 12; ++i) {
        // The case below keeps only pointers into this string, so it has to be a named variable
        // that lives until the call returns.
        const std::string name = "F" + std::to_string(i + 1);
        expect_same({name.c_str(), {down(static_cast<std::uint16_t>(kVkF1 + i), 0)}, function_keys[i], name.c_str()});
    }
}

TEST(WindowsKeyDecoder, SurrogatePairs) {
    // A waiting high half survives key releases, is replaced by a newer high half and is dropped
    // by any other key press. A low half with nothing waiting gives no key, which is why the case
    // with the letter in between expects only a. In the last case both characters share the high
    // half D83D, so the first pair must use it up and the second must bring its own.
    const SameAsTerminal cases[] = {
        {"U+1F600 as two records", {down(kVkPacket, kHigh), down(kVkPacket, kLow)}, U"\U0001F600", "U+1F600"},
        {"releases between the halves",
         {down(kVkPacket, kHigh), up(kVkPacket, kHigh), down(kVkPacket, kLow), up(kVkPacket, kLow)},
         U"\U0001F600",
         "U+1F600"},
        {"a high half left waiting is replaced by the next",
         {down(kVkPacket, 0xD800), down(kVkPacket, kHigh), down(kVkPacket, kLow)},
         U"\U0001F600",
         "U+1F600"},
        {"another key ends the wait: the low half then stands alone",
         {down(kVkPacket, kHigh), down('A', u'a'), down(kVkPacket, kLow)},
         U"a",
         "a"},
        {"two characters in a row",
         {down(kVkPacket, kHigh), down(kVkPacket, kLow), down(kVkPacket, 0xD83D), down(kVkPacket, 0xDCB0)},
         U"\U0001F600\U0001F4B0",
         "U+1F600 U+1F4B0"},
    };
    for (const auto& c : cases) expect_same(c);
}

// A missing character counts as no key unless Ctrl or Alt is held: '1' with Shift gives nothing
// here, while '1' with left Alt is Alt+1 in the test of characters. Keypad digits under Alt are
// the exception, since they spell out a character code and must not fire Alt+1.
TEST(WindowsKeyDecoder, RecordsThatAreNoKey) {
    const struct {
        const char* name;
        std::vector<WindowsKeyRecord> records;
    } cases[] = {
        {"letter released", {up('A', u'a')}},
        {"Enter released", {up(kVkReturn, u'\r')}},
        {"Shift alone", {down(kVkShift, 0, kShiftHeld)}},
        {"left Shift alone", {down(kVkLShift, 0, kShiftHeld)}},
        {"Ctrl alone", {down(kVkControl, 0, kLCtrl)}},
        {"Alt alone", {down(kVkMenu, 0, kLAlt)}},
        {"AltGr alone", {down(kVkRMenu, 0, kAltGr)}},
        {"Caps Lock", {down(kVkCapital, 0, kCapsLockOn)}},
        {"Num Lock", {down(kVkNumLock, 0, kNumLockOn)}},
        {"Scroll Lock", {down(kVkScroll, 0, kScrollLockOn)}},
        {"Windows key", {down(kVkLWin, 0)}},
        {"Pause", {down(kVkPause, 0)}},
        {"Applications key", {down(kVkApps, 0)}},
        {"dead key waiting for the next letter", {down(kVkOem7, 0)}},
        {"letter key without a character or Ctrl/Alt", {down('A', 0)}},
        {"digit key without a character or Ctrl/Alt", {down('1', 0, kShiftHeld)}},
        {"Alt with a keypad digit, composing a character", {down(kVkNumpad0 + 1, 0, kLAlt | kNumLockOn)}},
        {"C1 control character", {down(kVkPacket, 0x85)}},
        {"low surrogate alone", {down(kVkPacket, kLow)}},
        {"high surrogate never completed", {down(kVkPacket, kHigh), up(kVkPacket, kHigh)}},
    };
    // An empty text means that no key came out at all.
    for (const auto& c : cases) EXPECT_EQ(names(on_windows(c.records)), "") << c.name;
}

// Keys a terminal cannot send at all, so there is nothing on Linux to compare with: what matters
// is that none of them turns into a plain key a binding is waiting for.
TEST(WindowsKeyDecoder, ChordsATerminalCannotSend) {
    const Modifiers ctrl{.ctrl = true};
    // Without a character the decoder falls back on the digit of the key itself and keeps Shift as
    // a modifier, so Ctrl+Shift+1 stays distinct from Ctrl+1. A printable character keeps its Ctrl
    // when Alt is not held; only Ctrl and Alt together are read as AltGr and dropped.
    const struct {
        const char* name;
        WindowsKeyRecord record;
        KeyEvent key;
    } cases[] = {
        {"Ctrl+1 keeps Ctrl", down('1', 0, kLCtrl), KeyEvent::character(U'1', ctrl)},
        {"Ctrl+Shift+1 is not !", down('1', 0, kLCtrl | kShiftHeld),
         KeyEvent::character(U'1', Modifiers{.shift = true, .ctrl = true})},
        {"Alt+Shift+1 without a character is not Alt+1", down('1', 0, kLAlt | kShiftHeld),
         KeyEvent::character(U'1', Modifiers{.shift = true, .alt = true})},
        {"a character typed with Ctrl alone keeps Ctrl", down(0xBA, u'!', kLCtrl), KeyEvent::character(U'!', ctrl)},
    };
    // The comparison goes through the printed name, which spells out the modifiers, so a lost Ctrl
    // or Shift shows up as a different text.
    for (const auto& c : cases) EXPECT_EQ(names(on_windows({c.record})), to_string(c.key)) << c.name;
}

}  // namespace
}  // namespace tessmoor::tui::term
