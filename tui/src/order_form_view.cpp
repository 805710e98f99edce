// The order entry form as drawn: the quote of its symbol, the fields, the choices, its message.
#include "order_form_view.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "app.hpp"
#include "format.hpp"
#include "layout.hpp"
#include "order_form.hpp"
#include "term/widgets.hpp"

namespace tessmoor::tui {

namespace {

using term::Color;
using term::Line;

// Counts UTF-8 characters by skipping continuation bytes, those whose top two bits are 10. "é" is
// the two bytes C3 A9 and counts as 1, where `size()` would give 2 and put padding and line breaks
// in the wrong place.
std::size_t code_points(const std::string& text) {
    std::size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// Only the unfocused form is padded to `pad`, so what follows on the row shifts as the focus
// moves. Text longer than `pad` is drawn in full, never cut.
void add_text_field(Line& line, const std::string& text, std::size_t pad, bool focused) {
    if (focused) {
        // Works on a copy, so the cursor block sits right after the last visible character while
        // the form keeps the spaces that were typed.
        std::string shown = text;
        while (!shown.empty() && shown.back() == ' ') shown.pop_back();
        line.push_back({shown + "▌", term::fg(Color::Black).with_bg(Color::White).bolded()});
    } else {
        // The comparison guards an unsigned subtraction: with `pad` 8, "100" gets 5 spaces, but a
        // 9-character text would wrap round to a huge count.
        const std::size_t length = code_points(text);
        line.push_back({text + std::string(length < pad ? pad - length : 0, ' '), term::fg(Color::White)});
    }
}

// One of the two is always highlighted: whatever is not the second choice is drawn as the first.
void add_choice(Line& line, const char* first, const char* second, bool second_chosen, Color first_colour,
                Color second_colour, bool focused) {
    // The chosen entry looks the same with or without focus; the brighter unchosen one is what
    // shows that the focus is here.
    const term::Style other = term::fg(focused ? Color::White : Color::Gray);
    const auto chosen = [](Color c) { return term::fg(Color::Black).with_bg(c).bolded(); };
    line.push_back({first, second_chosen ? other : chosen(first_colour)});
    line.push_back({"|", term::fg(Color::Gray)});
    line.push_back({second, second_chosen ? chosen(second_colour) : other});
}

// A choice a replacement keeps: only what the order is, nothing to step to.
void add_fixed(Line& line, const std::string& text) {
    // Takes no focus flag because `field_open` closes side and type for a replacement, so the
    // focus never lands on them.
    line.push_back({" " + text + " ", term::fg(Color::White).bolded()});
}

// The shorter wording stays in the view: `send_order` compares `type_text` with the working
// order's type, so that text must not be changed for looks.
std::string type_label(OrderType type) {
    return type == OrderType::StopLimit ? "STOP LMT" : type_text(type);
}

// The four types of a broker with stop orders, the chosen one highlighted.
void add_options(Line& line, const std::vector<OrderType>& types, OrderType chosen, bool focused) {
    const term::Style other = term::fg(focused ? Color::White : Color::Gray);
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (i > 0) line.push_back({"|", term::fg(Color::Gray)});
        const std::string text = fmt(" {} ", type_label(types[i]));
        line.push_back({text, types[i] == chosen ? term::fg(Color::Black).with_bg(Color::Yellow).bolded() : other});
    }
}

// `text` in lines of at most `width` code points, broken at spaces where it can be.
std::vector<std::string> wrapped(const std::string& text, std::size_t width) {
    // With width 5, "ab cd ef" becomes "ab cd" and "ef", while "abcdefg", having no space, becomes
    // "abcde" and "fg". A width of 0 has to skip the loop, since each cut would then take nothing
    // and never end.
    std::vector<std::string> out;
    std::string rest = text;
    while (code_points(rest) > width && width > 0) {
        // The byte offset of the code point at `width`, and the last space before it.
        std::size_t at = 0;
        // `seen` goes up only on the first byte of a character, so `at` stops on such a byte and a
        // cut there never splits a character.
        for (std::size_t seen = 0; at < rest.size(); ++at) {
            if ((static_cast<unsigned char>(rest[at]) & 0xC0) != 0x80 && seen++ == width) break;
        }
        // The search includes `at` itself: a space just past a full line lets that line use its
        // whole width.
        const std::size_t space = rest.rfind(' ', at);
        // A space at offset 0 is no place to break, as it would put out an empty line.
        const std::size_t cut = space != std::string::npos && space > 0 ? space : at;
        out.push_back(rest.substr(0, cut));
        // The space broken at is dropped; a cut inside a word loses nothing.
        rest = rest.substr(cut + (cut == space ? 1 : 0));
    }
    out.push_back(rest);
    return out;
}

}  // namespace

void draw_order_form(term::Frame& frame, const App& app) {
    const OrderForm& form = app.view.order_form;
    const term::Rect screen = frame.area();
    const bool stops = field_shown(app, OrderField::Stop) || field_shown(app, OrderField::StopLoss);
    // The preview's lines, while they are about the ticket the form holds.
    const OrderPreviewState& preview = app.view.preview;
    // `shown_for` is tested first because two empty optionals compare equal, and a form without a
    // valid order would otherwise match a preview of nothing.
    const bool previewed = preview.shown_for && !preview.lines.empty() && form_order(app) == preview.shown_for;
    // Leaves 4 columns free, up to 86: a screen of 60 gives 56, one of 100 gives 86. Below 4 the
    // width is 0 rather than negative.
    const int width = screen.width < 4 ? 0 : std::min(screen.width - 4, 86);
    std::vector<std::string> preview_text;
    if (previewed)
        for (const std::string& line : preview.lines)
            for (std::string& part : wrapped(line, static_cast<std::size_t>(std::max(width - 4, 10))))
                preview_text.push_back(std::move(part));
    const std::size_t preview_rows = preview_text.size();
    // The height is the number of entries in `lines` plus two border rows, so both must change
    // together: with a stop row and 2 preview rows, 9 lines and a height of 11.
    const term::Rect area = center_rect(width, (stops ? 9 : 8) + static_cast<int>(preview_rows), screen);
    term::render_clear(frame, area);
    term::Block block;
    block.title = {{form.replaces ? fmt(" Edit order {} ", *form.replaces) : std::string(" Order Entry "), {}}};
    block.border_style = term::fg(Color::Cyan);
    block.render(frame, area);

    const term::Style gray = term::fg(Color::Gray);
    // Rows are quote, blank, fields, the optional stop row, choices, preview, help, blank. The
    // vector gets its full size here because the references taken below would dangle if it grew
    // later.
    std::vector<Line> lines((stops ? 7 : 6) + preview_rows);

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
                // Without a last price the row ends in a two-space gap, after the ask, the bid or
                // the symbol. Removing it never removes a price, and " delayed" brings its own
                // space.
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
    // An order without a limit price trades at the market: nothing to type, and nothing is sent.
    if (has_limit_price(form.order_type))
        add_text_field(fields, form.price, 10, form.focused == OrderField::Price);
    else
        fields.push_back({"market    ", gray});

    if (stops) {
        Line& protect = lines[3];
        if (field_shown(app, OrderField::Stop)) {
            protect.push_back({"  Stop ", gray});
            add_text_field(protect, form.stop, 10, form.focused == OrderField::Stop);
        }
        if (field_shown(app, OrderField::StopLoss)) {
            protect.push_back({"  Stop loss ", gray});
            add_text_field(protect, form.stop_loss, 10, form.focused == OrderField::StopLoss);
            protect.push_back({"   Take profit ", gray});
            add_text_field(protect, form.take_profit, 10, form.focused == OrderField::TakeProfit);
        }
    }
    // Moves every later row down by one when the stop row is there: choices are at index 3 without
    // it, 4 with it.
    const std::size_t below = stops ? 1 : 0;

    Line& choices = lines[3 + below];
    choices.push_back({"  Side ", gray});
    if (form.replaces)
        add_fixed(choices, side_text(form.side));
    else
        add_choice(choices, " BUY ", " SELL ", form.side == OrderSide::Sell, Color::Green, Color::Red,
                   form.focused == OrderField::Side);
    choices.push_back({"    Type ", gray});
    if (form.replaces) {
        add_fixed(choices, type_label(form.order_type));
    } else if (protective(app)) {
        add_options(choices, offered_types(app), form.order_type, form.focused == OrderField::Type);
    } else {
        add_choice(choices, " LIMIT ", " MARKET ", form.order_type == OrderType::Market, Color::Yellow, Color::Yellow,
                   form.focused == OrderField::Type);
    }
    choices.push_back({"    TIF ", gray});
    add_choice(choices, " DAY ", " GTC ", form.tif == TimeInForce::Gtc, Color::Blue, Color::Blue,
               form.focused == OrderField::Tif);
    choices.push_back({"    ", gray});
    // Only a label, not a field Tab can reach: Enter sends from whichever field has the focus.
    choices.push_back({" SEND ", term::fg(Color::Black).with_bg(Color::Cyan).bolded()});

    for (std::size_t i = 0; i < preview_rows; ++i)
        lines[4 + below + i] = {{"  " + preview_text[i], term::fg(Color::Cyan)}};

    // A message takes the place of the key hints until it is cleared. The hints for a replacement
    // leave out F3, which `ask_preview` answers there with a refusal.
    Line& help = lines[4 + below + preview_rows];
    if (!form.message.empty())
        help = {{"  " + one_line(form.message), term::fg(Color::White).bolded()}};
    else
        help = {{form.replaces ? "  Tab:next field   Enter:replace   Esc:back"
                               : "  Tab:next field   ←→ Space:toggle   Enter:send   F3:preview   Esc:back",
                 gray}};

    term::render_paragraph(frame, term::Block::inner(area), lines);
}

}  // namespace tessmoor::tui
