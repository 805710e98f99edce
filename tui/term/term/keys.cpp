// Key decoding: characters, control codes, ESC prefixes and terminal key codes into KeyEvents.
#include "term/keys.hpp"

#include <array>
#include <charconv>
#include <cstdio>

#include "term/library_keys.hpp"

namespace tessmoor::tui::term {

namespace {

// Bytes of an escape sequence kept at most; a longer one is still swallowed to its end.
constexpr std::size_t kMaxSequence = 32;

// The modifier parameter of an xterm-style sequence: 1 + (shift 1 | alt 2 | ctrl 4 | meta 8).
Modifiers from_param(int param) {
    // An absent modifier parameter reads as 1 and gives no modifiers, as do 0 and negative values.
    // With 6, bits is 5, so shift and ctrl are set; with 9, bits is 8, and meta is reported as
    // alt.
    const int bits = param > 1 ? param - 1 : 0;
    return Modifiers{.shift = (bits & 1) != 0, .alt = (bits & 2) != 0 || (bits & 8) != 0, .ctrl = (bits & 4) != 0};
}

// Shared by ESC [ and ESC O sequences, so the caller has to work out where the modifiers sit. An
// unlisted final byte gives nullopt, and finish_sequence then drops the sequence.
std::optional<KeyCode> letter_key(char32_t final_byte) {
    switch (final_byte) {
        case U'A': return KeyCode::Up;
        case U'B': return KeyCode::Down;
        case U'C': return KeyCode::Right;
        case U'D': return KeyCode::Left;
        case U'H': return KeyCode::Home;
        case U'F': return KeyCode::End;
        case U'P': return KeyCode::F1;
        case U'Q': return KeyCode::F2;
        case U'R': return KeyCode::F3;
        case U'S': return KeyCode::F4;
        default: return std::nullopt;
    }
}

// Some keys have two numbers because terminals disagree on them. The numbering has gaps at 16 and
// 22; those fall to nullopt, as does the 0 that finish_sequence passes when the parameter is
// missing.
std::optional<KeyCode> tilde_key(int number) {
    switch (number) {
        case 1:
        case 7: return KeyCode::Home;
        case 2: return KeyCode::Insert;
        case 3: return KeyCode::Delete;
        case 4:
        case 8: return KeyCode::End;
        case 5: return KeyCode::PageUp;
        case 6: return KeyCode::PageDown;
        case 11: return KeyCode::F1;
        case 12: return KeyCode::F2;
        case 13: return KeyCode::F3;
        case 14: return KeyCode::F4;
        case 15: return KeyCode::F5;
        case 17: return KeyCode::F6;
        case 18: return KeyCode::F7;
        case 19: return KeyCode::F8;
        case 20: return KeyCode::F9;
        case 21: return KeyCode::F10;
        case 23: return KeyCode::F11;
        case 24: return KeyCode::F12;
        default: return std::nullopt;
    }
}

// Numeric parameters separated by ';'; nullopt when anything else is in there (private markers,
// intermediates), which this decoder does not know.
std::optional<std::vector<int>> parse_params(const std::string& text) {
    // The empty text of a plain ESC [ A is valid and yields no parameters, which differs from the
    // nullopt that makes finish_sequence drop the sequence.
    std::vector<int> out;
    if (text.empty()) return out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(';', start);
        const std::string_view part(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
        int value = 0;
        // An empty part stays 0 and keeps its place, so ";5" gives {0, 5} and the modifier is
        // still found second.
        if (!part.empty()) {
            auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
            // Both checks are needed: ec catches a number too large for int or a part that starts
            // with no number, ptr catches trailing bytes after a valid one.
            if (ec != std::errc{} || ptr != part.data() + part.size()) return std::nullopt;
        }
        out.push_back(value);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace

std::optional<KeyEvent> from_char(char32_t c) {
    // The named keys must be matched before the Ctrl+letter range below, which also covers 8, 9,
    // 10 and 13; otherwise Tab would come out as Ctrl+i and Enter as Ctrl+m.
    switch (c) {
        case 9: return KeyEvent::key(KeyCode::Tab);
        case 10:
        case 13: return KeyEvent::key(KeyCode::Enter);
        case 8:
        case 127: return KeyEvent::key(KeyCode::Backspace);
        case 27: return KeyEvent::key(KeyCode::Esc);
        case 0: return KeyEvent::character(U' ', Modifiers{.ctrl = true});
        case 28: return KeyEvent::character(U'\\', Modifiers{.ctrl = true});
        case 29: return KeyEvent::character(U']', Modifiers{.ctrl = true});
        case 30: return KeyEvent::character(U'^', Modifiers{.ctrl = true});
        case 31: return KeyEvent::character(U'_', Modifiers{.ctrl = true});
        default: break;
    }
    // Code 3, for example, becomes 'a' + 2, which is Ctrl+c. The letter is lower-case and carries
    // no Shift, since the control code does not tell the two cases apart.
    if (c >= 1 && c <= 26) return KeyEvent::character(U'a' + (c - 1), Modifiers{.ctrl = true});
    if (c >= 0x80 && c < 0xA0) return std::nullopt;  // C1 controls are no key anyone typed
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    // Only ASCII capitals get Shift; an upper-case letter outside A to Z is passed on without
    // modifiers.
    if (c >= U'A' && c <= U'Z') return KeyEvent::character(c, Modifiers{.shift = true});
    return KeyEvent::character(c);
}

std::string to_string(const KeyEvent& key) {
    std::string out;
    if (key.mods.ctrl) out += "Ctrl+";
    if (key.mods.alt) out += "Alt+";
    if (key.mods.shift) out += "Shift+";
    // Indexed by the numeric value of KeyCode, so the names must stay in the order of the
    // enumerators; a key added to the enum needs its name at the same position here.
    static constexpr std::array<const char*, 28> kNames{
        "Char", "Enter", "Esc",    "Tab",      "BackTab", "Backspace", "Up",  "Down", "Left", "Right",
        "Home", "End",   "PageUp", "PageDown", "Insert",  "Delete",    "F1",  "F2",   "F3",   "F4",
        "F5",   "F6",    "F7",     "F8",       "F9",      "F10",       "F11", "F12"};
    if (key.code != KeyCode::Char) return out + kNames[static_cast<std::size_t>(key.code)];
    if (key.ch == U' ') return out + "Space";
    if (key.ch > 0x20 && key.ch < 0x7F) return out + static_cast<char>(key.ch);
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(key.ch));
    return out + buf;
}

KeyDecoder::KeyDecoder(std::chrono::milliseconds escape_delay) : escape_delay_(escape_delay) {}

// feed_keycode looks here before it asks the library mapping, so a code declared here overrides
// the built-in meaning. Declaring the same code again replaces the earlier key.
void KeyDecoder::define_keycode(int code, KeyEvent key) {
    extra_codes_[code] = key;
}

// The flag only adds Alt; a key that already carries it, such as one from a modifier parameter,
// keeps it when alt is false.
void KeyDecoder::emit(KeyEvent key, bool alt) {
    if (alt) key.mods.alt = true;
    ready_.push_back(key);
}

void KeyDecoder::feed_char(char32_t ch, TimePoint at) {
    // Input that comes too late must not join the old ESC. With a delay of 25 ms, x arriving 25 ms
    // after ESC still gives Alt+x, while at 26 ms Esc is emitted first and x follows as its own
    // key.
    if (state_ != State::Idle && at - pending_since_ > escape_delay_) settle_pending();
    switch (state_) {
        case State::Idle:
            // ESC is held back instead of going through from_char, which would report Esc at once
            // and make Alt+x and sequences impossible to recognise.
            if (ch == 27) {
                state_ = State::Escape;
                pending_since_ = at;
            } else if (auto key = from_char(ch)) {
                emit(*key, false);
            }
            return;
        case State::Escape:
            if (ch == U'[' || ch == U'O') {
                state_ = ch == U'[' ? State::Csi : State::Ss3;
                sequence_.clear();
                // The wait restarts with each byte of a sequence, so the delay limits the gap
                // between bytes and not the length of the whole sequence.
                pending_since_ = at;
            } else if (ch == 27) {
                emit(KeyEvent::key(KeyCode::Esc), false);  // Esc pressed twice: the first one stands alone
                // The state stays Escape for the second ESC, so ESC ESC x gives Esc and then
                // Alt+x.
                pending_since_ = at;
            } else {
                state_ = State::Idle;
                if (auto key = from_char(ch)) emit(*key, true);
            }
            return;
        case State::Csi:
        case State::Ss3:
            if (ch >= 0x20 && ch <= 0x3F) {  // parameter and intermediate bytes
                // Bytes past the limit are not stored, but the state is kept until the final byte,
                // so the tail of a long sequence is not read as typed characters.
                if (sequence_.size() < kMaxSequence) sequence_ += static_cast<char>(ch);
                pending_since_ = at;
            } else if (ch >= 0x40 && ch <= 0x7E) {
                finish_sequence(ch);
            } else {
                // Not a sequence after all: drop what was collected and read this one afresh.
                state_ = State::Idle;
                sequence_.clear();
                // The state is Idle by now, so this call cannot recurse again. An ESC that
                // interrupts a sequence thereby starts a new one.
                feed_char(ch, at);
            }
            return;
    }
}

void KeyDecoder::feed_keycode(int code, TimePoint at) {
    bool alt = false;
    // Only a lone ESC can turn into Alt here. A half-read sequence is settled whatever its age,
    // because a key code cannot continue it.
    if (state_ == State::Escape && at - pending_since_ <= escape_delay_) {
        alt = true;
        state_ = State::Idle;
    } else if (state_ != State::Idle) {
        settle_pending();
    }
    if (auto it = extra_codes_.find(code); it != extra_codes_.end()) {
        emit(it->second, alt);
    } else if (auto key = detail::from_library_keycode(code)) {
        emit(*key, alt);
    }
}

void KeyDecoder::advance(TimePoint now) {
    // The comparison includes equality so that a caller who wakes exactly at deadline() gets the
    // input settled, instead of being handed the same deadline again.
    if (state_ != State::Idle && now - pending_since_ >= escape_delay_) settle_pending();
}

std::optional<KeyDecoder::TimePoint> KeyDecoder::deadline() const {
    if (state_ == State::Idle) return std::nullopt;
    return pending_since_ + escape_delay_;
}

// Decides what held input means when nothing more belongs to it. ESC [ or ESC O with no further
// bytes is read as Alt with that character, and the O carries Shift just as from_char would give
// it.
void KeyDecoder::settle_pending() {
    switch (state_) {
        case State::Idle: break;
        case State::Escape: emit(KeyEvent::key(KeyCode::Esc), false); break;
        case State::Csi:
            if (sequence_.empty()) emit(KeyEvent::character(U'['), true);
            break;
        case State::Ss3:
            if (sequence_.empty()) emit(KeyEvent::character(U'O', Modifiers{.shift = true}), true);
            break;
    }
    // A sequence cut off half-way is dropped: its bytes are no keys.
    state_ = State::Idle;
    sequence_.clear();
}

void KeyDecoder::finish_sequence(char32_t final_byte) {
    // Must be read before the state is reset below, since the meaning of the final byte depends on
    // it.
    const bool csi = state_ == State::Csi;
    // A buffer filled to the limit may have lost bytes, so it is treated as unreadable instead of
    // being decoded from a partial parameter list.
    const auto params = sequence_.size() < kMaxSequence ? parse_params(sequence_) : std::nullopt;
    state_ = State::Idle;
    sequence_.clear();
    if (!params) return;
    // Zero counts as missing, which covers both short lists and empty parts. ESC [ 3 ; 5 ~ gives 3
    // and 5, Ctrl+Delete; ESC [ 3 ~ falls back to modifier 1, plain Delete.
    const auto param = [&](std::size_t i, int fallback) {
        return i < params->size() && (*params)[i] != 0 ? (*params)[i] : fallback;
    };
    if (csi && final_byte == U'Z') {
        emit(KeyEvent::key(KeyCode::BackTab, Modifiers{.shift = true}), false);
        return;
    }
    if (csi && final_byte == U'~') {
        if (auto code = tilde_key(param(0, 0))) emit(KeyEvent::key(*code, from_param(param(1, 1))), false);
        return;
    }
    if (!csi && final_byte == U'M') {  // keypad Enter in application mode
        emit(KeyEvent::key(KeyCode::Enter, from_param(param(0, 1))), false);
        return;
    }
    if (auto code = letter_key(final_byte)) {
        // ESC [ 1 ; m X carries the modifiers second; old ESC O m X carries them first.
        const int mods = csi ? param(1, 1) : param(params->size() > 1 ? 1 : 0, 1);
        // ESC [ 1 ; 5 A and ESC O 5 A both arrive here with mods 5 and give Ctrl+Up.
        emit(KeyEvent::key(*code, from_param(mods)), false);
    }
    // Anything else (mouse reports, focus events, keys this program has no use for) is dropped.
}

std::optional<KeyEvent> KeyDecoder::next() {
    if (ready_.empty()) return std::nullopt;
    KeyEvent key = ready_.front();
    ready_.pop_front();
    return key;
}

std::vector<KeyEvent> KeyDecoder::drain() {
    // Only finished keys are taken; an ESC or sequence still pending stays in the decoder and can
    // yield a key later.
    std::vector<KeyEvent> out(ready_.begin(), ready_.end());
    ready_.clear();
    return out;
}

}  // namespace tessmoor::tui::term
