// Standard error held back while the console is full-screen, and left alone otherwise.
#include "term/stderr_capture.hpp"

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "pty.hpp"

namespace tessmoor::tui::term {
namespace {

using namespace std::chrono_literals;
using tessmoor::testing::Pty;
using tessmoor::testing::wait_until;

// Checks that text written to a standard-error descriptor is held back while a StderrCapture is
// active and written to the terminal on release. Capturing starts only when the output and error
// descriptors are the same terminal; with a pipe, or with another terminal, it stays inactive. The
// tests write with say, wait for the capture to catch up, and read what reached the screen with
// since_mark.
void say(int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Terminal output turns "\n" into "\r\n"; compare without the carriage returns.
std::string plain(std::string s) {
    std::erase(s, '\r');
    return s;
}

TEST(StderrCapture, HoldsLinesOnTheConsoleTerminalAndWritesThemAfterwards) {
    Pty pty(80, 24);
    // A second descriptor on the same terminal keeps the error side apart from the output side,
    // through which since_mark writes its markers.
    const int err = pty.open_again();
    ASSERT_GE(err, 0);
    ASSERT_TRUE(same_terminal(pty.slave(), err));
    {
        StderrCapture capture(StderrCaptureOptions{.output_fd = pty.slave(), .error_fd = err});
        ASSERT_TRUE(capture.active());
        say(err, "[order] placing AAPL\n[ibkr] error 201\nno newline");
        // Lines are collected asynchronously, hence the wait. Three pieces are written but only
        // two count, because the last has no newline yet; release() still writes it out, with a
        // newline added.
        ASSERT_TRUE(wait_until([&] { return capture.lines().size() == 2; }, 5s));
        EXPECT_EQ(pty.since_mark(), "");  // nothing reached the screen
        capture.release();
        EXPECT_FALSE(capture.active());
        EXPECT_EQ(plain(pty.since_mark()), "[order] placing AAPL\n[ibkr] error 201\nno newline\n");
        // Released: lines go to the terminal at once again.
        say(err, "[ws] after\n");
        EXPECT_EQ(plain(pty.since_mark()), "[ws] after\n");
    }
    ::close(err);
}

TEST(StderrCapture, KeepsOnlyTheMostRecentLines) {
    Pty pty(80, 24);
    const int err = pty.open_again();
    StderrCapture capture(
        StderrCaptureOptions{.output_fd = pty.slave(), .error_fd = err, .max_lines = 3, .max_line_bytes = 8});
    ASSERT_TRUE(capture.active());
    say(err, "one\ntwo\nthree\nfour\nfive is a long line\n");
    // Five lines with room for three leave two dropped. The count reaches 2 only when the fifth
    // line is in, so the kept lines are final by then.
    ASSERT_TRUE(wait_until([&] { return capture.dropped_lines() == 2; }, 5s));
    // The last line is cut to its first 8 bytes, the final space included.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"three", "four", "five is "}));
    capture.release();
    EXPECT_EQ(plain(pty.since_mark()), "(2 earlier lines of standard error were not kept)\nthree\nfour\nfive is \n");
    ::close(err);
}

TEST(StderrCapture, LeavesFilesPipesAndOtherTerminalsAlone) {
    Pty console(80, 24);
    Pty other(80, 24);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
        StderrCapture to_pipe(StderrCaptureOptions{.output_fd = console.slave(), .error_fd = p[1]});
        EXPECT_FALSE(to_pipe.active());
        say(p[1], "x\n");
        char buf[8] = {};
        EXPECT_EQ(::read(p[0], buf, sizeof buf), 2);  // arrived at once
    }
    StderrCapture to_other(StderrCaptureOptions{.output_fd = console.slave(), .error_fd = other.slave()});
    EXPECT_FALSE(to_other.active());
    // The reverse case: the error side is a terminal, but the output side is a pipe.
    StderrCapture not_tty_out(StderrCaptureOptions{.output_fd = p[0], .error_fd = console.slave()});
    EXPECT_FALSE(not_tty_out.active());
    ::close(p[0]);
    ::close(p[1]);
}

}  // namespace
}  // namespace tessmoor::tui::term
