// Key codes of the console's terminal library (internal): which key such a code stands for.
// The ncurses console reads keys partly as ncurses KEY_* codes (keys_posix.cpp); the Windows
// console reads keyboard records instead and has no such codes (keys_windows.cpp).
#pragma once

#include <optional>

#include "term/keys.hpp"

namespace tessmoor::tui::term::detail {

// The key that terminal-library code `code` stands for; nullopt for codes that are no key
// (resize, mouse) and codes this program has no use for. Always nullopt where the console
// has no terminal library (Windows).
std::optional<KeyEvent> from_library_keycode(int code);

}  // namespace tessmoor::tui::term::detail
