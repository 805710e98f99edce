// New York's midnight by rule agrees with the time-zone database for every day of several years,
// at every hour and a millisecond either side of it, so around each clock change too.
#include <chrono>
#include <cstdint>

#include <date/tz.h>
#include <gtest/gtest.h>

#include "new_york_time.hpp"

namespace tessmoor::tui {
namespace {

std::int64_t midnight_from_database(const date::time_zone* zone, std::int64_t utc_ms) {
    using namespace std::chrono;
    const auto now = sys_time<milliseconds>(milliseconds(utc_ms));
    const date::local_days day = date::floor<date::days>(zone->to_local(now));
    const date::local_info info = zone->get_info(day);
    EXPECT_EQ(info.result, date::local_info::unique);
    const auto midnight = date::sys_seconds{day.time_since_epoch()} - info.first.offset;
    return time_point_cast<milliseconds>(midnight).time_since_epoch().count();
}

TEST(NewYorkMidnight, MatchesTheTimeZoneDatabaseEveryHourFrom2007To2037) {
    const date::time_zone* zone = date::locate_zone("America/New_York");
    constexpr std::int64_t kHour = 3'600'000;  // the changes fall on whole hours UTC
    const std::int64_t from = date::sys_days{date::year{2007} / 1 / 1}.time_since_epoch().count() * 86'400'000LL;
    // The database files list each change only up to 2037 and the date library does not extend them
    // by their rule, so later years cannot serve as the reference.
    const std::int64_t to = date::sys_days{date::year{2038} / 1 / 1}.time_since_epoch().count() * 86'400'000LL;
    int mismatches = 0;
    for (std::int64_t t = from; t < to && mismatches < 5; t += kHour) {
        // One millisecond either side of each hour catches an off-by-one at a change.
        for (const std::int64_t at : {t - 1, t, t + 1}) {
            const std::int64_t expected = midnight_from_database(zone, at);
            const std::int64_t got = new_york_midnight_ms(at);
            if (got != expected) {
                ++mismatches;
                ADD_FAILURE() << "at " << at << " ms: " << got << " instead of " << expected;
            }
        }
    }
}

// Past the database's listed years the rule stands on its own.
TEST(NewYorkMidnight, KeepsTheRuleAfter2037) {
    struct Case {
        const char* what;
        std::int64_t utc_ms, midnight_ms;
    };
    const Case cases[] = {
        {"2038-03-15 04:00 UTC is midnight EDT", 2152238400000, 2152238400000},
        {"2038-03-14 06:59 UTC is still the day begun in EST", 2152162740000, 2152155600000},
        {"2038-11-07 05:30 UTC (01:30 EDT) is in the day begun at 04:00 UTC", 2172720600000, 2172715200000},
        {"2038-11-07 06:30 UTC (01:30 EST) is the same day", 2172724200000, 2172715200000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(new_york_midnight_ms(c.utc_ms), c.midnight_ms);
    }
}

}  // namespace
}  // namespace tessmoor::tui
