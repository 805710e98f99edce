// The credential store on a real Secret Service (run through scripts/with-keyring).
#include <cstdlib>
#include <iostream>
#include <string>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "tessmoor/credentials.hpp"

namespace {

// How the items look to any other Secret Service client.
const SecretSchema* item_schema() {
    // The schema's name is not matched, only the attributes, so an item stored with the same
    // service and username counts whatever schema name it carries. It is static because callers
    // get a pointer to it.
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

// Holds copies, so a result stays valid after the libsecret objects are released. A missing label
// or secret reads as an empty string.
struct Item {
    std::string label;
    std::string secret;
};

// Every item stored for `entry`, read straight from the store.
std::vector<Item> items_for(const char* entry) {
    // The attribute called username holds the entry's name, not the account's:
    // items_for("password") looks for service=tessmoor, username=password. The closing nullptr
    // ends the variable argument list.
    GHashTable* attrs = secret_attributes_build(item_schema(), "service", "tessmoor", "username", entry, nullptr);
    GError* error = nullptr;
    // SECRET_SEARCH_ALL is what makes the counts in the tests meaningful: without it the search
    // stops at one match and a duplicate would go unseen. Without SECRET_SEARCH_LOAD_SECRETS the
    // items would come back with no secret to read.
    GList* found = secret_service_search_sync(
        nullptr, item_schema(), attrs,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    g_hash_table_unref(attrs);
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
    // void.
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    std::vector<Item> out;
    for (GList* l = found; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        gchar* label = secret_item_get_label(item);
        SecretValue* value = secret_item_get_secret(item);
        out.push_back({label ? label : "", value ? secret_value_get_text(value) : ""});
        g_free(label);
        if (value) secret_value_unref(value);
    }
    // The search hands over both the list and a reference on each item, so both are released here,
    // after the strings are copied.
    g_list_free_full(found, g_object_unref);
    return out;
}

void clear_entry(const char* entry) {
    GError* error = nullptr;
    // Each call returns true when it removed something, so the loop ends on the first call that
    // finds nothing: with one item, the second. A failure returns false too, so it cannot loop
    // forever.
    while (
        secret_password_clear_sync(item_schema(), nullptr, &error, "service", "tessmoor", "username", entry, nullptr)) {
    }
    if (error) g_error_free(error);
}

class CredentialStore : public ::testing::Test {
protected:
    // Stored items outlive the test that made them and there is no tear-down, so each test starts
    // by deleting both entries from whatever keyring the session offers.
    void SetUp() override {
        clear_entry("username");
        clear_entry("password");
    }
};

TEST_F(CredentialStore, SavedLoginLoadsBackAsOneLabelledItemPerEntry) {
    // The password mixes a non-ASCII letter, dollar signs, a space and quotes, so any quoting or
    // re-encoding on the way would show.
    ASSERT_TRUE(tessmoor::save_credentials("alice@example.com", "pä$$ \"word\"").has_value());
    const auto loaded = tessmoor::load_credentials();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->username, "alice@example.com");
    EXPECT_EQ(loaded->password, "pä$$ \"word\"");

    const auto users = items_for("username");
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].label, "username.tessmoor");
    const auto passwords = items_for("password");
    ASSERT_EQ(passwords.size(), 1u);
    EXPECT_EQ(passwords[0].label, "password.tessmoor");
}

TEST_F(CredentialStore, SavingAgainReplacesTheItems) {
    ASSERT_TRUE(tessmoor::save_credentials("alice", "old").has_value());
    ASSERT_TRUE(tessmoor::save_credentials("alice", "new").has_value());
    const auto loaded = tessmoor::load_credentials();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->password, "new");
    // Two saves write each entry twice; a count of 2 here would mean the second save added an item
    // beside the first.
    EXPECT_EQ(items_for("username").size(), 1u);
    ASSERT_EQ(items_for("password").size(), 1u);
    EXPECT_EQ(items_for("password")[0].secret, "new");
}

TEST_F(CredentialStore, MissingEntriesAreFailuresThatNameTheEntry) {
    auto loaded = tessmoor::load_credentials();
    ASSERT_FALSE(loaded.has_value());
    // With both entries missing, the error names the username.
    EXPECT_EQ(loaded.error().message(),
              "config error: Failed to load username from keyring: no entry in the credential store");

    // A user name alone is not a login.
    GError* error = nullptr;
    // Written directly through libsecret, because save_credentials takes both values. Label and
    // attributes are those the store itself uses, so the load gets past the username and fails on
    // the password.
    ASSERT_TRUE(secret_password_store_sync(item_schema(), SECRET_COLLECTION_DEFAULT, "username.tessmoor", "alice",
                                           nullptr, &error, "service", "tessmoor", "username", "username", nullptr));
    loaded = tessmoor::load_credentials();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(),
              "config error: Failed to load password from keyring: no entry in the credential store");
}

TEST_F(CredentialStore, ASecretWithANulIsRefusedNotCutShort) {
    // The explicit length keeps the whole value, 4 + 1 + 4 = 9 bytes; built from the literal
    // alone, the string would end at "pass".
    const auto saved = tessmoor::save_credentials("alice", std::string("pass\0word", 9));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message(),
              "config error: Failed to save password to keyring: the value contains a NUL character");
    // The user name went in first and stays: a half-done save is not rolled back.
    EXPECT_EQ(items_for("username").size(), 1u);
    // Not even the part before the NUL may have been stored.
    EXPECT_TRUE(items_for("password").empty());
}

// Runs in a fresh process (death-test machinery), so that no connection to the real bus exists yet.
TEST(CredentialStoreUnreachable, FailsWithTheStoresOwnErrorAndNeverFallsBack) {
    // The threadsafe style runs the test binary anew for the child instead of only forking. This
    // is a plain TEST because the fixture's SetUp would contact the real bus in that child first.
    // The changed bus address stays in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit status 0 requires both calls to fail, and the pattern expects the save's message before
    // the load's.
    EXPECT_EXIT(
        {
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessmoor-no-bus", 1);
            const auto saved = tessmoor::save_credentials("alice", "pw");
            const auto loaded = tessmoor::load_credentials();
            std::cerr << (saved ? "saved" : saved.error().message()) << "\n"
                      << (loaded ? "loaded" : loaded.error().message()) << "\n";
            std::exit(saved || loaded ? 1 : 0);
        },
        ::testing::ExitedWithCode(0),
        "config error: Failed to save username to keyring: .+\n"
        "config error: Failed to load username from keyring: .+");
}

}  // namespace
