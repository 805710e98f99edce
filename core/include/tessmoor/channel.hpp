// Channel<T>: an unbounded, multi-producer, single-receiver queue between threads.
// send fails once the receiver is gone; the receiver can take everything waiting without
// blocking and tells "empty" apart from "every sender gone". A receiver that waits on other
// things too (the screen's loop waits on the keyboard) names a wake-up to ring on every send.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tessmoor {

namespace detail {
template <typename T>
struct ChannelShared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    // Rung after each send and when the last sender goes, outside the lock.
    std::shared_ptr<const std::function<void()>> wake;
};
}  // namespace detail

enum class RecvStatus { Value, Empty, Closed };

template <typename T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelShared<T>> shared) : shared_(std::move(shared)) { attach(); }
    Sender(const Sender& other) : shared_(other.shared_) { attach(); }
    Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone (the value is dropped) or the sender is empty.
    bool send(T value) const {
        if (!shared_) return false;
        std::shared_ptr<const std::function<void()>> wake;
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->receiver_alive) return false;
            shared_->queue.push_back(std::move(value));
            wake = shared_->wake;
        }
        shared_->ready.notify_one();
        if (wake) (*wake)();
        return true;
    }

    bool receiver_alive() const {
        if (!shared_) return false;
        std::lock_guard lock(shared_->mutex);
        return shared_->receiver_alive;
    }

    // Drops this sending end; when it was the last one the receiver sees Closed after the queue.
    void reset() {
        if (!shared_) return;
        bool last = false;
        std::shared_ptr<const std::function<void()>> wake;
        {
            std::lock_guard lock(shared_->mutex);
            last = --shared_->senders == 0;
            if (last) wake = shared_->wake;
        }
        if (last) shared_->ready.notify_all();
        if (wake) (*wake)();
        shared_.reset();
    }

    explicit operator bool() const { return static_cast<bool>(shared_); }

private:
    void attach() {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        ++shared_->senders;
    }

    std::shared_ptr<detail::ChannelShared<T>> shared_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelShared<T>> shared) : shared_(std::move(shared)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // Rings `wake` after every later send and when the last sender goes, on the sender's thread;
    // at once when something is already waiting. It must be cheap and must not block: it tells a
    // loop to look, and the loop drains. An empty function rings nothing.
    void wake_on_send(std::function<void()> wake) {
        if (!shared_) return;
        auto shared_wake = wake ? std::make_shared<const std::function<void()>>(std::move(wake)) : nullptr;
        bool waiting = false;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->wake = shared_wake;
            waiting = !shared_->queue.empty() || shared_->senders == 0;
        }
        if (waiting && shared_wake) (*shared_wake)();
    }

    // Takes one value without waiting.
    RecvStatus try_recv(T& out) {
        if (!shared_) return RecvStatus::Closed;
        std::lock_guard lock(shared_->mutex);
        return pop_locked(out);
    }

    // Takes every value already waiting, in arrival order, without blocking. Returns Closed
    // only when nothing was waiting and every sender is gone.
    RecvStatus drain(std::vector<T>& out) {
        if (!shared_) return RecvStatus::Closed;
        std::lock_guard lock(shared_->mutex);
        if (shared_->queue.empty()) return shared_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
        while (!shared_->queue.empty()) {
            out.push_back(std::move(shared_->queue.front()));
            shared_->queue.pop_front();
        }
        return RecvStatus::Value;
    }

    // Waits for one value; nullopt once the queue is empty and every sender is gone.
    std::optional<T> recv() {
        if (!shared_) return std::nullopt;
        std::unique_lock lock(shared_->mutex);
        shared_->ready.wait(lock, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
        T out;
        if (pop_locked(out) == RecvStatus::Value) return out;
        return std::nullopt;
    }

    // Waits at most `timeout` for one value.
    RecvStatus recv_for(T& out, std::chrono::milliseconds timeout) {
        if (!shared_) return RecvStatus::Closed;
        std::unique_lock lock(shared_->mutex);
        shared_->ready.wait_for(lock, timeout, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
        return pop_locked(out);
    }

    // Drops the receiving end: later sends fail, queued values are discarded.
    void close() {
        if (!shared_) return;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->receiver_alive = false;
            shared_->queue.clear();
            shared_->wake.reset();
        }
        shared_.reset();
    }

    explicit operator bool() const { return static_cast<bool>(shared_); }

private:
    RecvStatus pop_locked(T& out) {
        if (shared_->queue.empty()) return shared_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
        out = std::move(shared_->queue.front());
        shared_->queue.pop_front();
        return RecvStatus::Value;
    }

    std::shared_ptr<detail::ChannelShared<T>> shared_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto shared = std::make_shared<detail::ChannelShared<T>>();
    return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace tessmoor
