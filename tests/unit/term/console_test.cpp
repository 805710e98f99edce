// The ncurses console on a pseudo-terminal: what it sends to the terminal, that an unchanged
// frame sends nothing, how it reads keys, and that it always gives the terminal back.
#include "term/console.hpp"

#include "env.hpp"
#include "pty.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <termios.h>
#include <unistd.h>

namespace tessmoor::tui::term {
namespace {

using namespace std::chrono_literals;
using tessmoor::testing::Pty;

// Runs the ncurses console in-process on a pseudo-terminal and checks the bytes it sends, the
// terminal modes it sets and the keys it returns. Tests pass both descriptors and a terminal type
// to Console::open, draw a Frame, and read the result back with since_mark, whose return value
// covers only what came after the previous mark. A mark taken straight after opening therefore
// discards the start-up sequences. The Pty is declared before the console, so the console is
// destroyed first, while its descriptors are still open.
ConsoleOptions on(const Pty& pty, const char* term = "xterm-256color") {
    ConsoleOptions o;
    o.input_fd = pty.slave();
    o.output_fd = pty.slave();
    o.term = term;
    return o;
}

// Compares the four flag words only. Control characters and line speeds are not looked at, so a
// difference there goes unnoticed.
bool same_modes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag;
}

TEST(Console, OpenFailuresAreErrorValues) {
    Pty pty(80, 24);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ConsoleOptions from_pipe = on(pty);
    // Only the input is swapped for a pipe. The output is still a terminal, so the error has to
    // come from checking the input descriptor.
    from_pipe.input_fd = p[0];
    auto not_tty = Console::open(from_pipe);
    ASSERT_FALSE(not_tty.has_value());
    EXPECT_NE(not_tty.error().find("is not a terminal"), std::string::npos) << not_tty.error();
    ::close(p[0]);
    ::close(p[1]);

    auto unknown = Console::open(on(pty, "no-such-terminal-type"));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_NE(unknown.error().find("no-such-terminal-type"), std::string::npos) << unknown.error();

    // After the failures a console opens normally, and only one at a time.
    auto good = Console::open(on(pty));
    // This console must stay alive through the next open, because the refusal of the second one
    // depends on it. It also shows that the two failed attempts did not use up the single slot.
    ASSERT_TRUE(good.has_value()) << good.error();
    auto second = Console::open(on(pty));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "a console is already open");
}

TEST(Console, TakesTheTerminalAndGivesItBack) {
    Pty pty(80, 24);
    // Taken before anything opens, this is the baseline for both endings below, the explicit
    // close() and the exception.
    const termios before = pty.modes();
    {
        auto console = Console::open(on(pty));
        ASSERT_TRUE(console.has_value()) << console.error();
        const termios raw = pty.modes();
        // With these bits off, input arrives without waiting for a newline, typed bytes are not
        // echoed into the captured output, and Ctrl+C comes in as byte 3 instead of raising a
        // signal.
        EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ((*console)->size(), (Size{80, 24}));
        // No mark has been taken yet, so this piece reaches back to the first byte and includes
        // what opening sent. The next piece holds just what close() sent.
        const std::string opened = pty.since_mark();
        EXPECT_NE(opened.find("\x1b[?1049h"), std::string::npos);  // alternate screen
        EXPECT_NE(opened.find("\x1b[?25l"), std::string::npos);    // cursor hidden

        (*console)->close();
        const std::string closed = pty.since_mark();
        EXPECT_NE(closed.find("\x1b[?1049l"), std::string::npos);  // main screen back
        EXPECT_NE(closed.find("\x1b[?25h"), std::string::npos);    // cursor shown
        EXPECT_TRUE(same_modes(pty.modes(), before));
        // A closed console still exists as an object, and both calls must then report an error
        // value. For poll_key that differs from a timeout, which is a value holding no key.
        EXPECT_FALSE((*console)->draw(Frame(80, 24)).has_value());
        EXPECT_FALSE((*console)->poll_key(0ms).has_value());
    }
    // The destructor gives the terminal back while an exception unwinds.
    try {
        // The console is local to the try block, so unwinding destroys it before the handler runs,
        // and nothing here calls close(). Opening again also relies on the first console having
        // freed the single slot.
        auto console = Console::open(on(pty));
        ASSERT_TRUE(console.has_value());
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(same_modes(pty.modes(), before));
    // The previous mark was taken behind close(), so the bytes matched by that earlier check
    // cannot satisfy this one.
    EXPECT_NE(pty.since_mark().find("\x1b[?1049l"), std::string::npos);
}

TEST(Console, WritesOnlyWhatChanged) {
    Pty pty(40, 10);
    auto opened = Console::open(on(pty));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // The first dereference unwraps the result and the second the pointer inside it. The reference
    // is valid as long as `opened` lives.
    Console& console = **opened;
    pty.since_mark();

    Frame frame(40, 10);
    frame.set_string(2, 1, "AAPL 187.30", fg(Color::Green).bolded());
    frame.set_string(2, 2, "日本", Style{});
    ASSERT_TRUE(console.draw(frame).has_value());
    EXPECT_TRUE(console.last_draw().full);
    // The first text gives 11 cells, its space included because it carries a style, and the two
    // wide characters give one each: 11 + 2 = 13. Their continuation cells are not counted.
    EXPECT_EQ(console.last_draw().cells, 13u);  // the non-blank cells; the wide pair counts once each
    const std::string first = pty.since_mark();
    EXPECT_NE(first.find("AAPL 187.30"), std::string::npos);
    EXPECT_NE(first.find("日本"), std::string::npos);

    // The same frame again: nothing handed over, not one byte on the wire.
    ASSERT_TRUE(console.draw(frame).has_value());
    EXPECT_EQ(console.last_draw().cells, 0u);
    EXPECT_FALSE(console.last_draw().flushed);
    EXPECT_EQ(pty.since_mark(), "");

    // One changed cell: one cell written.
    frame.set_string(11, 1, "5", fg(Color::Green).bolded());
    ASSERT_TRUE(console.draw(frame).has_value());
    EXPECT_EQ(console.last_draw().cells, 1u);
    EXPECT_FALSE(console.last_draw().full);
    const std::string one = pty.since_mark();
    EXPECT_NE(one.find('5'), std::string::npos);
    // Leaves room for a cursor move and style changes around the one character, but not for
    // sending much of the screen again.
    EXPECT_LT(one.size(), 40u);

    // Another size redraws everything.
    Frame smaller(30, 8);
    smaller.set_string(0, 0, "x", Style{});
    ASSERT_TRUE(console.draw(smaller).has_value());
    EXPECT_TRUE(console.last_draw().full);
    // The total runs over all four draws: 13 for the first, 0 for the repeat, 1 for the changed
    // digit and 1 for the lone x.
    EXPECT_EQ(console.total_cells_written(), 15u);
}

TEST(Console, FramesOfAnySizeAreSafe) {
    Pty pty(20, 5);
    auto console = Console::open(on(pty));
    ASSERT_TRUE(console.has_value()) << console.error();
    // Covers an empty frame, a single cell, a frame larger than the 20x5 terminal and an exact
    // fit, all on one console, so each draw also follows a frame of another size.
    for (const Size size : {Size{0, 0}, Size{1, 1}, Size{100, 40}, Size{20, 5}}) {
        Frame frame(size.width, size.height);
        // 200 is more than the widest frame here, 100 columns, so each row is filled to its last
        // column and the wide characters at the end are clipped away.
        for (int y = 0; y < size.height; ++y) frame.set_string(0, y, std::string(200, 'x') + "日本", Style{});
        EXPECT_TRUE((*console)->draw(frame).has_value()) << size.width << "x" << size.height;
    }
    // The lower-right cell is drawn too.
    EXPECT_NE(pty.since_mark().find("xxxx"), std::string::npos);
}

TEST(Console, ColoursOnSixteenAndEightColourTerminals) {
    Frame frame(10, 1);
    frame.set_string(0, 0, "d", fg(Color::DarkGray));
    frame.set_string(1, 0, "w", fg(Color::White).with_bg(Color::Blue));
    {
        Pty pty(10, 3);
        auto console = Console::open(on(pty));
        ASSERT_TRUE(console.has_value());
        pty.since_mark();
        ASSERT_TRUE((*console)->draw(frame).has_value());
        const std::string out = pty.since_mark();
        // Matches only the tail of the sequence, so the check holds whatever parameters come
        // before the 90.
        EXPECT_NE(out.find("90m"), std::string::npos) << "dark gray is bright black";
        EXPECT_NE(out.find("\x1b[97m\x1b[44mw"), std::string::npos) << "white is bright white";
    }
    {
        Pty pty(10, 3);
        auto console = Console::open(on(pty, "xterm"));
        ASSERT_TRUE(console.has_value());
        pty.since_mark();
        ASSERT_TRUE((*console)->draw(frame).has_value());
        const std::string out = pty.since_mark();
        EXPECT_EQ(out.find("90m"), std::string::npos);
        // The leading 1m is the end of the sequence that turns bold on; 30 is black, followed at
        // once by the cell's letter. White in the next check is plain 37, where the richer
        // terminal got 97.
        EXPECT_NE(out.find("1m\x1b[30md"), std::string::npos) << "dark gray falls back to bold black";
        EXPECT_NE(out.find("\x1b[37m\x1b[44mw"), std::string::npos);
    }
}

// NO_COLOR (set and not empty): not one colour sequence reaches the terminal; a coloured
// background (the selected row) is reverse video, and bold stays. Empty, it changes nothing.
TEST(Console, NoColorDrawsWithoutColours) {
    Frame frame(12, 2);
    frame.set_string(0, 0, "AAPL", fg(Color::Green).bolded());
    frame.set_string(0, 1, "selected", fg(Color::Black).with_bg(Color::Cyan));
    // Every SGR parameter sent ("\x1b[0;1;7m" gives 0, 1, 7).
    const auto sgr_params = [](const std::string& out) {
        std::vector<int> params;
        for (std::size_t at = out.find("\x1b["); at != std::string::npos; at = out.find("\x1b[", at + 1)) {
            // Skips ESC and the bracket, then stops at the first character that is neither digit
            // nor semicolon. Anything but m there is another kind of sequence, such as a cursor
            // move, and is passed over.
            const std::size_t end = out.find_first_not_of("0123456789;", at + 2);
            if (end == std::string::npos || out[end] != 'm') continue;
            std::size_t start = at + 2;
            // Using <= lets an empty parameter through: for "\x1b[m" start equals end, so one 0 is
            // stored, which is what an omitted parameter means. For "0;1;7" the passes store 0, 1
            // and 7, and the last one moves start past end.
            while (start <= end) {
                // The next semicolon may be missing or belong to later output, so the search
                // result is capped at this sequence's m.
                const std::size_t stop = std::min(out.find(';', start), end);
                params.push_back(stop > start ? std::stoi(out.substr(start, stop - start)) : 0);
                start = stop + 1;
            }
        }
        return params;
    };
    const auto has = [](const std::vector<int>& params, auto match) {
        return std::any_of(params.begin(), params.end(), match);
    };
    // 39 and 49 (back to the terminal's own colours) set none.
    const auto is_colour = [](int n) { return (n >= 30 && n <= 48 && n != 39) || (n >= 90 && n <= 107); };
    for (const char* value : {"1", ""}) {
        SCOPED_TRACE(std::string("NO_COLOR=") + value);
        // Declared ahead of the terminal and the console, so the variable is in force for both
        // open and draw and is the last of the three to be destroyed.
        tessmoor::testing::EnvOverride no_color("NO_COLOR", std::string(value));
        Pty pty(12, 3);
        auto console = Console::open(on(pty));
        ASSERT_TRUE(console.has_value());
        pty.since_mark();
        ASSERT_TRUE((*console)->draw(frame).has_value());
        const std::string out = pty.since_mark();
        const std::vector<int> params = sgr_params(out);
        if (*value != '\0') {
            EXPECT_FALSE(has(params, is_colour)) << out;
            EXPECT_TRUE(has(params, [](int n) { return n == 7; })) << "the selected row is reverse video: " << out;
            EXPECT_TRUE(has(params, [](int n) { return n == 1; })) << "bold stays: " << out;
        } else {
            // Also guards the check above: it proves that the parser and is_colour do find colours
            // in this same frame when there are some.
            EXPECT_TRUE(has(params, is_colour)) << out;
        }
    }
}

TEST(Console, ReadsKeysThroughTheTerminal) {
    Pty pty(80, 24);
    auto opened = Console::open(on(pty));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    Console& console = **opened;

    // Types on the far side, so the bytes pass through the terminal's input handling. An error is
    // recorded as a failure and then becomes "no key", so the comparison fails instead of reading
    // a missing value.
    const auto key = [&](const std::string& bytes) -> std::optional<KeyEvent> {
        pty.type(bytes);
        auto k = console.poll_key(2s);
        EXPECT_TRUE(k.has_value());
        return k.value_or(std::nullopt);
    };
    EXPECT_EQ(key("q"), KeyEvent::character(U'q'));
    EXPECT_EQ(key("\x1bx"), KeyEvent::character(U'x', Modifiers{.alt = true}));
    // The next bytes are typed only after this poll has returned, so nothing can join the ESC and
    // turn it into an Alt combination.
    EXPECT_EQ(key("\x1b"), KeyEvent::key(KeyCode::Esc));
    EXPECT_EQ(key("\x1bOA"), KeyEvent::key(KeyCode::Up));    // known to the terminal description
    EXPECT_EQ(key("\x1b[B"), KeyEvent::key(KeyCode::Down));  // decoded by us
    EXPECT_EQ(key("\x1b[1;5A"), KeyEvent::key(KeyCode::Up, Modifiers{.ctrl = true}));
    EXPECT_EQ(key("\x1b[Z"), KeyEvent::key(KeyCode::BackTab, Modifiers{.shift = true}));
    EXPECT_EQ(key("\x03"), KeyEvent::character(U'c', Modifiers{.ctrl = true}));
    EXPECT_EQ(key("\r"), KeyEvent::key(KeyCode::Enter));
    EXPECT_EQ(key("\x7f"), KeyEvent::key(KeyCode::Backspace));
    EXPECT_EQ(key("\xC3\xA9"), KeyEvent::character(U'é'));
    EXPECT_EQ(key("S"), KeyEvent::character(U'S', Modifiers{.shift = true}));

    // Two keys in one read come out one per call.
    pty.type("ab");
    // Both letters came from a single write, so the second call must return the one left over, in
    // typing order.
    EXPECT_EQ(console.poll_key(2s).value(), KeyEvent::character(U'a'));
    EXPECT_EQ(console.poll_key(2s).value(), KeyEvent::character(U'b'));

    // Nothing typed: the wait ends empty.
    auto none = console.poll_key(30ms);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

TEST(HeadlessConsole, KeepsFramesAndHandsOutKeys) {
    HeadlessConsole headless(20, 5);
    EXPECT_EQ(headless.size(), (Size{20, 5}));
    Frame frame(20, 5);
    frame.set_string(0, 0, "hello", Style{});
    ASSERT_TRUE(headless.draw(frame).has_value());
    EXPECT_EQ(headless.frame().row_text(0).substr(0, 5), "hello");
    headless.push_key(KeyEvent::character(U'q'));
    // Keys and errors are handed out in the order they were pushed: q, then the error, then an
    // empty result once nothing is left.
    headless.push_error("terminal gone");
    EXPECT_EQ(headless.poll_key(100ms).value(), KeyEvent::character(U'q'));
    EXPECT_EQ(headless.poll_key(100ms).error(), "terminal gone");
    EXPECT_FALSE(headless.poll_key(100ms).value().has_value());
    headless.fail_draws("broken");
    EXPECT_EQ(headless.draw(frame).error(), "broken");
    // draw was called twice, but the refused one is not counted.
    EXPECT_EQ(headless.draws(), 1u);
}

}  // namespace
}  // namespace tessmoor::tui::term
