/*
 * Rebuilds the arguments as UTF-8 from the process's wide command line, or copies argv unchanged
 * when that cannot be split or its count differs from argc.
 */
#include "arguments.hpp"

#include <windows.h>
#include <shellapi.h>

namespace tessmoor::tui {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr || count != argc) {
        if (wide != nullptr) LocalFree(wide);
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Length -1 makes n count the terminating null: "é" gives n = 3, a two-byte string.
        const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
        // An empty or unconvertible argument stays as an empty string, so later ones keep their
        // positions.
        if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), n, nullptr, nullptr);
        out.push_back(std::move(text));
    }
    LocalFree(wide);
    return out;
}

}  // namespace tessmoor::tui
