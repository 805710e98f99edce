// How tessmoor-sim is told to stop: SIGINT or SIGTERM on POSIX systems; Ctrl+C, Ctrl+Break or
// closing the console window on Windows. The system side lives in stop_signal_posix.cpp and
// stop_signal_windows.cpp.
#pragma once

namespace tessmoor::sim {

// Takes the stop requests away from their default handling (which would end the process at
// once) so that wait_for_stop() receives them. Call it before any other thread starts: threads
// started later must leave the stop signals to the waiting one.
void prepare_for_stop();

// Blocks until the program is asked to stop.
void wait_for_stop();

}  // namespace tessmoor::sim
