// The order-history window: today's trading day as New York sees it, up to now. Windows carries
// no IANA time-zone database, so New York's midnight comes from the United States' daylight-saving
// rules in force since 2007 (new_york_time.hpp), which the tests check day by day against the
// database on Linux.
#include "history_window.hpp"
#include "new_york_time.hpp"

namespace tessmoor::tui {

HistoryWindow order_history_window(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    HistoryWindow window;
    window.to_ms = time_point_cast<milliseconds>(now).time_since_epoch().count();
    window.from_ms = new_york_midnight_ms(window.to_ms);
    return window;
}

}  // namespace tessmoor::tui
