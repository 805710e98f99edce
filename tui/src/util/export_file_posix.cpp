// Linux: O_EXCL for the new file, rename(2) to replace the target.
#include "export_file.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace tessmoor::tui {

std::FILE* create_new_file(const std::filesystem::path& path) {
    // The process's umask narrows 0666, and O_CLOEXEC keeps the descriptor out of programs the
    // process executes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        // close and unlink may overwrite errno, so the reason fdopen failed is kept for the
        // caller.
        const int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = error;
    }
    return file;
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // rename cannot cross file systems, so both paths must lie on the same one.
    if (std::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
    return {};
}

}  // namespace tessmoor::tui
