// Where the terminal keeps its own files: HOME, or "." when HOME is unset or not valid UTF-8.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app.hpp"
#include "debug_log.hpp"
#include "journal_path.hpp"

namespace tessmoor::tui {
namespace {

TEST(HomeFolder, IsHomeOnlyWhenItIsText) {
    std::optional<std::string> saved;
    if (const char* h = std::getenv("HOME")) saved = h;
    struct Case {
        std::optional<std::string> home;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "."},
        {"/home/trader", "/home/trader"},
        {"/home/tr\xc3\xa4"
         "der",
         "/home/tr\xc3\xa4"
         "der"},
        {"/home/\xff"
         "trader",
         "."},
        {"/home/\xc3", "."},          // cut short
        {"/home/\xed\xa0\x80", "."},  // a UTF-16 surrogate
        {"/home/\xc0\xaf", "."},      // an overlong "/"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home.value_or("<unset>"));
        if (c.home)
            ::setenv("HOME", c.home->c_str(), 1);
        else
            ::unsetenv("HOME");
        EXPECT_EQ(home_folder(), c.expected);
        EXPECT_EQ(journal_path(), std::filesystem::path(c.expected) / ".local" / "share" / "tessmoor" / "orders.db");
    }
    if (saved)
        ::setenv("HOME", saved->c_str(), 1);
    else
        ::unsetenv("HOME");
}

}  // namespace
}  // namespace tessmoor::tui
