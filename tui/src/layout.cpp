/*
 * Screen arithmetic without any drawing: viewport starts from the offset kept in the table view,
 * corrects it for the row count and the selection, and stores it back, so the next draw continues
 * from there.
 */
#include "layout.hpp"

#include <algorithm>

#include "term/widgets.hpp"

namespace tessmoor::tui {

Viewport viewport(const term::Rect& area, std::size_t rows, const TableView& view) {
    const int inner_height = term::Block::inner(area).height - 1;  // minus the header row
    const std::size_t visible = inner_height > 0 ? static_cast<std::size_t>(inner_height) : 0;
    std::size_t offset = rows == 0 ? 0 : std::min(view.offset, rows - 1);
    // With 10 visible rows and offset 0, selecting row 12 gives 12 - 10 + 1 = 3, which puts it on
    // the last visible row. A selection past the end counts as the last row.
    if (view.selected && rows > 0) {
        const std::size_t selected = std::min(*view.selected, rows - 1);
        if (selected < offset)
            offset = selected;
        else if (visible > 0 && selected >= offset + visible)
            offset = selected - visible + 1;
    }
    view.offset = offset;
    return {offset, std::min(visible, rows - std::min(rows, offset))};
}

term::Rect center_rect(int width, int height, const term::Rect& area) {
    width = std::max(width, 0);
    height = std::max(height, 0);
    term::Rect rect;
    rect.width = std::min(width, area.width);
    rect.height = std::min(height, area.height);
    rect.x = area.x + (area.width >= width ? (area.width - width) / 2 : 0);
    rect.y = area.y + (area.height >= height ? (area.height - height) / 2 : 0);
    return rect;
}

std::string time_cell_text(const std::string& text) {
    return text.size() >= 19 ? text.substr(11, 8) : text;
}

}  // namespace tessmoor::tui
