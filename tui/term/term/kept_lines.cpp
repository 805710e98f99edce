/*
 * Splits a byte stream into lines and keeps only the newest. take() gathers bytes in partial_
 * until a '\n' arrives, then finish_line() moves them to lines_ and drops the oldest beyond
 * max_lines_. The public methods lock mutex_ themselves, and finish_line() relies on its caller
 * holding it.
 */
#include "term/kept_lines.hpp"

namespace tessmoor::tui::term {

void KeptLines::take(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    // One byte more than a line may keep where a '\r' may end it: that '\r' is not the cut.
    const std::size_t limit = max_line_bytes_ + (crlf_ ? 1 : 0);
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, nl);
        if (!partial_cut_) {
            const std::size_t room = limit > partial_.size() ? limit - partial_.size() : 0;
            // Bytes beyond the room are discarded at once, so a line without an end cannot grow
            // memory.
            partial_.append(piece.substr(0, room));
            partial_cut_ = piece.size() > room;
        }
        if (nl == std::string_view::npos) break;
        finish_line();
        bytes.remove_prefix(nl + 1);
    }
}

void KeptLines::finish_line() {
    if (crlf_ && !partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    // Removes the extra byte allowed for a '\r' when it turned out to be something else.
    if (partial_.size() > max_line_bytes_) partial_.resize(max_line_bytes_);
    lines_.push_back(std::move(partial_));
    partial_.clear();
    partial_cut_ = false;
    while (lines_.size() > max_lines_) {
        lines_.pop_front();
        ++dropped_;
    }
}

// Kept lines are not removed, so a second call repeats them.
std::string KeptLines::finish() {
    std::lock_guard lock(mutex_);
    if (!partial_.empty()) finish_line();
    std::string out;
    if (dropped_ > 0) out += "(" + std::to_string(dropped_) + " earlier lines of standard error were not kept)\n";
    for (const std::string& line : lines_) {
        out += line;
        out += '\n';
    }
    return out;
}

std::vector<std::string> KeptLines::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

std::size_t KeptLines::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace tessmoor::tui::term
