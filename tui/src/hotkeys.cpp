// Hotkey chords, matching, and the four hotkey actions.
#include "hotkeys.hpp"

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "account_switcher.hpp"
#include "app.hpp"
#include "batch.hpp"
#include "confirmation.hpp"
#include "debug_log.hpp"
#include "format.hpp"
#include "order_gate.hpp"
#include "order_moves.hpp"
#include "order_path.hpp"
#include "requests.hpp"
#include "status_follow.hpp"
#include "tessmoor/trading_rules.hpp"

namespace tessmoor::tui {

namespace {

// Cuts the text at every '+', so "Alt+1" gives "Alt" and "1". Text without a '+' comes back as one
// part and empty text as one empty part; the result is never empty, which parse_key_chord relies
// on when it takes back(). The parts are views into the caller's text and must not outlive it.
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
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. `from` must not be empty: an empty one is found at every
    // position and the loop would not end.
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

// Before a hotkey prices from a quote: one older than max_quote_age_ms is refused.
bool quote_fresh_enough(App& app, const std::string& symbol) {
    std::optional<std::chrono::milliseconds> age;
    if (const auto received = quote_age(app, symbol))
        age = std::chrono::duration_cast<std::chrono::milliseconds>(*received);
    if (!risk::quote_too_old(app.config.risk, age)) return true;
    const double seconds = std::chrono::duration<double>(*age).count();
    app.view.line.say(fmt("Quote for {} is {} s old — press r", symbol, fmt1(seconds)));
    debug_line(fmt("risk refused hotkey on {}: quote {} ms old, max_quote_age_ms is {}", symbol, age->count(),
                   *app.config.risk.max_quote_age_ms));
    return false;
}

// Disarmed, the hotkey says what it would have done and sends nothing.
bool disarmed(App& app, const std::string& would) {
    if (app.guards.armed) return false;
    app.view.line.say("SAFE: would " + would);
    return true;
}

// A limit entry at the quote plus the binding's offset with its protective orders attached, sized
// by the sum at risk when the binding gives one.
void bracket_order(App& app, const HotkeyBinding& binding, const std::string& symbol, bool buy) {
    if (!app.session.broker()->has_protective_orders()) {
        app.view.line.say(fmt("Not available on {}", broker_display_name(app.config.broker.broker_type)));
        return;
    }
    if (!quote_fresh_enough(app, symbol)) return;
    const auto entry = quote_price(app, symbol, buy ? QuoteSide::Buying : QuoteSide::Selling, binding.price_offset);
    if (!entry) {
        app.view.line.say(fmt("No quote for {} — press r", symbol));
        return;
    }
    double tick = kDefaultTick;
    if (const auto known = app.session.ticks.find(symbol); known != app.session.ticks.end()) {
        if (usable_tick(known->second, *entry))
            tick = known->second;
        else
            debug_line(fmt("hotkey {}: the broker's price step {} cannot serve a price of {}; the step is {}",
                           binding.key, plain_number(known->second), plain_number(*entry), plain_number(tick)));
    }
    const auto plan = plan_bracket(buy ? OrderSide::Buy : OrderSide::Sell, *entry, binding.stop_offset.value_or(0.0),
                                   binding.target_offset, binding.quantity, binding.risk, tick);
    if (!plan) {
        app.view.line.say(fmt("Not sent: hotkey {}: {}", binding.key, plan.error()));
        return;
    }
    OrderTicket ticket{binding.key,      symbol,           buy ? OrderSide::Buy : OrderSide::Sell,
                       OrderType::Limit, TimeInForce::Day, plan->quantity,
                       plan->entry};
    ticket.stop_loss = plan->stop;
    ticket.take_profit = plan->target;
    ticket.priced_from_quote = true;
    if (auto refused =
            bracket_refusal(BracketOrder{ticket.order(), ticket.stop_loss, ticket.take_profit}, plan->entry)) {
        app.view.line.say(fmt("Not sent: hotkey {}: {}", binding.key, *refused));
        return;
    }
    if (disarmed(app, describe_ticket(ticket))) return;
    debug_line(fmt("hotkey {} bracket {} x{} @ {} stop {}", buy ? "limit_buy" : "limit_sell", symbol,
                   plain_number(plan->quantity), fmt2(plan->entry), fmt2(plan->stop)));
    const std::string what = describe_ticket(ticket);
    submit_ticket(app, ticket, [buy, what](App& done, const Result<std::string>& result) {
        if (result)
            done.view.line.say_answer(fmt("{} → {}", what, *result));
        else
            done.view.line.say(failure_status(buy ? "Buy error" : "Sell error", result.error()));
    });
}

void limit_order(App& app, const HotkeyBinding& binding, const std::string& symbol, bool buy) {
    if (binding.stop_offset) return bracket_order(app, binding, symbol, buy);
    const double quantity = binding.quantity.value_or(1.0);
    if (!quote_fresh_enough(app, symbol)) return;
    const auto price = quote_price(app, symbol, buy ? QuoteSide::Buying : QuoteSide::Selling, binding.price_offset);
    if (!price) {
        app.view.line.say(fmt("No quote for {} — press r", symbol));
        return;
    }
    if (!sendable_order(quantity, price)) {
        app.view.line.say(fmt("Not sent: {} {} ×{} @ {} is not a valid order", buy ? "buy" : "sell", symbol,
                              plain_number(quantity), fmt2(*price)));
        return;
    }
    OrderTicket ticket{binding.key, symbol, buy ? OrderSide::Buy : OrderSide::Sell, OrderType::Limit, TimeInForce::Day,
                       quantity,    *price};
    ticket.priced_from_quote = true;
    if (disarmed(app, describe_ticket(ticket))) return;
    debug_line(
        fmt("hotkey {} {} x{} @ {}", buy ? "limit_buy" : "limit_sell", symbol, plain_number(quantity), fmt2(*price)));
    submit_ticket(app, ticket, [buy, symbol, quantity, price = *price](App& done, const Result<std::string>& result) {
        if (result) {
            // The quantity exactly as sent: a confirmation must never show a different size.
            done.view.line.say_answer(
                fmt("{} {} ×{} @ {} → {}", buy ? "Buy" : "Sell", symbol, plain_number(quantity), fmt2(price), *result));
        } else {
            done.view.line.say(failure_status(buy ? "Buy error" : "Sell error", result.error()));
        }
    });
}

void close_position_hotkey(App& app, const HotkeyBinding& binding, const std::string& symbol) {
    const Position* position = net_position(app.session.state.positions(), symbol).row;
    if (position == nullptr) {
        app.view.line.say(fmt("No open position in {}", symbol));
        return;
    }
    if (disarmed(app, fmt("close {}", symbol))) return;
    debug_line(fmt("hotkey close_position {}", symbol));
    // A close the broker took is said, and followed to its fill, by the order path.
    submit_close(app, binding.key, *position, [](App& done, const Result<std::string>& result) {
        if (!result) done.view.line.say(failure_status("Close error", result.error()));
    });
}

// Close-half with the symbol's size step known (none: whole units).
void close_half_in_steps(App& app, const HotkeyBinding& binding, const std::string& symbol,
                         std::optional<double> step) {
    const double reported = net_position(app.session.state.positions(), symbol).quantity;
    // Half of what is left once the closes already sent are done: pressed again before the broker
    // reports the first, it halves the rest instead of selling the same half twice.
    const double q = position_after_closes(app, symbol);
    // A flat position has nothing to halve: sending a minimum-size order would open a new one.
    if (reported == 0.0) {
        app.view.line.say(fmt("No open position in {}", symbol));
        return;
    }
    if (std::abs(q) < 1e-9 || (q < 0) != (reported < 0)) {
        app.view.line.say(close_in_flight_text(symbol));
        return;
    }
    // Half in whole units (or the broker's size step), at least one, but never more than the
    // position holds (that would reverse it): brokers refuse fractional orders from most accounts.
    const auto halved = close_half_quantity(q, step);
    if (!halved) {
        app.view.line.say(fmt("Not sent: close ½ {}: the position {}", symbol, halved.error()));
        return;
    }
    const double half = *halved;
    const bool buy = q < 0;
    if (!quote_fresh_enough(app, symbol)) return;
    const auto price = quote_price(app, symbol, buy ? QuoteSide::Buying : QuoteSide::Selling, std::nullopt);
    if (!price) {
        app.view.line.say(fmt("No quote for {} — press r", symbol));
        return;
    }
    if (!sendable_order(half, price)) {
        app.view.line.say(
            fmt("Not sent: close ½ {} ×{} @ {} is not a valid order", symbol, plain_number(half), fmt2(*price)));
        return;
    }
    OrderTicket ticket{
        binding.key, symbol, buy ? OrderSide::Buy : OrderSide::Sell, OrderType::Limit, TimeInForce::Day, half,
        *price,      true};
    ticket.priced_from_quote = true;
    if (disarmed(app, describe_ticket(ticket))) return;
    debug_line(fmt("hotkey close_half {} x{} @ {}", symbol, plain_number(half), fmt2(*price)));
    submit_ticket(app, ticket, [symbol, half, price = *price](App& done, const Result<std::string>& result) {
        if (result)
            done.view.line.say_answer(
                fmt("Close ½ {} ×{} @ {} → {}", symbol, plain_number(half), fmt2(price), *result));
        else
            done.view.line.say(failure_status("Close ½ error", result.error()));
    });
}

void close_half_hotkey(App& app, const HotkeyBinding& binding, const std::string& symbol) {
    if (!net_position(app.session.state.positions(), symbol).open()) {
        app.view.line.say(fmt("No open position in {}", symbol));
        return;
    }
    // Everything is judged again once the step is known: the position may have changed meanwhile.
    with_size_step(app, symbol, [binding, symbol](App& a, std::optional<double> step) {
        close_half_in_steps(a, binding, symbol, step);
    });
}

// The working orders of the current account, optionally of one symbol: every order the table
// shows that can still be cancelled and has an id to cancel it by.
std::vector<std::string> working_order_ids(const App& app, const std::optional<std::string>& symbol) {
    // The callers announce the size of this list and then send one cancel per entry, so an order
    // that cannot be cancelled must be left out here, or the count shown would not match the
    // requests.
    std::vector<std::string> ids;
    for (const Order* order : visible_orders(app)) {
        // An order whose status is not known counts as working: it is better to try to cancel it
        // than to pass over one that may still fill.
        if (order->status && is_final_status(*order->status)) continue;
        if (symbol && order->instrument != *symbol) continue;
        const auto key = order_key(*order);
        if (key && !key->empty()) ids.push_back(*key);
    }
    return ids;
}

// Why an item of a batch begun on `account` cannot go now: its turn may come after the trader
// switched accounts, and the batch belongs to the account it was begun on.
std::optional<std::string> batch_blocked(const App& app, const std::string& account) {
    if (!app.session.broker()) return "Not connected";
    if (app.session.state.current_account_id().value_or("") != account)
        return fmt("the account is no longer {}", account);
    return std::nullopt;
}

// Queues a cancel of each order in the batch; a failure is one debug-log line and counts in it.
void cancel_orders(const App& app, const std::vector<std::string>& ids, std::string_view why, Batch& batch) {
    const std::string account = app.session.state.current_account_id().value_or("");
    for (const std::string& id : ids) {
        batch.add(false, [id, account, why = std::string(why)](App& now, Batch::Answered answered) -> GateAnswer {
            if (auto blocked = batch_blocked(now, account)) return GateAnswer{false, std::move(*blocked)};
            const BrokerHandle broker = now.session.broker();
            SendRecord record = cancel_record(now, why, id);
            const bool started = start_request(
                now, {RequestKind::Cancel, record},
                [broker, account, id]() { return broker->cancel_order(account, id); },
                [id, why, answered, record](App& done, const Result<std::string>& result) {
                    finish_cancel_record(done, record, result);
                    if (!result) debug_line(fmt("{}: cancel {} failed: {}", why, id, result.error().message()));
                    answered(done, result.has_value());
                });
            if (!started) {
                debug_line(fmt("{}: cancel {} not started", why, id));
                return GateAnswer{false, "the request could not be started"};
            }
            return GateAnswer{true, {}};
        });
    }
}

void cancel_hotkey(App& app, const std::optional<std::string>& symbol) {
    const auto ids = working_order_ids(app, symbol);
    const std::string scope = symbol ? " " + *symbol : std::string();
    if (ids.empty()) {
        app.view.line.say(fmt("No working{} orders", scope));
        return;
    }
    const std::string what = fmt("{}{} order{}", ids.size(), scope, ids.size() == 1 ? "" : "s");
    if (disarmed(app, "cancel " + what)) return;
    const auto batch = std::make_shared<Batch>("Cancelling " + what);
    cancel_orders(app, ids, symbol ? "cancel_symbol" : "cancel_all", *batch);
    Batch::run(app, batch);
}

// The positions flatten closes: open ones with a symbol. A position with a close still in flight
// is being flattened already: pressed twice, flatten must not send its close again (that would
// open the opposite position); those are only counted, in `closing`.
std::vector<Position> positions_to_close(const App& app, std::size_t* closing = nullptr) {
    std::vector<Position> open;
    for (const Position& position : app.session.state.positions()) {
        const double q = position.quantity.value_or(0.0);
        const auto symbol = position_display_symbol(position);
        if (q == 0.0 || std::isnan(q) || !symbol) continue;
        if (close_in_flight_for(app, position)) {
            if (closing != nullptr) ++*closing;
            continue;
        }
        open.push_back(position);
    }
    return open;
}

// The position row flatten closes, by its key, as the broker reports it now; nothing once it is
// flat. By row, not by symbol: an account that holds two positions in one symbol has both closed.
const Position* open_position(const App& app, const std::string& row_key) {
    for (const Position& position : app.session.state.positions()) {
        const double q = position.quantity.value_or(0.0);
        if (position_row_key(position) == row_key && q != 0.0 && !std::isnan(q)) return &position;
    }
    return nullptr;
}

// "1 order", "2 orders": the counts the trader confirms read as words.
std::string counted(std::size_t n, const char* thing) {
    return fmt("{} {}{}", n, thing, n == 1 ? "" : "s");
}

// What flatten says when it finds nothing to send. A position whose close is in flight is named:
// it is not flat yet.
std::string nothing_to_flatten(std::size_t closing) {
    if (closing == 0) return "Nothing to flatten: no working orders, no positions";
    return fmt("Nothing to flatten: no working orders, {} already closing", counted(closing, "position"));
}

// Cancels every working order and closes every position: dxTrade with its close operation, IBKR
// (which has none) with an opposite market order for the position's size. The batch sends them
// all, a bounded number at once; a close that waits its turn is made from the position as the
// broker reports it when its turn comes.
void run_flatten(App& app) {
    if (!app.session.broker()) {
        app.view.line.say("Not connected");
        return;
    }
    const auto ids = working_order_ids(app, std::nullopt);
    std::size_t closing = 0;
    const auto positions = positions_to_close(app, &closing);
    // Between the question and the answer, an earlier flatten may have done it all.
    if (ids.empty() && positions.empty()) {
        app.view.line.say(nothing_to_flatten(closing));
        return;
    }
    const bool by_order = !app.session.broker()->has_close_operation();
    const auto batch = std::make_shared<Batch>(
        fmt("Flatten: cancelling {}, closing {}", counted(ids.size(), "order"), counted(positions.size(), "position")));
    cancel_orders(app, ids, "flatten", *batch);
    const std::string account = app.session.state.current_account_id().value_or("");
    for (const Position& shown : positions) {
        const std::string symbol = *position_display_symbol(shown);
        const std::string row_key = position_row_key(shown);
        batch->add(true, [symbol, row_key, by_order, account](App& now, Batch::Answered answered) -> GateAnswer {
            if (auto blocked = batch_blocked(now, account)) return GateAnswer{false, std::move(*blocked)};
            const Position* position = open_position(now, row_key);
            if (position == nullptr) return GateAnswer{false, fmt("{} is flat already", symbol)};
            const SendDone done = [symbol, answered](App& a, const Result<std::string>& result) {
                if (!result) debug_line(fmt("flatten: close {} failed: {}", symbol, result.error().message()));
                answered(a, result.has_value());
            };
            if (!by_order) return close_through_gate(now, "flatten", *position, done);
            if (now.session.desk.closes_pending(symbol) != 0.0) return GateAnswer{false, close_in_flight_text(symbol)};
            const double q = position->quantity.value_or(0.0);
            return send_through_gate(now,
                                     OrderTicket{"flatten", symbol, q < 0 ? OrderSide::Buy : OrderSide::Sell,
                                                 OrderType::Market, TimeInForce::Day, std::abs(q), std::nullopt, true},
                                     done);
        });
    }
    if (closing > 0) batch->note(fmt(" — {} already closing", closing));
    Batch::run(app, batch);
}

void flatten_hotkey(App& app) {
    const std::size_t orders = working_order_ids(app, std::nullopt).size();
    std::size_t closing = 0;
    const std::size_t positions = positions_to_close(app, &closing).size();
    if (orders == 0 && positions == 0) {
        app.view.line.say(nothing_to_flatten(closing));
        return;
    }
    const std::string what = fmt("cancel {} and close {}", counted(orders, "order"), counted(positions, "position"));
    if (disarmed(app, "flatten: " + what)) return;
    ask_confirmation(app, fmt("Flatten: {}? y/n", what), run_flatten);
}

void toggle_arm(App& app) {
    app.guards.armed = !app.guards.armed;
    app.view.line.say(app.guards.armed ? "Hotkeys armed" : "Hotkeys disarmed — SAFE");
    debug_line(app.guards.armed ? "hotkeys armed" : "hotkeys disarmed");
}

}  // namespace

KeyChord parse_key_chord(std::string_view text) {
    KeyChord chord;
    const auto parts = split_plus(text);
    // All parts but the last are modifiers, in any order; writing the bound as i + 1 keeps clear
    // of subtracting from an unsigned size. The names are matched exactly, capitals included, and
    // a word that is none of the three sets nothing.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == "Shift")
            chord.mods.shift = true;
        else if (parts[i] == "Alt")
            chord.mods.alt = true;
        else if (parts[i] == "Ctrl")
            chord.mods.ctrl = true;
    }
    // The key itself. Text that is empty or ends in '+' leaves an empty part here, which fits no
    // case below, so the chord keeps no code and never matches.
    const std::string_view last = parts.back();
    static constexpr std::pair<std::string_view, term::KeyCode> named[] = {
        {"Enter", term::KeyCode::Enter},   {"Esc", term::KeyCode::Esc},
        {"Tab", term::KeyCode::Tab},       {"Backspace", term::KeyCode::Backspace},
        {"Up", term::KeyCode::Up},         {"Down", term::KeyCode::Down},
        {"Left", term::KeyCode::Left},     {"Right", term::KeyCode::Right},
        {"Home", term::KeyCode::Home},     {"End", term::KeyCode::End},
        {"PageUp", term::KeyCode::PageUp}, {"PageDown", term::KeyCode::PageDown},
        {"Insert", term::KeyCode::Insert}, {"Delete", term::KeyCode::Delete},
        {"F1", term::KeyCode::F1},         {"F2", term::KeyCode::F2},
        {"F3", term::KeyCode::F3},         {"F4", term::KeyCode::F4},
        {"F5", term::KeyCode::F5},         {"F6", term::KeyCode::F6},
        {"F7", term::KeyCode::F7},         {"F8", term::KeyCode::F8},
        {"F9", term::KeyCode::F9},         {"F10", term::KeyCode::F10},
        {"F11", term::KeyCode::F11},       {"F12", term::KeyCode::F12},
    };
    // One byte below 0x80 is a complete ASCII character and stands for itself, case included: "a"
    // and "A" are different keys. A higher byte is only a piece of a UTF-8 character, so it is not
    // taken as a key.
    if (last.size() == 1 && static_cast<unsigned char>(last[0]) < 0x80) {
        chord.code = term::KeyCode::Char;
        chord.ch = static_cast<unsigned char>(last[0]);
    } else if (last == "Space") {
        chord.code = term::KeyCode::Char;
        chord.ch = U' ';
    } else {
        // A name missing from the table leaves the code unset, and the binding stays inert.
        for (const auto& [name, code] : named) {
            if (last == name) chord.code = code;
        }
    }
    return chord;
}

bool chord_matches(const KeyChord& chord, const term::KeyEvent& key) {
    if (!chord.code || *chord.code != key.code) return false;
    // The character is compared only for character keys; for the others the key code alone
    // identifies the key.
    if (key.code == term::KeyCode::Char && chord.ch != key.ch) return false;
    // Shift is forgiven in one direction only. The chord "Shift+!" matches a "!" reported with or
    // without Shift, as adding Shift to the press makes the two equal. A chord written as plain
    // "!" does not match a press reported with Shift, because nothing is ever taken away from the
    // press.
    term::Modifiers with_shift = key.mods;
    with_shift.shift = true;
    return chord.mods == key.mods || chord.mods == with_shift;
}

std::optional<double> quote_price(const App& app, const std::string& symbol, QuoteSide side,
                                  std::optional<double> offset) {
    const Quote* quote = app.session.state.quote(symbol);
    if (quote == nullptr) return std::nullopt;
    return limit_from_quote(*quote, side == QuoteSide::Buying ? OrderSide::Buy : OrderSide::Sell, OrderType::Limit,
                            offset);
}

namespace {

const HotkeyBinding* matching_binding(const App& app, const term::KeyEvent& key) {
    for (const HotkeyBinding& candidate : app.config.hotkeys) {
        if (chord_matches(parse_key_chord(candidate.key), key)) return &candidate;
    }
    return nullptr;
}

}  // namespace

std::optional<std::string> panic_action(const App& app, const term::KeyEvent& key) {
    const bool function_key = key.code >= term::KeyCode::F1 && key.code <= term::KeyCode::F12;
    if (!function_key && !key.mods.ctrl && !key.mods.alt) return std::nullopt;
    const HotkeyBinding* binding = matching_binding(app, key);
    if (binding == nullptr || (binding->action != "cancel_all" && binding->action != "flatten")) return std::nullopt;
    return binding->action;
}

void run_hotkey(App& app, const term::KeyEvent& key) {
    const HotkeyBinding* binding = matching_binding(app, key);
    if (binding == nullptr) return;
    // A bound key pressed with no broker to send to says so, rather than looking taken. While
    // reconnecting the countdown rewrites the status every pass: this stays in sight until a key.
    if (!app.session.broker()) {
        if (app.session.reconnecting())
            app.view.line.alert("Reconnecting — nothing sent");
        else
            app.view.line.say("Not connected — nothing sent");
        return;
    }
    // Copy: a broker call must not see the binding list change under it.
    const HotkeyBinding chosen = *binding;
    // The actions on the whole account need no active symbol.
    if (chosen.action == "toggle_arm") return toggle_arm(app);
    if (refuse_while_switching(app)) return;
    if (chosen.action == "cancel_all") return cancel_hotkey(app, std::nullopt);
    if (chosen.action == "flatten") return flatten_hotkey(app);
    if (!app.view.active_symbol) {
        app.view.line.say("No active symbol — navigate to a position or order first");
        return;
    }
    const std::string symbol = *app.view.active_symbol;
    if (chosen.action == "cancel_symbol")
        cancel_hotkey(app, symbol);
    else if (chosen.action == "limit_buy")
        limit_order(app, chosen, symbol, true);
    else if (chosen.action == "limit_sell")
        limit_order(app, chosen, symbol, false);
    else if (chosen.action == "close_half")
        close_half_hotkey(app, chosen, symbol);
    else if (chosen.action == "close_position")
        close_position_hotkey(app, chosen, symbol);
    else if (chosen.action == "stop_to_breakeven")
        stop_to_breakeven(app, chosen.key, symbol);
    else if (chosen.action == "move_stop_up")
        move_stop(app, chosen.key, symbol, 1);
    else if (chosen.action == "move_stop_down")
        move_stop(app, chosen.key, symbol, -1);
    else
        app.view.line.say(fmt("Unknown hotkey action: {}", chosen.action));
}

std::string hotkey_hint(const HotkeyBinding& binding) {
    // Builds the usual hint and cuts it at the "×": "S-B:buy×1" becomes "S-B:buy" and then
    // "S-B:buy risk 50", since the size is not known until the order is planned. The cut needs the
    // "×" in both limit labels; without it, find gives npos and resize throws.
    if (binding.risk && (binding.action == "limit_buy" || binding.action == "limit_sell")) {
        std::string hint = hotkey_hint(binding.key, binding.action, std::nullopt);
        hint.resize(hint.find("×"));
        return hint + " risk " + plain_number(*binding.risk);
    }
    std::string hint = hotkey_hint(binding.key, binding.action, binding.quantity);
    if (binding.stop_offset) hint += "+stop";
    return hint;
}

std::string hotkey_hint(std::string_view key, std::string_view action, std::optional<double> quantity) {
    std::string shown(key);
    // Each modifier is replaced on its own, so combinations work too: "Ctrl+Alt+x" is shown as
    // "C-M-x".
    replace_all(shown, "Shift+", "S-");
    replace_all(shown, "Alt+", "M-");
    replace_all(shown, "Ctrl+", "C-");
    // Called only by the two limit labels. The default of 1 must stay the same as in limit_order,
    // or the hint would promise a different size from the one sent.
    const auto whole = [&] { return whole_number(quantity.value_or(1.0)); };
    std::string label;
    // An action without a label of its own is shown by its configured name; "flatten" is one of
    // these. A misspelt action thus shows up in the hint as it was written.
    if (action == "limit_buy")
        label = "buy×" + whole();
    else if (action == "limit_sell")
        label = "sell×" + whole();
    else if (action == "close_half")
        label = "½close";
    else if (action == "close_position")
        label = "close";
    else if (action == "cancel_all")
        label = "cancel all";
    else if (action == "cancel_symbol")
        label = "cancel";
    else if (action == "toggle_arm")
        label = "arm";
    else if (action == "stop_to_breakeven")
        label = "stop→b/e";
    else if (action == "move_stop_up")
        label = "stop↑";
    else if (action == "move_stop_down")
        label = "stop↓";
    else
        label = std::string(action);
    return shown + ":" + label;
}

}  // namespace tessmoor::tui
