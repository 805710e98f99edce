// The system's own words for a Windows error code, shared by the Windows-only files of the core.
// Include only from *_windows.cpp files.
#pragma once

#include <string>
#include <string_view>

#include <windows.h>

#include "tessmoor/platform.hpp"

namespace tessmoor::platform {

// FormatMessageW's text for `code`, without its trailing line break; "Windows error {code}" when
// the system has none.
inline std::string windows_error_text(DWORD code) {
    wchar_t* buf = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text = n ? utf8_from_utf16(std::wstring_view(buf, n)) : "Windows error " + std::to_string(code);
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace tessmoor::platform
