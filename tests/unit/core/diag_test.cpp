// Diagnostic switches and lines, the value renderings, and the live-account guard.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tessmoor/diag.hpp"

// Exercises the diagnostic output and the guard that refuses live accounts. The switch test forks
// and re-executes this same binary with a chosen environment; a disabled test acts as the child's
// body and reports back in one line on stdout. The line-writing test points fd 2 at a temporary
// file, lets several threads write, then parses the file back. The remaining tests are tables
// whose expected strings are compared character for character, so a change of wording or number
// format shows up here.
extern char** environ;

namespace tessmoor {
namespace {

// Runs this test program again with one environment change, executing only the disabled probe
// below, and returns the "switches:" line it prints. A fresh process is needed because the
// switches are computed once per process.
std::string probe_switches(const std::optional<std::string>& debug_value) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        // An inherited value is dropped, so that nullopt really means unset and a given value
        // never appears twice in the child's environment.
        if (std::string_view(*e).starts_with("TESSMOOR_DEBUG=")) continue;
        env_text.emplace_back(*e);
    }
    if (debug_value) env_text.push_back("TESSMOOR_DEBUG=" + *debug_value);
    std::vector<char*> envp;
    // The pointers lead into the strings of env_text, so nothing may be added to it from here on:
    // a reallocation would leave them dangling.
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);

    // Both flags are needed: the filter picks out the probe, and the second flag lets it run in
    // spite of its DISABLED_ prefix, which keeps it out of ordinary runs.
    std::string filter = "--gtest_filter=DiagProbe.DISABLED_PrintSwitches";
    std::string also = "--gtest_also_run_disabled_tests";
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), filter.data(), also.data(), nullptr};

    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    // The strings and pointer arrays were built before the fork, so the child only makes plain
    // system calls before its image is replaced.
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execve("/proc/self/exe", argv, envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and the stdio buffers
        // copied from the parent; the missing line then surfaces in the final return below.
        _exit(127);
    }
    // The parent's write end has to go first, or read would never report end of file.
    close(fds[1]);
    std::string output;
    char buffer[4096];
    ssize_t n;
    // Reads until the child closes its end. A read interrupted by a signal returns -1 and is
    // retried without appending anything.
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    // Reaping comes after draining: a child blocked on a full pipe would never exit. The status is
    // not examined, since the printed line decides the result.
    waitpid(pid, &status, 0);
    std::istringstream lines(output);
    // GoogleTest writes its own progress to the same stdout, so the probe's line has to be picked
    // out.
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("switches:")) return line;
    }
    return "no switches line in: " + output;
}

// The probe run by probe_switches: the three modules' switches at first use (from several threads
// at once), then again after the variable was changed.
TEST(DiagProbe, DISABLED_PrintSwitches) {
    std::vector<std::thread> threads;
    std::atomic<int> disagreements{0};
    // State is read before the threads start, while Rest and Stream are first asked for inside
    // them, concurrently.
    const bool first = diag_enabled(DiagModule::State);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (diag_enabled(DiagModule::Rest) != diag_enabled(DiagModule::Stream)) ++disagreements;
        });
    }
    for (auto& t : threads) t.join();
    const bool rest = diag_enabled(DiagModule::Rest);
    const bool stream = diag_enabled(DiagModule::Stream);
    // Flips the variable's presence, whichever way it was, so changed=0 proves that later answers
    // no longer follow the environment. It waits for the joins because changing the environment
    // must not race with readers.
    if (std::getenv("TESSMOOR_DEBUG") != nullptr) {
        unsetenv("TESSMOOR_DEBUG");
    } else {
        setenv("TESSMOOR_DEBUG", "1", 1);
    }
    const bool changed = diag_enabled(DiagModule::State) != first || diag_enabled(DiagModule::Rest) != rest ||
                         diag_enabled(DiagModule::Stream) != stream;
    std::printf("switches: state=%d rest=%d stream=%d changed=%d disagreements=%d\n", first, rest, stream, changed,
                disagreements.load());
    std::fflush(stdout);
}

TEST(DiagEnabled, PresenceOfTheVariableSwitchesEveryModuleOnce) {
    struct Case {
        const char* label;
        std::optional<std::string> value;
        bool on;
    };
    // Presence counts, not content: an empty value and "0" both switch on. Bytes that are not
    // valid UTF-8 count as off, including the overlong C0 AF, a two-byte spelling of 0x2F.
    const Case cases[] = {
        {"unset", std::nullopt, false},
        {"empty", std::string(), true},
        {"any value", std::string("0"), true},
        {"UTF-8 text", std::string("\xc3\xa9t\xc3\xa9"), true},
        {"not UTF-8", std::string("\xff\xfe"), false},
        {"overlong encoding", std::string("\xc0\xaf"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string bit = c.on ? "1" : "0";
        EXPECT_EQ(probe_switches(c.value),
                  "switches: state=" + bit + " rest=" + bit + " stream=" + bit + " changed=0 disagreements=0");
    }
}

// Sends fd 2 to a file for the life of the object.
class StderrToFile {
public:
    // Keeps a duplicate of the real stderr in saved_ so it can be put back. O_APPEND makes each
    // write land at the current end of the file.
    explicit StderrToFile(std::string path) : path_(std::move(path)) {
        saved_ = dup(STDERR_FILENO);
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrToFile() { restore(); }
    // Setting saved_ to -1 makes a second call harmless, as happens when the destructor runs after
    // lines().
    void restore() {
        if (saved_ < 0) return;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    // Call it once the writers are done: it puts stderr back before reading, and deletes the file,
    // so the capture can be read only once.
    std::vector<std::string> lines() {
        restore();
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        std::remove(path_.c_str());
        return out;
    }

private:
    std::string path_;
    int saved_ = -1;
};

TEST(DiagLine, ConcurrentWritersNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::string> lines;
    {
        // The process id in the name keeps test processes running side by side off each other's
        // file.
        StderrToFile capture(::testing::TempDir() + "diag_line_" + std::to_string(getpid()));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                // Long enough lines that a split write would show.
                const std::string body(300 + t * 700, static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i) {
                    diag_line("[state] t" + std::to_string(t) + " n" + std::to_string(i) + " " + body);
                }
            });
        }
        for (auto& thread : threads) thread.join();
        lines = capture.lines();
    }
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    std::map<int, int> next;
    for (const auto& line : lines) {
        int t = -1;
        int n = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "[state] t%d n%d ", &t, &n), 2) << line.substr(0, 80);
        // Checked before t sets a length below: with t = -1, 300 - 700 would turn into a huge
        // unsigned size.
        ASSERT_TRUE(t >= 0 && t < kThreads);
        // Rebuilds the whole line from the two parsed numbers, from 300 body characters for thread
        // 0 to 5200 for thread 7, so a fragment of another line cannot pass.
        const std::string expected = "[state] t" + std::to_string(t) + " n" + std::to_string(n) + " " +
                                     std::string(300 + t * 700, static_cast<char>('a' + t));
        ASSERT_EQ(line, expected);
        // A thread's entry in next starts at 0, so its lines must be numbered 0, 1, 2 and so on in
        // file order.
        EXPECT_EQ(n, next[t]++) << "lines of one thread out of order";
    }
}

TEST(Renderings, QuotedEscapesControlsAndStrayBytes) {
    struct Case {
        std::string text;
        const char* rendered;
    };
    // Printable UTF-8 stays as it is, control characters are escaped by code point (C2 85 is
    // U+0085), and bytes that form no character appear as \x pairs, such as a euro sign cut after
    // two of its three bytes.
    const Case cases[] = {
        {"AAPL", R"("AAPL")"},
        {"", R"("")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir", R"("C:\\dir")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("x\0y", 3), R"("x\0y")"},
        {"\x01\x1b[2J\x7f", R"("\u{1}\u{1b}[2J\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {"bad\xff", R"("bad\xff")"},
        {"cut\xe2\x82", R"("cut\xe2\x82")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted(c.text), c.rendered);
}

TEST(Renderings, NumbersOptionalsAndLists) {
    struct Case {
        double value;
        const char* text;
    };
    // Whole numbers keep a ".0", and the sign of zero survives. Plain notation holds at 0.0001 and
    // 123456789012345.0, while 0.00001 and 1e16 take an exponent.
    const Case numbers[] = {
        {187.3, "187.3"},
        {2.0, "2.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-12.5, "-12.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.0001, "0.0001"},
        {0.00001, "1e-5"},
        {1.5e-7, "1.5e-7"},
        {123456789012345.0, "123456789012345.0"},
        {1e16, "1e16"},
        {2.5e20, "2.5e20"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : numbers) EXPECT_EQ(render_number(c.value), c.text) << c.text;

    EXPECT_EQ(render_opt(std::optional<std::string>()), "None");
    EXPECT_EQ(render_opt(std::optional<std::string>("A\"1")), R"(Some("A\"1"))");
    EXPECT_EQ(render_opt(std::optional<double>()), "None");
    EXPECT_EQ(render_opt(std::optional<double>(2.0)), "Some(2.0)");
    EXPECT_EQ(render_opt(std::optional<double>(1.5)), "Some(1.5)");
    EXPECT_EQ(render_opt(std::optional<bool>()), "None");
    EXPECT_EQ(render_opt(std::optional<bool>(true)), "Some(true)");
    EXPECT_EQ(render_opt(std::optional<bool>(false)), "Some(false)");
    EXPECT_EQ(render_list({}), "[]");
    EXPECT_EQ(render_list({"a", "b\n"}), R"(["a", "b\n"])");

    std::string mutable_text = "m";
    const std::string const_text = "c";
    EXPECT_EQ(quoted(mutable_text), R"("m")");
    EXPECT_EQ(quoted(const_text), R"("c")");
}

TEST(LiveAccountGuard, ConnectRuleAndSwitcherRule) {
    // Returns an optional so that an account and std::nullopt fit the same table column; paper
    // itself has three states: true, false and absent.
    const auto account = [](std::string id, std::optional<bool> paper) {
        DxTradeAccount a;
        a.id = std::move(id);
        a.paperMoney = paper;
        return std::optional<DxTradeAccount>(a);
    };
    struct Case {
        const char* label;
        bool allow_live;
        std::optional<DxTradeAccount> current;
        const char* error;  // display text, or nullptr for success
    };
    // allow_live lets everything through, even no account at all. Without it only paperMoney ==
    // true passes: an absent flag is refused just like false, and a missing account is named
    // "unknown".
    const Case cases[] = {
        {"allowed, no account", true, std::nullopt, nullptr},
        {"allowed, live account", true, account("1234", false), nullptr},
        {"paper account", false, account("D1", true), nullptr},
        {"no current account", false, std::nullopt,
         "live account guard: account unknown is not a paper account (paperMoney=None). Set allow_live = true to "
         "trade on live accounts."},
        {"live account", false, account("1234", false),
         "live account guard: account 1234 is not a paper account (paperMoney=Some(false)). Set allow_live = true "
         "to trade on live accounts."},
        {"flag absent", false, account("U9", std::nullopt),
         "live account guard: account U9 is not a paper account (paperMoney=None). Set allow_live = true to trade "
         "on live accounts."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto result = check_live_guard(c.allow_live, c.current);
        if (c.error == nullptr) {
            EXPECT_TRUE(result.has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind(), CoreError::Kind::LiveAccountGuard);
            EXPECT_EQ(result.error().message(), c.error);
        }
        // switch_allowed takes an account, not an optional, so rows without one skip it; for the
        // rest both rules must agree.
        if (c.current) {
            EXPECT_EQ(switch_allowed(c.allow_live, *c.current), c.error == nullptr);
        }
    }
}

}  // namespace
}  // namespace tessmoor
