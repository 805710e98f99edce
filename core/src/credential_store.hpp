// The credential store's two operations, one file per system: the Secret Service (libsecret) on
// Linux, the Windows Credential Manager on Windows. One item per entry ("username", "password")
// under the service "tessmoor".
#pragma once

#include <optional>
#include <string>

namespace tessmoor::credential_store {

inline constexpr const char* kService = "tessmoor";
inline constexpr const char* kMissing = "no entry in the credential store";

// Either the stored text or the store's description of why there is none.
struct Lookup {
    std::optional<std::string> value;
    std::string error;
};

Lookup read_entry(const char* entry);
// nullopt when stored, else the store's description of the failure.
std::optional<std::string> write_entry(const char* entry, const std::string& secret);

}  // namespace tessmoor::credential_store
