// The stop request on Windows: the console's control events, which Windows delivers on a thread
// of its own; the handler sets an event that the waiting thread takes.
#include "stop_signal.hpp"

#include <windows.h>

namespace tessmoor::sim {

namespace {

// Manual reset: once asked to stop, the program stays asked.
HANDLE stop_event() {
    static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

BOOL WINAPI on_console_control(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT: ::SetEvent(stop_event()); return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            ::SetEvent(stop_event());
            // Windows ends the process as soon as this handler returns: hold it here while the
            // main thread stops the servers and leaves (which ends this thread too). Windows
            // gives up waiting after its own grace period.
            ::Sleep(INFINITE);
            return TRUE;
        default: return FALSE;
    }
}

}  // namespace

void prepare_for_stop() {
    // Without the event the console's default handling stays: Ctrl+C still ends the program.
    if (stop_event() != nullptr) ::SetConsoleCtrlHandler(on_console_control, TRUE);
}

void wait_for_stop() {
    HANDLE event = stop_event();
    if (event == nullptr) {
        // Nothing to wait on: the console's default handling ends the process when asked.
        ::Sleep(INFINITE);
    }
    ::WaitForSingleObject(event, INFINITE);
}

}  // namespace tessmoor::sim
