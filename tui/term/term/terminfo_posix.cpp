// Terminal type lookup. Kept apart because <term.h> defines a macro for every capability name.
#include "term/terminfo.hpp"

#include <ncursesw/curses.h>
#include <term.h>

namespace tessmoor::tui::term::detail {

std::optional<std::string> check_terminal_type(const std::string& type, int fd) {
    int status = 0;
    if (setupterm(type.c_str(), fd, &status) != OK) {
        if (status == -1) return "no terminal descriptions found for terminal type '" + type + "'";
        return "unknown terminal type '" + type + "'";
    }
    del_curterm(cur_term);
    return std::nullopt;
}

}  // namespace tessmoor::tui::term::detail
