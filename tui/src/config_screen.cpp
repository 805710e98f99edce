// The configuration editor popup: loading the form, its keys, saving.
#include "config_screen.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app.hpp"
#include "debug_log.hpp"
#include "format.hpp"
#include "screen_jobs.hpp"

namespace tessmoor::tui {

ConfigForm load_config_form(const Config& config, const CredentialStore& credentials) {
    ConfigForm form;
    // With a login command the login comes from it; the store may not even be reachable.
    if (credentials.load && !config.broker.login_command) {
        // A failed load is passed over: the form still opens, with username and password left as a
        // new ConfigForm has them.
        if (auto loaded = credentials.load(); loaded) {
            form.username = std::move(loaded->username);
            form.password = std::move(loaded->password);
        }
    }
    form.url = config.broker.base_url;
    form.gateway = config.broker.gateway_address.value_or("");
    form.client_id = config.broker.client_id ? fmt("{}", *config.broker.client_id) : std::string();
    // Absent optional settings become empty text here; for the account and the debug log,
    // save_form turns empty text back into nullopt.
    form.account = config.account.id.value_or("");
    form.debug_log = config.tui.debug_log.value_or("");
    form.request_timeout = fmt("{}", config.broker.request_timeout_s);
    form.broker = config.broker.broker_type;
    form.allow_live = config.account.allow_live;
    form.focused = ConfigField::BrokerType;
    return form;
}

// Tab order of the form. The two brokers share every stop except those between BrokerType and
// Account: Url, Username, Password for dxTrade, and Gateway, ClientId for IBKR. The broker
// therefore matters only going forward from BrokerType and backward from Account. Both switches
// must stay mirror images, so a new field needs a case in each, or Shift+Tab will not retrace Tab.
ConfigField next_config_field(ConfigField from, BrokerType broker, bool backward) {
    using F = ConfigField;
    const bool ibkr = broker == BrokerType::Ibkr;
    if (!backward) {
        switch (from) {
            case F::BrokerType: return ibkr ? F::Gateway : F::Url;
            case F::Url: return F::Username;
            case F::Username: return F::Password;
            case F::Password: return F::Account;
            case F::Gateway: return F::ClientId;
            case F::ClientId: return F::Account;
            case F::Account: return F::AllowLive;
            case F::AllowLive: return F::DebugLog;
            case F::DebugLog: return F::RequestTimeout;
            case F::RequestTimeout: return F::BrokerType;
        }
    } else {
        switch (from) {
            case F::BrokerType: return F::RequestTimeout;
            case F::Url: return F::BrokerType;
            case F::Username: return F::Url;
            case F::Password: return F::Username;
            case F::Gateway: return F::BrokerType;
            case F::ClientId: return F::Gateway;
            case F::Account: return ibkr ? F::ClientId : F::Password;
            case F::AllowLive: return F::Account;
            case F::DebugLog: return F::AllowLive;
            case F::RequestTimeout: return F::DebugLog;
        }
    }
    // Reached only by a value that the switch above does not list; focus then returns to the first
    // field.
    return F::BrokerType;
}

namespace {

// The text that typing and Backspace edit, as a pointer into the form itself. nullptr means the
// focused field takes no text: a toggle, or a login field while the login command supplies the
// login.
std::string* focused_text(ConfigForm& form, bool login_from_command) {
    switch (form.focused) {
        case ConfigField::Url: return &form.url;
        case ConfigField::Username: return login_from_command ? nullptr : &form.username;
        case ConfigField::Password: return login_from_command ? nullptr : &form.password;
        case ConfigField::Gateway: return &form.gateway;
        case ConfigField::ClientId: return &form.client_id;
        case ConfigField::Account: return &form.account;
        case ConfigField::DebugLog: return &form.debug_log;
        case ConfigField::RequestTimeout: return &form.request_timeout;
        default: return nullptr;
    }
}

// Returns whether the focused field was a toggle, so that the key handler knows if Space was used
// up or is still to be typed. Switching the broker leaves the texts of both brokers in the form,
// so switching back finds them again. Focus is on BrokerType at that moment, a field both brokers
// have.
bool toggle_focused(ConfigForm& form) {
    if (form.focused == ConfigField::BrokerType) {
        form.broker = form.broker == BrokerType::DxTrade ? BrokerType::Ibkr : BrokerType::DxTrade;
        return true;
    }
    if (form.focused == ConfigField::AllowLive) {
        form.allow_live = !form.allow_live;
        return true;
    }
    return false;
}

// The settings the form edits, from `from` into `to`: the rest of `to` (the watchlist, the limits)
// is left as it is now.
void take_form_settings(Config& to, const Config& from) {
    to.broker.broker_type = from.broker.broker_type;
    to.broker.base_url = from.broker.base_url;
    to.broker.gateway_address = from.broker.gateway_address;
    to.broker.client_id = from.broker.client_id;
    to.broker.request_timeout_s = from.broker.request_timeout_s;
    to.account.id = from.account.id;
    to.account.allow_live = from.account.allow_live;
    to.tui.debug_log = from.tui.debug_log;
}

// A save's outcome: in the form while the screen it was made on is open, else on the status line.
void say_save(App& app, std::uint64_t number, std::string text) {
    ConfigForm& form = app.view.config_form;
    if (app.view.mode == Mode::Configuration && form.number == number) {
        form.saving = false;
        form.store_deadline.reset();
        form.store_overdue = false;
        form.message = std::move(text);
    } else {
        app.view.line.say(std::move(text));
    }
}

void save_form(App& app) {
    ConfigForm& form = app.view.config_form;
    if (form.saving) return;
    const std::string url(trim(form.url));
    const std::string gateway(trim(form.gateway));
    const std::string client_id(trim(form.client_id));
    const std::string account(trim(form.account));
    const std::string debug_log(trim(form.debug_log));

    // Checked before anything is stored, so that a refused value changes nothing.
    const std::optional<std::int32_t> timeout = parse_i32(trim(form.request_timeout));
    if (!timeout || *timeout < 1 || static_cast<std::uint32_t>(*timeout) > kMaxRequestTimeoutS) {
        form.message = fmt("Request timeout must be whole seconds from 1 to {}", kMaxRequestTimeoutS);
        return;
    }

    // What the file holds as far as the program knows: the keys that differ from it afterwards
    // are the ones this save writes.
    const Config before = app.config;
    Config after = app.config;
    // The login to store, if any: under a login command the store is not asked; while its answer
    // is awaited and the trader typed none, the stored login is left as it is rather than blanked.
    std::optional<std::pair<std::string, std::string>> login;
    bool login_left = false;
    // The other broker's settings are kept as they are, for when the trader goes back to it.
    if (form.broker == BrokerType::Ibkr) {
        if (gateway.empty()) {
            form.message = "Gateway address is required";
            return;
        }
        after.broker.broker_type = BrokerType::Ibkr;
        after.broker.gateway_address = gateway;
        after.broker.client_id = parse_i32(client_id);
    } else {
        if (url.empty()) {
            form.message = "URL is required";
            return;
        }
        if (!app.config.broker.login_command) {
            if (!app.credentials.save) {
                form.message = "Keyring error: no credential store";
                return;
            }
            if (form.reading_login && !form.login_typed)
                login_left = true;
            else
                login.emplace(form.username, form.password);
        }
        after.broker.broker_type = BrokerType::DxTrade;
        after.broker.base_url = url;
    }
    after.broker.request_timeout_s = static_cast<std::uint32_t>(*timeout);
    after.account.id = account.empty() ? std::nullopt : std::optional<std::string>(account);
    after.account.allow_live = form.allow_live;
    after.tui.debug_log = debug_log.empty() ? std::nullopt : std::optional<std::string>(debug_log);

    form.saving = true;
    form.message = "Saving…";
    // Only a save that asks the store waits on it; one that does not is past the read's deadline.
    form.store_deadline.reset();
    if (login) form.store_deadline = std::chrono::steady_clock::now() + kCredentialStoreDeadline;
    form.store_overdue = false;
    const std::uint64_t number = form.number;
    app.jobs.queue(
        app,
        [login = std::move(login), store = app.credentials.save, before, after, file = app.config_file]() {
            ConfigSaved saved;
            if (login) saved.stored = store(login->first, login->second);
            if (!saved.stored) return saved;
            // Back to the file the program read, so that the next start sees these settings.
            // Only the values changed here are written, over the file as it is now.
            saved.written = save_config_keys(before, after, changed_keys(before, after), file);
            return saved;
        },
        [number, login_left, after](App& app, const ConfigSaved& saved) {
            if (!saved.stored) {
                say_save(app, number, fmt("Keyring error: {}", saved.stored.error().message()));
                return;
            }
            const Result<std::vector<std::string>>& written = *saved.written;
            take_form_settings(app.config, after);
            if (app.config.tui.debug_log) (void)open_debug_log(*app.config.tui.debug_log);
            if (!written) {
                say_save(app, number, fmt("Save error: {}", written.error().message()));
                return;
            }
            std::string text = app.session.broker() ? "Config saved — reconnect to apply" : "Config saved";
            if (login_left) text += " — the stored login is left as it is (the credential store did not answer)";
            if (!written->empty()) text += " — " + conflict_text(*written);
            ConfigForm& form = app.view.config_form;
            if (form.number == number) {
                if (app.view.mode == Mode::Configuration) app.view.mode = Mode::Main;
                form.saving = false;
                form.store_deadline.reset();
                form.store_overdue = false;
                form.message.clear();
            }
            app.view.line.say(std::move(text));
        },
        [number](App& app) { say_save(app, number, "Save error: the save could not be started"); });
}

}  // namespace

void open_config_screen(App& app) {
    const std::uint64_t number = app.view.config_form.number + 1;
    app.view.config_form = load_config_form(app.config, CredentialStore{});
    ConfigForm& form = app.view.config_form;
    form.number = number;
    app.view.mode = Mode::Configuration;
    // With a login command the login comes from it; the store may not even be reachable.
    if (!app.credentials.load || app.config.broker.login_command) return;
    form.reading_login = true;
    form.store_deadline = std::chrono::steady_clock::now() + kCredentialStoreDeadline;
    const auto answer = [number](App& app, std::optional<Credentials> loaded) {
        ConfigForm& form = app.view.config_form;
        if (form.number != number || !form.reading_login) return;
        form.reading_login = false;
        if (!form.saving) {
            form.store_deadline.reset();
            if (std::exchange(form.store_overdue, false)) form.message.clear();
        }
        // What the trader typed meanwhile is the login now; the stored one does not replace it.
        if (!loaded || form.login_typed) return;
        form.username = std::move(loaded->username);
        form.password = std::move(loaded->password);
    };
    app.jobs.start(
        app,
        [load = app.credentials.load]() {
            auto loaded = load();
            std::optional<Credentials> got;
            if (loaded) got = std::move(*loaded);
            return got;
        },
        answer, [answer](App& app) { answer(app, std::nullopt); });
}

void watch_config_screen(App& app) {
    ConfigForm& form = app.view.config_form;
    if (!form.store_deadline || form.store_overdue || std::chrono::steady_clock::now() < *form.store_deadline) return;
    form.store_overdue = true;
    if (app.view.mode != Mode::Configuration) return;
    form.message = form.saving
                       ? "The credential store is not answering — the save waits for it (Esc leaves it running)"
                       : "The credential store is not answering — the login is not read; what you type is saved";
    debug_line("credential store not answering");
}

void handle_config_key(App& app, const term::KeyEvent& key) {
    ConfigForm& form = app.view.config_form;
    switch (key.code) {
        case term::KeyCode::Esc: app.view.mode = Mode::Main; break;
        case term::KeyCode::Enter: save_form(app); break;
        case term::KeyCode::Char: {
            if (key.ch == U' ' && toggle_focused(form)) break;
            std::string* text = focused_text(form, app.config.broker.login_command.has_value());
            if (text == nullptr) break;
            if (form.focused == ConfigField::Username || form.focused == ConfigField::Password) form.login_typed = true;
            if (form.focused == ConfigField::ClientId || form.focused == ConfigField::RequestTimeout) {
                if (key.ch >= U'0' && key.ch <= U'9') text->push_back(static_cast<char>(key.ch));
            } else {
                text->append(utf8_encode(key.ch));
            }
            break;
        }
        case term::KeyCode::Backspace:
            if (std::string* text = focused_text(form, app.config.broker.login_command.has_value())) {
                if (form.focused == ConfigField::Username || form.focused == ConfigField::Password)
                    form.login_typed = true;
                pop_last_char(*text);
            }
            break;
        case term::KeyCode::Left:
        case term::KeyCode::Right: toggle_focused(form); break;
        case term::KeyCode::Tab:
        case term::KeyCode::BackTab:
            // Terminals send Shift+Tab as a key of its own; both spellings move back.
            form.focused =
                next_config_field(form.focused, form.broker, key.mods.shift || key.code == term::KeyCode::BackTab);
            form.message.clear();
            break;
        default: break;
    }
}

}  // namespace tessmoor::tui
