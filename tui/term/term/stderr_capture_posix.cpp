// Standard error held back while the console is full-screen.
#include "term/stderr_capture.hpp"
#include "term/kept_lines.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessmoor::tui::term {

namespace {

// A write may accept only part of the data, so the loop goes on with the rest. An interrupted call
// is retried; on another error the remainder is given up without a report.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere left to put it
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Resetting the caller's variable to -1 makes a second call harmless, so a descriptor number that
// has since been reused is not closed by mistake.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

bool same_terminal(int output_fd, int error_fd) {
    if (!isatty(output_fd) || !isatty(error_fd)) return false;
    struct stat out {
    }, err{};
    if (fstat(output_fd, &out) != 0 || fstat(error_fd, &err) != 0) return false;
    // For a terminal, st_rdev names the device itself, so two descriptors opened through different
    // paths still match.
    return out.st_rdev == err.st_rdev || (out.st_dev == err.st_dev && out.st_ino == err.st_ino);
}

struct StderrCapture::Impl {
    StderrCaptureOptions options;
    bool active = false;
    int saved = -1;  // the original target of the captured descriptor
    int read_end = -1;
    int stop_read = -1;
    int stop_write = -1;
    std::thread reader;

    std::optional<KeptLines> kept;

    void take(std::string_view bytes) { kept->take(bytes); }

    // Runs on the reader thread until told to stop or until the pipe ends. It has to keep emptying
    // the pipe, because a full one would block whoever writes to standard error.
    void run() {
        char buf[4096];
        bool stopping = false;
        while (true) {
            pollfd fds[2] = {{read_end, POLLIN, 0}, {stop_read, POLLIN, 0}};
            // Once told to stop, take only what is already in the pipe: a child process that
            // inherited the write end must not keep us waiting.
            const int r = ::poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return;
            if (r == 0) return;  // stopping and the pipe is empty
            if (!stopping && (fds[1].revents & POLLIN) != 0) {
                // The stop byte is never read, so its pipe stays readable; from here on poll
                // watches only the data pipe, or it would return at once for ever.
                stopping = true;
                continue;
            }
            // A hang-up is also answered with a read, which delivers what is left and then returns
            // 0 to end the loop.
            if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
                const ssize_t n = ::read(read_end, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;  // every writer gone
                take(std::string_view(buf, static_cast<std::size_t>(n)));
            }
        }
    }

    // Every early return leaves active false and standard error on its original target, so a
    // failed capture only means that lines appear at once.
    void start() {
        if (!same_terminal(options.output_fd, options.error_fd)) return;
        int data[2] = {-1, -1};
        int stop[2] = {-1, -1};
        if (::pipe2(data, O_CLOEXEC) != 0) return;
        if (::pipe2(stop, O_CLOEXEC) != 0) {
            ::close(data[0]);
            ::close(data[1]);
            return;
        }
        // Text buffered before the capture belongs on the terminal, so it is flushed before the
        // descriptor changes.
        std::fflush(stderr);
        // The minimum of 3 keeps the copy off the standard descriptors, even when one of them is
        // closed.
        saved = ::fcntl(options.error_fd, F_DUPFD_CLOEXEC, 3);
        // The captured descriptor stays inheritable, as standard error always is.
        if (saved < 0 || ::dup2(data[1], options.error_fd) < 0) {
            close_fd(saved);
            for (int fd : {data[0], data[1], stop[0], stop[1]}) ::close(fd);
            return;
        }
        ::close(data[1]);
        // The descriptors must be in place before the thread starts, since run() reads them
        // straight away.
        read_end = data[0];
        stop_read = stop[0];
        stop_write = stop[1];
        try {
            reader = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            ::dup2(saved, options.error_fd);
            close_fd(saved);
            close_fd(read_end);
            close_fd(stop_read);
            close_fd(stop_write);
            return;
        }
        active = true;
    }

    // The order matters: flush into the pipe, restore the descriptor, wake the reader, wait for
    // it, and only then close what it was using.
    void stop() {
        if (!active) return;
        std::fflush(stderr);
        ::dup2(saved, options.error_fd);  // closes our write end of the pipe
        // Its value does not matter; the reader only looks at whether the stop pipe has become
        // readable.
        const char byte = 0;
        while (::write(stop_write, &byte, 1) < 0 && errno == EINTR) {
        }
        reader.join();
        close_fd(read_end);
        close_fd(stop_read);
        close_fd(stop_write);
        close_fd(saved);
        active = false;

        // The reader has ended and the descriptor is restored, so the kept text is complete and
        // goes to the real target instead of back into the pipe.
        const std::string out = kept->finish();
        write_all(options.error_fd, out);
    }
};

StderrCapture::StderrCapture(const StderrCaptureOptions& options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    // The line store must exist before start(), because the reader thread may call take() as soon
    // as it runs.
    impl_->kept.emplace(options.max_lines, options.max_line_bytes, false);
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
