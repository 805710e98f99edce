// The question the y/n popup asks, what y does, and the mode the screen returns to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "selection.hpp"

namespace tessmoor::tui {

struct App;

struct Confirmation {
    std::string question;
    std::function<void(App&)> yes;
    Mode back_to;
    // The preview asked for at the question (its number; 0: none), and its figures once they came.
    std::uint64_t preview = 0;
    std::vector<std::string> figures;
};

}  // namespace tessmoor::tui
