// Windows console keyboard records into KeyEvents, with the same outcome a terminal gives on Linux.
#include "term/windows_keys.hpp"

namespace tessmoor::tui::term {

namespace {

using namespace win32;

struct Held {
    bool shift = false;
    bool alt = false;
    bool ctrl = false;
};

Held held(std::uint32_t state) {
    return Held{.shift = (state & kShiftPressed) != 0,
                .alt = (state & (kLeftAltPressed | kRightAltPressed)) != 0,
                .ctrl = (state & (kLeftCtrlPressed | kRightCtrlPressed)) != 0};
}

// Keys that only change what other keys mean, or switch a light: never a key press of their own.
bool is_modifier_key(std::uint16_t vk) {
    switch (vk) {
        case kVkShift:
        case kVkControl:
        case kVkMenu:
        case kVkCapital:
        case kVkLWin:
        case kVkRWin:
        case kVkNumLock:
        case kVkScroll: return true;
        default: return vk >= kVkLShift && vk <= kVkRMenu;
    }
}

std::optional<KeyEvent> from_character(char32_t c, Held h) {
    auto key = from_char(c);
    if (!key) return std::nullopt;
    const bool control_code = c < 0x20 || c == 0x7F;
    if (!control_code && h.ctrl && h.alt) return key;  // typed through AltGr: the character alone
    if (h.alt) key->mods.alt = true;
    if (!control_code && h.ctrl) key->mods.ctrl = true;
    return key;
}

std::optional<KeyCode> navigation_key(std::uint16_t vk) {
    switch (vk) {
        case kVkUp: return KeyCode::Up;
        case kVkDown: return KeyCode::Down;
        case kVkLeft: return KeyCode::Left;
        case kVkRight: return KeyCode::Right;
        case kVkHome: return KeyCode::Home;
        case kVkEnd: return KeyCode::End;
        case kVkPrior: return KeyCode::PageUp;
        case kVkNext: return KeyCode::PageDown;
        case kVkInsert: return KeyCode::Insert;
        case kVkDelete: return KeyCode::Delete;
        default: break;
    }
    if (vk >= kVkF1 && vk <= kVkF12) return static_cast<KeyCode>(static_cast<int>(KeyCode::F1) + (vk - kVkF1));
    return std::nullopt;
}

// Keys a terminal sends as one bare control code: only Alt (its ESC prefix) reaches the program.
std::optional<KeyCode> control_code_key(std::uint16_t vk, Held h) {
    switch (vk) {
        case kVkReturn: return KeyCode::Enter;
        case kVkTab: return h.shift ? KeyCode::BackTab : KeyCode::Tab;
        case kVkBack: return KeyCode::Backspace;
        case kVkEscape: return KeyCode::Esc;
        default: return std::nullopt;
    }
}

// A record without a character: the key named by its virtual-key code.
std::optional<KeyEvent> from_virtual_key(std::uint16_t vk, Held h) {
    if (vk >= 'A' && vk <= 'Z') {
        if (h.ctrl) return KeyEvent::character(U'a' + (vk - 'A'), Modifiers{.alt = h.alt, .ctrl = true});
        if (!h.alt) return std::nullopt;
        // As ESC followed by the letter: upper case with Shift, like Alt+Shift+x on a terminal.
        return KeyEvent::character(h.shift ? char32_t{vk} : U'a' + (vk - 'A'),
                                   Modifiers{.shift = h.shift, .alt = true});
    }
    if (vk >= '0' && vk <= '9') {
        if (!h.ctrl && !h.alt) return std::nullopt;
        return KeyEvent::character(char32_t{vk}, Modifiers{.shift = h.shift, .alt = h.alt, .ctrl = h.ctrl});
    }
    if (vk == kVkSpace) return KeyEvent::character(U' ', Modifiers{.alt = h.alt, .ctrl = h.ctrl});
    return std::nullopt;
}

bool is_high_surrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

std::optional<KeyEvent> WindowsKeyDecoder::feed(const WindowsKeyRecord& record) {
    // Releases and lone modifiers come between the halves of a surrogate pair without breaking it.
    if (!record.key_down || is_modifier_key(record.virtual_key)) return std::nullopt;

    const Held h = held(record.control_key_state);
    const char16_t unit = record.unicode_char;
    if (is_high_surrogate(unit)) {
        pending_high_ = unit;  // a high one still waiting is dropped: it completed no character
        return std::nullopt;
    }
    const char16_t high = pending_high_;
    pending_high_ = 0;
    if (is_low_surrogate(unit)) {
        if (high == 0) return std::nullopt;
        const char32_t c = 0x10000 + ((char32_t{high} - 0xD800) << 10) + (char32_t{unit} - 0xDC00);
        return from_character(c, h);
    }

    if (auto code = control_code_key(record.virtual_key, h)) {
        return KeyEvent::key(*code, Modifiers{.shift = *code == KeyCode::BackTab, .alt = h.alt});
    }
    if (auto code = navigation_key(record.virtual_key)) {
        return KeyEvent::key(*code, Modifiers{.shift = h.shift, .alt = h.alt, .ctrl = h.ctrl});
    }
    if (unit != 0) return from_character(unit, h);
    return from_virtual_key(record.virtual_key, h);
}

}  // namespace tessmoor::tui::term
