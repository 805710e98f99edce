/*
 * Works on the process's environment through the C library, keeping an unset variable (nullopt)
 * distinct from one set to an empty string.
 */
#include "env.hpp"

#include <cstdlib>

namespace tessmoor::testing {

void set_env(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace tessmoor::testing
