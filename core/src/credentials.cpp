// The broker login in the operating system's credential store: the Secret Service (libsecret) on
// Linux, the Windows Credential Manager on Windows. One item per entry ("username", "password")
// under the service "tessmoor". There is deliberately no fallback to a file or the environment:
// when the store cannot be reached, the operation fails with the store's own error.
#include "tessmoor/credentials.hpp"

#include <optional>
#include <string_view>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <wincred.h>
#include <windows.h>
#ifdef _MSC_VER
#pragma comment(lib, "advapi32.lib")
#endif
#else
#include <libsecret/secret.h>
#endif

namespace tessmoor {

namespace {

constexpr const char* kService = "tessmoor";
constexpr const char* kMissing = "no entry in the credential store";

// Either the stored text or the store's description of why there is none.
struct Lookup {
    std::optional<std::string> value;
    std::string error;
};

#ifdef _WIN32

std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string narrow(const wchar_t* s, std::size_t len) {
    if (len == 0) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
    return out;
}

std::string last_error_text(DWORD code) {
    if (code == ERROR_NOT_FOUND) return kMissing;
    wchar_t* buf = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text = n ? narrow(buf, n) : "Windows error " + std::to_string(code);
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

std::wstring target_name(const char* entry) {
    return widen(std::string(entry) + "." + kService);
}

Lookup read_entry(const char* entry) {
    PCREDENTIALW cred = nullptr;
    const std::wstring target = target_name(entry);
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) return {std::nullopt, last_error_text(GetLastError())};
    std::string value =
        narrow(reinterpret_cast<const wchar_t*>(cred->CredentialBlob), cred->CredentialBlobSize / sizeof(wchar_t));
    SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
    CredFree(cred);
    return {std::move(value), {}};
}

std::optional<std::string> write_entry(const char* entry, const std::string& secret) {
    std::wstring target = target_name(entry);
    std::wstring user = widen(entry);
    std::wstring blob = widen(secret);
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = user.data();
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    const bool ok = CredWriteW(&cred, 0) != FALSE;
    const DWORD code = ok ? 0 : GetLastError();
    SecureZeroMemory(blob.data(), blob.size() * sizeof(wchar_t));
    if (!ok) return last_error_text(code);
    return std::nullopt;
}

#else

// Items carry the attributes service="tessmoor" and username=<entry>. Matching is on the
// attributes alone, so an item stored under the same attributes by another Secret Service client
// (secret-tool, for instance) is found and replaced rather than duplicated.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &s;
}

std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown credential store error";
    if (error) g_error_free(error);
    return text;
}

Lookup read_entry(const char* entry) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", kService, "username", entry,
                                                static_cast<const char*>(nullptr));
    if (error) {
        if (secret) secret_password_free(secret);
        return {std::nullopt, take_error(error)};
    }
    if (!secret) return {std::nullopt, kMissing};
    std::string value(secret);
    secret_password_free(secret);  // wipes the memory before freeing it
    return {std::move(value), {}};
}

std::optional<std::string> write_entry(const char* entry, const std::string& secret) {
    // The store keeps text up to the first NUL; refuse rather than silently keep a shorter secret.
    if (secret.find('\0') != std::string::npos) return std::string("the value contains a NUL character");
    const std::string label = std::string(entry) + "." + kService;
    GError* error = nullptr;
    const gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
                                   "service", kService, "username", entry, static_cast<const char*>(nullptr));
    if (error) return take_error(error);
    if (!ok) return std::string("the credential store refused the item");
    return std::nullopt;
}

#endif

}  // namespace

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
