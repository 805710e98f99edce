// The order-history window on Windows, where New York's midnight comes from the daylight-saving
// rules rather than a zone database: days on both sides of each change.
#include <chrono>

#include <gtest/gtest.h>

#include "history_window.hpp"

namespace {

using namespace std::chrono;

std::int64_t ms(sys_seconds t) {
    return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

TEST(WindowsHistoryWindow, StartsAtNewYorkMidnight) {
    struct Case {
        sys_seconds now;
        sys_seconds midnight;
    };
    const Case cases[] = {
        // Winter (UTC-5).
        {sys_days{2026y / January / 15} + 15h, sys_days{2026y / January / 15} + 5h},
        // Before 05:00 UTC it is still the previous New York day.
        {sys_days{2026y / January / 15} + 4h, sys_days{2026y / January / 14} + 5h},
        // The spring change day began in winter time; the next day in summer time (UTC-4).
        {sys_days{2026y / March / 8} + 20h, sys_days{2026y / March / 8} + 5h},
        {sys_days{2026y / March / 9} + 12h, sys_days{2026y / March / 9} + 4h},
        // The autumn change day began in summer time; the next day in winter time.
        {sys_days{2026y / November / 1} + 20h, sys_days{2026y / November / 1} + 4h},
        {sys_days{2026y / November / 2} + 12h, sys_days{2026y / November / 2} + 5h},
    };
    for (const Case& c : cases) {
        const auto window = tessmoor::tui::order_history_window(system_clock::time_point(c.now));
        EXPECT_EQ(window.to_ms, ms(c.now));
        EXPECT_EQ(window.from_ms, ms(c.midnight)) << window.from_ms;
    }
}

}  // namespace
