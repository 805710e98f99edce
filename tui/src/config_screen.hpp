// The configuration editor: broker choice, address, login, account, live-trading permission,
// debug-log path and the broker request deadline, saved to the configuration file and the
// credential store.
#pragma once

#include <functional>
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
};

ConfigForm load_config_form(const Config& config, const CredentialStore& credentials);

// The field Tab (forward) or Shift+Tab (backward) moves to, by the form's broker.
ConfigField next_config_field(ConfigField from, BrokerType broker, bool backward);

void handle_config_key(App& app, const term::KeyEvent& key);

// The configured risk limits in one line, for the configuration screen.
std::string risk_summary(const RiskConfig& risk);
void draw_config_form(term::Frame& frame, const App& app);

}  // namespace tessmoor::tui
