// The Windows Credential Manager: a generic credential per entry, "{entry}.tessmoor".
#include "credential_store.hpp"
#include "tessmoor/platform.hpp"

#include <string_view>

#include <windows.h>

#include "windows_error_text.hpp"
// After windows.h, which it needs.
#include <wincred.h>

namespace tessmoor::credential_store {

namespace {

std::string last_error_text(DWORD code) {
    // This gives a missing entry the same text on Windows as an empty libsecret lookup gives on
    // Linux.
    if (code == ERROR_NOT_FOUND) return kMissing;
    // A service or a remote session without a logon session of its own has no Credential Manager.
    if (code == ERROR_NO_SUCH_LOGON_SESSION)
        return std::string(kUnreachable) + "no Windows logon session (use [broker] login_command)";
    return platform::windows_error_text(code);
}

// Reads and writes both build their key here, so changing the format would leave credentials
// already stored under the old name unfound.
std::wstring target_name(const char* entry) {
    return platform::utf16_from_utf8(std::string(entry) + "." + kService);
}

}  // namespace

Lookup read_entry(const char* entry) {
    PCREDENTIALW cred = nullptr;
    const std::wstring target = target_name(entry);
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) return {std::nullopt, last_error_text(GetLastError())};
    // The blob has no terminator and its size is in bytes, so the length comes from the division:
    // 16 bytes give 8 UTF-16 units.
    std::string value = platform::utf8_from_utf16(std::wstring_view(
        reinterpret_cast<const wchar_t*>(cred->CredentialBlob), cred->CredentialBlobSize / sizeof(wchar_t)));
    // The text has been converted by now, so the API's buffer can be cleared; after CredFree it
    // must not be touched.
    SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
    CredFree(cred);
    return {std::move(value), {}};
}

std::optional<std::string> write_entry(const char* entry, const std::string& secret) {
    std::wstring target = target_name(entry);
    std::wstring user = platform::utf16_from_utf8(entry);
    std::wstring blob = platform::utf16_from_utf8(secret);
    // The structure only points into target, user and blob, so these must outlive the CredWriteW
    // call.
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = user.data();
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    // The credential outlasts the logon session and is there for the same user's later sessions on
    // this computer.
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    const bool ok = CredWriteW(&cred, 0) != FALSE;
    // The code is taken before anything else runs, since a later call may overwrite the thread's
    // last error.
    const DWORD code = ok ? 0 : GetLastError();
    SecureZeroMemory(blob.data(), blob.size() * sizeof(wchar_t));
    if (!ok) return last_error_text(code);
    return std::nullopt;
}

}  // namespace tessmoor::credential_store
