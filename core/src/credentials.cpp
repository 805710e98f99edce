// The broker login in the operating system's credential store. There is deliberately no fallback
// to a file or the environment: when the store cannot be reached, the operation fails with the
// store's own error.
#include "tessmoor/credentials.hpp"

#include "credential_store.hpp"

namespace tessmoor {

using credential_store::Lookup;
using credential_store::read_entry;
using credential_store::write_entry;

Result<Credentials> load_credentials() {
    Lookup user = read_entry("username");
    if (!user.value) return fail(CoreError::config("Failed to load username from keyring: " + user.error));
    Lookup pass = read_entry("password");
    if (!pass.value) return fail(CoreError::config("Failed to load password from keyring: " + pass.error));
    return Credentials{*std::move(user.value), *std::move(pass.value)};
}

Result<void> save_credentials(const std::string& username, const std::string& password) {
    if (auto err = write_entry("username", username)) {
        return fail(CoreError::config("Failed to save username to keyring: " + *err));
    }
    if (auto err = write_entry("password", password)) {
        return fail(CoreError::config("Failed to save password to keyring: " + *err));
    }
    return {};
}

}  // namespace tessmoor
