// Key presses from the Windows console: the decoder that turns the keyboard records
// ReadConsoleInputW hands out into the same KeyEvents a terminal gives on Linux, so that a binding
// such as Shift+!, Alt+1 or Shift+X means the same key on both systems.
//
// Nothing here includes a Windows header: the record is mirrored as a plain struct and the few
// Win32 values the decoder reads are spelled out below, so the decoder builds and is tested on
// every platform. The Windows console fills the struct from its KEY_EVENT_RECORD field by field.
#pragma once

#include <cstdint>
#include <optional>

#include "term/keys.hpp"

namespace tessmoor::tui::term {

// The Win32 values the decoder reads, under names of their own: <windows.h> defines VK_UP and
// friends as macros, which would rewrite declarations of the same names.
namespace win32 {

// dwControlKeyState bits.
inline constexpr std::uint32_t kRightAltPressed = 0x0001;
inline constexpr std::uint32_t kLeftAltPressed = 0x0002;
inline constexpr std::uint32_t kRightCtrlPressed = 0x0004;
inline constexpr std::uint32_t kLeftCtrlPressed = 0x0008;
inline constexpr std::uint32_t kShiftPressed = 0x0010;
inline constexpr std::uint32_t kNumLockOn = 0x0020;
inline constexpr std::uint32_t kScrollLockOn = 0x0040;
inline constexpr std::uint32_t kCapsLockOn = 0x0080;
inline constexpr std::uint32_t kEnhancedKey = 0x0100;

// Virtual-key codes. Letters and main-row digits are their upper-case ASCII codes ('A', '7').
inline constexpr std::uint16_t kVkBack = 0x08;
inline constexpr std::uint16_t kVkTab = 0x09;
inline constexpr std::uint16_t kVkReturn = 0x0D;
inline constexpr std::uint16_t kVkShift = 0x10;
inline constexpr std::uint16_t kVkControl = 0x11;
inline constexpr std::uint16_t kVkMenu = 0x12;  // Alt
inline constexpr std::uint16_t kVkPause = 0x13;
inline constexpr std::uint16_t kVkCapital = 0x14;  // Caps Lock
inline constexpr std::uint16_t kVkEscape = 0x1B;
inline constexpr std::uint16_t kVkSpace = 0x20;
inline constexpr std::uint16_t kVkPrior = 0x21;  // Page Up
inline constexpr std::uint16_t kVkNext = 0x22;   // Page Down
inline constexpr std::uint16_t kVkEnd = 0x23;
inline constexpr std::uint16_t kVkHome = 0x24;
inline constexpr std::uint16_t kVkLeft = 0x25;
inline constexpr std::uint16_t kVkUp = 0x26;
inline constexpr std::uint16_t kVkRight = 0x27;
inline constexpr std::uint16_t kVkDown = 0x28;
inline constexpr std::uint16_t kVkInsert = 0x2D;
inline constexpr std::uint16_t kVkDelete = 0x2E;
inline constexpr std::uint16_t kVkLWin = 0x5B;
inline constexpr std::uint16_t kVkRWin = 0x5C;
inline constexpr std::uint16_t kVkApps = 0x5D;
inline constexpr std::uint16_t kVkNumpad0 = 0x60;
inline constexpr std::uint16_t kVkF1 = 0x70;  // F1..F24 are consecutive
inline constexpr std::uint16_t kVkF12 = 0x7B;
inline constexpr std::uint16_t kVkNumLock = 0x90;
inline constexpr std::uint16_t kVkScroll = 0x91;
inline constexpr std::uint16_t kVkLShift = 0xA0;  // then RShift, LControl, RControl, LMenu, RMenu
inline constexpr std::uint16_t kVkRMenu = 0xA5;
inline constexpr std::uint16_t kVkOem4 = 0xDB;    // '[' on a US layout
inline constexpr std::uint16_t kVkOem7 = 0xDE;    // the quote key; a dead key on many layouts
inline constexpr std::uint16_t kVkPacket = 0xE7;  // a character handed over without a key behind it

}  // namespace win32

// The fields of a KEY_EVENT_RECORD that decide the key (the scan code does not).
struct WindowsKeyRecord {
    bool key_down = true;                 // bKeyDown
    std::uint16_t repeat_count = 1;       // wRepeatCount
    std::uint16_t virtual_key = 0;        // wVirtualKeyCode
    char16_t unicode_char = 0;            // uChar.UnicodeChar: one UTF-16 code unit, 0 when none
    std::uint32_t control_key_state = 0;  // dwControlKeyState
};

// Turns Windows console keyboard records into key presses, one record at a time.
//
// The key is what a terminal on Linux would have reported for the same keys pressed:
// - A record carrying a character is that character, with the terminal's rules: upper-case
//   A–Z carry Shift and nothing else does (Shift+1 is '!' without Shift, as a terminal sends
//   it); control codes are Ctrl+letter, except those a terminal cannot tell from a named key
//   (Ctrl+M and Ctrl+J are Enter, Ctrl+I is Tab, Ctrl+H is Backspace, Ctrl+[ is Esc); Alt
//   adds alt (Alt+1 is '1' with alt, Alt+Shift+2 is '@' with alt).
// - A character typed while Ctrl and Alt are both held comes from the layout's AltGr level
//   (Windows reports AltGr as Right Alt + Left Ctrl, and takes Ctrl+Alt for AltGr): it is the
//   character alone, without ctrl or alt, as a terminal sends it.
// - A character typed with Ctrl alone other than a control code keeps ctrl (Ctrl+Space is
//   Ctrl+Space, as on a terminal); a terminal would have sent such a key without Ctrl, but
//   dropping it here could turn a Ctrl chord into a plain key that fires a binding.
// - Keys without a character are named by their virtual-key code: arrows, Home/End, Page
//   Up/Down, Insert/Delete and F1–F12 with Shift, Alt and Ctrl as held (as xterm reports them);
//   Enter, Tab, Backspace and Esc with Alt only, since a terminal sends those as bare control
//   codes that carry no Ctrl or Shift; Shift+Tab is BackTab with Shift.
// - A letter or main-row digit key without a character (Ctrl+Alt+A, Ctrl+1 on layouts that
//   give nothing for them) is the lower-case letter or the digit with the modifiers held (a
//   letter with Ctrl drops Shift, as the control code a terminal sends would). Without Ctrl or
//   Alt such a record is no key: only the layout knows which character the key stands for.
// - Key releases, Shift, Ctrl, Alt, Caps Lock, Num Lock, Scroll Lock and the Windows keys on
//   their own, C1 control characters and keys this program has no use for give nothing.
// - A record whose repeat count says the console merged several auto-repeats of a held key is
//   one press: a key held down is no count the trader chose, and a backlog read in one go must
//   not turn into a burst of orders from a hotkey.
// - A character outside the Basic Multilingual Plane arrives as two records, a high and a low
//   surrogate; the decoder keeps the high one (key releases in between do not disturb it) and
//   gives the character with the low one. A surrogate without its partner is no key, as on
//   Linux: it stands for no character anyone typed.
//
// Pure: no console, no clock; the only state is a pending high surrogate.
class WindowsKeyDecoder {
public:
    // The key press `record` completes, if any.
    std::optional<KeyEvent> feed(const WindowsKeyRecord& record);

private:
    char16_t pending_high_ = 0;  // high surrogate waiting for its low half; 0 when none
};

}  // namespace tessmoor::tui::term
