// The configuration editor as drawn: the fields of the form's broker, the risk limits, its message.
#include "config_screen_view.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "format.hpp"
#include "layout.hpp"
#include "term/widgets.hpp"

namespace tessmoor::tui {

using term::Color;
using term::Line;

namespace {

// Counts every byte except UTF-8 continuation bytes (10xxxxxx), so "≤", three bytes long, counts
// as one. Lengths here are in code points, not in columns on screen.
std::size_t code_points(const std::string& text) {
    std::size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// `text` in lines of at most `width` code points, broken at spaces where it can be, so that a long
// message (a credential store error naming what to set) is read whole rather than cut.
std::vector<std::string> wrap_words(const std::string& text, std::size_t width) {
    // Words are gathered in `line`, which is pushed out when the next word would not fit. `width`
    // must be at least 1: with 0 the cut below never advances and the loop does not end. Empty
    // text gives no lines at all, which the form relies on to show its key hints instead.
    std::vector<std::string> out;
    std::string line;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(start, end - start);
        // A word longer than a whole line is cut into full-width pieces and its rest joins the
        // normal flow. With width 8, "abcdefghij kl" becomes "abcdefgh" and "ij kl".
        while (code_points(word) > width) {
            if (!line.empty()) out.push_back(std::exchange(line, {}));
            std::size_t cut = 0;
            for (std::size_t n = 0; cut < word.size() && n < width; ++n) {
                // One step takes the lead byte and then its continuation bytes, so a cut never
                // splits a UTF-8 character.
                ++cut;
                while (cut < word.size() && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) ++cut;
            }
            out.push_back(word.substr(0, cut));
            word.erase(0, cut);
        }
        // The 1 is the joining space: at width 8, "abcd" and "efg" fit exactly (4 + 1 + 3), while
        // "abcd" and "efgh" break.
        if (!line.empty() && code_points(line) + 1 + code_points(word) > width) out.push_back(std::exchange(line, {}));
        if (!line.empty()) line += ' ';
        line += word;
        start = end + 1;
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

// The focused field ends in a cursor block and is not padded, so a note after it follows the
// cursor directly. An unfocused one is padded to 42 code points, which lines up the notes behind
// it; longer text is kept whole and pushes its note right.
void add_field(Line& line, const std::string& text, bool focused) {
    if (focused) {
        line.push_back({text + "▌", term::fg(Color::Black).with_bg(Color::White).bolded()});
    } else {
        const std::size_t length = code_points(text);
        // The test comes before the subtraction because the lengths are unsigned: 42 - 50 would
        // wrap to a huge count of spaces.
        line.push_back({text + std::string(length < 42 ? 42 - length : 0, ' '), term::fg(Color::White)});
    }
}

// The chosen side is highlighted whether or not the toggle has focus; focus only brightens the
// other side from dark gray to white.
void add_toggle(Line& line, const char* first, const char* second, bool second_chosen, bool focused) {
    const term::Style chosen = term::fg(Color::Black).with_bg(Color::Cyan).bolded();
    const term::Style other = term::fg(focused ? Color::White : Color::DarkGray);
    line.push_back({first, second_chosen ? other : chosen});
    line.push_back({" | ", term::fg(Color::DarkGray)});
    line.push_back({second, second_chosen ? chosen : other});
}

}  // namespace

// Only limits that are set appear, in a fixed order. With just 5 orders per minute and a quote age
// of 500 ms the result is "5/min · quote≤500ms (read-only)".
std::string risk_summary(const RiskConfig& risk) {
    if (!risk.any()) return "no limits (set them in [risk] of the file)";
    std::vector<std::string> parts;
    const auto add = [&parts](const char* name, std::optional<double> value) {
        if (value) parts.push_back(fmt("{}{}", name, plain_number(*value)));
    };
    add("qty≤", risk.max_order_quantity);
    add("value≤", risk.max_order_value);
    add("pos≤", risk.max_position);
    add("loss≤", risk.daily_loss_limit);
    if (risk.max_orders_per_minute) parts.push_back(fmt("{}/min", *risk.max_orders_per_minute));
    if (risk.max_quote_age_ms) parts.push_back(fmt("quote≤{}ms", *risk.max_quote_age_ms));
    add("confirm>", risk.confirm_above_value);
    if (risk.confirm_limit_through_pct)
        parts.push_back(fmt("through>{}%", plain_number(*risk.confirm_limit_through_pct)));
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) text += " · ";
        text += part;
    }
    return text + " (read-only)";
}

void draw_config_form(term::Frame& frame, const ConfigForm& form, const Config& config) {
    const term::Rect screen = frame.area();
    const int width = std::min(screen.width, 70);
    // The floor of 8 matters on a tiny screen: a width of 3 would give -1, which turns into a huge
    // size_t, and a width of 4 would give the 0 that wrap_words cannot take.
    const std::vector<std::string> message = wrap_words(form.message, static_cast<std::size_t>(std::max(width - 4, 8)));
    // Row 12 is already counted for the first message line or the key hints, so only further lines
    // make the popup taller. A message of three lines gives 2 extra: 15 rows, with the message in
    // rows 12 to 14.
    const int extra = message.size() > 1 ? static_cast<int>(message.size()) - 1 : 0;
    const term::Rect area = center_rect(width, 17 + extra, screen);
    term::render_clear(frame, area);
    term::Block block;
    block.title = {{" Configuration ", {}}};
    block.border_style = term::fg(Color::Cyan);
    block.render(frame, area);

    const term::Style label = term::fg(Color::Gray);
    const term::Style dim = term::fg(Color::DarkGray);
    const bool ibkr = form.broker == BrokerType::Ibkr;
    const auto focus = [&](ConfigField field) { return form.focused == field; };
    // Rows are filled by fixed index, and those never assigned stay blank as spacing. A new row
    // below the message must raise both this count and the popup's height above.
    std::vector<Line> lines(13 + static_cast<std::size_t>(extra));

    lines[1] = {{"  Broker    ", label}};
    add_toggle(lines[1], " dxTrade ", " IBKR ", ibkr, focus(ConfigField::BrokerType));
    lines[1].push_back({"   ←→/Space:toggle", label});

    // IBKR uses two rows and dxTrade three; row 5 stays blank for IBKR so that the account and
    // everything below keep their place when the broker is toggled.
    if (ibkr) {
        lines[3] = {{"  Gateway   ", label}};
        add_field(lines[3], form.gateway, focus(ConfigField::Gateway));
        lines[4] = {{"  Client ID ", label}};
        add_field(lines[4], form.client_id, focus(ConfigField::ClientId));
    } else {
        lines[3] = {{"  URL       ", label}};
        add_field(lines[3], form.url, focus(ConfigField::Url));
        lines[4] = {{"  Username  ", label}};
        lines[5] = {{"  Password  ", label}};
        // A login command in the configuration in use takes precedence over whatever the form
        // holds, so neither field shows typed text. Focus on either one brightens both notes.
        if (config.broker.login_command) {
            const term::Style style =
                focus(ConfigField::Username) || focus(ConfigField::Password) ? term::fg(Color::White).bolded() : dim;
            lines[4].push_back({"from [broker] login_command", style});
            lines[5].push_back({"from [broker] login_command", style});
        } else if (form.reading_login && !form.login_typed) {
            // The store's answer fills both; typing first makes what is typed the login.
            for (const auto& [row, field] : {std::pair{4, ConfigField::Username}, {5, ConfigField::Password}}) {
                // An empty focused field draws just the cursor, so the trader still sees where
                // typing will go.
                if (focus(field)) add_field(lines[static_cast<std::size_t>(row)], "", true);
                lines[static_cast<std::size_t>(row)].push_back({"reading…", dim});
            }
        } else {
            add_field(lines[4], form.username, focus(ConfigField::Username));
            // The password itself never reaches the frame, only stars for its length.
            add_field(lines[5], std::string(form.password.size(), '*'), focus(ConfigField::Password));
        }
    }

    lines[7] = {{"  Account   ", label}};
    add_field(lines[7], form.account, focus(ConfigField::Account));
    lines[7].push_back({"  optional", dim});

    lines[8] = {{"  Allow live", label}};
    add_toggle(lines[8], " No  ", " Yes ", form.allow_live, focus(ConfigField::AllowLive));

    lines[9] = {{"  Debug log ", label}};
    add_field(lines[9], form.debug_log, focus(ConfigField::DebugLog));
    lines[9].push_back({"  empty = off", dim});

    // The limits are shown, not edited here: a limit is a decision best made in the file, away
    // from the screen it guards.
    lines[10] = {{"  Timeout   ", label}};
    add_field(lines[10], form.request_timeout, focus(ConfigField::RequestTimeout));
    lines[10].push_back({"  seconds", dim});

    lines[11] = {{"  Risk      ", label}, {risk_summary(config.risk), term::fg(Color::White)}};

    // A message takes the place of the key hints rather than appearing beside them.
    if (!message.empty()) {
        for (std::size_t i = 0; i < message.size(); ++i)
            lines[12 + i] = {{"  " + message[i], term::fg(Color::White).bolded()}};
    } else
        lines[12] = {{"  Tab:next field   Enter:save   Esc:cancel", label}};

    term::render_paragraph(frame, term::Block::inner(area), lines);
}

}  // namespace tessmoor::tui
