// The configuration editor: broker choice, address, login, account, live-trading permission,
// debug-log path and the broker request deadline, saved to the configuration file and the
// credential store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tessmoor/config.hpp"
#include "tessmoor/credentials.hpp"

#include "term/console.hpp"
#include "term/frame.hpp"

namespace tessmoor::tui {

struct App;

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

// How long the credential store may take before the screen says it is not answering.
inline constexpr std::chrono::seconds kCredentialStoreDeadline{5};

ConfigForm load_config_form(const Config& config, const CredentialStore& credentials);

// Opens the configuration screen at once; the stored login is read on a worker and fills the form
// when it comes.
void open_config_screen(App& app);
// Says so once when the credential store's answer is overdue; called before each draw.
void watch_config_screen(App& app);

// The field Tab (forward) or Shift+Tab (backward) moves to, by the form's broker.
ConfigField next_config_field(ConfigField from, BrokerType broker, bool backward);

void handle_config_key(App& app, const term::KeyEvent& key);

// The configured risk limits in one line, for the configuration screen.
std::string risk_summary(const RiskConfig& risk);
void draw_config_form(term::Frame& frame, const App& app);

}  // namespace tessmoor::tui
