// The login command: the program run without a shell, its first two lines taken as the login,
// and every way it can fail said without its output.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.hpp"
#include "temp_dir.hpp"
#include "tessmoor/credentials.hpp"

namespace {

using namespace std::chrono_literals;
using tessmoor::run_login_command;

struct CommandCase {
    const char* name;
    std::vector<std::string> command;
    std::optional<tessmoor::Credentials> login;  // nullopt: it fails with `error`
    std::string error;
};

TEST(LoginCommand, TakesTheFirstTwoLinesOrSaysWhyNotWithoutItsOutput) {
    const std::vector<CommandCase> cases = {
        {"two lines", {"printf", "alice\\ns3cret\\n"}, tessmoor::Credentials{"alice", "s3cret"}, ""},
        {"lines after the second are ignored, CR LF ends taken off",
         {"printf", "alice\\r\\ns3 cret\\r\\nextra\\n"},
         tessmoor::Credentials{"alice", "s3 cret"},
         ""},
        {"no end of line after the password",
         {"printf", "alice\\ns3cret"},
         tessmoor::Credentials{"alice", "s3cret"},
         ""},
        // No shell: quotes, $, ; and spaces in an argument reach the program as they are.
        {"arguments are passed as they are",
         {"printf", "%s\\n%s\\n", "a b", "p'\"$HOME;`id`"},
         tessmoor::Credentials{"a b", "p'\"$HOME;`id`"},
         ""},
        {"one line",
         {"printf", "alice-only\\n"},
         std::nullopt,
         "config error: Login command `printf` printed fewer than two lines: the first must be the user name, the "
         "second the password"},
        {"an empty second line",
         {"printf", "alice-only\\n\\n"},
         std::nullopt,
         "config error: Login command `printf` printed fewer than two lines: the first must be the user name, the "
         "second the password"},
        {"an empty first line",
         {"printf", "\\nsecret-only\\n"},
         std::nullopt,
         "config error: Login command `printf` printed an empty first line: it must be the user name"},
        {"a failing command's output is not shown",
         {"sh", "-c", "printf 'alice\\nleaked\\n'; exit 3"},
         std::nullopt,
         "config error: Login command `sh` failed with exit status 3"},
        {"a command ended by a signal",
         {"sh", "-c", "printf 'alice\\nleaked\\n'; kill -9 $$"},
         std::nullopt,
         "config error: Login command `sh` was ended by signal 9"},
        {"a program that does not exist",
         {"tessmoor-no-such-login-program"},
         std::nullopt,
         "config error: Login command `tessmoor-no-such-login-program` could not be started: No such file or "
         "directory"},
        {"an empty program name",
         {""},
         std::nullopt,
         "config error: Login command is empty: set [broker] login_command to the program and its arguments"},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto login = run_login_command(c.command, 10s);
        if (c.login) {
            ASSERT_TRUE(login.has_value()) << login.error().message();
            EXPECT_EQ(login->username, c.login->username);
            EXPECT_EQ(login->password, c.login->password);
        } else {
            ASSERT_FALSE(login.has_value());
            EXPECT_EQ(login.error().message(), c.error);
            EXPECT_EQ(login.error().message().find("leaked"), std::string::npos);
        }
    }
}

// A command that hangs is killed at the deadline, helpers it started included, and the wait ends
// there rather than when they do.
TEST(LoginCommand, ACommandThatDoesNotEndIsKilledAtTheDeadline) {
    const auto start = std::chrono::steady_clock::now();
    auto login = run_login_command({"sh", "-c", "printf 'alice\\nleaked\\n'; sleep 30 & sleep 30"}, 1s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(login.has_value());
    EXPECT_EQ(login.error().message(), "config error: Login command `sh` did not finish within 1 s");
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
}

// A command that leaves a helper holding its output open is done when it exits.
TEST(LoginCommand, AHelperLeftRunningDoesNotHoldTheLoginBack) {
    const auto start = std::chrono::steady_clock::now();
    auto login = run_login_command({"sh", "-c", "printf 'alice\\ns3cret\\n'; sleep 5 &"}, 20s);
    ASSERT_TRUE(login.has_value()) << login.error().message();
    EXPECT_EQ(login->password, "s3cret");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// With a login command configured the credential store is never asked; without one it is.
TEST(LoginCommand, LoadLoginUsesTheCommandWhenOneIsSet) {
    tessmoor::Config config;
    config.broker.login_command = std::vector<std::string>{"printf", "bob\\nhunter2\\n"};
    auto login = tessmoor::load_login(config);
    ASSERT_TRUE(login.has_value()) << login.error().message();
    EXPECT_EQ(login->username, "bob");
    EXPECT_EQ(login->password, "hunter2");
}

// Whether process `pid` has ended: gone, or a zombie waiting for whoever inherited it to reap it.
bool ended(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    return !stat || close == std::string::npos || text.substr(close, 4) == ") Z ";
}

using LoginCommandHelpers = tessmoor::testing::TempDirTest;

// A helper the command leaves behind does not outlive the call: not when the command ends with
// the login written, not when it fails, not when it is killed at the deadline.
TEST_F(LoginCommandHelpers, EndWithTheCall) {
    struct Case {
        const char* name;
        std::string after;  // what the command does once its helper runs
        std::chrono::milliseconds deadline;
        bool logs_in;
    };
    const std::vector<Case> cases = {
        {"the login written", "printf 'alice\\ns3cret\\n'", 20s, true},
        {"the command failing", "exit 3", 20s, false},
        {"the deadline passing", "printf 'alice\\ns3cret\\n'; sleep 30", 1s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pid_file = dir_ / "helper.pid";
        std::filesystem::remove(pid_file);
        const std::string script = "sleep 300 & echo $! > " + tessmoor::testing::shell_quote(pid_file.string()) +
                                   ".new && mv " + tessmoor::testing::shell_quote(pid_file.string()) + ".new " +
                                   tessmoor::testing::shell_quote(pid_file.string()) + "; " + c.after;
        const auto login = run_login_command({"sh", "-c", script}, c.deadline);
        EXPECT_EQ(login.has_value(), c.logs_in) << (login ? "" : login.error().message());
        std::string pid;
        std::ifstream(pid_file) >> pid;
        ASSERT_FALSE(pid.empty()) << "the helper did not start";
        EXPECT_TRUE(tessmoor::testing::wait_until([&] { return ended(pid); }, 5s)) << "helper " << pid << " still runs";
    }
}

}  // namespace
