// Test support: a fixture with a fresh folder of its own for the files a test writes and reads.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace tessmoor::testing {

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A name nobody else holds: create_directory fails on one that exists.
        std::random_device random;
        const std::filesystem::path base = std::filesystem::path(::testing::TempDir());
        for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
            const auto candidate = base / ("tessmoor-test-" + std::to_string(random()));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) dir_ = candidate;
        }
        ASSERT_FALSE(dir_.empty()) << "cannot create a folder in " << base;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Writes `text` byte for byte into `name` inside the folder; its path.
    std::filesystem::path write(const std::string& name, const std::string& text) const {
        const std::filesystem::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::filesystem::path dir_;
};

}  // namespace tessmoor::testing
