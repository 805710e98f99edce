// Eastern time by rule: a few lines of calendar arithmetic instead of a zone database.
#include "new_york_time.hpp"

namespace tessmoor::tui {

namespace {

constexpr std::int64_t kMsPerHour = 3'600'000;
constexpr std::int64_t kMsPerDay = 24 * kMsPerHour;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (after H. Hinnant).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = floor_div(y, 400);
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The year of a day counted from 1970-01-01.
std::int64_t year_of(std::int64_t days) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    return static_cast<std::int64_t>(yoe) + era * 400 + (mp >= 10 ? 1 : 0);
}

// The day (from 1970-01-01) of the n-th Sunday of a month; 1970-01-01 was a Thursday.
std::int64_t nth_sunday(std::int64_t year, unsigned month, int n) {
    const std::int64_t first = days_from_civil(year, month, 1);
    const std::int64_t weekday = ((first + 4) % 7 + 7) % 7;  // 0 = Sunday
    return first + (7 - weekday) % 7 + 7 * (n - 1);
}

}  // namespace

std::int64_t new_york_midnight_ms(std::int64_t utc_ms) {
    const std::int64_t year = year_of(floor_div(utc_ms, kMsPerDay));
    const std::int64_t dst_start_day = nth_sunday(year, 3, 2);  // second Sunday of March
    const std::int64_t dst_end_day = nth_sunday(year, 11, 1);   // first Sunday of November
    // 02:00 EST is 07:00 UTC; 02:00 EDT is 06:00 UTC.
    const bool summer_now =
        utc_ms >= dst_start_day * kMsPerDay + 7 * kMsPerHour && utc_ms < dst_end_day * kMsPerDay + 6 * kMsPerHour;
    const std::int64_t local_day = floor_div(utc_ms + (summer_now ? -4 : -5) * kMsPerHour, kMsPerDay);
    // Midnight comes before the 02:00 change: the day the clocks go forward starts in winter time,
    // the day they go back in summer time.
    const bool summer_at_midnight = local_day > dst_start_day && local_day <= dst_end_day;
    return local_day * kMsPerDay + (summer_at_midnight ? 4 : 5) * kMsPerHour;
}

}  // namespace tessmoor::tui
