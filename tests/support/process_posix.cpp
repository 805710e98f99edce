// Child processes and deadline waits for tests.
#include "process.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tessmoor::testing {

// A single quote cannot be escaped inside single quotes, so each one closes the word, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'. Empty text gives '', which is still one
// word.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string run_capture(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (condition()) return true;
        // One last check after the deadline, so a change during the final sleep still counts.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(poll);
    }
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the executed program; the copy dup2 makes below
    // lacks the flag, so standard output survives.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        // Overridden names are dropped here because their new values are appended below; keeping
        // both would leave two entries for one name.
        if (eq != std::string::npos && env.count(entry.substr(0, eq))) continue;
        env_strings.push_back(entry);
    }
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);

    // argv and envp point into program, args and env_strings, which must not change before execve.
    // Building them before fork leaves the child nothing to allocate.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(fds[1], STDOUT_FILENO);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent; the caller sees exit status 127, not an exception.
        _exit(127);
    }
    // While the parent held a write end, read would never report end of file after the child
    // exits.
    close(fds[1]);
    stdout_fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
    terminate();
    if (stdout_fd_ >= 0) close(stdout_fd_);
}

void ChildProcess::terminate() {
    // Once the child is reaped, its pid may belong to another process, so no signal is sent.
    if (pid_ <= 0 || exit_status_) return;
    kill(pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(3))) {
        kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(5));
    }
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (exit_status_) return exit_status_;
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Kept because a child can be reaped only once. Death by signal is 128 plus its
            // number: SIGTERM (15) gives 143.
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::optional<std::string> ChildProcess::wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each call starts from the first kept line, so a line read during an earlier wait for another
    // prefix is still found.
    std::size_t scanned = 0;
    while (true) {
        for (; scanned < lines_.size(); ++scanned) {
            if (lines_[scanned].rfind(prefix, 0) == 0) return lines_[scanned++];
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline || stdout_fd_ < 0) return std::nullopt;
        pollfd p{stdout_fd_, POLLIN, 0};
        int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
        if (poll(&p, 1, ms) <= 0) continue;
        char buf[4096];
        ssize_t n = read(stdout_fd_, buf, sizeof buf);
        if (n <= 0) {
            // On end of file or error, the next pass checks the kept lines, then returns nullopt
            // without waiting out the timeout. The -1 also stops the destructor closing the
            // descriptor again.
            close(stdout_fd_);
            stdout_fd_ = -1;
            continue;
        }
        buffer_.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        // One read may hold several lines or end inside one; the unfinished tail stays in buffer_
        // for the next read.
        while ((nl = buffer_.find('\n')) != std::string::npos) {
            lines_.push_back(buffer_.substr(0, nl));
            buffer_.erase(0, nl + 1);
        }
    }
}

SimListeners read_sim_listeners(ChildProcess& sim, bool want_dxtrade, bool want_tws,
                                std::chrono::milliseconds timeout) {
    SimListeners out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Both waits share one deadline: if the first takes 15 of 20 seconds, the second gets 5. With
    // nothing left, wait_for_line checks only the lines already kept.
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    if (want_dxtrade) {
        if (auto line = sim.wait_for_line("dxtrade ", left())) out.dxtrade_url = line->substr(8);
    }
    if (want_tws) {
        for (const auto& l : sim.lines()) {
            if (l.rfind("tws ", 0) == 0) out.tws_address = l.substr(4);
        }
        if (!out.tws_address) {
            if (auto line = sim.wait_for_line("tws ", left())) out.tws_address = line->substr(4);
        }
    }
    return out;
}

}  // namespace tessmoor::testing
