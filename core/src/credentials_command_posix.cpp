// The login command on POSIX: posix_spawnp with its output on a pipe, read up to a deadline.
#include "credentials_command.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tessmoor::credentials_command {

namespace {

using Clock = std::chrono::steady_clock;

std::string os_error(int err) {
    return std::error_code(err, std::generic_category()).message();
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Outcome run(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) {
    Outcome out;
    if (argv.empty()) {
        out.not_started = "no command given";
        return out;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        out.not_started = os_error(errno);
        return out;
    }
    Fd read_end{fds[0]}, write_end{fds[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.fd, STDOUT_FILENO);
    // The error output could hold anything, the password included; it never reaches the screen
    // (which the terminal owns) or a file.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Its own process group, so that a command that started helpers can be ended as a whole.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    std::vector<char*> args;
    for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        out.not_started = os_error(spawned);
        return out;
    }
    ::close(write_end.fd);
    write_end.fd = -1;

    // Read until the output ends and the command has exited, or the deadline passes. A helper
    // the command left running may hold the pipe open: once the command itself has exited,
    // what has been written is all there is.
    const auto until = Clock::now() + deadline;
    bool output_open = true;
    int status = 0;
    bool exited = false;
    char buf[4096];
    while (!exited) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        if (output_open) {
            pollfd p{read_end.fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
            if (ready > 0) {
                const ssize_t n = ::read(read_end.fd, buf, sizeof buf);
                if (n > 0) {
                    if (out.output.size() < kMaxOutput)
                        out.output.append(
                            buf, std::min<std::size_t>(static_cast<std::size_t>(n), kMaxOutput - out.output.size()));
                } else if (n == 0 || errno != EINTR) {
                    output_open = false;
                }
            }
        } else {
            ::poll(nullptr, 0, static_cast<int>(std::min<std::int64_t>(left.count(), 20)));
        }
        // Seen without being reaped: while the command is a zombie its process ID, and so the
        // group's, cannot be given to another process, and the group can be ended safely below.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            exited = true;
    }
    // Whatever the command left running in its group (a helper, a background job) ends with it:
    // nothing started for the login outlives the call, at the deadline or once the output is read.
    const auto end_group = [&] {
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    };
    if (exited) {
        // What the command wrote just before it ended.
        ::fcntl(read_end.fd, F_SETFL, O_NONBLOCK);
        ssize_t n = 0;
        while (output_open && (n = ::read(read_end.fd, buf, sizeof buf)) > 0)
            if (out.output.size() < kMaxOutput)
                out.output.append(buf,
                                  std::min<std::size_t>(static_cast<std::size_t>(n), kMaxOutput - out.output.size()));
    } else {
        ::kill(pid, SIGKILL);
        end_group();
        std::memset(buf, 0, sizeof buf);
        std::fill(out.output.begin(), out.output.end(), '\0');
        out.output.clear();
        out.timed_out = true;
        return out;
    }
    end_group();
    std::memset(buf, 0, sizeof buf);
    if (WIFEXITED(status)) out.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
    return out;
}

}  // namespace tessmoor::credentials_command
