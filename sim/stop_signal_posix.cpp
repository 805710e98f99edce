// The stop request on POSIX systems: SIGINT and SIGTERM, taken by sigwait in the waiting thread.
#include "stop_signal.hpp"

#include <pthread.h>

#include <csignal>

namespace tessmoor::sim {

namespace {

sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

}  // namespace

void prepare_for_stop() {
    // Blocked here, they stay blocked in every thread started afterwards: only sigwait takes them.
    sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A client that vanishes mid-write must not end the simulator.
    std::signal(SIGPIPE, SIG_IGN);
}

void wait_for_stop() {
    sigset_t signals = stop_signals();
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
}

}  // namespace tessmoor::sim
