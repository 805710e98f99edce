/*
 * Splits the process's UTF-16 command line and converts each piece to UTF-8, falling back to argv
 * when the split fails or its count differs from argc.
 */
#include "arguments.hpp"
#include "tessmoor/platform.hpp"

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
    for (int i = 0; i < count; ++i) out.push_back(platform::utf8_from_utf16(wide[i]));
    // The pointers and their strings share one allocation, so one LocalFree releases all.
    LocalFree(wide);
    return out;
}

}  // namespace tessmoor::tui
