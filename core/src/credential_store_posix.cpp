// The Secret Service through libsecret.
#include "credential_store.hpp"
#include "tessmoor/platform.hpp"

#include <string>
#include <string_view>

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

bool has(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// The store's error, or where no store can be reached at all, what is missing. Without a session
// bus GLib tries to start one through X11 and says only "Cannot autolaunch D-Bus without X11
// $DISPLAY", which tells a trader on a server over SSH nothing about what to do.
std::string describe(const GError& error) {
    std::string text = error.message ? error.message : "unknown credential store error";
    const auto address = platform::env("DBUS_SESSION_BUS_ADDRESS");
    const bool no_address = !address || address->empty();
    if ((error.domain == G_DBUS_ERROR && error.code == G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        has(text, "org.freedesktop.secrets"))
        return std::string(kUnreachable) +
               "no Secret Service on the D-Bus session (start gnome-keyring or use [broker] login_command)";
    const bool bus_failure = error.domain == G_IO_ERROR || has(text, "D-Bus") || has(text, "autolaunch") ||
                             has(text, "DBUS_SESSION_BUS_ADDRESS");
    if (bus_failure && no_address)
        return std::string(kUnreachable) +
               "no D-Bus session (set DBUS_SESSION_BUS_ADDRESS or use [broker] login_command)";
    // A session named but not answering is the bus's own error: it says what failed.
    return text;
}

std::string take_error(GError* error) {
    std::string text = error ? describe(*error) : "unknown credential store error";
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
