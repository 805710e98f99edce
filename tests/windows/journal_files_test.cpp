// The journal's files on Windows: its place under %LOCALAPPDATA% (a journal an earlier version
// left below the home folder goes on being used), and the export's new-file-then-replace steps.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "env.hpp"
#include "export_file.hpp"
#include "journal_path.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using tessmoor::testing::EnvOverride;

namespace {

using WindowsJournalFiles = tessmoor::testing::TempDirTest;

std::string utf8(const fs::path& path) {
    return std::string(reinterpret_cast<const char*>(path.u8string().c_str()));
}

TEST_F(WindowsJournalFiles, JournalLivesInLocalAppDataUnlessAnEarlierOneExists) {
    // "Zoë ✓": outside most ANSI code pages.
    const fs::path local = dir_ / fs::path(L"Zo\u00eb \u2713") / L"AppData" / L"Local";
    const fs::path profile = dir_ / L"profile";
    fs::create_directories(local);
    fs::create_directories(profile);
    EnvOverride l("LOCALAPPDATA", utf8(local));
    EnvOverride u("USERPROFILE", utf8(profile));
    EnvOverride h("HOME", std::nullopt);

    EXPECT_EQ(tessmoor::tui::journal_path(), local / L"tessmoor" / L"orders.db");

    const fs::path earlier = profile / L".local" / L"share" / L"tessmoor" / L"orders.db";
    fs::create_directories(earlier.parent_path());
    std::ofstream(earlier) << "journal";
    EXPECT_EQ(tessmoor::tui::journal_path(), earlier);

    fs::create_directories(local / L"tessmoor");
    std::ofstream(local / L"tessmoor" / L"orders.db") << "journal";
    EXPECT_EQ(tessmoor::tui::journal_path(), local / L"tessmoor" / L"orders.db");

    // Without LOCALAPPDATA (or with a relative one) the place below the home folder stays.
    EnvOverride none("LOCALAPPDATA", "relative\\folder");
    EXPECT_EQ(tessmoor::tui::journal_path(), earlier);
}

TEST_F(WindowsJournalFiles, ExportFileIsNewThenReplacesTheTarget) {
    const fs::path target = dir_ / fs::path(L"export \u2713.csv");
    std::ofstream(target) << "old";
    EXPECT_EQ(tessmoor::tui::create_new_file(target), nullptr);  // never opens what exists

    const fs::path fresh = dir_ / L"fresh.tmp";
    std::FILE* file = tessmoor::tui::create_new_file(fresh);
    ASSERT_NE(file, nullptr);
    std::fputs("new\r\n", file);
    std::fclose(file);
    EXPECT_FALSE(tessmoor::tui::replace_file(fresh, target));
    EXPECT_FALSE(fs::exists(fresh));
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new\r\n");  // binary: no CR added
}

}  // namespace
