// The order entry form: opening with a prefilled symbol and price, editing, sending.
#include "order_form.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <expected>

#include "app.hpp"
#include "confirmation.hpp"
#include "debug_log.hpp"
#include "format.hpp"
#include "hotkeys.hpp"
#include "order_gate.hpp"
#include "tessmoor/trading_rules.hpp"

namespace tessmoor::tui {

namespace {

// The pointer leads into the form itself, so appending or removing through it edits the field
// directly. Side, Type and Tif give null, which is how the key handler tells a choice from a text
// field.
std::string* focused_text(OrderForm& form) {
    switch (form.focused) {
        case OrderField::Symbol: return &form.symbol;
        case OrderField::Qty: return &form.qty;
        case OrderField::Price: return &form.price;
        case OrderField::Stop: return &form.stop;
        case OrderField::StopLoss: return &form.stop_loss;
        case OrderField::TakeProfit: return &form.take_profit;
        default: return nullptr;
    }
}

}  // namespace

bool protective(const App& app) {
    return app.session.broker() && app.session.broker()->has_protective_orders();
}

// The types the form offers, in the order Space and the arrows step through them.
std::vector<OrderType> offered_types(const App& app) {
    if (protective(app)) return {OrderType::Limit, OrderType::Market, OrderType::Stop, OrderType::StopLimit};
    return {OrderType::Limit, OrderType::Market};
}

namespace {

// Side and time in force have two values each, so either direction flips them; only the type list
// makes use of `backward`.
void toggle_choice(App& app, bool backward) {
    OrderForm& form = app.view.order_form;
    switch (form.focused) {
        case OrderField::Side: form.side = opposite(form.side); break;
        case OrderField::Type: {
            const auto types = offered_types(app);
            std::size_t at = 0;
            while (at < types.size() && types[at] != form.order_type) ++at;
            const std::size_t n = types.size();
            // With four types, stepping back from index 0 gives (0 + 4 - 1) % 4 = 3; adding n
            // first keeps the unsigned index from wrapping below zero. A type that is not in the
            // list leaves `at` equal to n and falls back to the first entry.
            form.order_type = types[at >= n ? 0 : backward ? (at + n - 1) % n : (at + 1) % n];
            break;
        }
        case OrderField::Tif: form.tif = form.tif == TimeInForce::Day ? TimeInForce::Gtc : TimeInForce::Day; break;
        default: break;
    }
}

// Top to bottom, left to right, as `draw_order_form` lays them out.
constexpr std::array kDrawnOrder{OrderField::Symbol, OrderField::Qty,      OrderField::Price,
                                 OrderField::Stop,   OrderField::StopLoss, OrderField::TakeProfit,
                                 OrderField::Side,   OrderField::Type,     OrderField::Tif};

OrderField step_field(const App& app, OrderField field, bool backward) {
    constexpr std::size_t count = kDrawnOrder.size();
    std::size_t index = 0;
    while (index < count && kDrawnOrder[index] != field) ++index;
    if (index == count) index = 0;
    for (std::size_t tries = 0; tries < count; ++tries) {
        index = backward ? (index + count - 1) % count : (index + 1) % count;
        if (field_open(app, kDrawnOrder[index])) return kDrawnOrder[index];
    }
    return field;
}

// What the trader typed is never read as another number: a text that is not a plain decimal is
// named in the refusal.
std::string invalid_number_message(std::string_view refusal, std::string_view text) {
    // An empty text, or a well-formed number refused for its value, gets the plain refusal. Other
    // text is quoted back, as in "Enter valid quantity: abc is not a plain decimal number".
    if (text.empty() || plain_decimal(text)) return std::string(refusal);
    return fmt("{}: {} is not a plain decimal number", refusal, text);
}

// A price field that may be empty: nothing when empty, else a number above zero; the refusal
// when it is neither.
std::optional<std::string> read_optional_price(const std::string& text_in, std::string_view name,
                                               std::optional<double>& out) {
    const std::string_view text = trim(text_in);
    if (text.empty()) return std::nullopt;
    out = parse_decimal(text);
    if (!out || !sendable_order(1, out)) return invalid_number_message(fmt("Enter valid {}", name), text);
    return std::nullopt;
}

// The ticket the form holds now, read as Enter sends it; else what the form says is missing.
std::expected<OrderTicket, std::string> read_form_ticket(const App& app) {
    const OrderForm& form = app.view.order_form;
    const std::string symbol = to_upper(trim(form.symbol));
    if (symbol.empty()) return std::unexpected(std::string("Enter symbol"));
    const std::string_view qty_text = trim(form.qty);
    const auto quantity = parse_decimal(qty_text);
    if (!quantity || !sendable_order(*quantity, std::nullopt))
        return std::unexpected(invalid_number_message("Enter valid quantity", qty_text));
    std::optional<double> limit_price;
    if (has_limit_price(form.order_type)) {
        const std::string_view price_text = trim(form.price);
        limit_price = parse_decimal(price_text);
        if (!limit_price || !sendable_order(*quantity, limit_price))
            return std::unexpected(invalid_number_message("Enter valid price", price_text));
    }
    OrderTicket ticket{"form", symbol, form.side, form.order_type, form.tif, *quantity, limit_price};
    // Fixed at the key: a question asked before sending must not let the order follow a switch.
    ticket.account = app.session.state.current_account_id().value_or("");
    if (has_stop_price(form.order_type)) {
        if (trim(form.stop).empty()) return std::unexpected(std::string("Enter stop price"));
        if (auto refused = read_optional_price(form.stop, "stop price", ticket.stop_price))
            return std::unexpected(std::move(*refused));
    }
    if (field_shown(app, OrderField::StopLoss)) {
        if (auto refused = read_optional_price(form.stop_loss, "stop loss", ticket.stop_loss))
            return std::unexpected(std::move(*refused));
        if (auto refused = read_optional_price(form.take_profit, "take profit", ticket.take_profit))
            return std::unexpected(std::move(*refused));
    }
    ticket.replaces = form.replaces;
    ticket.parent_id = form.parent_id;
    return ticket;
}

void submit_form_ticket(App& app, const OrderTicket& ticket) {
    submit_ticket(app, ticket, [ticket](App& done, const Result<std::string>& result) {
        // Where the trader is looking: the form, or the status once it was closed.
        if (result)
            tell(done, fmt("Sent: {}", *result));
        else
            tell(done, failure_status(ticket.replaces ? "Not replaced" : "Error", result.error()));
        // Refused by the broker, the order is not live: sending it again is a retry, not a second
        // order. One whose outcome is unknown may be live and still counts.
        auto& last = done.guards.last_form_ticket;
        if (!result && !result.error().is_timeout() && last && last->ticket == ticket) last.reset();
    });
}

// The questions a form ticket may have to pass before it goes, in this order; each y moves on to
// the next one.
enum class Check { SameOrder, ThroughMarket, TriggersAtOnce, Send };

void ask_before_sending(App& app, const OrderTicket& ticket, Check check) {
    const auto next = [ticket](Check after) {
        return [ticket, after](App& again) { ask_before_sending(again, ticket, after); };
    };
    switch (check) {
        case Check::SameOrder: {
            // The form stays open after a send: a second Enter on it would send the same order again.
            const auto& last = app.guards.last_form_ticket;
            const auto since =
                last ? std::chrono::steady_clock::now() - last->at : std::chrono::steady_clock::duration{};
            if (last && last->ticket == ticket && since < kSameOrderWindow) {
                const auto seconds =
                    std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(since).count());
                ask_confirmation(app, fmt("Same order sent {} s ago — send again? y/n", seconds),
                                 next(Check::ThroughMarket));
                return;
            }
            [[fallthrough]];
        }
        case Check::ThroughMarket: {
            // A limit far through the market trades at once at the market, far from the price the
            // trader typed: often a price left over from another symbol, or a slip of a finger.
            const Quote* quote = app.session.state.quote(ticket.symbol);
            const double threshold = app.config.risk.confirm_limit_through_pct.value_or(kDefaultLimitThroughPct);
            if (ticket.type == OrderType::Limit && ticket.price && quote != nullptr) {
                const auto pct = limit_through_market_pct(ticket.side, *ticket.price, quote->bid, quote->ask);
                if (pct && *pct > threshold) {
                    const bool buy = ticket.side == OrderSide::Buy;
                    ask_confirmation(
                        app,
                        fmt("{} is {}% {} {} — send? y/n", describe_ticket(ticket), fmt1(*pct),
                            buy ? "above the ask" : "below the bid", fmt2(buy ? *quote->ask : *quote->bid)),
                        next(Check::TriggersAtOnce));
                    return;
                }
            }
            [[fallthrough]];
        }
        case Check::TriggersAtOnce:
            if (stop_triggers_at_once(app, ticket)) {
                ask_confirmation(app, fmt("{} triggers at once — send? y/n", describe_ticket(ticket)),
                                 next(Check::Send));
                return;
            }
            [[fallthrough]];
        case Check::Send: submit_form_ticket(app, ticket); return;
    }
}

void send_order(App& app) {
    OrderForm& form = app.view.order_form;
    if (!app.session.broker()) {
        form.message = "Not connected";
        return;
    }
    auto read = read_form_ticket(app);
    if (!read) {
        form.message = std::move(read.error());
        return;
    }
    const OrderTicket ticket = std::move(*read);
    const std::string& symbol = ticket.symbol;
    const std::optional<double>& limit_price = ticket.price;
    if (form.replaces) {
        // A replacement changes prices and size only, of an order the trader can still see.
        const Order* working = nullptr;
        for (const Order* order : visible_orders(app))
            if (order_key(*order) == form.replaces) working = order;
        if (working == nullptr || (working->status && is_final_status(*working->status))) {
            form.message = fmt("Not sent: order {} is no longer working", *form.replaces);
            return;
        }
        if (working->instrument != symbol || working->side != side_text(form.side) ||
            working->type != type_text(form.order_type)) {
            form.message = "Not sent: a replacement keeps the order's symbol, side and type";
            return;
        }
    }
    if (ticket.is_bracket()) {
        // A market entry is judged at the quote it will meet.
        std::optional<double> entry = limit_price;
        if (!entry)
            entry = quote_price(app, symbol, form.side == OrderSide::Buy ? QuoteSide::Buying : QuoteSide::Selling,
                                std::nullopt);
        if (auto refused = bracket_refusal(BracketOrder{ticket.order(), ticket.stop_loss, ticket.take_profit}, entry)) {
            form.message = "Not sent: " + *refused;
            return;
        }
    }
    ask_before_sending(app, ticket, Check::SameOrder);
}

// F3: the broker's preview of the ticket as it stands, shown in the form when it comes.
void ask_preview(App& app) {
    OrderForm& form = app.view.order_form;
    if (!app.session.broker()) {
        form.message = "Not connected";
        return;
    }
    auto ticket = read_form_ticket(app);
    if (!ticket) {
        form.message = std::move(ticket.error());
        return;
    }
    // A what-if of the replacement would be a second order beside the working one: its margin is
    // not what the replacement changes.
    if (ticket->replaces) {
        form.message = preview_unavailable("a replacement has no preview");
        return;
    }
    form.message.clear();
    OrderPreviewState& preview = app.view.preview;
    const NewOrder order = ticket->order();
    const std::uint64_t number =
        preview.ask(order, std::chrono::steady_clock::now(), std::chrono::seconds(app.config.broker.request_timeout_s));
    const BrokerHandle broker = app.session.broker();
    const bool started = start_request(
        app, {RequestKind::Other, std::nullopt}, [broker, order]() { return broker->preview_order(order); },
        [number](App& done, Result<OrderPreview> answer) {
            if (!done.view.preview.take(number, form_order(done), answer))
                debug_line(fmt("preview {} dropped: the form holds another order now", number));
        });
    if (!started) {
        preview.request.stop();
        preview.deadline.reset();
        preview.lines = {preview_unavailable("no thread could be started for it")};
    }
}

}  // namespace

std::optional<NewOrder> form_order(const App& app) {
    const bool open = app.view.mode == Mode::OrderEntry || (app.view.mode == Mode::Confirm && app.view.confirmation &&
                                                            app.view.confirmation->back_to == Mode::OrderEntry);
    if (!open) return std::nullopt;
    auto ticket = read_form_ticket(app);
    if (!ticket || ticket->replaces) return std::nullopt;
    return ticket->order();
}

void prefill_price(App& app) {
    OrderForm& form = app.view.order_form;
    if (form.filled_price && form.price != *form.filled_price) {
        // The trader has typed over the filled-in price: from now on it is theirs.
        form.filled_price.reset();
    } else if (form.filled_price && form.filled_for != form.symbol) {
        // Filled in for another symbol: it is no price for this one (a limit at another symbol's
        // price is in effect a market order). The new symbol's quote fills it again, when there is one.
        form.price.clear();
        form.filled_price.reset();
    }
    if (!form.price.empty() || form.symbol.empty()) return;
    const Quote* quote = app.session.state.quote(form.symbol);
    if (quote == nullptr) return;
    // The price a hotkey would send for the same side: a side the broker withdrew fills in
    // nothing, rather than a last trade no one may be offering now.
    const std::optional<double> price = limit_from_quote(*quote, form.side, form.order_type, std::nullopt);
    if (!price) return;
    form.price = fmt2(*price);
    form.filled_price = form.price;
    form.filled_for = form.symbol;
}

std::optional<double> limit_through_market_pct(OrderSide side, double limit, const std::optional<double>& bid,
                                               const std::optional<double>& ask) {
    const std::optional<double>& crossed = side == OrderSide::Buy ? ask : bid;
    if (!crossed || !(*crossed > 0) || !std::isfinite(*crossed)) return std::nullopt;
    const double through = side == OrderSide::Buy ? limit - *crossed : *crossed - limit;
    if (!(through > 0)) return std::nullopt;
    return through / *crossed * 100.0;
}

void open_order_form(App& app, OrderSide side) {
    if (!app.session.broker()) {
        app.view.line.say("Not connected — press c to connect");
        return;
    }
    std::string start;
    if (app.view.focus == Focus::OrdersTable) {
        if (const Order* order = selected_order(app)) start = order->instrument.value_or("");
    } else if (app.view.focus == Focus::PositionsTable) {
        if (const Position* position = selected_position(app)) start = position->symbol.value_or("");
    }
    // On the watchlist the selected row's symbol is the active one.
    if (start.empty()) start = app.view.active_symbol.value_or("");

    app.view.order_form = OrderForm{};
    app.view.preview.follow(std::nullopt);
    app.view.order_form.side = side;
    if (!start.empty()) {
        app.view.order_form.symbol = start;
        app.view.order_form.focused = OrderField::Qty;
        prefill_price(app);
        ask_quotes(app, start);
    }
    app.view.mode = Mode::OrderEntry;
}

// Tab stepping, drawing and send_order share this test, so the fields the trader can reach and see
// match those that are sent. A change of order type takes effect at once because nothing is
// cached.
bool field_shown(const App& app, OrderField field) {
    const OrderForm& form = app.view.order_form;
    switch (field) {
        case OrderField::Stop: return has_stop_price(form.order_type);
        case OrderField::StopLoss:
        case OrderField::TakeProfit:
            // A replacement changes one order, never adds children to it.
            return protective(app) && !form.replaces &&
                   (form.order_type == OrderType::Limit || form.order_type == OrderType::Market);
        default: return true;
    }
}

bool field_open(const App& app, OrderField field) {
    const OrderForm& form = app.view.order_form;
    if (!field_shown(app, field)) return false;
    switch (field) {
        case OrderField::Price: return has_limit_price(form.order_type);
        // The broker replaces an order's size, prices and time in force; what it is stays.
        case OrderField::Symbol:
        case OrderField::Side:
        case OrderField::Type: return !form.replaces;
        default: return true;
    }
}

void open_replace_form(App& app) {
    if (!app.session.broker()) {
        app.view.line.say("Not connected — press c to connect");
        return;
    }
    if (!protective(app)) {
        app.view.line.say(fmt("Not available on {}", broker_display_name(app.config.broker.broker_type)));
        return;
    }
    const Order* order = selected_order(app);
    const auto id = order != nullptr ? order_key(*order) : std::nullopt;
    if (order == nullptr || !id || (order->status && is_final_status(*order->status))) {
        app.view.line.say("Select a working order to edit");
        return;
    }
    const auto side = side_from_text(order->side.value_or(""));
    const auto type = type_from_text(order->type.value_or(""));
    if (!side || !type || !order->instrument) {
        app.view.line.say(fmt("Order {} cannot be edited here", *id));
        return;
    }
    OrderForm form;
    form.symbol = *order->instrument;
    form.side = *side;
    form.order_type = *type;
    form.tif = tif_from_text(order->tif.value_or("")).value_or(TimeInForce::Day);
    if (order->quantity) form.qty = plain_number(*order->quantity);
    if (order->limitPrice) form.price = fmt2(*order->limitPrice);
    if (order->stopPrice) form.stop = fmt2(*order->stopPrice);
    form.replaces = *id;
    form.parent_id = order->parentId;
    form.focused = has_limit_price(*type)  ? OrderField::Price
                   : has_stop_price(*type) ? OrderField::Stop
                                           : OrderField::Qty;
    app.view.order_form = std::move(form);
    app.view.preview.follow(std::nullopt);
    app.view.mode = Mode::OrderEntry;
}

void handle_order_key(App& app, const term::KeyEvent& key) {
    OrderForm& form = app.view.order_form;
    // A field that takes no keys now (one a replacement keeps) ignores them; Tab moves on from it.
    const bool open = field_open(app, form.focused);
    switch (key.code) {
        case term::KeyCode::Esc:
            app.view.mode = Mode::Main;
            app.view.preview.follow(std::nullopt);
            return;
        case term::KeyCode::Enter: send_order(app); return;
        case term::KeyCode::F3: ask_preview(app); return;
        case term::KeyCode::Char: {
            if (!open) break;
            std::string* text = focused_text(form);
            if (form.focused == OrderField::Symbol) {
                const char32_t ch = key.ch >= U'a' && key.ch <= U'z' ? key.ch - U'a' + U'A' : key.ch;
                text->append(utf8_encode(ch));
            } else if (text != nullptr) {
                // Every printable key is kept as typed, so the field shows what the trader typed
                // and a text that is not a number is refused on Enter rather than silently edited.
                if (key.ch > U' ' && key.ch != 0x7f) text->append(utf8_encode(key.ch));
            } else if (key.ch == U' ') {
                toggle_choice(app, false);
            }
            break;
        }
        case term::KeyCode::Backspace:
            if (std::string* text = open ? focused_text(form) : nullptr) {
                pop_last_char(*text);
                // The key that empties the price leaves it empty, so the trader can type a price of
                // their own; refilling on this same key would put the quote straight back and make any
                // price not starting like the quote impossible to enter. The next key refills it.
                if (form.focused == OrderField::Price && text->empty()) {
                    app.view.preview.follow(form_order(app));
                    return;
                }
            }
            break;
        case term::KeyCode::Left:
        case term::KeyCode::Right:
            if (open && focused_text(form) == nullptr) toggle_choice(app, key.code == term::KeyCode::Left);
            break;
        case term::KeyCode::Tab:
        case term::KeyCode::BackTab:
            if (form.focused == OrderField::Symbol && !form.symbol.empty()) ask_quotes(app, form.symbol);
            // Terminals send Shift+Tab as a key of its own; both spellings move back.
            form.focused = step_field(app, form.focused, key.mods.shift || key.code == term::KeyCode::BackTab);
            break;
        default: break;
    }
    prefill_price(app);
    // Figures about the ticket as it was are no figures of the ticket as it is.
    app.view.preview.follow(form_order(app));
}

}  // namespace tessmoor::tui
