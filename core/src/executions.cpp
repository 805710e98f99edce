// The checks a broker's fill figures pass before the journal keeps them.
#include "tessmoor/executions.hpp"

#include <cmath>

namespace tessmoor {

std::optional<double> usable_fill_money(std::optional<double> value) {
    if (!value || !std::isfinite(*value) || std::fabs(*value) > kMaxFillMoney) return std::nullopt;
    return value;
}

std::optional<std::string> liquidity_text(int code) {
    switch (code) {
        case 0: return std::nullopt;
        case 1: return "ADDED";
        case 2: return "REMOVED";
        case 3: return "ROUTED_OUT";
        default: return std::to_string(code);
    }
}

}  // namespace tessmoor
