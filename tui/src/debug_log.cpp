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

// unique_ptr calls its deleter only for a non-null pointer, so fclose is not handed null.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Guards both the pointer below and the writes through it, so a file cannot be closed in the
// middle of a line.
std::mutex g_log_mutex;
std::unique_ptr<std::FILE, FileCloser> g_log_file;

}  // namespace

std::string home_folder() {
    const auto home = platform::home();
    if (!home || !valid_utf8(*home)) return ".";
    return *home;
}

std::expected<void, std::string> open_debug_log(std::string_view path) {
    std::string resolved(path);
    if (resolved.starts_with("~/")) resolved = home_folder() + "/" + resolved.substr(2);

    const std::filesystem::path file_path = platform::path_from_utf8(resolved);
    if (file_path.has_parent_path()) {
        // A failure here is dropped because opening the file then fails too, and that error is
        // returned.
        std::error_code ignored;
        std::filesystem::create_directories(file_path.parent_path(), ignored);
    }

    // Opened before the lock is taken: a failure leaves the installed file alone, and writers do
    // not wait for the disk.
    std::FILE* opened = platform::open_file(file_path, "a");
    if (opened == nullptr) return std::unexpected(std::string(std::strerror(errno)));

    std::lock_guard lock(g_log_mutex);
    g_log_file.reset(opened);
    return {};
}

void debug_line(std::string_view line) {
    std::lock_guard lock(g_log_mutex);
    if (!g_log_file) return;
    // Text and line feed are joined first so that they go out in one write.
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), g_log_file.get());
    // Flushed per line, so lines already written survive a crash of the program.
    std::fflush(g_log_file.get());
}

void close_debug_log() {
    std::lock_guard lock(g_log_mutex);
    g_log_file.reset();
}

}  // namespace tessmoor::tui
