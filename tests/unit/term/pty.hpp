// Test helper: a pseudo-terminal whose far side is read continuously, so tests can run the
// console (or anything that writes to a terminal) in-process and see every byte it sends.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "process.hpp"

namespace tessmoor::testing {

// A pseudo-terminal whose far side is read continuously into a string.
class Pty {
public:
    Pty(int cols, int rows) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("no pty");
        slave_ = ::open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) throw std::runtime_error("no pty slave");
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(cols);
        ws.ws_row = static_cast<unsigned short>(rows);
        ioctl(master_, TIOCSWINSZ, &ws);
        reader_ = std::thread([this] { read_loop(); });
    }
    ~Pty() {
        stop_ = true;
        reader_.join();
        ::close(slave_);
        ::close(master_);
    }

    int slave() const { return slave_; }
    // Another descriptor on the same terminal (the caller closes it).
    int open_again() const { return ::open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC); }
    std::string output() const {
        std::lock_guard lock(mutex_);
        return output_;
    }
    // What the terminal received since the previous mark: writes a marker behind everything
    // already sent and waits for it to come through.
    std::string since_mark() {
        const std::string marker = "<mark " + std::to_string(++marks_) + ">";
        EXPECT_EQ(::write(slave_, marker.data(), marker.size()), static_cast<ssize_t>(marker.size()));
        EXPECT_TRUE(wait_until([&] { return output().find(marker) != std::string::npos; }, std::chrono::seconds(5)));
        const std::string all = output();
        const std::size_t end = all.find(marker);
        std::string piece = all.substr(mark_end_, end - mark_end_);
        mark_end_ = end + marker.size();
        return piece;
    }
    void type(const std::string& bytes) {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    termios modes() const {
        termios t{};
        tcgetattr(slave_, &t);
        return t;
    }

private:
    void read_loop() {
        char buf[4096];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) continue;
            std::lock_guard lock(mutex_);
            output_.append(buf, static_cast<std::size_t>(n));
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string output_;
    int marks_ = 0;
    std::size_t mark_end_ = 0;
};

}  // namespace tessmoor::testing
