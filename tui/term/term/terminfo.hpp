// Looking up a terminal type before the console commits to it (internal).
#pragma once

#include <optional>
#include <string>

namespace tessmoor::tui::term::detail {

// nullopt when the terminal description of `type` can be loaded for `fd`; else why not.
// (ncurses' newterm leaks its half-built screen when the type is unknown; this check does not.)
std::optional<std::string> check_terminal_type(const std::string& type, int fd);

}  // namespace tessmoor::tui::term::detail
