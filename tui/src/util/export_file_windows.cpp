// Windows: _O_EXCL for the new file, MoveFileExW to replace the target (the C runtime's rename
// refuses to replace an existing file).
#include "export_file.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

namespace tessmoor::tui {

std::FILE* create_new_file(const std::filesystem::path& path) {
    int fd = -1;
    const errno_t opened = _wsopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                                     _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (opened != 0) {
        errno = opened;
        return nullptr;
    }
    std::FILE* file = _wfdopen(fd, L"wb");
    if (file == nullptr) {
        const int error = errno;
        _close(fd);
        _wremove(path.c_str());
        errno = error;
    }
    return file;
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return {static_cast<int>(GetLastError()), std::system_category()};
    return {};
}

}  // namespace tessmoor::tui
