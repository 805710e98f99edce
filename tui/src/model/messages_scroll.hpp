// Where the messages view stands in the message log, laid out as wrapped lines: the newest
// message is at the bottom, and the view follows it until the trader scrolls up.
#pragma once

#include <cstddef>
#include <optional>

namespace tessmoor::tui {

struct MessagesScroll {
    // The first line shown; none follows the newest lines at the bottom. A message arriving while
    // the trader reads further up never moves what is shown.
    std::optional<std::size_t> top;
    // As the last draw laid the log out: its wrapped lines and the rows they had.
    mutable std::size_t lines = 0;
    mutable std::size_t rows = 1;

    [[nodiscard]] std::size_t last_top() const { return lines > rows ? lines - rows : 0; }
    // The first line the view shows now.
    [[nodiscard]] std::size_t shown_top() const { return top && *top < last_top() ? *top : last_top(); }
    void up(std::size_t n) {
        const std::size_t from = shown_top();
        top = from > n ? from - n : 0;
    }
    void down(std::size_t n) {
        const std::size_t to = shown_top() + n;
        if (to >= last_top())
            top.reset();
        else
            top = to;
    }
    void home() { top = 0; }
    void end() { top.reset(); }
};

}  // namespace tessmoor::tui
