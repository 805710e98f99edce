// New York's midnight by the United States' daylight-saving rules in force since 2007, without a
// time-zone database: for systems that carry none (Windows), and checked against the database
// where there is one.
#pragma once

#include <cstdint>

namespace tessmoor::tui {

// The UTC instant, in Unix milliseconds, at which the New York calendar day containing `utc_ms`
// began. Eastern time is UTC-5, and UTC-4 from 02:00 local on the second Sunday of March to 02:00
// local on the first Sunday of November; a day's midnight is never inside a change.
std::int64_t new_york_midnight_ms(std::int64_t utc_ms);

}  // namespace tessmoor::tui
