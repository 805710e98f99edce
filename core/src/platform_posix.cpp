// Linux: the environment and paths are bytes, UTF-8 by convention.
#include "tessmoor/platform.hpp"

#include <cerrno>
#include <cstdlib>

#include <pthread.h>
#include <unistd.h>

namespace tessmoor::platform {

// Wraps the environment, paths, files, stderr and thread names, passing text through as bytes
// without conversion. home and user_config_folder both read through env, which gives nullopt for
// an unset variable but an empty string for one set to nothing, so callers test for both.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> home() {
    return env("HOME");
}

std::optional<std::filesystem::path> user_config_folder() {
    // The XDG rules ignore a relative XDG_CONFIG_HOME.
    if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute())
        return std::filesystem::path(*xdg);
    // An empty HOME would yield the relative path ".config", which depends on the working
    // directory.
    if (auto folder = home(); folder && !folder->empty()) return std::filesystem::path(*folder) / ".config";
    return std::nullopt;
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(text);
}

std::string path_to_utf8(const std::filesystem::path& path) {
    return path.string();
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

void binary_stdout() {}

int sync_file(std::FILE* file) {
    // fsync sees only what has reached the descriptor, so the caller must flush the stream's
    // buffer first.
    return ::fsync(fileno(file)) == 0 ? 0 : errno;
}

void write_stderr(std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0) {
            // A signal arrived before any byte was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return;
        }
        if (written == 0) return;
        // write may take only part of the bytes; the loop goes on after them.
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

void name_this_thread(const char* name) {
    // Linux allows 15 characters plus the terminator; a longer name is refused and the old one
    // stays.
    pthread_setname_np(pthread_self(), name);
}

void name_thread(std::thread& thread, const char* name) {
    pthread_setname_np(thread.native_handle(), name);
}

}  // namespace tessmoor::platform
