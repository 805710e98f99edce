// The console: the full-screen terminal the trader sees, and a headless stand-in with the same
// interface for tests. Both take a finished Frame per pass and hand out one key press at a time.
// On Linux the console is ncurses (wide-character build, console_posix.cpp); on Windows it is the
// Windows console (console_windows.cpp), with the same behaviour wherever both can have it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "term/frame.hpp"
#include "term/keys.hpp"

namespace tessmoor::tui::term {

struct Size {
    int width = 0;
    int height = 0;

    friend bool operator==(const Size&, const Size&) = default;
};

// What the application's loop needs from a console.
class Terminal {
public:
    virtual ~Terminal() = default;

    // The current size in cells; a Frame of this size fills the screen.
    virtual Size size() const = 0;
    // Shows `frame`. Cells outside the screen are not shown.
    virtual std::expected<void, std::string> draw(const Frame& frame) = 0;
    // Waits up to `timeout` for one key press. nullopt when none arrived in time (also when the
    // wait ended early for a resize: the next draw adapts to the new size).
    virtual std::expected<std::optional<KeyEvent>, std::string> poll_key(std::chrono::milliseconds timeout) = 0;
    // A wake-up any thread may ring (cheap, never blocking) to end a poll_key that is waiting,
    // early and without a key, so that a message is taken in at once rather than at the end of
    // the wait. It stays safe to ring after the terminal is gone. Empty: this terminal has none.
    virtual std::function<void()> waker() { return {}; }
};

// On Windows none of these apply and all are ignored: the console reads the process's standard
// input handle and draws on its standard output handle, has no terminal type, and gets Alt as a
// modifier of the key itself, so an ESC is Esc at once.
struct ConsoleOptions {
    int input_fd = 0;   // the terminal to read keys from
    int output_fd = 1;  // the terminal to draw on
    // Terminal type; empty uses the TERM environment variable.
    std::string term;
    // How long an ESC may wait for the key that makes it Alt+key.
    std::chrono::milliseconds escape_delay{25};
    // Draw without colours (bold and reverse video only). Unset: as no_colour_requested() says.
    // This one applies on Windows too.
    std::optional<bool> no_colour;
};

// Whether the trader asked for no colours: NO_COLOR set to anything but the empty text
// (no-color.org).
bool no_colour_requested();

// What the last draw() handed to the terminal.
struct DrawStats {
    std::size_t cells = 0;  // cells written (changed since the previous draw, or all on a full redraw)
    bool full = false;      // the whole screen was redrawn (first draw, size change, after a resize)
    bool flushed = false;   // output was sent to the terminal at all (false: not one byte written)
};

// The full-screen console on a real terminal.
//
// open() puts the terminal into raw mode (no echo, no line editing, no signals from Ctrl+C),
// switches to the alternate screen and hides the cursor. close() and the destructor give it
// back on every path, also while an exception unwinds: raw mode off, the main screen back, the
// cursor shown. The terminal library also restores the terminal if the process is ended by
// SIGINT or SIGTERM while the console is open. On Windows, open() also switches the output code
// page to UTF-8, and the console's modes, code page and screen are also given back at exit() and
// when Ctrl+Break, closing the console window, logoff or shutdown ends the process.
//
// draw() keeps the previous frame and hands the terminal only the cells that changed; when
// nothing changed it writes nothing at all. A frame of another size than the previous one, or
// the first draw after a resize, redraws everything. A console that hears of no resize (Wine's on
// a Unix terminal) is also redrawn whole once a second, so that what a smaller terminal cut off
// comes back.
//
// Only one Console may be open at a time in a process.
class Console final : public Terminal {
public:
    // Errors: not a terminal ("standard input is not a terminal", "standard output is not a
    // terminal"; on Windows: not a console), an unknown terminal type, another console already
    // open ("a console is already open"). Never ends the process.
    static std::expected<std::unique_ptr<Console>, std::string> open(const ConsoleOptions& options = {});

    ~Console() override;
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    Size size() const override;
    std::expected<void, std::string> draw(const Frame& frame) override;
    std::expected<std::optional<KeyEvent>, std::string> poll_key(std::chrono::milliseconds timeout) override;
    std::function<void()> waker() override;

    // Gives the terminal back now (idempotent); afterwards draw() and poll_key() fail.
    void close();
    bool is_open() const;

    const DrawStats& last_draw() const { return last_draw_; }
    std::size_t total_cells_written() const { return total_cells_; }

    struct Impl;

private:
    explicit Console(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
    DrawStats last_draw_;
    std::size_t total_cells_ = 0;
};

// A console without a terminal for tests: keeps the last frame drawn and hands out queued keys.
class HeadlessConsole final : public Terminal {
public:
    HeadlessConsole(int width, int height) : size_{width, height} {}

    Size size() const override { return size_; }
    // Keeps a copy of `frame` (read it back with frame()); counts the draws.
    std::expected<void, std::string> draw(const Frame& frame) override;
    // Returns the oldest queued key at once, or nullopt at once when the queue is empty (it never
    // waits); a queued error is returned once, in its turn.
    std::expected<std::optional<KeyEvent>, std::string> poll_key(std::chrono::milliseconds timeout) override;

    void resize(int width, int height) { size_ = Size{width, height}; }
    void push_key(KeyEvent key) { queue_.push_back(Item{key, {}}); }
    // Makes a later poll_key fail with `message`, as a broken terminal would.
    void push_error(std::string message) { queue_.push_back(Item{std::nullopt, std::move(message)}); }
    bool keys_pending() const { return !queue_.empty(); }

    const Frame& frame() const { return frame_; }
    std::size_t draws() const { return draws_; }
    // Makes later draws fail with `message` (empty: draws succeed again).
    void fail_draws(std::string message) { draw_error_ = std::move(message); }

private:
    struct Item {
        std::optional<KeyEvent> key;
        std::string error;
    };
    Size size_;
    Frame frame_;
    std::size_t draws_ = 0;
    std::string draw_error_;
    std::deque<Item> queue_;
};

}  // namespace tessmoor::tui::term
