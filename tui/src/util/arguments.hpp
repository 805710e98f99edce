// The command line as UTF-8 text, the encoding every other text of the program uses.
#pragma once

#include <string>
#include <vector>

namespace tessmoor::tui {

// On Linux the arguments as given; on Windows read again from the UTF-16 command line, since the
// narrow argv there has passed through the ANSI code page and may have lost characters of a path.
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace tessmoor::tui
