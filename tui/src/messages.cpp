/*
 * Turns keys into moves of the shared scroll state, paging by the row count draw_messages stored
 * there at its last draw.
 */
#include "messages.hpp"

namespace tessmoor::tui {

bool handle_messages_key(MessagesScroll& scroll, const term::KeyEvent& key) {
    // A page keeps one line of the last in sight.
    const std::size_t page = scroll.rows > 1 ? scroll.rows - 1 : 1;
    // 20 rows page by 19; with 0 or 1 rows the step is still 1, so a page key never asks for a
    // move of zero.
    switch (key.code) {
        case term::KeyCode::Up: scroll.up(1); return false;
        case term::KeyCode::Down: scroll.down(1); return false;
        case term::KeyCode::PageUp: scroll.up(page); return false;
        case term::KeyCode::PageDown: scroll.down(page); return false;
        case term::KeyCode::Home: scroll.home(); return false;
        case term::KeyCode::End: scroll.end(); return false;
        case term::KeyCode::Esc: return true;
        case term::KeyCode::Char:
            // Ctrl or Alt with a letter does nothing, so Ctrl+M does not close the view.
            if (key.mods.ctrl || key.mods.alt) return false;
            if (key.ch == U'k') scroll.up(1);
            if (key.ch == U'j') scroll.down(1);
            return key.ch == U'm';
        default: return false;
    }
}

}  // namespace tessmoor::tui
