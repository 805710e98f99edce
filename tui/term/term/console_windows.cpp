// The console on the Windows console: keyboard records in; VT sequences or console cells out.
//
// Keys are read as keyboard records (ReadConsoleInputW: virtual-key codes and the modifier state)
// and decoded by WindowsKeyDecoder, so that they mean what the same keys mean on a Linux
// terminal. Ctrl+C is a key, as in raw mode on a terminal: processed input is off, and a Ctrl+C
// that still comes as a signal (Wine's console on a Unix terminal) is put back as the key.
//
// Frames go out in one of two ways, chosen at open():
// - VT, where the console takes the VT output mode (Windows 10 and later, Windows Terminal):
//   escape sequences (vt_writer.hpp) in one WriteConsoleW per draw, on the alternate screen
//   (ESC[?1049h) of the standard output.
// - Cells, where it does not (the legacy Windows console) and under Wine, whose console takes the
//   mode but writes the sequences as text: a screen buffer of our own, made the active one while
//   the console is open (the classic alternate screen), written with WriteConsoleOutputW
//   (win32_cells.hpp), one rectangle per draw.
//
// The console's modes, output code page, cursor and active screen buffer are saved at open() and
// put back by close(), by the destructor, at exit(), and by a console control handler when
// Ctrl+Break, closing the console window, logging off or shutting down ends the process while
// the console is open.
#include "term/console.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "term/vt_writer.hpp"
#include "term/win32_cells.hpp"
#include "term/windows_keys.hpp"

#include <windows.h>

namespace tessmoor::tui::term {

namespace {

static_assert(win32::kForegroundBlue == FOREGROUND_BLUE && win32::kForegroundGreen == FOREGROUND_GREEN &&
              win32::kForegroundRed == FOREGROUND_RED && win32::kForegroundIntensity == FOREGROUND_INTENSITY);
static_assert(win32::kBackgroundBlue == BACKGROUND_BLUE && win32::kBackgroundGreen == BACKGROUND_GREEN &&
              win32::kBackgroundRed == BACKGROUND_RED && win32::kBackgroundIntensity == BACKGROUND_INTENSITY);
static_assert(win32::kLeadingByte == COMMON_LVB_LEADING_BYTE && win32::kTrailingByte == COMMON_LVB_TRAILING_BYTE);

constexpr DWORD kVtOutput = ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;

// Wine's console on a Unix terminal is given the terminal's size once, when it starts, and hears of
// no resize after that: the window size stays, and no WINDOW_BUFFER_SIZE_EVENT comes. What the
// terminal cut off while it was smaller would stay missing once it is large again, since only
// changed cells are written; so there the whole screen is written again this often (the console
// sends every cell it is handed on to the terminal).
constexpr std::chrono::seconds kFixedSizeRepaint{1};

// One console per process: the console's modes are the process's.
std::atomic<bool> g_console_open{false};

// What must be put back, shared with the control handler (which runs on a thread of its own)
// and the exit hook. Guarded by g_lock; `active` while the console is taken.
struct Saved {
    HANDLE in = nullptr;
    HANDLE out = nullptr;     // the standard output's screen buffer
    HANDLE screen = nullptr;  // our own screen buffer (cells), null for VT
    DWORD in_mode = 0;
    DWORD out_mode = 0;
    UINT code_page = 0;
    WORD defaults = 0x07;  // the console's colours when opened
    CONSOLE_CURSOR_INFO cursor{25, TRUE};
    bool vt = false;
    bool active = false;
};
SRWLOCK g_lock = SRWLOCK_INIT;
Saved g_saved;

// Takes g_lock, waiting at most `patience_ms` (a thread that held it may have been ended while
// the process exits); reports whether it holds it.
bool lock_for(DWORD patience_ms) {
    const ULONGLONG until = GetTickCount64() + patience_ms;
    while (!TryAcquireSRWLockExclusive(&g_lock)) {
        if (GetTickCount64() >= until) return false;
        Sleep(1);
    }
    return true;
}

class Locked {
public:
    Locked() { AcquireSRWLockExclusive(&g_lock); }
    ~Locked() { ReleaseSRWLockExclusive(&g_lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// Hands UTF-8 text to the console as UTF-16 (independent of the output code page): one call
// carries it all unless the console takes it in parts.
bool write_console(HANDLE out, std::string_view utf8) {
    const std::wstring text = widen(utf8);
    const wchar_t* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 20));
        if (!WriteConsoleW(out, data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        left -= written;
    }
    return true;
}

// Blanks a screen buffer in the given colours (a console that does not repaint the screen when
// the active buffer changes back, such as Wine's on a Unix terminal, then leaves no trading data
// behind).
void blank(HANDLE screen, WORD attributes) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(screen, &info)) return;
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    DWORD done = 0;
    FillConsoleOutputCharacterW(screen, L' ', cells, COORD{0, 0}, &done);
    FillConsoleOutputAttribute(screen, attributes, cells, COORD{0, 0}, &done);
}

// Puts the console back as it was; g_lock held. Idempotent. Our screen buffer stays open (the
// console closes it, or the process's end does).
void restore_locked() {
    if (!g_saved.active) return;
    g_saved.active = false;
    if (g_saved.vt) {
        write_console(g_saved.out, vt::kLeaveFullScreen);
    } else {
        if (g_saved.screen != nullptr) blank(g_saved.screen, g_saved.defaults);
        SetConsoleActiveScreenBuffer(g_saved.out);
    }
    // The cursor as it was (a console may hide it when the active buffer changes back).
    SetConsoleCursorInfo(g_saved.out, &g_saved.cursor);
    SetConsoleMode(g_saved.out, g_saved.out_mode);
    SetConsoleMode(g_saved.in, g_saved.in_mode);
    if (g_saved.code_page != 0) SetConsoleOutputCP(g_saved.code_page);
}

// Ctrl+C raised as a signal while the console is open: a console that still does so (Wine's on a
// Unix terminal, where the terminal turns the key into SIGINT; another process sending the
// event) gets it back into the input as the key press it was, since in raw mode Ctrl+C is a key.
// g_lock held.
bool ctrl_c_as_key_locked() {
    if (!g_saved.active) return false;
    INPUT_RECORD record{};
    record.EventType = KEY_EVENT;
    KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    key.bKeyDown = TRUE;
    key.wRepeatCount = 1;
    key.wVirtualKeyCode = 'C';
    key.wVirtualScanCode = 0x2E;
    key.uChar.UnicodeChar = 0x03;
    key.dwControlKeyState = LEFT_CTRL_PRESSED;
    DWORD written = 0;
    return WriteConsoleInputW(g_saved.in, &record, 1, &written) && written == 1;
}

// Ctrl+Break, the console window closed, logoff, shutdown: the process is about to end, so the
// console is given back first. The event then goes on to the default handler, which ends the
// process as it would have.
BOOL WINAPI on_console_event(DWORD event) {
    const bool locked = lock_for(2000);
    const bool handled = event == CTRL_C_EVENT && ctrl_c_as_key_locked();
    if (!handled) restore_locked();
    if (locked) ReleaseSRWLockExclusive(&g_lock);
    return handled ? TRUE : FALSE;
}

void at_exit() {
    const bool locked = lock_for(2000);
    restore_locked();
    if (locked) ReleaseSRWLockExclusive(&g_lock);
}

struct BufferInfo {
    Size window;  // the visible window
    SMALL_RECT rect{};
    COORD buffer{};  // the whole buffer, scroll-back included
    WORD attributes = 0;
};

std::optional<BufferInfo> buffer_info(HANDLE h) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(h, &info)) return std::nullopt;
    return BufferInfo{Size{std::max(0, info.srWindow.Right - info.srWindow.Left + 1),
                           std::max(0, info.srWindow.Bottom - info.srWindow.Top + 1)},
                      info.srWindow, info.dwSize, info.wAttributes};
}

HANDLE new_screen_buffer() {
    const HANDLE h = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                               nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// Wine's console takes the VT output mode but writes the sequences as text (its console keeps
// no VT parser), so under Wine the console draws with cells. Trying the mode out on a hidden
// screen buffer instead is no way to tell: several Windows 10 consoles send what is written to
// an inactive buffer to the active one (microsoft/terminal#290).
bool running_on_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Makes our screen buffer exactly as large as its window, so that nothing can scroll and the
// window shows the cells we write. False when the console refused.
bool fit_buffer(HANDLE screen) {
    const auto info = buffer_info(screen);
    if (!info) return false;
    const Size w = info->window;
    if (w.width <= 0 || w.height <= 0) return false;
    if (info->buffer.X == w.width && info->buffer.Y == w.height && info->rect.Left == 0 && info->rect.Top == 0)
        return true;
    const SMALL_RECT origin{0, 0, static_cast<SHORT>(w.width - 1), static_cast<SHORT>(w.height - 1)};
    SetConsoleWindowInfo(screen, TRUE, &origin);
    return SetConsoleScreenBufferSize(screen, COORD{static_cast<SHORT>(w.width), static_cast<SHORT>(w.height)}) !=
           FALSE;
}

}  // namespace

// The console's wake-up: an auto-reset event that poll_key waits on beside the console input.
// Held by every waker handed out, it outlives the console: a worker that rings after the loop
// ended sets an event nobody waits on, which harms nothing.
class WakeEvent {
public:
    static std::shared_ptr<WakeEvent> open() {
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (event == nullptr) return nullptr;
        return std::shared_ptr<WakeEvent>(new WakeEvent(event));
    }
    ~WakeEvent() { CloseHandle(event_); }
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    HANDLE handle() const { return event_; }
    void ring() { SetEvent(event_); }

private:
    explicit WakeEvent(HANDLE event) : event_(event) {}
    HANDLE event_;
};

struct Console::Impl {
    HANDLE in = nullptr;
    std::shared_ptr<WakeEvent> wake;  // null when no event could be made: poll_key waits on input alone
    HANDLE out = nullptr;             // standard output
    HANDLE screen = nullptr;          // where we draw: `out` (VT) or our own buffer (cells)
    bool vt = false;
    WORD defaults = 0x07;    // the console's colours when opened (cells)
    bool no_colour = false;  // NO_COLOR: frames are drawn through without_colours()
    bool open = false;
    WindowsKeyDecoder decoder;
    std::deque<KeyEvent> ready;  // keys read in one batch of records, handed out one per call
    Frame previous;
    bool have_previous = false;
    bool force_full = false;
    Size drawn_on;  // the window size at the last draw
    // The console keeps the size it started with whatever the terminal does (Wine): the whole
    // screen is redrawn every kFixedSizeRepaint.
    bool fixed_size = false;
    std::chrono::steady_clock::time_point last_full{};

    ~Impl() { shut(); }

    void shut() {
        if (!open) return;
        open = false;
        {
            Locked lock;
            restore_locked();
            g_saved.screen = nullptr;
        }
        SetConsoleCtrlHandler(on_console_event, FALSE);
        if (!vt && screen != nullptr) CloseHandle(screen);
        screen = nullptr;
        g_console_open = false;
    }

    // Open, and not given back behind our back by the control handler.
    bool usable() const {
        if (!open) return false;
        Locked lock;
        return g_saved.active;
    }

    struct Written {
        std::size_t cells = 0;
        bool flushed = false;
    };

    std::expected<Written, std::string> draw_vt(const Frame& frame, Size window, bool full) {
        const vt::FrameBytes bytes = vt::render(full ? nullptr : &previous, frame, window.width, window.height);
        if (bytes.bytes.empty()) return Written{};
        Locked lock;
        if (!g_saved.active) return std::unexpected(std::string("the console is closed"));
        if (!write_console(screen, bytes.bytes)) return std::unexpected(std::string("cannot write to the terminal"));
        return Written{bytes.cells, true};
    }

    std::expected<Written, std::string> draw_cells(const Frame& frame, Size window, bool full) {
        const win32::CellBlock block =
            win32::cell_update(full ? nullptr : &previous, frame, window.width, window.height, defaults);
        if (block.empty()) return Written{};
        {
            Locked lock;
            if (!g_saved.active) return std::unexpected(std::string("the console is closed"));
            const auto info = buffer_info(screen);
            if (!info) return std::unexpected(std::string("cannot write to the terminal"));
            SMALL_RECT region{static_cast<SHORT>(info->rect.Left + block.x),
                              static_cast<SHORT>(info->rect.Top + block.y),
                              static_cast<SHORT>(info->rect.Left + block.x + block.width - 1),
                              static_cast<SHORT>(info->rect.Top + block.y + block.height - 1)};
            std::vector<CHAR_INFO> cells(block.cells.size());
            for (std::size_t i = 0; i < cells.size(); ++i) {
                cells[i].Char.UnicodeChar = static_cast<WCHAR>(block.cells[i].ch);
                cells[i].Attributes = block.cells[i].attributes;
            }
            if (!WriteConsoleOutputW(screen, cells.data(),
                                     COORD{static_cast<SHORT>(block.width), static_cast<SHORT>(block.height)},
                                     COORD{0, 0}, &region))
                return std::unexpected(std::string("cannot write to the terminal"));
        }
        return Written{block.changed, true};
    }
};

Console::Console(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Console::~Console() {
    close();
}

std::expected<std::unique_ptr<Console>, std::string> Console::open(const ConsoleOptions& options) {
    // Windows: the process's standard handles, whatever the options name; only no_colour applies.
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD in_mode = 0;
    DWORD out_mode = 0;
    if (in == nullptr || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &in_mode))
        return std::unexpected(std::string("standard input is not a terminal"));
    if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &out_mode))
        return std::unexpected(std::string("standard output is not a terminal"));
    if (g_console_open.exchange(true)) return std::unexpected(std::string("a console is already open"));
    const auto fail = [](const char* message) {
        g_console_open = false;
        return std::unexpected(std::string(message));
    };

    auto impl = std::make_unique<Impl>();
    impl->in = in;
    impl->out = out;
    const auto out_info = buffer_info(out);
    if (out_info) impl->defaults = out_info->attributes & 0xFF;
    impl->no_colour = options.no_colour.value_or(no_colour_requested());

    // Input: key records as they come (no line editing, no echo, Ctrl+C a key rather than a
    // signal), window size changes reported, virtual-key codes rather than VT input sequences,
    // no mouse, and no quick-edit selection, which would stop the screen while text is selected.
    if (!SetConsoleMode(in, ENABLE_WINDOW_INPUT | ENABLE_EXTENDED_FLAGS) && !SetConsoleMode(in, ENABLE_WINDOW_INPUT))
        return fail("cannot put the console into raw mode");
    const UINT code_page = GetConsoleOutputCP();
    SetConsoleOutputCP(CP_UTF8);  // for text written as bytes; the console itself writes UTF-16

    // Output: VT sequences interpreted, no automatic wrap at the right edge (the lower-right cell
    // must not scroll the screen), a line feed only a line feed. A console that refuses the mode
    // (the legacy Windows console), and Wine's, draw with cells on a screen buffer of our own.
    impl->fixed_size = running_on_wine();
    impl->vt = !impl->fixed_size &&
               (SetConsoleMode(out, kVtOutput | DISABLE_NEWLINE_AUTO_RETURN) || SetConsoleMode(out, kVtOutput));
    if (impl->vt) {
        impl->screen = out;
    } else {
        impl->screen = new_screen_buffer();
        if (impl->screen == nullptr) {
            SetConsoleMode(in, in_mode);
            SetConsoleOutputCP(code_page);
            return fail("cannot create a console screen buffer");
        }
        SetConsoleMode(impl->screen, ENABLE_PROCESSED_OUTPUT);
        const CONSOLE_CURSOR_INFO hidden{25, FALSE};
        SetConsoleCursorInfo(impl->screen, &hidden);
        SetConsoleTextAttribute(impl->screen, impl->defaults);
    }

    CONSOLE_CURSOR_INFO cursor{25, TRUE};
    GetConsoleCursorInfo(out, &cursor);
    {
        Locked lock;
        g_saved = Saved{
            in,       out, impl->vt ? nullptr : impl->screen, in_mode, out_mode, code_page, impl->defaults, cursor,
            impl->vt, true};
    }
    static const bool exit_hook = std::atexit(at_exit) == 0;
    (void)exit_hook;
    SetConsoleCtrlHandler(on_console_event, TRUE);
    impl->wake = WakeEvent::open();
    impl->open = true;

    bool entered = false;
    {
        Locked lock;
        if (impl->vt) {
            entered = write_console(out, vt::kEnterFullScreen);
        } else {
            entered = SetConsoleActiveScreenBuffer(impl->screen) != FALSE;
            fit_buffer(impl->screen);
        }
    }
    if (!entered) {
        impl->shut();
        return std::unexpected(std::string("cannot write to the terminal"));
    }
    return std::unique_ptr<Console>(new Console(std::move(impl)));
}

void Console::close() {
    if (impl_) impl_->shut();
}

bool Console::is_open() const {
    return impl_ && impl_->usable();
}

Size Console::size() const {
    if (!is_open()) return Size{};
    const auto info = buffer_info(impl_->screen);
    return info ? info->window : Size{};
}

std::expected<void, std::string> Console::draw(const Frame& given) {
    if (!impl_ || !impl_->open) return std::unexpected(std::string("the console is closed"));
    Impl& d = *impl_;
    const std::optional<Frame> plain = d.no_colour ? std::optional<Frame>(without_colours(given)) : std::nullopt;
    const Frame& frame = plain ? *plain : given;
    // Our own buffer follows its window: a resized window may have left scroll-back behind.
    bool refit = false;
    if (!d.vt) {
        const auto info = buffer_info(d.screen);
        refit = info && (info->buffer.X != info->window.width || info->buffer.Y != info->window.height ||
                         info->rect.Left != 0 || info->rect.Top != 0);
        if (refit) fit_buffer(d.screen);
    }
    const auto info = buffer_info(d.screen);
    const Size window = info ? info->window : Size{};
    const auto now = std::chrono::steady_clock::now();
    const bool repaint_due = d.fixed_size && now - d.last_full >= kFixedSizeRepaint;
    const bool full = !d.have_previous || d.force_full || refit || d.previous.width() != frame.width() ||
                      d.previous.height() != frame.height() || window != d.drawn_on || repaint_due;
    auto written = d.vt ? d.draw_vt(frame, window, full) : d.draw_cells(frame, window, full);
    if (!written) return std::unexpected(written.error());
    last_draw_ = DrawStats{written->cells, full, written->flushed};
    total_cells_ += written->cells;
    // Nothing written means nothing on screen changed: the kept frame is already this one.
    if (written->cells > 0 || full) d.previous = frame;
    d.have_previous = true;
    d.force_full = false;
    d.drawn_on = window;
    if (full) d.last_full = now;
    return {};
}

std::function<void()> Console::waker() {
    if (!impl_ || !impl_->wake) return {};
    return [wake = impl_->wake] { wake->ring(); };
}

std::expected<std::optional<KeyEvent>, std::string> Console::poll_key(std::chrono::milliseconds timeout) {
    if (!is_open()) return std::unexpected(std::string("the console is closed"));
    Impl& d = *impl_;
    const auto take = [&d]() -> std::optional<KeyEvent> {
        if (d.ready.empty()) return std::nullopt;
        const KeyEvent key = d.ready.front();
        d.ready.pop_front();
        return key;
    };
    if (auto key = take()) return key;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const DWORD wait = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, 1 << 30));
        // The console input and the wake-up together; a message ends the wait without a key.
        const HANDLE handles[2] = {d.in, d.wake ? d.wake->handle() : nullptr};
        const DWORD r = WaitForMultipleObjects(d.wake ? 2 : 1, handles, FALSE, wait);
        if (r == WAIT_TIMEOUT) return std::optional<KeyEvent>{};
        if (r == WAIT_OBJECT_0 + 1) return std::optional<KeyEvent>{};
        if (r != WAIT_OBJECT_0) return std::unexpected(std::string("cannot read from the terminal"));

        DWORD available = 0;
        if (!GetNumberOfConsoleInputEvents(d.in, &available))
            return std::unexpected(std::string("cannot read from the terminal"));
        if (available == 0) {
            // Signalled with nothing to read: do not spin on it.
            if (Clock::now() >= deadline) return std::optional<KeyEvent>{};
            Sleep(1);
            continue;
        }
        INPUT_RECORD records[64];
        DWORD count = 0;
        if (!ReadConsoleInputW(d.in, records, static_cast<DWORD>(std::size(records)), &count))
            return std::unexpected(std::string("cannot read from the terminal"));
        bool resized = false;
        for (DWORD i = 0; i < count; ++i) {
            const INPUT_RECORD& record = records[i];
            if (record.EventType == KEY_EVENT) {
                const KEY_EVENT_RECORD& k = record.Event.KeyEvent;
                const WindowsKeyRecord fields{.key_down = k.bKeyDown != FALSE,
                                              .repeat_count = k.wRepeatCount,
                                              .virtual_key = k.wVirtualKeyCode,
                                              .unicode_char = static_cast<char16_t>(k.uChar.UnicodeChar),
                                              .control_key_state = k.dwControlKeyState};
                if (auto key = d.decoder.feed(fields)) d.ready.push_back(*key);
            } else if (record.EventType == WINDOW_BUFFER_SIZE_EVENT) {
                resized = true;
            }
            // Focus, menu and mouse records are no keys.
        }
        if (resized) d.force_full = true;
        if (auto key = take()) return key;
        if (resized) return std::optional<KeyEvent>{};  // no key; the caller draws the new size at once
        if (Clock::now() >= deadline) return std::optional<KeyEvent>{};
    }
}

}  // namespace tessmoor::tui::term
