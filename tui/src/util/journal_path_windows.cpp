// Windows: the journal is local application data (%LOCALAPPDATA%\tessmoor\orders.db), kept out of
// the roaming profile since it grows with every order. A journal at the place earlier versions
// used (below the home folder, a Unix habit) is still used while the new place has none.
#include "journal_path.hpp"

#include <optional>

#include "tessmoor/platform.hpp"

namespace tessmoor::tui {

std::filesystem::path journal_path() {
    std::optional<std::filesystem::path> local;
    // A relative folder would move the journal with the working folder: not a place for it.
    if (const auto folder = platform::env("LOCALAPPDATA"); folder && !folder->empty()) {
        const auto path = platform::path_from_utf8(*folder);
        if (path.is_absolute()) local = path / "tessmoor" / "orders.db";
    }
    return pick_journal_path(local, home_journal_path());
}

}  // namespace tessmoor::tui
