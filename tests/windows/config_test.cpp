// The configuration's folder on Windows: APPDATA, read as UTF-16, so a user folder with any name
// works; without APPDATA there is no default folder at all.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "env.hpp"
#include "temp_dir.hpp"

#include "tessmoor/config.hpp"

namespace fs = std::filesystem;
using tessmoor::testing::EnvOverride;

namespace {

using WindowsConfigFolder = tessmoor::testing::TempDirTest;

TEST_F(WindowsConfigFolder, AppDataWithAnyNameHoldsTheConfiguration) {
    // "Zoë ✓" in a folder name: outside most ANSI code pages.
    const fs::path appdata = dir_ / fs::path(L"Zo\u00eb \u2713");
    fs::create_directories(appdata);
    EnvOverride a("APPDATA", std::string(reinterpret_cast<const char*>(appdata.u8string().c_str())));
    EnvOverride h("HOME", std::nullopt);

    const auto path = tessmoor::config_path();
    ASSERT_TRUE(path.has_value()) << path.error().message();
    EXPECT_EQ(*path, appdata / L"tessmoor" / L"config.toml");

    tessmoor::Config config;
    config.broker.base_url = "https://trade.example";
    ASSERT_TRUE(tessmoor::save_config(config, std::nullopt).has_value());
    EXPECT_TRUE(fs::exists(appdata / L"tessmoor" / L"config.toml"));
    const auto loaded = tessmoor::load_config(std::nullopt);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->broker.base_url, "https://trade.example");

    // Saving again replaces the file in place of the old one.
    config.broker.base_url = "https://second.example";
    ASSERT_TRUE(tessmoor::save_config(config, std::nullopt).has_value());
    EXPECT_EQ(tessmoor::load_config(std::nullopt)->broker.base_url, "https://second.example");

    // A missing file names the path in UTF-8.
    fs::remove(appdata / L"tessmoor" / L"config.toml");
    const auto missing = tessmoor::load_config(std::nullopt);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message().find("Zo\xc3\xab \xe2\x9c\x93"), std::string::npos)
        << missing.error().message();
}

TEST(WindowsConfigPath, WithoutAppDataThereIsNoDefault) {
    EnvOverride a("APPDATA", std::nullopt);
    const auto path = tessmoor::config_path();
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().message(), "config error: Cannot determine APPDATA directory");
}

}  // namespace
