// A machine without a credential store (a server reached over SSH: no D-Bus session, no X11):
// loading and saving the login fail with a text that says what is missing and what to do, whole.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "env.hpp"
#include "temp_dir.hpp"
#include "tessmoor/credentials.hpp"

namespace {

using tessmoor::testing::EnvOverride;
using NoCredentialStore = tessmoor::testing::TempDirTest;

const std::string kNoSession =
    "config error: No credential store: no D-Bus session (set DBUS_SESSION_BUS_ADDRESS or use [broker] "
    "login_command)";

TEST_F(NoCredentialStore, LoadAndSaveSayThatThereIsNoDBusSession) {
    // No session bus address, no bus in the runtime folder, no display to start one through.
    EnvOverride address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    EnvOverride display("DISPLAY", std::nullopt);
    EnvOverride runtime("XDG_RUNTIME_DIR", dir_.string());
    auto loaded = tessmoor::load_credentials();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), kNoSession);
    auto saved = tessmoor::save_credentials("demo", "secret");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message(), kNoSession);

    // The supported way on such a machine: the login from the trader's own command.
    tessmoor::Config config;
    config.broker.login_command = std::vector<std::string>{"printf", "demo\\nsecret\\n"};
    auto login = tessmoor::load_login(config);
    ASSERT_TRUE(login.has_value()) << login.error().message();
    EXPECT_EQ(login->username, "demo");
}

}  // namespace
