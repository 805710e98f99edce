// The console on a POSIX terminal, through ncurses (wide-character build).
#include "term/console.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#include "term/terminfo.hpp"
#include "term/utf8.hpp"

#define NCURSES_NOMACROS 1
#include <ncursesw/curses.h>

namespace tessmoor::tui::term {

namespace {

// ncurses keeps one current screen per process; two consoles would fight over it.
std::atomic<bool> g_console_open{false};

std::string fd_name(int fd, int standard_fd, const char* standard) {
    return fd == standard_fd ? std::string(standard) : "file descriptor " + std::to_string(fd);
}

bool codeset_is_utf8() {
    const char* cs = nl_langinfo(CODESET);
    return cs != nullptr && (std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf8") == 0);
}

// The screen shows box drawing and arrows, and symbols may be any text: the console needs a UTF-8
// character type. Take the user's locale when it is UTF-8, else the always-present C.UTF-8.
void ensure_utf8_ctype() {
    if (codeset_is_utf8()) return;
    if (std::setlocale(LC_CTYPE, "") != nullptr && codeset_is_utf8()) return;
    std::setlocale(LC_CTYPE, "C.UTF-8");
}

// The console's wake-up: a pipe that poll_key waits on beside the terminal. A ring writes one byte
// unless one is already unread, so that a storm of messages costs one write per pass. Held by
// every waker handed out, it outlives the console: a worker that rings after the loop ended
// writes into a pipe nobody reads, which harms nothing.
class WakePipe {
public:
    static std::shared_ptr<WakePipe> open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
        return std::shared_ptr<WakePipe>(new WakePipe(fds[0], fds[1]));
    }
    ~WakePipe() {
        ::close(read_fd_);
        ::close(write_fd_);
    }
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    int read_fd() const { return read_fd_; }

    void ring() {
        if (rung_.exchange(true)) return;
        const char byte = 1;
        // Full (EAGAIN) means already readable: the wait ends anyway.
        [[maybe_unused]] const auto n = ::write(write_fd_, &byte, 1);
    }

    // Read empty first, then open to the next ring: a ring skipped in between was for a message
    // sent before it, which the loop takes in after this returns.
    void drain() {
        char buffer[64];
        while (::read(read_fd_, buffer, sizeof buffer) > 0) {
        }
        rung_.store(false);
    }

private:
    WakePipe(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}

    int read_fd_;
    int write_fd_;
    std::atomic<bool> rung_{false};
};

}  // namespace

struct Console::Impl {
    SCREEN* screen = nullptr;
    FILE* in = nullptr;
    FILE* out = nullptr;
    int input_fd = 0;
    std::shared_ptr<WakePipe> wake;  // null when no pipe could be made: poll_key waits as before
    KeyDecoder decoder;
    Frame previous;
    bool have_previous = false;
    bool force_full = false;
    int colors = 0;          // 0: no colour at all
    bool no_colour = false;  // NO_COLOR: frames are drawn through without_colours()
    bool default_colors = false;
    std::map<std::pair<short, short>, short> pairs;
    short next_pair = 1;

    explicit Impl(std::chrono::milliseconds escape_delay) : decoder(escape_delay) {}

    ~Impl() { shut(); }

    void shut() {
        if (screen == nullptr) return;
        set_term(screen);
        curs_set(1);
        endwin();
        delscreen(screen);
        screen = nullptr;
        if (out != nullptr) std::fclose(out);
        if (in != nullptr) std::fclose(in);
        out = in = nullptr;
        g_console_open = false;
    }

    // Palette index of a colour, or -1 for the terminal's default; `bold` is set where an
    // 8-colour terminal shows the bright variant as bold.
    short index(Color c, bool foreground, bool& bold) const {
        switch (c) {
            case Color::Reset:
                if (default_colors) return -1;
                return foreground ? COLOR_WHITE : COLOR_BLACK;
            case Color::Black: return COLOR_BLACK;
            case Color::Red: return COLOR_RED;
            case Color::Green: return COLOR_GREEN;
            case Color::Yellow: return COLOR_YELLOW;
            case Color::Blue: return COLOR_BLUE;
            case Color::Magenta: return COLOR_MAGENTA;
            case Color::Cyan: return COLOR_CYAN;
            case Color::Gray: return COLOR_WHITE;
            case Color::DarkGray:
                if (colors >= 16) return 8;
                if (foreground) bold = true;
                return COLOR_BLACK;
            case Color::White:
                if (colors >= 16) return 15;
                if (foreground) bold = true;
                return COLOR_WHITE;
        }
        return -1;
    }

    // The colour pair for a style, made on first use. Out of pairs: the default pair.
    short pair_for(short fg, short bg) {
        if (fg == -1 && bg == -1) return 0;
        const auto key = std::make_pair(fg, bg);
        if (auto it = pairs.find(key); it != pairs.end()) return it->second;
        if (next_pair >= COLOR_PAIRS || init_pair(next_pair, fg, bg) != OK) return 0;
        pairs.emplace(key, next_pair);
        return next_pair++;
    }

    void put_cell(int x, int y, const Cell& cell) {
        wchar_t text[CCHARW_MAX + 1] = {};
        int n = 0;
        std::size_t pos = 0;
        while (pos < cell.symbol.size() && n < CCHARW_MAX - 1) {
            char32_t cp = utf8::decode(cell.symbol, pos);
            if (utf8::is_control(cp)) cp = utf8::kReplacement;
            if (n == 0 && char_width(cp) == 0) text[n++] = L' ';  // a lone mark needs a base
            text[n++] = static_cast<wchar_t>(cp);
        }
        if (n == 0) text[n++] = L' ';
        attr_t attrs = A_NORMAL;
        short pair = 0;
        bool bold = cell.style.bold;
        if (colors >= 8) {
            const short f = index(cell.style.fg, true, bold);
            const short b = index(cell.style.bg, false, bold);
            pair = pair_for(f, b);
        } else if (cell.style.bg != Color::Reset && cell.style.bg != Color::Black) {
            attrs |= A_REVERSE;  // no colours: a coloured background still stands out
        }
        if (bold) attrs |= A_BOLD;
        if (cell.style.reverse) attrs ^= A_REVERSE;
        cchar_t cc;
        setcchar(&cc, text, attrs, pair, nullptr);
        mvwadd_wch(stdscr, y, x, &cc);  // the lower-right cell reports ERR yet is drawn
    }

    void define_modified_keys() {
        struct Name {
            const char* cap;
            KeyCode code;
        };
        static constexpr Name kNames[] = {
            {"kUP", KeyCode::Up},        {"kDN", KeyCode::Down},   {"kLFT", KeyCode::Left},  {"kRIT", KeyCode::Right},
            {"kHOM", KeyCode::Home},     {"kEND", KeyCode::End},   {"kDC", KeyCode::Delete}, {"kIC", KeyCode::Insert},
            {"kNXT", KeyCode::PageDown}, {"kPRV", KeyCode::PageUp}};
        for (const Name& name : kNames) {
            for (int suffix = 2; suffix <= 8; ++suffix) {
                const std::string cap = name.cap + std::to_string(suffix);
                char* seq = tigetstr(cap.c_str());
                if (seq == nullptr || seq == reinterpret_cast<char*>(-1)) continue;
                const int code = key_defined(seq);
                if (code <= 0) continue;
                const int bits = suffix - 1;
                decoder.define_keycode(code, KeyEvent::key(name.code, Modifiers{.shift = (bits & 1) != 0,
                                                                                .alt = (bits & 2) != 0,
                                                                                .ctrl = (bits & 4) != 0}));
            }
        }
    }
};

Console::Console(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Console::~Console() {
    close();
}

std::expected<std::unique_ptr<Console>, std::string> Console::open(const ConsoleOptions& options) {
    if (!isatty(options.input_fd))
        return std::unexpected(fd_name(options.input_fd, 0, "standard input") + " is not a terminal");
    if (!isatty(options.output_fd))
        return std::unexpected(fd_name(options.output_fd, 1, "standard output") + " is not a terminal");
    std::string term = options.term;
    if (term.empty()) {
        const char* env = std::getenv("TERM");
        if (env == nullptr || *env == '\0') return std::unexpected(std::string("TERM is not set"));
        term = env;
    }
    if (g_console_open.exchange(true)) return std::unexpected(std::string("a console is already open"));

    if (auto problem = detail::check_terminal_type(term, options.output_fd)) {
        g_console_open = false;
        return std::unexpected(*problem);
    }
    ensure_utf8_ctype();
    auto impl = std::make_unique<Impl>(options.escape_delay);
    impl->input_fd = options.input_fd;
    // Own descriptors, so that closing the console never closes the caller's standard streams.
    const int in_fd = dup(options.input_fd);
    const int out_fd = dup(options.output_fd);
    impl->in = in_fd >= 0 ? fdopen(in_fd, "r") : nullptr;
    impl->out = out_fd >= 0 ? fdopen(out_fd, "w") : nullptr;
    if (impl->in == nullptr || impl->out == nullptr) {
        const std::string err = std::strerror(errno);
        if (impl->in != nullptr)
            std::fclose(impl->in);
        else if (in_fd >= 0)
            ::close(in_fd);
        if (impl->out != nullptr)
            std::fclose(impl->out);
        else if (out_fd >= 0)
            ::close(out_fd);
        impl->in = impl->out = nullptr;
        g_console_open = false;
        return std::unexpected("cannot open the terminal: " + err);
    }
    // newterm, unlike initscr, reports a terminal it cannot use instead of ending the process.
    impl->screen = newterm(term.c_str(), impl->out, impl->in);
    if (impl->screen == nullptr) {
        std::fclose(impl->out);
        std::fclose(impl->in);
        impl->in = impl->out = nullptr;
        g_console_open = false;
        return std::unexpected("cannot use terminal type '" + term + "'");
    }
    set_term(impl->screen);
    set_escdelay(static_cast<int>(options.escape_delay.count()));
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    meta(stdscr, TRUE);
    intrflush(stdscr, FALSE);
    leaveok(stdscr, TRUE);
    curs_set(0);
    impl->no_colour = options.no_colour.value_or(no_colour_requested());
    // Without start_color the library sends no colour sequences at all.
    if (!impl->no_colour && has_colors() && start_color() == OK) {
        impl->colors = COLORS;
        impl->default_colors = use_default_colors() == OK;
    }
    impl->define_modified_keys();
    impl->wake = WakePipe::open();
    // Enter the alternate screen and start from a blank one the library knows about.
    werase(stdscr);
    wrefresh(stdscr);
    return std::unique_ptr<Console>(new Console(std::move(impl)));
}

void Console::close() {
    if (impl_) impl_->shut();
}

bool Console::is_open() const {
    return impl_ && impl_->screen != nullptr;
}

Size Console::size() const {
    if (!is_open()) return Size{};
    return Size{getmaxx(stdscr), getmaxy(stdscr)};
}

std::expected<void, std::string> Console::draw(const Frame& given) {
    if (!is_open()) return std::unexpected(std::string("the console is closed"));
    Impl& d = *impl_;
    const std::optional<Frame> plain = d.no_colour ? std::optional<Frame>(without_colours(given)) : std::nullopt;
    const Frame& frame = plain ? *plain : given;
    const bool full = !d.have_previous || d.force_full || d.previous.width() != frame.width() ||
                      d.previous.height() != frame.height();
    if (full) {
        werase(stdscr);
        clearok(curscr, TRUE);  // repaint the glass too: after a resize it holds anything
    }
    const int rows = std::min(frame.height(), getmaxy(stdscr));
    const int cols = std::min(frame.width(), getmaxx(stdscr));
    std::size_t written = 0;
    const Cell blank{};
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            const Cell& cell = frame.cell(x, y);
            if (cell.is_continuation()) continue;  // covered by the wide character before it
            if (full ? cell == blank : cell == d.previous.cell(x, y)) continue;
            d.put_cell(x, y, cell);
            ++written;
        }
    }
    last_draw_ = DrawStats{written, full, false};
    if (written > 0 || full) {
        wnoutrefresh(stdscr);
        if (doupdate() == ERR) return std::unexpected(std::string("cannot write to the terminal"));
        last_draw_.flushed = true;
    }
    total_cells_ += written;
    // Nothing written means nothing on screen changed: the kept frame is already this one.
    if (written > 0 || full) d.previous = frame;
    d.have_previous = true;
    d.force_full = false;
    return {};
}

std::function<void()> Console::waker() {
    if (!impl_ || !impl_->wake) return {};
    return [wake = impl_->wake] { wake->ring(); };
}

std::expected<std::optional<KeyEvent>, std::string> Console::poll_key(std::chrono::milliseconds timeout) {
    if (!is_open()) return std::unexpected(std::string("the console is closed"));
    Impl& d = *impl_;
    using Clock = KeyDecoder::Clock;
    if (auto key = d.decoder.next()) return key;
    const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    int early_errors = 0;
    bool woken = false;
    while (true) {
        auto now = Clock::now();
        // A held ESC is settled at its own deadline, even when that lies a little past ours.
        const auto target = d.decoder.deadline().value_or(deadline);
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(target - now, Clock::duration::zero()));
        const int wait_ms = static_cast<int>(std::min<long long>(wait.count(), 1 << 30));
        wint_t wc = 0;
        int r = ERR;
        if (d.wake) {
            // What the library holds already comes first; then the keyboard and the wake-up are
            // waited on together, and the library reads what the keyboard sent without waiting.
            wtimeout(stdscr, 0);
            r = wget_wch(stdscr, &wc);
            if (r == ERR) {
                pollfd fds[2] = {{d.input_fd, POLLIN, 0}, {d.wake->read_fd(), POLLIN, 0}};
                const int n = ::poll(fds, 2, wait_ms);
                now = Clock::now();
                if (n > 0 && (fds[1].revents & POLLIN) != 0) {
                    d.wake->drain();
                    woken = true;
                }
                if (n > 0 && (fds[0].revents & POLLIN) != 0) continue;  // read on the next turn
                if (n > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
                    return std::unexpected(std::string("the terminal closed"));
                if (n < 0 && errno != EINTR && ++early_errors > 1000)
                    return std::unexpected(std::string("cannot read from the terminal"));
                // A signal (a resize, which the library reports on the next read), a held ESC's
                // deadline, a message, or the end of the wait.
                d.decoder.advance(now);
                if (auto key = d.decoder.next()) return key;
                if (d.decoder.deadline()) continue;
                if (woken || now >= deadline) return std::optional<KeyEvent>{};
                continue;
            }
            now = Clock::now();
        } else {
            wtimeout(stdscr, wait_ms);
            r = wget_wch(stdscr, &wc);
            now = Clock::now();
            if (r == ERR) {
                d.decoder.advance(now);
                if (auto key = d.decoder.next()) return key;
                if (now >= deadline && !d.decoder.deadline()) return std::optional<KeyEvent>{};
                if (now + std::chrono::milliseconds(1) < target) {
                    // Returned before its time without a key: a signal, or the terminal is gone.
                    pollfd pfd{d.input_fd, POLLIN, 0};
                    if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
                        return std::unexpected(std::string("the terminal closed"));
                    if (++early_errors > 1000) return std::unexpected(std::string("cannot read from the terminal"));
                }
                continue;
            }
        }
        early_errors = 0;
        if (r == KEY_CODE_YES) {
            if (wc == KEY_RESIZE) {
                d.force_full = true;
                return std::optional<KeyEvent>{};  // no key; the caller draws the new size at once
            }
            d.decoder.feed_keycode(static_cast<int>(wc), now);
        } else {
            d.decoder.feed_char(static_cast<char32_t>(wc), now);
        }
        if (auto key = d.decoder.next()) return key;
        if (now >= deadline && !d.decoder.deadline()) return std::optional<KeyEvent>{};
        if (woken && !d.decoder.deadline()) return std::optional<KeyEvent>{};
    }
}

}  // namespace tessmoor::tui::term
