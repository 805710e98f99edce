// The credential store's two operations, one file per system: the Secret Service (libsecret) on
// Linux, the Windows Credential Manager on Windows. One item per entry ("username", "password")
// under the service "tessmoor".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessmoor::credential_store {

inline constexpr const char* kService = "tessmoor";
inline constexpr const char* kMissing = "no entry in the credential store";
// How an error text starts when there is no store to ask at all (no D-Bus session, no Secret
// Service, no Windows logon session): it names what is missing and the way around it.
inline constexpr std::string_view kUnreachable = "No credential store: ";

// Either the stored text or the store's description of why there is none.
struct Lookup {
    std::optional<std::string> value;
    std::string error;
};

Lookup read_entry(const char* entry);
// nullopt when stored, else the store's description of the failure.
std::optional<std::string> write_entry(const char* entry, const std::string& secret);

}  // namespace tessmoor::credential_store
