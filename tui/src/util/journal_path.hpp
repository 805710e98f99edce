// Where the terminal keeps its order journal. Linux: $HOME/.local/share/tessmoor/orders.db.
// Windows: %LOCALAPPDATA%\tessmoor\orders.db, except that a journal an earlier version left at
// %USERPROFILE%\.local\share\tessmoor\orders.db (under HOME when set) goes on being used while no
// journal exists at the new place, so that no trader's history is split in two by an update.
#pragma once

#include <filesystem>
#include <optional>

namespace tessmoor::tui {

// The journal the terminal writes and the journal subcommands read by default.
std::filesystem::path journal_path();

// The rule between a preferred place and an earlier one: the preferred file when it exists, else
// the earlier file when that exists, else the preferred place (the earlier one when there is no
// preferred place at all).
std::filesystem::path pick_journal_path(const std::optional<std::filesystem::path>& preferred,
                                        const std::filesystem::path& earlier);

// The place below the home folder: HOME/.local/share/tessmoor/orders.db ("." for an unusable HOME).
std::filesystem::path home_journal_path();

}  // namespace tessmoor::tui
