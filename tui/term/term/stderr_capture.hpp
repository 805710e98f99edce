// Keeps the core's diagnostic lines off the full-screen trading view.
//
// While the console is full-screen, a line written to standard error on the same terminal would
// land on top of the drawing and stay there (the console only rewrites cells it knows changed).
// StderrCapture, held around the console, routes standard error into a pipe for that time,
// keeps the most recent lines, and writes them to standard error once the console has been
// given back. When standard error is not the terminal of standard output (a file, a pipe,
// another terminal), it does nothing and lines go where they always go, at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tessmoor::tui::term {

struct StderrCaptureOptions {
    int output_fd = 1;                       // the console's terminal
    int error_fd = 2;                        // the stream to capture
    std::size_t max_lines = 1000;            // older lines are dropped (and counted)
    std::size_t max_line_bytes = 64 * 1024;  // a longer line is cut there
};

// Construct it before opening the console and destroy it (or call release()) after the console
// has been given back. Not copyable or movable.
class StderrCapture {
public:
    explicit StderrCapture(const StderrCaptureOptions& options = {});
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // True while standard error is routed into the buffer.
    bool active() const;
    // Restores standard error and writes the kept lines to it (preceded by a line saying how many
    // older lines were dropped, when any were). Idempotent; the destructor calls it.
    void release();

    // The lines kept so far (without their '\n'), oldest first; for tests.
    std::vector<std::string> lines() const;
    std::size_t dropped_lines() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// True when `error_fd` and `output_fd` are both terminals and the same terminal device.
bool same_terminal(int output_fd, int error_fd);

}  // namespace tessmoor::tui::term
