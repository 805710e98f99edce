// The messages view's keys: it scrolls the message log, and closes with Esc or m.
#pragma once

#include "messages_scroll.hpp"
#include "term/keys.hpp"

namespace tessmoor::tui {

// Applies `key` to the view; true when the key closes it.
bool handle_messages_key(MessagesScroll& scroll, const term::KeyEvent& key);

}  // namespace tessmoor::tui
