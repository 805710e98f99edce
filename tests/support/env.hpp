// Test support: setting and clearing environment variables, and the same for one test's length.
#pragma once

#include <optional>
#include <string>

namespace tessmoor::testing {

// Sets `name` to `value` (UTF-8), or removes it when `value` is nullopt.
void set_env(const char* name, const std::optional<std::string>& value);
std::optional<std::string> get_env(const char* name);

// Sets (or unsets) an environment variable for one test and puts it back afterwards.
class EnvOverride {
public:
    EnvOverride(const char* name, const std::optional<std::string>& value) : name_(name), old_(get_env(name)) {
        set_env(name, value);
    }
    ~EnvOverride() { set_env(name_, old_); }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace tessmoor::testing
