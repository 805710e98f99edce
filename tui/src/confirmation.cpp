#include "confirmation.hpp"

#include <algorithm>
#include <utility>

#include "app.hpp"
#include "layout.hpp"
#include "term/widgets.hpp"

namespace tessmoor::tui {

void ask_confirmation(App& app, std::string question, std::function<void(App&)> yes) {
    // A popup over a popup would lose the first one's way back: the order form stays underneath.
    const Mode back =
        app.view.mode == Mode::Confirm && app.view.confirmation ? app.view.confirmation->back_to : app.view.mode;
    app.view.confirmation = Confirmation{std::move(question), std::move(yes), back};
    app.view.mode = Mode::Confirm;
}

void handle_confirmation_key(App& app, const term::KeyEvent& key) {
    if (!app.view.confirmation) {
        app.view.mode = Mode::Main;
        return;
    }
    const bool yes = key.code == term::KeyCode::Char && (key.ch == U'y' || key.ch == U'Y');
    const bool no = key.code == term::KeyCode::Esc || (key.code == term::KeyCode::Char && (key.ch == U'n' || key.ch == U'N'));
    if (!yes && !no) return;
    Confirmation taken = std::move(*app.view.confirmation);
    app.view.confirmation.reset();
    app.view.mode = taken.back_to;
    if (yes) {
        taken.yes(app);
    } else if (app.view.mode == Mode::OrderEntry) {
        app.view.order_form.message = "Not sent";
    } else {
        app.view.status = "Not sent";
    }
}

void draw_confirmation(term::Frame& frame, const App& app) {
    if (!app.view.confirmation) return;
    const term::Rect screen = frame.area();
    const int width = screen.width < 4 ? 0 : std::min(screen.width - 4, 86);
    const term::Rect area = center_rect(width, 5, screen);
    term::render_clear(frame, area);
    term::Block block;
    block.title = {{" Confirm ", {}}};
    block.border_style = term::fg(term::Color::Yellow);
    block.render(frame, area);
    std::vector<term::Line> lines(3);
    lines[0] = {{"  " + app.view.confirmation->question, term::fg(term::Color::White).bolded()}};
    lines[2] = {{"  y:send   n/Esc:back", term::fg(term::Color::Gray)}};
    term::render_paragraph(frame, term::Block::inner(area), lines);
}

}  // namespace tessmoor::tui
