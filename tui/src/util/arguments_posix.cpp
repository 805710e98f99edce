/*
 * Copies the argument bytes unchanged into strings, with no conversion or check.
 */
#include "arguments.hpp"

namespace tessmoor::tui {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace tessmoor::tui
