// The confirmation popup as drawn: the question and its keys.
#include "confirmation_view.hpp"

#include <algorithm>
#include <vector>

#include "layout.hpp"
#include "term/widgets.hpp"

namespace tessmoor::tui {

void draw_confirmation(term::Frame& frame, const Confirmation& confirmation) {
    const term::Rect screen = frame.area();
    // Leaves four columns free beside the popup, up to a width of 86; a screen narrower than 4
    // gives 0 instead of a negative width.
    const int width = screen.width < 4 ? 0 : std::min(screen.width - 4, 86);
    const int figures = static_cast<int>(confirmation.figures.size());
    const term::Rect area = center_rect(width, 5 + figures, screen);
    term::render_clear(frame, area);
    term::Block block;
    block.title = {{" Confirm ", {}}};
    block.border_style = term::fg(term::Color::Yellow);
    block.render(frame, area);
    // One row for the question, one for each figure, a blank one and the keys. Two figures make 5
    // rows, with the keys in row 4, and the popup is always two taller than its rows.
    std::vector<term::Line> lines(3 + confirmation.figures.size());
    lines[0] = {{"  " + confirmation.question, term::fg(term::Color::White).bolded()}};
    for (std::size_t i = 0; i < confirmation.figures.size(); ++i)
        lines[1 + i] = {{"  " + confirmation.figures[i], term::fg(term::Color::Cyan)}};
    lines.back() = {{"  y:send   n/Esc:back", term::fg(term::Color::Gray)}};
    term::render_paragraph(frame, term::Block::inner(area), lines);
}

}  // namespace tessmoor::tui
