// The newest request wins. A value the screen asks the broker for (the quotes to stream, a
// search, the instruments to check) may be asked for again before the answer comes: each request
// is numbered as it starts, the answer to one older than the newest is dropped, and the answer to
// the newest tells its asker whether what the screen wants moved on meanwhile, to be asked for now.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace tessmoor::tui {

template <class T>
class Latest {
public:
    enum class Verdict {
        // An older request's answer, or one given up: it changes nothing.
        Stale,
        // The newest request's answer, but what is wanted now is something else: ask for that.
        Moved,
        // The newest request's answer, for what is wanted now.
        Current,
    };

    // Numbers a request for `value`; from now on it is the newest.
    std::uint64_t ask(T value) {
        asked_ = std::move(value);
        forgotten_ = false;
        newest_ = ++started_;
        waiting_ = true;
        return newest_;
    }

    // The newest request is still waiting for its answer.
    bool waiting() const { return waiting_; }
    // What the newest request asked for, answered or not; nothing once forgotten.
    std::optional<T> asked() const { return forgotten_ ? std::nullopt : asked_; }
    // Whether `wanted` is to be asked for now: nothing is waiting, and it is not what the newest
    // request asked for. Nothing asked yet, or forgotten, reads as the empty value: an empty value
    // is not asked for first.
    bool due(const T& wanted) const {
        if (waiting_) return false;
        if (forgotten_ || !asked_) return wanted != T{};
        return *asked_ != wanted;
    }

    // The answer to request `number` came; `wanted` is what the screen wants now.
    Verdict answered(std::uint64_t number, const T& wanted) {
        if (!waiting_ || number != newest_) return Verdict::Stale;
        waiting_ = false;
        return asked_ == wanted ? Verdict::Current : Verdict::Moved;
    }
    // For a request whose answer stands whatever is wanted meanwhile: Current or Stale.
    Verdict answered(std::uint64_t number) {
        if (!waiting_ || number != newest_) return Verdict::Stale;
        waiting_ = false;
        return Verdict::Current;
    }

    // The request waiting is given up (its connection went, or it could not start): its answer,
    // should one still come, is stale.
    void stop() { waiting_ = false; }
    // What was asked for is no longer in force (the broker dropped it): due() again. A request
    // waiting still counts, and its answer is judged against what it asked for.
    void forget() { forgotten_ = true; }

private:
    std::uint64_t started_ = 0;
    std::uint64_t newest_ = 0;
    bool waiting_ = false;
    bool forgotten_ = false;
    std::optional<T> asked_;
};

}  // namespace tessmoor::tui
