// The question the y/n popup asks, what y does, and the mode the screen returns to.
#pragma once

#include <functional>
#include <string>

#include "selection.hpp"

namespace tessmoor::tui {

struct App;

struct Confirmation {
    std::string question;
    std::function<void(App&)> yes;
    Mode back_to;
};

}  // namespace tessmoor::tui
