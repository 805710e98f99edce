// The messages view as drawn: the message log whole, each message with its time, wrapped to the
// screen's width, the newest at the bottom.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "messages_scroll.hpp"
#include "status_line.hpp"
#include "term/frame.hpp"

namespace tessmoor::tui {

// `text` as one line (control characters as blanks) wrapped into rows of at most `width` columns:
// at blanks where it can, inside a word longer than a row where it must. Never an empty list.
std::vector<std::string> wrap_text(std::string_view text, int width);

void draw_messages(term::Frame& frame, const MessageLog& log, const MessagesScroll& scroll);

}  // namespace tessmoor::tui
