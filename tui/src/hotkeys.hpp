// Hotkeys: one key press on the trading view turns into an order for the active symbol — a limit
// buy or sell at the quote plus an offset, closing half of the position, or closing all of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "term/console.hpp"
#include "tessmoor/config.hpp"

namespace tessmoor::tui {

struct App;

// A binding's key text ("Shift+!", "Alt+1", "Ctrl+Enter") parsed: a modifier set and one key, or
// no key at all when the text names nothing (such a binding never matches).
struct KeyChord {
    term::Modifiers mods{};
    std::optional<term::KeyCode> code;
    char32_t ch = 0;  // for KeyCode::Char
    bool operator==(const KeyChord&) const = default;
};

KeyChord parse_key_chord(std::string_view text);

// The press matches when its key is the chord's key and the chord's modifiers equal the pressed
// ones, or the pressed ones with Shift added (consoles differ in reporting Shift on "!" and the like).
bool chord_matches(const KeyChord& chord, const term::KeyEvent& key);

// Runs the first binding that matches the key; its outcome is the status line.
void run_hotkey(App& app, const term::KeyEvent& key);

// The action of the first binding that matches the key, when it is one of the panic actions
// (cancel_all, flatten) and the key is one no form or popup types with: a function key or a chord
// with Ctrl or Alt. These act from every view, not only the trading view.
std::optional<std::string> panic_action(const App& app, const term::KeyEvent& key);

enum class QuoteSide { Buying, Selling };

// The quote's ask (buying) or bid (selling), else its last price, plus the offset.
std::optional<double> quote_price(const App& app, const std::string& symbol, QuoteSide side,
                                  std::optional<double> offset);

// "{key}:{label}" as the quote line shows a binding, e.g. "S-!:buy×100"; a bracket binding adds
// "+stop", one sized by risk reads "S-B:buy risk 50".
std::string hotkey_hint(const HotkeyBinding& binding);
// "{key}:{label}" as the quote line shows a binding, e.g. "S-!:buy×100".
std::string hotkey_hint(std::string_view key, std::string_view action, std::optional<double> quantity);

}  // namespace tessmoor::tui
