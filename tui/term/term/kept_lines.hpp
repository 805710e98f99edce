// The lines standard error carried while it was captured, kept for writing back once the console
// has been given back: the most recent ones, each cut at a length.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessmoor::tui::term {

class KeptLines {
public:
    // `crlf`: a line ended by "\r\n" (Windows writers) is kept without the '\r'.
    KeptLines(std::size_t max_lines, std::size_t max_line_bytes, bool crlf)
        : max_lines_(max_lines), max_line_bytes_(max_line_bytes), crlf_(crlf) {}

    // Bytes as they were written, in any pieces. Safe from any thread.
    void take(std::string_view bytes);
    // Ends a last line that had no '\n' and gives the text to write back: a line saying how many
    // older lines were dropped (when any were), then every kept line with its '\n'.
    std::string finish();

    std::vector<std::string> lines() const;
    std::size_t dropped() const;

private:
    void finish_line();  // mutex held

    const std::size_t max_lines_;
    const std::size_t max_line_bytes_;
    const bool crlf_;
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::string partial_;
    bool partial_cut_ = false;
    std::size_t dropped_ = 0;
};

}  // namespace tessmoor::tui::term
