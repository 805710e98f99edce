// Windows: the environment and paths are UTF-16 in the system; the narrow C functions would pass
// them through the ANSI code page and lose any character outside it.
#include "tessmoor/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace tessmoor::platform {

std::wstring utf16_from_utf8(std::string_view s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string utf8_from_utf16(std::wstring_view s) {
    if (s.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::optional<std::string> env(const char* name) {
    const wchar_t* value = _wgetenv(utf16_from_utf8(name).c_str());
    if (value == nullptr) return std::nullopt;
    return utf8_from_utf16(value);
}

std::optional<std::string> home() {
    if (auto value = env("HOME"); value && !value->empty()) return value;
    return env("USERPROFILE");
}

std::optional<std::filesystem::path> user_config_folder() {
    return std::nullopt;
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(utf16_from_utf8(text));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    return utf8_from_utf16(path.native());
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
    return _wfopen(path.c_str(), utf16_from_utf8(mode).c_str());
}

void binary_stdout() {
    (void)_setmode(_fileno(stdout), _O_BINARY);
}

int sync_file(std::FILE* file) {
    return _commit(_fileno(file)) == 0 ? 0 : errno;
}

void write_stderr(std::string_view bytes) {
    // Through the C runtime's descriptor 2, which the full-screen console redirects while it
    // shows the trading view.
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const int chunk = static_cast<int>(std::min<std::size_t>(left, 1 << 20));
        const int written = _write(2, data, static_cast<unsigned>(chunk));
        if (written <= 0) return;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

void name_this_thread(const char* name) {
    // Looked up at run time: the call exists from Windows 10 1607 on, and the MinGW headers do not
    // declare it.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description != nullptr) set_description(GetCurrentThread(), utf16_from_utf8(name).c_str());
}

void name_thread(std::thread&, const char*) {
    // The thread names itself as it starts; std::thread's handle here is not a Windows handle.
}

}  // namespace tessmoor::platform
