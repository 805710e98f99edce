// libFuzzer target for the terminal's key decoder: any run of characters, terminal-library key
// codes and pauses — escape sequences cut anywhere, sequences no terminal sends, stray control
// and C1 codes, code points outside Unicode — must give only well-formed key presses, and a pause
// as long as the escape delay must settle everything pending (an ESC held back forever would
// swallow the next key the trader presses).
//
// The input is a program for the decoder, one instruction per byte:
//   0x00–0xEF  that character
//   0xF0 a b c the code point a·65536 + b·256 + c (beyond Unicode too)
//   0xF1 a b   the terminal-library key code a·256 + b
//   0xF2 n     n milliseconds pass without input
//   0xF3       the decoder is told the time (advance)
//   0xF4       time passes to the decoder's deadline, which then must be gone
//   0xF5 a b k the key code a·256 + b is defined as the key numbered k
//   0xF6       one key is taken
//   0xF7–0xFF  a character of the escape sequences' own alphabet (ESC [ O ; ~ digits)
// Built and run by scripts/fuzz.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "term/keys.hpp"

namespace {

using namespace tessmoor::tui::term;

void check(bool condition) {
    if (!condition) std::abort();
}

void check_key(const KeyEvent& key) {
    check(static_cast<int>(key.code) >= static_cast<int>(KeyCode::Char) &&
          static_cast<int>(key.code) <= static_cast<int>(KeyCode::F12));
    if (key.code == KeyCode::Char) {
        // Control codes become named keys or Ctrl+letter; nothing unprintable is typed.
        const char32_t c = key.ch;
        check(c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0) && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF));
    } else {
        check(key.ch == 0);
    }
    check(!to_string(key).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace std::chrono_literals;
    KeyDecoder decoder(25ms);
    KeyDecoder::TimePoint now{};
    std::size_t i = 0;
    auto byte = [&]() -> unsigned { return i < size ? data[i++] : 0u; };
    auto take = [&] {
        if (auto key = decoder.next()) check_key(*key);
    };

    while (i < size) {
        const unsigned op = byte();
        if (op < 0xF0) {
            decoder.feed_char(op, now);
            continue;
        }
        switch (op) {
            case 0xF0: {
                const unsigned a = byte(), b = byte(), c = byte();
                decoder.feed_char(static_cast<char32_t>(a << 16 | b << 8 | c), now);
                break;
            }
            case 0xF1: {
                const unsigned a = byte(), b = byte();
                decoder.feed_keycode(static_cast<int>(a << 8 | b), now);
                break;
            }
            case 0xF2: now += std::chrono::milliseconds(byte()); break;
            case 0xF3: decoder.advance(now); break;
            case 0xF4:
                if (auto deadline = decoder.deadline()) {
                    check(*deadline <= now + 25ms);  // nothing pends from the future
                    if (*deadline > now) now = *deadline;
                    decoder.advance(now);
                    check(!decoder.deadline());
                }
                break;
            case 0xF5: {
                const unsigned a = byte(), b = byte(), k = byte();
                const auto code = static_cast<KeyCode>(k % (static_cast<unsigned>(KeyCode::F12) + 1));
                const Modifiers mods{.shift = (k & 0x20) != 0, .alt = (k & 0x40) != 0, .ctrl = (k & 0x80) != 0};
                decoder.define_keycode(static_cast<int>(a << 8 | b), code == KeyCode::Char
                                                                         ? KeyEvent::character(U'k', mods)
                                                                         : KeyEvent::key(code, mods));
                break;
            }
            case 0xF6: take(); break;
            default: {
                static constexpr char kAlphabet[] = "\x1b[O;~1";
                decoder.feed_char(static_cast<unsigned char>(kAlphabet[(op - 0xF7) % 6]), now);
                break;
            }
        }
    }

    // A pause longer than the escape delay leaves nothing pending.
    now += 1s;
    decoder.advance(now);
    check(!decoder.deadline());
    for (const KeyEvent& key : decoder.drain()) check_key(key);
    check(!decoder.has_key());
    return 0;
}
