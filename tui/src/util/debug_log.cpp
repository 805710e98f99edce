// The debug-log file, guarded by one lock held only for one write or one replacement.
#include "debug_log.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "tessmoor/diag.hpp"
#include "tessmoor/platform.hpp"

namespace tessmoor::tui {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::mutex g_log_mutex;
// Null while no debug log is installed. It is read and replaced only with g_log_mutex held.
std::unique_ptr<std::FILE, FileCloser> g_log_file;

}  // namespace

std::string home_folder() {
    const auto home = platform::home();
    if (!home || !valid_utf8(*home)) return ".";
    return *home;
}

std::expected<void, std::string> open_debug_log(std::string_view path) {
    std::string resolved(path);
    // With a home of "/home/x", "~/a/b.log" becomes "/home/x/a/b.log"; a lone "~" or "~name/" is
    // kept as written.
    if (resolved.starts_with("~/")) resolved = home_folder() + "/" + resolved.substr(2);

    const std::filesystem::path file_path = platform::path_from_utf8(resolved);
    if (file_path.has_parent_path()) {
        // The error is dropped because a folder that could not be made makes the open below fail,
        // and that failure is reported.
        std::error_code ignored;
        std::filesystem::create_directories(file_path.parent_path(), ignored);
    }

    std::FILE* opened = platform::open_file(file_path, "a");
    if (opened == nullptr) return std::unexpected(std::string(std::strerror(errno)));

    // Locked only after the open succeeded, so a slow open holds up no writer. The reset closes
    // the previous file while no debug_line can be using it.
    std::lock_guard lock(g_log_mutex);
    g_log_file.reset(opened);
    return {};
}

std::string debug_time_stamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // floor rounds towards the past even before 1970, which keeps the time of day from going
    // negative: -1 ms gives 1969-12-31T23:59:59.999Z.
    const auto ms = floor<milliseconds>(when);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss time{ms - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

void debug_line(std::string_view line) {
    std::lock_guard lock(g_log_mutex);
    if (!g_log_file) return;
    // Stamped under the lock, so the times in the file never run backwards.
    std::string text = debug_time_stamp(std::chrono::system_clock::now());
    text.push_back(' ');
    text.append(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), g_log_file.get());
    // Flushed line by line, so that what was logged before a crash has already left the program's
    // buffer.
    std::fflush(g_log_file.get());
}

void close_debug_log() {
    std::lock_guard lock(g_log_mutex);
    g_log_file.reset();
}

}  // namespace tessmoor::tui
