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

namespace tessmoor::tui {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::mutex g_log_mutex;
std::unique_ptr<std::FILE, FileCloser> g_log_file;

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2, cp = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3, cp = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4, cp = b & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (i + len > text.size()) return false;
        for (std::size_t n = 1; n < len; ++n) {
            const auto c = static_cast<unsigned char>(text[i + n]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace

std::string home_folder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !valid_utf8(home)) return ".";
    return home;
}

std::expected<void, std::string> open_debug_log(std::string_view path) {
    std::string resolved(path);
    if (resolved.starts_with("~/")) resolved = home_folder() + "/" + resolved.substr(2);

    const std::filesystem::path file_path(resolved);
    if (file_path.has_parent_path()) {
        std::error_code ignored;
        std::filesystem::create_directories(file_path.parent_path(), ignored);
    }

    std::FILE* opened = std::fopen(resolved.c_str(), "a");
    if (opened == nullptr) return std::unexpected(std::string(std::strerror(errno)));

    std::lock_guard lock(g_log_mutex);
    g_log_file.reset(opened);
    return {};
}

void debug_line(std::string_view line) {
    std::lock_guard lock(g_log_mutex);
    if (!g_log_file) return;
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), g_log_file.get());
    std::fflush(g_log_file.get());
}

void close_debug_log() {
    std::lock_guard lock(g_log_mutex);
    g_log_file.reset();
}

}  // namespace tessmoor::tui
