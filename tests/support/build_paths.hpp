// Where the tests find the source tree and the built programs.
//
// The paths are compiled into one small source of the test support library (build_paths.cpp), not
// into the tests: a test source then names no folder of its clone, and a clone in another folder
// takes the tests' objects from the compiler cache. The tests reach them through
// TESSMOOR_SOURCE_DIR, TESSMOOR_SIM_PATH and TESSMOOR_TUI_PATH, which the build defines as calls
// of these functions (the last two only where the program is built).
#pragma once

namespace tessmoor::testing {

const char* source_dir();
// "" where the build has no such program.
const char* sim_program();
const char* tui_program();

}  // namespace tessmoor::testing
