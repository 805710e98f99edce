// The debug log's lines: each starts with the UTC time it was written, to the millisecond.
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "debug_log.hpp"
#include "temp_dir.hpp"

namespace tessmoor::tui {
namespace {

using namespace std::chrono;

// Checks the debug log's time stamps, first on fixed times and then on lines written to a real
// file. The log is opened once and shared: debug_line takes no handle, so its calls belong between
// open_debug_log and close_debug_log.
TEST(DebugTimeStamp, IsUtcToTheMillisecondCutOff) {
    struct Case {
        sys_time<nanoseconds> when;
        std::string expected;
    };
    // The 1969 case lies 500 ms before the epoch and so has a negative count. Its second must be
    // rounded down to 23:59:59, as cutting towards zero would land on 1970-01-01T00:00:00.
    const std::vector<Case> cases = {
        {sys_days{year{2027} / January / 4} + 21h + 26min + 18s + 123ms, "2027-01-04T21:26:18.123Z"},
        // Cut off, not rounded: a line is never stamped later than it was written.
        {sys_days{year{2027} / December / 31} + 23h + 59min + 59s + 999999999ns, "2027-12-31T23:59:59.999Z"},
        {sys_days{year{2028} / February / 29} + 5ms, "2028-02-29T00:00:00.005Z"},
        {sys_days{year{1970} / January / 1}, "1970-01-01T00:00:00.000Z"},
        {sys_days{year{1969} / December / 31} + 23h + 59min + 59s + 500ms, "1969-12-31T23:59:59.500Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(debug_time_stamp(time_point_cast<system_clock::duration>(c.when)), c.expected);
    }
}

using DebugLog = tessmoor::testing::TempDirTest;

TEST_F(DebugLog, EachLineStartsWithTheTimeItWasWritten) {
    const auto path = dir_ / "debug.log";
    ASSERT_TRUE(open_debug_log(path.string()).has_value());
    const auto before = floor<milliseconds>(system_clock::now());
    debug_line("order: sent BUY 1 AAPL");
    debug_line("watchlist: added EURUSD");
    const auto after = system_clock::now();
    // Closed before reading, so the check doesn't depend on when lines are flushed.
    close_debug_log();

    const std::string text = read(path);
    const std::regex line(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) ([^\n]*)\n)");
    std::vector<std::string> stamps, lines;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
        // The first match must begin at 0 and the second right after the first newline, so no
        // stray text can hide between them.
        EXPECT_EQ(it->position(), static_cast<std::ptrdiff_t>(lines.empty() ? 0 : text.find('\n') + 1)) << text;
        stamps.push_back((*it)[1]);
        lines.push_back((*it)[2]);
    }
    ASSERT_EQ(lines, (std::vector<std::string>{"order: sent BUY 1 AAPL", "watchlist: added EURUSD"})) << text;
    for (const std::string& stamp : stamps) {
        // The stamps have a fixed width and run from year to millisecond, so comparing them as
        // text compares the times.
        EXPECT_GE(stamp, debug_time_stamp(before)) << text;
        EXPECT_LE(stamp, debug_time_stamp(after)) << text;
    }
}

}  // namespace
}  // namespace tessmoor::tui
