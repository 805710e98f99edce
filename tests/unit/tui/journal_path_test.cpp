// The journal location rule between a preferred place and the place an earlier version used.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env.hpp"
#include "journal_cli.hpp"
#include "journal_path.hpp"
#include "temp_dir.hpp"

namespace tessmoor::tui {
namespace {

namespace fs = std::filesystem;

// Checks which of two journal files is picked when either, both or neither exists, and that the
// subcommands' help text prints that choice. The tests build real directories and files under the
// fixture's temporary dir_, so the rule runs against the actual file system. The first passes both
// candidate paths in directly, while the second goes through HOME and the command line entry
// point.
struct JournalPathTest : testing::TempDirTest {};

TEST_F(JournalPathTest, PreferredPlaceUnlessOnlyTheEarlierHoldsAJournal) {
    const fs::path preferred = dir_ / "local" / "tessmoor" / "orders.db";
    const fs::path earlier = dir_ / "home" / ".local" / "share" / "tessmoor" / "orders.db";
    struct Case {
        const char* label;
        bool preferred_exists;
        bool earlier_exists;
        bool have_preferred;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {"a first start: the new place", false, false, true, preferred},
        {"a journal left at the earlier place goes on being used", false, true, true, earlier},
        {"once the new place has one, it wins", true, true, true, preferred},
        {"only the new place has one", true, false, true, preferred},
        {"no preferred place at all", false, false, false, earlier},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::error_code ignored;
        // Both trees go before each case, since a journal left by the case before would count as
        // existing.
        fs::remove_all(dir_ / "local", ignored);
        fs::remove_all(dir_ / "home", ignored);
        for (const auto& [exists, path] :
             {std::pair{c.preferred_exists, preferred}, std::pair{c.earlier_exists, earlier}}) {
            if (!exists) continue;
            // An ofstream does not create missing directories, so without this no file would
            // appear and the case would test the wrong state.
            fs::create_directories(path.parent_path());
            std::ofstream(path) << "journal";
        }
        EXPECT_EQ(pick_journal_path(c.have_preferred ? std::optional(preferred) : std::nullopt, earlier), c.expected);
    }
}

}  // namespace
}  // namespace tessmoor::tui

namespace tessmoor::tui {
namespace {

// The subcommands name the journal they read by default, so the trader can tell which file it is.
TEST_F(JournalPathTest, SubcommandHelpNamesTheDefaultJournal) {
    // Has to stay in scope until the end of the test: the command and the later journal_path()
    // call both resolve the path while HOME points at dir_.
    testing::EnvOverride home("HOME", dir_.string());
    for (const char* command : {"export", "summary"}) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(run_journal_command({"tessmoor-tui", "journal", command, "--help"}), 0);
        const std::string help = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(help.find("(default: " + journal_path().string() + ")"), std::string::npos) << help;
        // Pins the full path as well, because the check above would still pass if the help and
        // journal_path() were wrong in the same way.
        EXPECT_NE(help.find((dir_ / ".local" / "share" / "tessmoor" / "orders.db").string()), std::string::npos)
            << help;
    }
}

}  // namespace
}  // namespace tessmoor::tui
