// The headless console (the real ones are console_posix.cpp and console_windows.cpp).
#include "term/console.hpp"

#include <cstdlib>
#include <utility>

namespace tessmoor::tui::term {

bool no_colour_requested() {
    const char* value = std::getenv("NO_COLOR");
    return value != nullptr && *value != '\0';
}

std::expected<void, std::string> HeadlessConsole::draw(const Frame& frame) {
    // A failing draw leaves the kept frame and the count untouched.
    if (!draw_error_.empty()) return std::unexpected(draw_error_);
    frame_ = frame;
    ++draws_;
    return {};
}

std::expected<std::optional<KeyEvent>, std::string> HeadlessConsole::poll_key(std::chrono::milliseconds) {
    if (queue_.empty()) return std::optional<KeyEvent>{};
    // Moved out first, since pop_front destroys the element.
    Item item = std::move(queue_.front());
    queue_.pop_front();
    if (!item.key) return std::unexpected(std::move(item.error));
    return item.key;
}

}  // namespace tessmoor::tui::term
