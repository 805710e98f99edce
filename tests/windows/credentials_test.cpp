// The credential store on Windows: the Credential Manager, as any other Windows program sees it.
// windows.h first: wincred.h uses its types.
// clang-format off
#include <windows.h>
#include <wincred.h>
// clang-format on

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tessmoor/credentials.hpp"

namespace {

// The stored secret of `target` read straight from the Credential Manager (as UTF-16), and the
// user name it carries.
struct Stored {
    std::wstring user;
    std::wstring secret;
};
std::optional<Stored> stored(const wchar_t* target) {
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(target, CRED_TYPE_GENERIC, 0, &cred)) return std::nullopt;
    Stored out{cred->UserName ? cred->UserName : L"",
               std::wstring(reinterpret_cast<const wchar_t*>(cred->CredentialBlob),
                            cred->CredentialBlobSize / sizeof(wchar_t))};
    CredFree(cred);
    return out;
}

void forget() {
    CredDeleteW(L"username.tessmoor", CRED_TYPE_GENERIC, 0);
    CredDeleteW(L"password.tessmoor", CRED_TYPE_GENERIC, 0);
}

class CredentialManager : public ::testing::Test {
protected:
    void SetUp() override { forget(); }
    void TearDown() override { forget(); }
};

TEST_F(CredentialManager, MissingEntriesGiveTheStoreText) {
    const auto loaded = tessmoor::load_credentials();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(),
              "config error: Failed to load username from keyring: no entry in the credential store");
    ASSERT_TRUE(tessmoor::save_credentials("alice", "pw").has_value());
    CredDeleteW(L"password.tessmoor", CRED_TYPE_GENERIC, 0);
    EXPECT_EQ(tessmoor::load_credentials().error().message(),
              "config error: Failed to load password from keyring: no entry in the credential store");
}

TEST_F(CredentialManager, SavedLoginIsOneGenericCredentialPerEntryAndReadsBack) {
    // Any text survives: non-ASCII, a character outside the Basic Multilingual Plane, an empty
    // password.
    struct Case {
        std::string user, password;
        std::wstring wide_user, wide_password;
    };
    const Case cases[] = {
        {"alice", "s3cret", L"alice", L"s3cret"},
        {"tr\xc3\xa4"
         "der",
         "p\xf0\x9f\x94\x91w", L"tr\u00e4der", L"p\U0001F511w"},
        {"bob", "", L"bob", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        ASSERT_TRUE(tessmoor::save_credentials(c.user, c.password).has_value());
        const auto user = stored(L"username.tessmoor");
        const auto pass = stored(L"password.tessmoor");
        ASSERT_TRUE(user && pass);
        EXPECT_EQ(user->secret, c.wide_user);
        EXPECT_EQ(pass->secret, c.wide_password);
        const auto loaded = tessmoor::load_credentials();
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
        EXPECT_EQ(loaded->username, c.user);
        EXPECT_EQ(loaded->password, c.password);
    }
}

// The login command through CreateProcess: the words reach the program as they are, the first
// two lines (CR LF ends taken off) are the login, and a failure never shows the output.
TEST(LoginCommand, RunsTheProgramAndTakesTheFirstTwoLines) {
    using namespace std::chrono_literals;
    auto login = tessmoor::run_login_command({"cmd", "/c", "echo alice& echo s3cret"}, 30s);
    ASSERT_TRUE(login.has_value()) << login.error().message();
    EXPECT_EQ(login->username, "alice");
    EXPECT_EQ(login->password, "s3cret");

    auto failed = tessmoor::run_login_command({"cmd", "/c", "echo alice& echo leaked& exit 3"}, 30s);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "config error: Login command `cmd` failed with exit status 3");

    auto missing = tessmoor::run_login_command({"tessmoor-no-such-login-program"}, 30s);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message().rfind(
                  "config error: Login command `tessmoor-no-such-login-program` could not be started: ", 0),
              0u)
        << missing.error().message();
}

}  // namespace
