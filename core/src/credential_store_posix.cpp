// The Secret Service through libsecret.
#include "credential_store.hpp"

#include <string>

#include <libsecret/secret.h>

namespace tessmoor::credential_store {

namespace {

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

}  // namespace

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

}  // namespace tessmoor::credential_store
