// The price trail and its chart.
#include "sparkline.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace tessmoor::tui {

namespace {

std::int64_t second_of(PriceTrail::Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

constexpr std::array<const char*, 8> kHeights = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};

}  // namespace

void PriceTrail::record(double price, Clock::time_point at) {
    const std::int64_t second = second_of(at);
    if (!points_.empty() && points_.back().first >= second) {
        // The same second (or a clock that did not move on): the latest price of it stands.
        points_.back().second = price;
    } else {
        points_.emplace_back(second, price);
    }
    const std::int64_t oldest = second - kWindow.count();
    while (!points_.empty() && points_.front().first <= oldest) {
        before_ = points_.front().second;
        points_.pop_front();
    }
}

std::vector<std::optional<double>> PriceTrail::slots(Clock::time_point now, std::size_t width) const {
    std::vector<std::optional<double>> out(width);
    if (width == 0) return out;
    const std::int64_t end = second_of(now) + 1;  // the slots cover [start, end)
    const std::int64_t start = end - kWindow.count();
    std::optional<double> standing = before_;
    auto point = points_.begin();
    // Points older than the window (not yet pruned because nothing was recorded since) stand
    // before it.
    while (point != points_.end() && point->first < start) standing = (point++)->second;
    for (std::size_t i = 0; i < width; ++i) {
        const std::int64_t slot_end = start + static_cast<std::int64_t>((i + 1) * kWindow.count() / width);
        while (point != points_.end() && point->first < slot_end) standing = (point++)->second;
        out[i] = standing;
    }
    return out;
}

std::string sparkline(const std::vector<std::optional<double>>& slots) {
    std::optional<double> low, high;
    for (const auto& price : slots) {
        if (!price) continue;
        low = low ? std::min(*low, *price) : *price;
        high = high ? std::max(*high, *price) : *price;
    }
    std::string out;
    for (const auto& price : slots) {
        if (!price) {
            out += ' ';
            continue;
        }
        std::size_t height = 3;
        if (*high > *low) {
            const double share = (*price - *low) / (*high - *low);
            height = static_cast<std::size_t>(std::lround(share * 7.0));
        }
        out += kHeights[std::min<std::size_t>(height, 7)];
    }
    return out;
}

}  // namespace tessmoor::tui
