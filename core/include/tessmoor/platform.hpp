// What differs between Linux and Windows below the core: the environment, file paths, standard
// error, thread names and flushing to the disk. Texts are UTF-8 on both; on Windows the
// environment and paths are read and opened through the system's UTF-16 calls, so a user folder
// with any name works.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tessmoor::platform {

// The environment variable's value; nullopt when unset. On Linux the bytes as they are (callers
// that need valid UTF-8 check it), on Windows converted from UTF-16.
std::optional<std::string> env(const char* name);

// The user's home folder: HOME; on Windows, where HOME is rarely set, USERPROFILE after it.
std::optional<std::string> home();

// Where the configuration lives when APPDATA is not set: on Linux the XDG configuration folder
// (XDG_CONFIG_HOME when absolute, else HOME/.config); on Windows, where APPDATA is the rule,
// nowhere.
std::optional<std::filesystem::path> user_config_folder();

// A path from UTF-8 text and back; on Windows without passing through the ANSI code page.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// fopen for any path; errno is set on failure.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// Puts standard output in binary mode, so that bytes written to it arrive unchanged (Windows
// would otherwise turn every "\n" into "\r\n", doubling the CR of a CSV line). Nothing on Linux.
void binary_stdout();

// Makes what was written to `file` (already flushed) durable; 0 or the errno.
int sync_file(std::FILE* file);

// Writes all of `bytes` to standard error (the descriptor, not the C stream's buffer).
void write_stderr(std::string_view bytes);

// UTF-8 to UTF-16 and back, for the Windows calls that take and give wide text. Windows only
// (defined beside the other Windows pieces); invalid input becomes U+FFFD.
std::wstring utf16_from_utf8(std::string_view text);
std::string utf8_from_utf16(std::wstring_view text);

// Names the calling thread, or `thread` from outside it, for debuggers and process listings.
void name_this_thread(const char* name);
void name_thread(std::thread& thread, const char* name);

}  // namespace tessmoor::platform
