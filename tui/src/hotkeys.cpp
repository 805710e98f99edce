// Hotkey chords, matching, and the four hotkey actions.
#include "hotkeys.hpp"

#include <cmath>
#include <vector>

#include "app.hpp"
#include "debug_log.hpp"
#include "format.hpp"
#include "order_path.hpp"

namespace tessmoor::tui {

namespace {

std::vector<std::string_view> split_plus(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = text.find('+', start);
        if (plus == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, plus - start));
        start = plus + 1;
    }
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

const Position* find_position(const App& app, const std::string& symbol) {
    for (const Position& position : app.state.positions()) {
        if (position.symbol && *position.symbol == symbol) return &position;
    }
    return nullptr;
}

void limit_order(App& app, const HotkeyBinding& binding, const std::string& symbol, bool buy) {
    const double quantity = binding.quantity.value_or(1.0);
    const auto price = quote_price(app, symbol, buy ? QuoteSide::Buying : QuoteSide::Selling, binding.price_offset);
    if (!price) {
        app.status = fmt("No quote for {} — press r", symbol);
        return;
    }
    if (!sendable_order(quantity, price)) {
        app.status = fmt("Not sent: {} {} ×{} @ {} is not a valid order", buy ? "buy" : "sell", symbol,
                         plain_number(quantity), fmt2(*price));
        return;
    }
    debug_line(
        fmt("hotkey {} {} x{} @ {}", buy ? "limit_buy" : "limit_sell", symbol, plain_number(quantity), fmt2(*price)));
    const auto result = send_ticket(app, OrderTicket{binding.key, symbol, buy ? OrderSide::Buy : OrderSide::Sell,
                                                     OrderType::Limit, TimeInForce::Day, quantity, *price});
    if (result) {
        // The quantity exactly as sent: a confirmation must never show a different size.
        app.status =
            fmt("{} {} ×{} @ {} → {}", buy ? "Buy" : "Sell", symbol, plain_number(quantity), fmt2(*price), *result);
    } else {
        app.status = failure_status(buy ? "Buy error" : "Sell error", result.error());
    }
}

void close_position_hotkey(App& app, const HotkeyBinding& binding, const std::string& symbol) {
    const Position* position = find_position(app, symbol);
    if (position == nullptr) {
        app.status = fmt("No open position in {}", symbol);
        return;
    }
    const std::string code = position_close_id(*position).value_or("");
    debug_line(fmt("hotkey close_position {}", symbol));
    const auto result = send_close(app, binding.key, code, symbol);
    app.status = result ? fmt("Closing {}", symbol) : failure_status("Close error", result.error());
}

void close_half_hotkey(App& app, const HotkeyBinding& binding, const std::string& symbol) {
    const Position* position = find_position(app, symbol);
    const double q = position != nullptr ? position->quantity.value_or(0.0) : 0.0;
    // A flat position has nothing to halve: sending a minimum-size order would open a new one.
    if (position == nullptr || q == 0.0 || std::isnan(q)) {
        app.status = fmt("No open position in {}", symbol);
        return;
    }
    const double size = std::abs(q);
    // At least one unit, but never more than the position holds (that would reverse it).
    const double half = std::min(std::max(size * 0.5, 1.0), size);
    const bool buy = q < 0;
    const auto price = quote_price(app, symbol, buy ? QuoteSide::Buying : QuoteSide::Selling, std::nullopt);
    if (!price) {
        app.status = fmt("No quote for {} — press r", symbol);
        return;
    }
    if (!sendable_order(half, price)) {
        app.status =
            fmt("Not sent: close ½ {} ×{} @ {} is not a valid order", symbol, plain_number(half), fmt2(*price));
        return;
    }
    debug_line(fmt("hotkey close_half {} x{} @ {}", symbol, plain_number(half), fmt2(*price)));
    const auto result = send_ticket(app, OrderTicket{binding.key, symbol, buy ? OrderSide::Buy : OrderSide::Sell,
                                                     OrderType::Limit, TimeInForce::Day, half, *price});
    app.status = result ? fmt("Close ½ {} ×{} @ {} → {}", symbol, plain_number(half), fmt2(*price), *result)
                        : failure_status("Close ½ error", result.error());
}

}  // namespace

KeyChord parse_key_chord(std::string_view text) {
    KeyChord chord;
    const auto parts = split_plus(text);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == "Shift")
            chord.mods.shift = true;
        else if (parts[i] == "Alt")
            chord.mods.alt = true;
        else if (parts[i] == "Ctrl")
            chord.mods.ctrl = true;
    }
    const std::string_view last = parts.back();
    static constexpr std::pair<std::string_view, term::KeyCode> named[] = {
        {"Enter", term::KeyCode::Enter},         {"Esc", term::KeyCode::Esc},     {"Tab", term::KeyCode::Tab},
        {"Backspace", term::KeyCode::Backspace}, {"Up", term::KeyCode::Up},       {"Down", term::KeyCode::Down},
        {"Left", term::KeyCode::Left},           {"Right", term::KeyCode::Right},
    };
    if (last.size() == 1 && static_cast<unsigned char>(last[0]) < 0x80) {
        chord.code = term::KeyCode::Char;
        chord.ch = static_cast<unsigned char>(last[0]);
    } else if (last == "Space") {
        chord.code = term::KeyCode::Char;
        chord.ch = U' ';
    } else {
        for (const auto& [name, code] : named) {
            if (last == name) chord.code = code;
        }
    }
    return chord;
}

bool chord_matches(const KeyChord& chord, const term::KeyEvent& key) {
    if (!chord.code || *chord.code != key.code) return false;
    if (key.code == term::KeyCode::Char && chord.ch != key.ch) return false;
    term::Modifiers with_shift = key.mods;
    with_shift.shift = true;
    return chord.mods == key.mods || chord.mods == with_shift;
}

std::optional<double> quote_price(const App& app, const std::string& symbol, QuoteSide side,
                                  std::optional<double> offset) {
    const Quote* quote = app.state.quote(symbol);
    if (quote == nullptr) return std::nullopt;
    std::optional<double> price = side == QuoteSide::Buying ? quote->ask : quote->bid;
    if (!price) price = quote->last;
    if (!price) return std::nullopt;
    return *price + offset.value_or(0.0);
}

void run_hotkey(App& app, const term::KeyEvent& key) {
    if (!app.broker) return;
    const HotkeyBinding* binding = nullptr;
    for (const HotkeyBinding& candidate : app.config.hotkeys) {
        if (chord_matches(parse_key_chord(candidate.key), key)) {
            binding = &candidate;
            break;
        }
    }
    if (binding == nullptr) return;
    if (!app.active_symbol) {
        app.status = "No active symbol — navigate to a position or order first";
        return;
    }
    const std::string symbol = *app.active_symbol;
    // Copy: a broker call must not see the binding list change under it.
    const HotkeyBinding chosen = *binding;
    if (chosen.action == "limit_buy")
        limit_order(app, chosen, symbol, true);
    else if (chosen.action == "limit_sell")
        limit_order(app, chosen, symbol, false);
    else if (chosen.action == "close_half")
        close_half_hotkey(app, chosen, symbol);
    else if (chosen.action == "close_position")
        close_position_hotkey(app, chosen, symbol);
    else
        app.status = fmt("Unknown hotkey action: {}", chosen.action);
}

std::string hotkey_hint(std::string_view key, std::string_view action, std::optional<double> quantity) {
    std::string shown(key);
    replace_all(shown, "Shift+", "S-");
    replace_all(shown, "Alt+", "M-");
    replace_all(shown, "Ctrl+", "C-");
    const auto whole = [&] { return whole_number(quantity.value_or(1.0)); };
    std::string label;
    if (action == "limit_buy")
        label = "buy×" + whole();
    else if (action == "limit_sell")
        label = "sell×" + whole();
    else if (action == "close_half")
        label = "½close";
    else if (action == "close_position")
        label = "close";
    else
        label = std::string(action);
    return shown + ":" + label;
}

}  // namespace tessmoor::tui
