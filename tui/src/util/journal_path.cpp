// The journal location rules shared by both systems.
#include "journal_path.hpp"

#include <system_error>

#include "debug_log.hpp"
#include "tessmoor/platform.hpp"

namespace tessmoor::tui {

std::filesystem::path pick_journal_path(const std::optional<std::filesystem::path>& preferred,
                                        const std::filesystem::path& earlier) {
    // Returned without looking for it, so the path may name a file that does not exist yet.
    if (!preferred) return earlier;
    std::error_code error;
    // With an error code `exists` does not throw: a place that cannot be examined counts as having
    // no journal.
    if (std::filesystem::exists(*preferred, error)) return *preferred;
    if (std::filesystem::exists(earlier, error)) return earlier;
    return *preferred;
}

std::filesystem::path home_journal_path() {
    return platform::path_from_utf8(home_folder()) / ".local" / "share" / "tessmoor" / "orders.db";
}

}  // namespace tessmoor::tui
