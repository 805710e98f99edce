// Start-up: the command line, configuration errors as the trader sees them, and moving a login
// out of the configuration file into the credential store.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "temp_dir.hpp"

#include "startup.hpp"
#include "tessmoor/credentials.hpp"

// Runs start-up in child processes and checks what a user would see: exit status, both output
// streams, and the files and stored login left behind. Everything goes through run(), which forks,
// executes a program under an adjusted environment and collects its output. Tests guarded by
// TESSMOOR_TUI_PATH execute the real program. The others re-execute this test binary, where main()
// sees a mode word, hands over to child_main() and prints the start-up result as name=value lines
// for the parent to search.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Must be the first argument, because main() looks for it in argv[1] alone.
constexpr const char* kStartUpMode = "--run-start-up";

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs `program` with `args`; `env` entries replace the inherited ones, a nullopt value removes one.
// Output is collected until both pipes close, bounded by a deadline so a hang fails the test.
Outcome run(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::optional<std::string>>& env = {}) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        // For "HOME=/root" the key is "HOME". A name present in `env` is dropped here even when
        // its value is nullopt, so the loop below can replace it or, by adding nothing, remove it.
        const std::string entry(*e);
        if (!env.contains(entry.substr(0, entry.find('=')))) env_strings.push_back(entry);
    }
    for (const auto& [k, v] : env) {
        if (v) env_strings.push_back(k + "=" + *v);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // Pointers are taken once env_strings is complete; a later push_back could move the strings
    // and leave envp dangling.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // Close-on-exec applies to the original descriptors but not to the copies made by dup2, so the
    // executed program keeps the pipes solely as its stdout and stderr.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // With /dev/null as stdin, a program that reads input gets end of file instead of waiting
        // on the terminal.
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        execve(program.c_str(), argv.data(), envp.data());
        // Reached when execve fails. _exit skips the exit handlers and stream buffers inherited
        // from the test process, which must not run or be flushed twice.
        _exit(127);
    }
    // The parent has to give up its write ends, or the reads below would not see end of file after
    // the child exits and the loop would last until the deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);

    Outcome o;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&o.out, &o.err};
    int open_fds = 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (open_fds > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << program << " did not finish";
            break;
        }
        // An interrupted poll goes round again with the remaining time recomputed, so
        // interruptions do not extend the deadline.
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP counts as ready because a pipe whose writer is gone and whose data is
            // drained may report nothing else; ignoring it would spin without ever reaching the
            // read that returns 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                // End of file and a read error both retire the pipe. An fd of -1 makes poll skip
                // the entry and tells the cleanup below that it is already closed.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    // Finds something to close just when the deadline broke the loop early.
    for (auto& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed at the deadline by SIGKILL (9) yields 128 + 9 = 137.
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
}

// execve does no PATH search, so the link gives the absolute path however the test was launched.
std::string self_path() {
    return fs::read_symlink("/proc/self/exe").string();
}

// The start-up steps in a child process; it prints what it ended with, one field a line.
Outcome start_up_in_child(const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env = {}) {
    std::vector<std::string> full{kStartUpMode};
    full.insert(full.end(), args.begin(), args.end());
    return run(self_path(), full, env);
}

int child_main(int argc, char** argv) {
    auto started = tessmoor::tui::start_up(argc, argv);
    // start_up yields either an exit status, passed on as it is, or the finished Startup, whose
    // fields are printed.
    if (auto* status = std::get_if<int>(&started)) return *status;
    const auto& s = std::get<tessmoor::tui::Startup>(started);
    // login_in_memory prints 1 if either the user name or the password is still set, otherwise 0.
    std::cout << "config_file=" << s.config_file.string() << "\n"
              << "debug_log=" << s.debug_log.value_or("<none>") << "\n"
              << "base_url=" << s.config.broker.base_url << "\n"
              << "login_in_memory=" << (s.config.broker.username || s.config.broker.password) << "\n";
    return 0;
}

using StartUp = tessmoor::testing::TempDirTest;

#ifdef TESSMOOR_TUI_PATH

TEST_F(StartUp, MissingFileIsOneLineAndStatusOneWhicheverSpellingOfTheOption) {
    const std::string missing = (dir_ / "absent.toml").string();
    const std::string expected = "Config error: config error: Config file not found: " + missing +
                                 ". Copy config.example.toml to " + missing + "\n";
    const std::vector<std::vector<std::string>> spellings = {
        {"-c", missing}, {"--config", missing}, {"--config=" + missing}, {"--debug-log", "/dev/null", "-c", missing}};
    for (const auto& args : spellings) {
        SCOPED_TRACE(args.front());
        const Outcome o = run(TESSMOOR_TUI_PATH, args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, expected);
        EXPECT_EQ(o.out, "");
    }
}

TEST_F(StartUp, BadFilesAreReportedNeverCrash) {
    const std::string ok = "[broker]\nbase_url = \"u\"\n";
    // The last entry gives its length, 6, explicitly: it begins with a NUL byte, at which a plain
    // C string would end.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"malformed", "[broker\nbase_url = "},
        {"wrong type", ok + "[tui]\nrefresh_ms = \"fast\"\n"},
        {"duplicate key", ok + "base_url = \"v\"\n"},
        {"client id out of range", ok + "client_id = 3000000000\n"},
        {"capital broker type", ok + "broker_type = \"IBKR\"\n"},
        {"missing broker", "[tui]\n"},
        {"missing base_url", "[broker]\n"},
        {"binary garbage", std::string("\x00\xff\xfe[[\x01", 6)},
    };
    for (const auto& [name, text] : files) {
        SCOPED_TRACE(name);
        const fs::path path = write("bad.toml", text);
        const Outcome o = run(TESSMOOR_TUI_PATH, {"-c", path.string()});
        EXPECT_EQ(o.status, 1);
        const std::string prefix = "Config error: config error: Failed to parse " + path.string() + ": ";
        // rfind with position 0 tests for a prefix without searching further along the text.
        EXPECT_EQ(o.err.rfind(prefix, 0), 0u) << o.err;
        // The first newline must also be the last character. Empty output would satisfy this line
        // by itself, since both sides become npos, but it fails the prefix check above.
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "exactly one line: " << o.err;
    }

    const Outcome dir = run(TESSMOOR_TUI_PATH, {"--config", dir_.string()});
    EXPECT_EQ(dir.status, 1);
    EXPECT_EQ(dir.err, "Config error: config error: Failed to read " + dir_.string() + ": Is a directory\n");
}

TEST_F(StartUp, WithoutAnyConfigFolderSaysSo) {
    // All three variables are removed so that the outcome does not depend on the folders of the
    // machine running the test.
    const Outcome o = run(TESSMOOR_TUI_PATH, {},
                          {{"APPDATA", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Config error: config error: Cannot determine APPDATA directory\n");
}

TEST_F(StartUp, HelpVersionAndUsageErrors) {
    const Outcome help = run(TESSMOOR_TUI_PATH, {"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* text : {"Quillmere Trader TUI", "-c,--config CONFIG", "Path to config file",
                             "--debug-log DEBUG_LOG", "Write debug logs to this file (overrides config tui.debug_log)",
                             "tessmoor-tui journal export", "tessmoor-tui journal summary"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text << " in\n" << help.out;
    }

    const Outcome version = run(TESSMOOR_TUI_PATH, {"--version"});
    EXPECT_EQ(version.status, 0);
    // Just the start is compared; what follows the parenthesis is left open.
    EXPECT_EQ(version.out.rfind("tessmoor-tui 0.5.40 (", 0), 0u) << version.out;
    EXPECT_EQ(version.out.back(), '\n');

    // No positional arguments, and --debug-log has no short form: both are usage errors that stop
    // before any configuration is read.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"extra.toml"}, {"-d", "x.log"}, {"--config"}, {"--no-such-option"}}) {
        SCOPED_TRACE(args.front());
        // APPDATA names a folder with no configuration in it, so a run that went on to load one
        // would show up as a "Config error" instead of a usage error.
        const Outcome o = run(TESSMOOR_TUI_PATH, args, {{"APPDATA", dir_.string()}});
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err.find("Config error"), std::string::npos) << o.err;
        EXPECT_FALSE(o.err.empty());
    }
}

#endif  // TESSMOOR_TUI_PATH

TEST_F(StartUp, LoginInTheFileMovesToTheStoreOnlyWhenCompleteAndAccepted) {
    const std::string rest = "[account]\nid = \"U1\"\n[tui]\nrefresh_ms = 50\n";
    // A socket path meant not to exist, so the child cannot reach the session bus.
    const std::string no_bus = "unix:path=/nonexistent/tessmoor-no-bus";
    struct Case {
        const char* name;
        std::string broker_lines;
        std::optional<std::string> bus;  // replaces the session bus address for the child
        bool rewritten;
    };
    const std::vector<Case> cases = {
        {"only a user name", "username = \"alice\"\n", std::nullopt, false},
        {"only a password", "password = \"pw\"\n", std::nullopt, false},
        {"empty password", "username = \"alice\"\npassword = \"\"\n", std::nullopt, false},
        {"store unreachable", "username = \"alice\"\npassword = \"pw\"\n", no_bus, false},
        {"complete login", "username = \"alice\"\npassword = \"s3cret pw\"\n", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The login lines must come before `rest`, which opens the [account] table; after it they
        // would no longer belong to [broker].
        const std::string original = "[broker]\nbase_url = \"https://dx.example\"\n" + c.broker_lines + rest;
        const fs::path path = write("login.toml", original);
        std::map<std::string, std::optional<std::string>> env{{"APPDATA", (dir_ / "appdata").string()}};
        // Here nullopt means inherit the bus address, whereas in run() a nullopt value removes the
        // variable, so it must not be copied into `env`. The complete login therefore needs a
        // working credential store in the environment of the test run.
        if (c.bus) env["DBUS_SESSION_BUS_ADDRESS"] = c.bus;

        const Outcome o = start_up_in_child({"-c", path.string()}, env);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");  // nothing is shown either way
        // Holds for every case: even when the file keeps its login, the configuration that
        // start_up returns does not carry it.
        EXPECT_NE(o.out.find("login_in_memory=0\n"), std::string::npos) << o.out;

        const std::string now = read(path);
        if (!c.rewritten) {
            // With the login incomplete or not stored, the file may be its sole copy, so it has to
            // stay byte for byte the same.
            EXPECT_EQ(now, original);
            continue;
        }
        EXPECT_EQ(now.find("username"), std::string::npos) << now;
        EXPECT_EQ(now.find("s3cret"), std::string::npos) << now;
        EXPECT_NE(now.find("id = \"U1\""), std::string::npos) << now;
        EXPECT_NE(now.find("refresh_ms = 50"), std::string::npos) << now;
        EXPECT_FALSE(fs::exists(dir_ / "appdata"));  // the file read is the file written

        // Read from the parent process, which shows that the login outlived the child that saved
        // it.
        const auto stored = tessmoor::load_credentials();
        ASSERT_TRUE(stored.has_value()) << stored.error().message();
        EXPECT_EQ(stored->username, "alice");
        EXPECT_EQ(stored->password, "s3cret pw");
    }
}

TEST_F(StartUp, LoginInAFileWhoseNameIsNotUnicodeIsRewrittenInPlace) {
    const std::string original = "[broker]\nbase_url = \"u\"\nusername = \"bob\"\npassword = \"pw2\"\n";
    // The lone byte 0xE9 is not valid UTF-8. Turning the path into text and back could change the
    // name, and the rewrite would then miss this file.
    const fs::path path = write("caf\xe9.toml", original);
    const fs::path appdata = dir_ / "appdata";
    const Outcome o = start_up_in_child({"--config", path.string()}, {{"APPDATA", appdata.string()}});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read(path).find("pw2"), std::string::npos);
    EXPECT_FALSE(fs::exists(appdata / "tessmoor" / "config.toml"));
}

TEST_F(StartUp, ChoosesTheConfigFileAndTheDebugLog) {
    const std::string broker = "[broker]\nbase_url = \"u\"\n";
    const fs::path plain = write("plain.toml", broker);
    const fs::path with_log = write("with-log.toml", broker + "[tui]\ndebug_log = \"~/from-config.log\"\n");
    const fs::path appdata = dir_ / "appdata";
    fs::create_directories(appdata / "tessmoor");
    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // child reads it.
    std::ofstream(appdata / "tessmoor" / "config.toml") << "[broker]\nbase_url = \"default\"\n";

    struct Case {
        std::vector<std::string> args;
        std::string config_file;
        std::string debug_log;
    };
    // In order: the default file under APPDATA, a file named by option, a log path from the file
    // (its "~" comes back unexpanded), and a command-line log that wins over the file or stands
    // alone.
    const std::vector<Case> cases = {
        {{}, (appdata / "tessmoor" / "config.toml").string(), "<none>"},
        {{"-c", plain.string()}, plain.string(), "<none>"},
        {{"-c", with_log.string()}, with_log.string(), "~/from-config.log"},
        {{"-c", with_log.string(), "--debug-log", "/tmp/cli.log"}, with_log.string(), "/tmp/cli.log"},
        {{"--debug-log=/tmp/cli.log", "--config", plain.string()}, plain.string(), "/tmp/cli.log"},
    };
    for (const auto& c : cases) {
        const Outcome o = start_up_in_child(c.args, {{"APPDATA", appdata.string()}});
        ASSERT_EQ(o.status, 0) << o.err;
        // The newline in the searched text makes the value match to its end, so a longer path with
        // the same beginning does not pass.
        EXPECT_NE(o.out.find("config_file=" + c.config_file + "\n"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("debug_log=" + c.debug_log + "\n"), std::string::npos) << o.out;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before GoogleTest sees the arguments. Shifting by one turns {binary, --run-start-up,
    // -c, file} with argc 4 into {tessmoor-tui, -c, file} with argc 3, the shape start_up gets
    // from a real command line.
    if (argc > 1 && std::strcmp(argv[1], kStartUpMode) == 0) {
        argv[1] = const_cast<char*>("tessmoor-tui");
        return child_main(argc - 1, argv + 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
