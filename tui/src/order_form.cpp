// The order entry form: opening with a prefilled symbol and price, editing, sending, drawing.
#include "order_form.hpp"

#include "app.hpp"
#include "format.hpp"
#include "order_gate.hpp"
#include "render.hpp"
#include "term/widgets.hpp"

namespace tessmoor::tui {

namespace {

std::string* focused_text(OrderForm& form) {
    switch (form.focused) {
        case OrderField::Symbol: return &form.symbol;
        case OrderField::Qty: return &form.qty;
        case OrderField::Price: return &form.price;
        default: return nullptr;
    }
}

void toggle_choice(OrderForm& form) {
    switch (form.focused) {
        case OrderField::Side: form.side = form.side == OrderSide::Buy ? OrderSide::Sell : OrderSide::Buy; break;
        case OrderField::Type:
            form.order_type = form.order_type == OrderType::Limit ? OrderType::Market : OrderType::Limit;
            break;
        case OrderField::Tif: form.tif = form.tif == TimeInForce::Day ? TimeInForce::Gtc : TimeInForce::Day; break;
        default: break;
    }
}

OrderField step_field(OrderField field, bool backward) {
    constexpr int count = 6;
    const int index = static_cast<int>(field);
    return static_cast<OrderField>(backward ? (index + count - 1) % count : (index + 1) % count);
}

// What the trader typed is never read as another number: a text that is not a plain decimal is
// named in the refusal.
std::string invalid_number_message(std::string_view refusal, std::string_view text) {
    if (text.empty() || plain_decimal(text)) return std::string(refusal);
    return fmt("{}: {} is not a plain decimal number", refusal, text);
}

void send_order(App& app) {
    OrderForm& form = app.view.order_form;
    if (!app.session.broker) {
        form.message = "Not connected";
        return;
    }
    const std::string symbol = to_upper(trim(form.symbol));
    if (symbol.empty()) {
        form.message = "Enter symbol";
        return;
    }
    const std::string_view qty_text = trim(form.qty);
    const auto quantity = parse_decimal(qty_text);
    if (!quantity || !sendable_order(*quantity, std::nullopt)) {
        form.message = invalid_number_message("Enter valid quantity", qty_text);
        return;
    }
    std::optional<double> limit_price;
    if (form.order_type == OrderType::Limit) {
        const std::string_view price_text = trim(form.price);
        limit_price = parse_decimal(price_text);
        if (!limit_price || !sendable_order(*quantity, limit_price)) {
            form.message = invalid_number_message("Enter valid price", price_text);
            return;
        }
    }
    submit_ticket(app, OrderTicket{"form", symbol, form.side, form.order_type, form.tif, *quantity, limit_price},
                  [](App& done, const Result<std::string>& result) {
                      // Where the trader is looking: the form, or the status once it was closed.
                      tell(done, result ? fmt("Sent: {}", *result) : failure_status("Error", result.error()));
                  });
}

}  // namespace

void prefill_price(App& app) {
    OrderForm& form = app.view.order_form;
    if (!form.price.empty() || form.symbol.empty()) return;
    const Quote* quote = app.session.state.quote(form.symbol);
    if (quote == nullptr) return;
    std::optional<double> price = form.side == OrderSide::Buy ? quote->ask : quote->bid;
    if (!price) price = quote->last;
    if (price) form.price = fmt2(*price);
}

void open_order_form(App& app, OrderSide side) {
    if (!app.session.broker) {
        app.view.status = "Not connected — press c to connect";
        return;
    }
    std::string start;
    if (app.view.focus == Focus::OrdersTable) {
        if (const Order* order = selected_order(app)) start = order->instrument.value_or("");
    } else if (const Position* position = selected_position(app)) {
        start = position->symbol.value_or("");
    }
    if (start.empty()) start = app.view.active_symbol.value_or("");

    app.view.order_form = OrderForm{};
    app.view.order_form.side = side;
    if (!start.empty()) {
        app.view.order_form.symbol = start;
        app.view.order_form.focused = OrderField::Qty;
        prefill_price(app);
        ask_quotes(app, start);
    }
    app.view.mode = Mode::OrderEntry;
}

void handle_order_key(App& app, const term::KeyEvent& key) {
    OrderForm& form = app.view.order_form;
    switch (key.code) {
        case term::KeyCode::Esc: app.view.mode = Mode::Main; return;
        case term::KeyCode::Enter: send_order(app); return;
        case term::KeyCode::Char: {
            std::string* text = focused_text(form);
            if (form.focused == OrderField::Symbol) {
                const char32_t ch = key.ch >= U'a' && key.ch <= U'z' ? key.ch - U'a' + U'A' : key.ch;
                text->append(utf8_encode(ch));
            } else if (text != nullptr) {
                // Every printable key is kept as typed, so the field shows what the trader typed
                // and a text that is not a number is refused on Enter rather than silently edited.
                if (key.ch > U' ' && key.ch != 0x7f) text->append(utf8_encode(key.ch));
            } else if (key.ch == U' ') {
                toggle_choice(form);
            }
            break;
        }
        case term::KeyCode::Backspace:
            if (std::string* text = focused_text(form)) {
                pop_last_char(*text);
                // The key that empties the price leaves it empty, so the trader can type a price of
                // their own; refilling on this same key would put the quote straight back and make any
                // price not starting like the quote impossible to enter. The next key refills it.
                if (form.focused == OrderField::Price && text->empty()) return;
            }
            break;
        case term::KeyCode::Left:
        case term::KeyCode::Right:
            if (focused_text(form) == nullptr) toggle_choice(form);
            break;
        case term::KeyCode::Tab:
        case term::KeyCode::BackTab:
            if (form.focused == OrderField::Symbol && !form.symbol.empty())
                ask_quotes(app, form.symbol);
            // Terminals send Shift+Tab as a key of its own; both spellings move back.
            form.focused = step_field(form.focused, key.mods.shift || key.code == term::KeyCode::BackTab);
            break;
        default: break;
    }
    prefill_price(app);
}

namespace {

using term::Color;
using term::Line;

std::size_t code_points(const std::string& text) {
    std::size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

void add_text_field(Line& line, const std::string& text, std::size_t pad, bool focused) {
    if (focused) {
        std::string shown = text;
        while (!shown.empty() && shown.back() == ' ') shown.pop_back();
        line.push_back({shown + "▌", term::fg(Color::Black).with_bg(Color::White).bolded()});
    } else {
        const std::size_t length = code_points(text);
        line.push_back({text + std::string(length < pad ? pad - length : 0, ' '), term::fg(Color::White)});
    }
}

void add_choice(Line& line, const char* first, const char* second, bool second_chosen, Color first_colour,
                Color second_colour, bool focused) {
    const term::Style other = term::fg(focused ? Color::White : Color::Gray);
    const auto chosen = [](Color c) { return term::fg(Color::Black).with_bg(c).bolded(); };
    line.push_back({first, second_chosen ? other : chosen(first_colour)});
    line.push_back({"|", term::fg(Color::Gray)});
    line.push_back({second, second_chosen ? chosen(second_colour) : other});
}

}  // namespace

void draw_order_form(term::Frame& frame, const App& app) {
    const OrderForm& form = app.view.order_form;
    const term::Rect screen = frame.area();
    const int width = screen.width < 4 ? 0 : std::min(screen.width - 4, 86);
    const term::Rect area = center_rect(width, 8, screen);
    term::render_clear(frame, area);
    term::Block block;
    block.title = {{" Order Entry ", {}}};
    block.border_style = term::fg(Color::Cyan);
    block.render(frame, area);

    const term::Style gray = term::fg(Color::Gray);
    std::vector<Line> lines(6);

    Line& quote_row = lines[0];
    if (form.symbol.empty()) {
        quote_row = {{"  type a symbol, then Tab to Qty", gray}};
    } else {
        quote_row = {{"  ", {}}, {form.symbol, term::fg(Color::Cyan).bolded()}};
        if (const Quote* quote = app.session.state.quote(form.symbol); quote == nullptr) {
            quote_row.push_back({"  no quote yet", gray});
        } else {
            quote_row.push_back({"  ", {}});
            if (quote->bid) {
                quote_row.push_back({"Bid ", gray});
                quote_row.push_back({fmt2(*quote->bid), term::fg(Color::Green).bolded()});
                quote_row.push_back({"  ", {}});
            }
            if (quote->ask) {
                quote_row.push_back({"Ask ", gray});
                quote_row.push_back({fmt2(*quote->ask), term::fg(Color::Red).bolded()});
                quote_row.push_back({"  ", {}});
            }
            if (quote->last) {
                quote_row.push_back({"Last ", gray});
                quote_row.push_back({fmt2(*quote->last), term::fg(Color::White)});
            }
            // The prefilled price may come from a delayed quote: the form says so as the quote line does.
            if (quote->delayed) {
                if (!quote->last) quote_row.pop_back();
                quote_row.push_back({" delayed", term::fg(Color::Yellow)});
            }
        }
    }

    Line& fields = lines[2];
    fields.push_back({"  Symbol ", gray});
    add_text_field(fields, form.symbol, 12, form.focused == OrderField::Symbol);
    fields.push_back({"   Qty ", gray});
    add_text_field(fields, form.qty, 8, form.focused == OrderField::Qty);
    fields.push_back({"   Price ", gray});
    add_text_field(fields, form.price, 10, form.focused == OrderField::Price);

    Line& choices = lines[3];
    choices.push_back({"  Side ", gray});
    add_choice(choices, " BUY ", " SELL ", form.side == OrderSide::Sell, Color::Green, Color::Red,
               form.focused == OrderField::Side);
    choices.push_back({"    Type ", gray});
    add_choice(choices, " LIMIT ", " MARKET ", form.order_type == OrderType::Market, Color::Yellow, Color::Yellow,
               form.focused == OrderField::Type);
    choices.push_back({"    TIF ", gray});
    add_choice(choices, " DAY ", " GTC ", form.tif == TimeInForce::Gtc, Color::Blue, Color::Blue,
               form.focused == OrderField::Tif);
    choices.push_back({"    ", gray});
    choices.push_back({" SEND ", term::fg(Color::Black).with_bg(Color::Cyan).bolded()});

    if (!form.message.empty())
        lines[4] = {{"  " + one_line(form.message), term::fg(Color::White).bolded()}};
    else
        lines[4] = {{"  Tab:next field   ←→ Space:toggle   Enter:send   Esc:back", gray}};

    term::render_paragraph(frame, term::Block::inner(area), lines);
}

}  // namespace tessmoor::tui
