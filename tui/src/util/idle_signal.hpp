// For end-to-end tests only: tells a test driving the terminal from outside when the loop has
// handled the keys it was sent and has nothing left to do, without reading the screen. Off unless
// the environment variable TESSMOOR_IDLE_FILE names a file; then each time the loop becomes idle it
// writes one line to that file, "keys <handled> idle <generation>\n": how many keys it has handled
// since it started and how many times it has become idle. The line is written to a file beside it
// and renamed over it, so a reader never sees half a line.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace tessmoor::tui {

class IdleSignal {
public:
    // The signal TESSMOOR_IDLE_FILE asks for, or nullopt when it is unset or empty.
    static std::optional<IdleSignal> from_environment();
    explicit IdleSignal(std::filesystem::path path);

    // `ring` (the console's wake-up), marking first that a message came: a pass that began before
    // the mark may not have taken it in. Rung from any thread.
    std::function<void()> waker(std::function<void()> ring) const;
    // A pass begins taking in what came: every message marked before this is taken in by it.
    void pass_begins() { woken_->store(false, std::memory_order_release); }
    // A message came since the pass began: the loop is not idle, its next pass takes it in.
    bool woken() const { return woken_->load(std::memory_order_acquire); }

    void key_handled() { ++keys_; }
    // The loop is idle: writes the counts. A write that fails is left: the next idle pass writes again.
    void became_idle();

private:
    std::filesystem::path path_;
    std::filesystem::path temp_;
    std::shared_ptr<std::atomic<bool>> woken_ = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t keys_ = 0;
    std::uint64_t generation_ = 0;
};

}  // namespace tessmoor::tui
