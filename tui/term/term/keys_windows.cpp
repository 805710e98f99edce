// The Windows console has no terminal library and so no library key codes: it reads keyboard
// records (windows_keys.hpp). KeyDecoder::feed_keycode therefore knows only the codes declared
// with define_keycode there.
#include "term/library_keys.hpp"

namespace tessmoor::tui::term::detail {

std::optional<KeyEvent> from_library_keycode(int) {
    return std::nullopt;
}

}  // namespace tessmoor::tui::term::detail
