/*
 * Fills the editor's store with lambdas that forward to the credential functions, so building it
 * reads and saves nothing.
 */
#include "config_form_state.hpp"

namespace tessmoor::tui {

CredentialStore CredentialStore::system() {
    return CredentialStore{
        [] { return load_credentials(); },
        [](const std::string& username, const std::string& password) { return save_credentials(username, password); },
    };
}

}  // namespace tessmoor::tui
