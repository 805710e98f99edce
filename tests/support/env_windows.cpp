// Through the wide environment, which the program reads on Windows.
#include "env.hpp"

#include <cstdlib>

#include <windows.h>

namespace tessmoor::testing {

namespace {

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

}  // namespace

void set_env(const char* name, const std::optional<std::string>& value) {
    // An empty value removes the variable in the C runtime; Windows itself can hold one, but
    // nothing here needs to tell the two apart.
    _wputenv_s(widen(name).c_str(), value ? widen(*value).c_str() : L"");
}

std::optional<std::string> get_env(const char* name) {
    const wchar_t* value = _wgetenv(widen(name).c_str());
    if (value == nullptr) return std::nullopt;
    const std::wstring wide(value);
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace tessmoor::testing
