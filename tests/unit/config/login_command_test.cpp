// The login command: the program run without a shell, its first two lines taken as the login,
// and every way it can fail said without its output.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
        {"no end of line after the password", {"printf", "alice\\ns3cret"}, tessmoor::Credentials{"alice", "s3cret"},
         ""},
        // No shell: quotes, $, ; and spaces in an argument reach the program as they are.
        {"arguments are passed as they are",
         {"printf", "%s\\n%s\\n", "a b", "p'\"$HOME;`id`"},
         tessmoor::Credentials{"a b", "p'\"$HOME;`id`"},
         ""},
        {"one line", {"printf", "alice-only\\n"}, std::nullopt,
         "config error: Login command `printf` printed fewer than two lines: the first must be the user name, the "
         "second the password"},
        {"an empty second line", {"printf", "alice-only\\n\\n"}, std::nullopt,
         "config error: Login command `printf` printed fewer than two lines: the first must be the user name, the "
         "second the password"},
        {"an empty first line", {"printf", "\\nsecret-only\\n"}, std::nullopt,
         "config error: Login command `printf` printed an empty first line: it must be the user name"},
        {"a failing command's output is not shown", {"sh", "-c", "printf 'alice\\nleaked\\n'; exit 3"}, std::nullopt,
         "config error: Login command `sh` failed with exit status 3"},
        {"a command ended by a signal", {"sh", "-c", "printf 'alice\\nleaked\\n'; kill -9 $$"}, std::nullopt,
         "config error: Login command `sh` was ended by signal 9"},
        {"a program that does not exist", {"tessmoor-no-such-login-program"}, std::nullopt,
         "config error: Login command `tessmoor-no-such-login-program` could not be started: No such file or "
         "directory"},
        {"an empty program name", {""}, std::nullopt,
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

}  // namespace
