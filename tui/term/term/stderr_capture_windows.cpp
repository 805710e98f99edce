// Standard error held back while the console is full-screen (Windows).
//
// Both ways a program writes to standard error are routed: the C runtime's descriptor (2 for
// the `stderr` FILE, std::cerr and _write(2, ...)) and, when that descriptor is 2, the Win32
// standard error handle (GetStdHandle(STD_ERROR_HANDLE)). They lead into a named pipe of our
// own, read by a thread with overlapped reads, so that release() can stop the reader at once
// even if some other holder of the write end never closes it, taking only what is already in
// the pipe (as the POSIX capture does).
#include "term/stderr_capture.hpp"
#include "term/kept_lines.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace tessmoor::tui::term {

namespace {

bool is_console(HANDLE h) {
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != FALSE;
}

HANDLE fd_handle(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 20));
        const int n = _write(fd, data.data(), chunk);
        if (n <= 0) return;  // nowhere left to put it
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void close_handle(HANDLE& h) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
}

// A name no other pipe has: this process, this capture, this moment.
std::wstring pipe_name() {
    static std::atomic<unsigned> counter{0};
    return L"\\\\.\\pipe\\tessmoor-stderr-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
}

}  // namespace

bool same_terminal(int output_fd, int error_fd) {
    // A process has one console at most: both descriptors on a console means on the same one.
    return is_console(fd_handle(output_fd)) && is_console(fd_handle(error_fd));
}

struct StderrCapture::Impl {
    StderrCaptureOptions options;
    bool active = false;
    int saved_fd = -1;            // the original target of the captured descriptor
    HANDLE saved_std = nullptr;   // the original STD_ERROR_HANDLE
    bool std_was_fd = false;      // STD_ERROR_HANDLE was the descriptor's own handle
    bool route_std = false;       // STD_ERROR_HANDLE is routed too (error_fd 2)
    HANDLE read_end = nullptr;    // overlapped
    HANDLE data_event = nullptr;  // the reader's overlapped reads
    HANDLE stop_event = nullptr;  // release() asks the reader to finish
    std::thread reader;

    std::optional<KeptLines> kept;

    void take(std::string_view bytes) { kept->take(bytes); }

    // One overlapped read: the bytes read, 0 at the end of the pipe (every writer gone), or -1
    // when stop_event came first (`wait` false: nothing waits, a read that cannot complete at
    // once is cancelled and counts as stopped).
    long read_some(char* buf, DWORD size, bool wait) {
        OVERLAPPED ov{};
        ov.hEvent = data_event;
        ResetEvent(data_event);
        DWORD n = 0;
        if (ReadFile(read_end, buf, size, &n, &ov)) return static_cast<long>(n);
        DWORD err = GetLastError();
        if (err == ERROR_BROKEN_PIPE) return 0;
        if (err != ERROR_IO_PENDING) return 0;
        if (wait) {
            const HANDLE events[2] = {data_event, stop_event};
            const DWORD r = WaitForMultipleObjects(2, events, FALSE, INFINITE);
            if (r == WAIT_OBJECT_0) {
                if (GetOverlappedResult(read_end, &ov, &n, FALSE)) return static_cast<long>(n);
                return 0;
            }
        }
        CancelIo(read_end);
        // The read may have completed before the cancel took: its bytes still count.
        if (GetOverlappedResult(read_end, &ov, &n, TRUE) && n > 0) return static_cast<long>(n);
        return -1;
    }

    void run() {
        char buf[4096];
        while (true) {
            const long n = read_some(buf, sizeof buf, true);
            if (n == 0) return;  // every writer gone
            if (n < 0) break;    // told to stop
            take(std::string_view(buf, static_cast<std::size_t>(n)));
        }
        // Stopping: take only what is already in the pipe; a writer that still holds the
        // write end must not keep us waiting.
        while (true) {
            DWORD available = 0;
            if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) || available == 0) return;
            const long n = read_some(buf, sizeof buf, false);
            if (n <= 0) return;
            take(std::string_view(buf, static_cast<std::size_t>(n)));
        }
    }

    void start() {
        if (!same_terminal(options.output_fd, options.error_fd)) return;
        const std::wstring name = pipe_name();
        read_end = CreateNamedPipeW(
            name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0, nullptr);
        if (read_end == INVALID_HANDLE_VALUE) {
            read_end = nullptr;
            return;
        }
        // The write end: not inherited by itself (the descriptor made from it below is, as
        // standard error always is).
        HANDLE write_end =
            CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        data_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (write_end == INVALID_HANDLE_VALUE || data_event == nullptr || stop_event == nullptr) {
            if (write_end != INVALID_HANDLE_VALUE) CloseHandle(write_end);
            close_all();
            return;
        }
        // Binary: the C runtime must not add a '\r' to every line it writes into the pipe.
        const int write_fd = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_WRONLY | _O_BINARY);
        if (write_fd < 0) {
            CloseHandle(write_end);
            close_all();
            return;
        }

        std::fflush(stderr);
        route_std = options.error_fd == 2;
        saved_std = GetStdHandle(STD_ERROR_HANDLE);
        std_was_fd = saved_std == fd_handle(options.error_fd);
        saved_fd = _dup(options.error_fd);
        if (saved_fd < 0 || _dup2(write_fd, options.error_fd) != 0) {
            if (saved_fd >= 0) _close(saved_fd);
            saved_fd = -1;
            _close(write_fd);
            close_all();
            return;
        }
        _close(write_fd);  // the captured descriptor holds its own handle of the write end
        if (route_std) SetStdHandle(STD_ERROR_HANDLE, fd_handle(options.error_fd));
        try {
            reader = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            restore();
            close_all();
            return;
        }
        active = true;
    }

    // The captured descriptor (and STD_ERROR_HANDLE) back on their original target; this closes
    // our write end of the pipe.
    void restore() {
        std::fflush(stderr);
        _dup2(saved_fd, options.error_fd);
        _close(saved_fd);
        saved_fd = -1;
        if (route_std) {
            // _dup2 closed the descriptor's former handle; when STD_ERROR_HANDLE was that very
            // handle, its heir is the descriptor's new one.
            SetStdHandle(STD_ERROR_HANDLE, std_was_fd ? fd_handle(options.error_fd) : saved_std);
        }
    }

    void close_all() {
        close_handle(read_end);
        close_handle(data_event);
        close_handle(stop_event);
    }

    void stop() {
        if (!active) return;
        restore();
        SetEvent(stop_event);
        reader.join();
        close_all();
        active = false;

        const std::string out = kept->finish();
        write_all(options.error_fd, out);
    }
};

StderrCapture::StderrCapture(const StderrCaptureOptions& options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    impl_->kept.emplace(options.max_lines, options.max_line_bytes, true);
    impl_->start();
}

StderrCapture::~StderrCapture() {
    release();
}

bool StderrCapture::active() const {
    return impl_->active;
}

void StderrCapture::release() {
    impl_->stop();
}

std::vector<std::string> StderrCapture::lines() const {
    return impl_->kept->lines();
}

std::size_t StderrCapture::dropped_lines() const {
    return impl_->kept->dropped();
}

}  // namespace tessmoor::tui::term
