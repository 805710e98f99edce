// The build's paths, given by the build as TESSMOOR_BUILD_* definitions on this file alone.
#include "build_paths.hpp"

namespace tessmoor::testing {

const char* source_dir() { return TESSMOOR_BUILD_SOURCE_DIR; }
const char* sim_program() { return TESSMOOR_BUILD_SIM_PROGRAM; }
const char* tui_program() { return TESSMOOR_BUILD_TUI_PROGRAM; }

}  // namespace tessmoor::testing
