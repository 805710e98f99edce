// The file pieces of `journal export --out`: the export is written into a new file beside the
// target and moved over it only when it is complete, so that a failed export leaves the target as
// it was and nothing is ever removed that the program did not create.
#pragma once

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace tessmoor::tui {

// Creates `path` for binary writing; fails (errno EEXIST) when anything is already there, so that
// an existing file, link or device is never opened.
std::FILE* create_new_file(const std::filesystem::path& path);

// Moves the file `from` to `to` in one step, replacing a file at `to`; the error when it fails.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tessmoor::tui
