// The broker login in the operating system's credential store (service "tessmoor", entries
// "username" and "password"). Never a file, never the environment.
#pragma once

#include <string>
#include <utility>

#include "tessmoor/error.hpp"

namespace tessmoor {

struct Credentials {
    std::string username;
    std::string password;
};

Result<Credentials> load_credentials();
Result<void> save_credentials(const std::string& username, const std::string& password);

}  // namespace tessmoor
