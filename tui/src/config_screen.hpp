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

#include "config_form_state.hpp"
#include "term/console.hpp"
#include "term/frame.hpp"

namespace tessmoor::tui {

struct App;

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

}  // namespace tessmoor::tui
