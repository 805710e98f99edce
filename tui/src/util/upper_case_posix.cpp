// Linux: the C library's tables of the always-present C.UTF-8 locale, whatever the user's locale.
#include "upper_case.hpp"

#include <locale.h>
#include <wctype.h>

namespace tessmoor::tui {

std::optional<char32_t> upper_case(char32_t cp) {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (locale == static_cast<locale_t>(nullptr)) return std::nullopt;
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), locale));
}

}  // namespace tessmoor::tui
