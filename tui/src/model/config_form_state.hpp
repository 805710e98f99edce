// What the configuration editor holds: the fields as typed, the store's answers it waits for, and
// the credential store it reads and saves the login with.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tessmoor/config.hpp"
#include "tessmoor/credentials.hpp"

namespace tessmoor::tui {

// The credential store as the editor uses it; injectable so that tests never touch a real store.
struct CredentialStore {
    std::function<Result<Credentials>()> load;
    std::function<Result<void>(const std::string& username, const std::string& password)> save;

    // The operating system's store (tessmoor/credentials.hpp).
    static CredentialStore system();
};

enum class ConfigField {
    BrokerType = 0,
    Url,
    Username,
    Password,
    Gateway,
    ClientId,
    Account,
    AllowLive,
    DebugLog,
    RequestTimeout
};

struct ConfigForm {
    std::string url;
    std::string username;
    std::string password;
    std::string gateway;
    std::string client_id;
    std::string account;
    std::string debug_log;
    std::string request_timeout;  // whole seconds, as typed
    std::string message;
    BrokerType broker = BrokerType::DxTrade;
    bool allow_live = false;
    ConfigField focused = ConfigField::BrokerType;

    // Which opening of the screen this form is: an answer for an earlier one changes nothing.
    std::uint64_t number = 0;
    // The credential store's login is still awaited; it fills the fields the trader has not typed in.
    bool reading_login = false;
    bool login_typed = false;
    // The save under way (the store and the file are written off the screen thread).
    bool saving = false;
    // When the store's answer (to the read or to the save) is overdue, and whether that was said.
    std::optional<std::chrono::steady_clock::time_point> store_deadline;
    bool store_overdue = false;
};

}  // namespace tessmoor::tui
