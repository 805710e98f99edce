// The order-history window: today's trading day as New York sees it, up to now, from the system's
// time-zone database.
#include <mutex>

#include <date/tz.h>

#include "history_window.hpp"

namespace tessmoor::tui {

HistoryWindow order_history_window(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto now_ms = time_point_cast<milliseconds>(now);
    HistoryWindow window;
    window.to_ms = now_ms.time_since_epoch().count();
    // 18 hours back when New York's midnight cannot be named (no zone data, or a day that
    // starts inside a clock change).
    window.from_ms = window.to_ms - 64'800'000;
    // The zone library reads its database and a zone's transitions on first use, and several
    // threads ask for the window (a switch, the journal's recall at connect): one at a time.
    static std::mutex zone_mutex;
    std::lock_guard lock(zone_mutex);
    try {
        const date::time_zone* zone = date::locate_zone("America/New_York");
        const auto local = zone->to_local(now_ms);
        const date::local_days day = date::floor<date::days>(local);
        const date::local_info info = zone->get_info(day);
        if (info.result == date::local_info::unique) {
            const auto midnight = date::sys_seconds{day.time_since_epoch()} - info.first.offset;
            window.from_ms = time_point_cast<milliseconds>(midnight).time_since_epoch().count();
        }
    } catch (const std::exception&) {
        // Keep the fallback window.
    }
    return window;
}

}  // namespace tessmoor::tui
