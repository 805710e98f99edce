/*
 * Publishes the loop's key and idle counts by file, while a flag shared with other threads marks
 * messages that came meanwhile.
 */
#include "idle_signal.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

namespace tessmoor::tui {

std::optional<IdleSignal> IdleSignal::from_environment() {
    const char* path = std::getenv("TESSMOOR_IDLE_FILE");
    if (path == nullptr || *path == '\0') return std::nullopt;
    return IdleSignal(std::filesystem::path(path));
}

IdleSignal::IdleSignal(std::filesystem::path path) : path_(std::move(path)) {
    temp_ = path_;
    // `+=` adds no separator: /tmp/idle gives /tmp/idle.next, in the same folder, so the rename
    // need not cross file systems.
    temp_ += ".next";
}

std::function<void()> IdleSignal::waker(std::function<void()> ring) const {
    return [woken = woken_, ring = std::move(ring)] {
        // Marked before ringing, so the loop this wakes finds the mark already set.
        woken->store(true, std::memory_order_release);
        if (ring) ring();
    };
}

void IdleSignal::became_idle() {
    ++generation_;
    {
        std::ofstream out(temp_, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out << "keys " << keys_ << " idle " << generation_ << '\n';
        // Closing flushes, so a write that fails only now still leaves the previous line in place.
        out.close();
        if (!out) return;
    }
    std::error_code ec;
    std::filesystem::rename(temp_, path_, ec);
}

}  // namespace tessmoor::tui
