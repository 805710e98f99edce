// Test support: running a built program as a child process (the simulator, the terminal), reading
// its announced ports, and waiting on a condition with a deadline instead of sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tessmoor::testing {

// `text` as one single-quoted word for /bin/sh.
std::string shell_quote(const std::string& text);

// Runs a shell command line and returns its standard output ("" when it cannot be started).
std::string run_capture(const std::string& command);

// Polls `condition` until it holds or `timeout` passes; true when it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll = std::chrono::milliseconds(5));

// A child process with its standard output captured line by line. The destructor sends SIGTERM,
// waits a moment, then SIGKILL, and reaps the child.
class ChildProcess {
public:
    // `env` entries are added to (or replace those of) this process's environment.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads standard output until a line starting with `prefix` arrives (returns that line) or
    // `timeout` passes (returns nullopt). Lines read on the way are kept in lines().
    std::optional<std::string> wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout);
    const std::vector<std::string>& lines() const { return lines_; }

    pid_t pid() const { return pid_; }
    // Waits up to `timeout` for the child to exit; its exit status, or nullopt if still running.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    void terminate();

private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
    std::optional<int> exit_status_;
};

// Starts tessmoor-sim with `args` (plus "--dxtrade-port 0" / "--tws-port 0" as the caller adds)
// and reads the listener lines it prints: "dxtrade http://127.0.0.1:PORT", "tws 127.0.0.1:PORT".
struct SimListeners {
    std::optional<std::string> dxtrade_url;  // e.g. "http://127.0.0.1:40123"
    std::optional<std::string> tws_address;  // e.g. "127.0.0.1:40124"
};
SimListeners read_sim_listeners(ChildProcess& sim, bool want_dxtrade, bool want_tws,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace tessmoor::testing
