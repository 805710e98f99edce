// Linux: the journal lives below the home folder, where it always has.
#include "journal_path.hpp"

namespace tessmoor::tui {

std::filesystem::path journal_path() {
    return home_journal_path();
}

}  // namespace tessmoor::tui
