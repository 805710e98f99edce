// Windows: the system's invariant-locale case mapping, on the character's UTF-16 form (so
// characters beyond the Basic Multilingual Plane map too).
#include "upper_case.hpp"

#include <windows.h>

namespace tessmoor::tui {

std::optional<char32_t> upper_case(char32_t cp) {
    wchar_t in[2];
    int n = 0;
    if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        in[n++] = static_cast<wchar_t>(0xD800 + (v >> 10));
        in[n++] = static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
    } else {
        in[n++] = static_cast<wchar_t>(cp);
    }
    wchar_t out[4] = {};
    const int m = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, in, n, out, 4, nullptr, nullptr, 0);
    if (m == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) return static_cast<char32_t>(out[0]);
    if (m == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF)
        return static_cast<char32_t>(0x10000 + ((out[0] - 0xD800) << 10) + (out[1] - 0xDC00));
    return cp;  // no single-character upper case
}

}  // namespace tessmoor::tui
