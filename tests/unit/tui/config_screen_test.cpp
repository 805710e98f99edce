// The configuration editor: loading, tab orders, typing rules and the save rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config_screen.hpp"
#include "config_screen_view.hpp"
#include "fake_broker.hpp"

namespace tessmoor::tui {
namespace {

using namespace fakes;
using F = ConfigField;

// Drives the configuration editor from loading a form to saving it. The plain tests call the
// loader and the tab-order function directly. The fixture tests put an App into configuration mode
// and send it key events, which change the form in app.view; Enter then carries the form into
// app.config, the credential store and loaded.toml. Tests set fields or store errors before Enter
// and afterwards check those places, often to show which of them a refused save left alone.
TEST(ConfigForm, LoadsFromConfigAndCredentialStore) {
    Config config = test_config();
    config.broker.gateway_address = "127.0.0.1:4002";
    config.broker.client_id = -7;
    config.account.id = "ACC";
    config.account.allow_live = true;
    config.tui.debug_log = "~/log.txt";
    MemoryCredentials creds;
    creds.stored = Credentials{"trader", "secret"};
    const ConfigForm form = load_config_form(config, creds.store());
    EXPECT_EQ(form.url, "https://dx.example");
    EXPECT_EQ(form.username, "trader");
    EXPECT_EQ(form.password, "secret");
    EXPECT_EQ(form.gateway, "127.0.0.1:4002");
    EXPECT_EQ(form.client_id, "-7");
    EXPECT_EQ(form.account, "ACC");
    EXPECT_EQ(form.debug_log, "~/log.txt");
    EXPECT_EQ(form.request_timeout, "30");
    EXPECT_TRUE(form.allow_live);
    EXPECT_EQ(form.focused, F::BrokerType);

    // The stored login is still in place here, so the empty fields come from the load error alone,
    // and the form's message stays empty: a failed read is not reported on loading.
    creds.load_error = CoreError::config("Failed to load username from keyring: locked");
    const ConfigForm silent = load_config_form(config, creds.store());
    EXPECT_EQ(silent.username, "");
    EXPECT_EQ(silent.password, "");
    EXPECT_EQ(silent.message, "");
}

// Walks each broker's cycle in both directions. The modulo closes the ring: for dxTrade, with
// eight fields, index 7 leads to (7 + 1) % 8 = 0, so Tab on RequestTimeout returns to BrokerType
// and Shift+Tab on BrokerType goes to RequestTimeout.
TEST(ConfigForm, TabOrders) {
    const std::vector<F> dx_cycle = {F::BrokerType, F::Url,       F::Username, F::Password,
                                     F::Account,    F::AllowLive, F::DebugLog, F::RequestTimeout};
    const std::vector<F> ib_cycle = {F::BrokerType, F::Gateway,  F::ClientId,      F::Account,
                                     F::AllowLive,  F::DebugLog, F::RequestTimeout};
    for (auto [broker, cycle] : {std::pair{BrokerType::DxTrade, dx_cycle}, {BrokerType::Ibkr, ib_cycle}}) {
        for (std::size_t i = 0; i < cycle.size(); ++i) {
            EXPECT_EQ(next_config_field(cycle[i], broker, false), cycle[(i + 1) % cycle.size()]);
            EXPECT_EQ(next_config_field(cycle[(i + 1) % cycle.size()], broker, true), cycle[i]);
        }
    }
    // Cells off the cycles (reachable only by toggling the broker elsewhere) still lead back in.
    EXPECT_EQ(next_config_field(F::Url, BrokerType::Ibkr, false), F::Username);
    EXPECT_EQ(next_config_field(F::Gateway, BrokerType::DxTrade, true), F::BrokerType);
}

// Gives each test its own folder, credential store and App. The store handed to the App keeps
// working on creds, which is why tests can set save_error after SetUp; creds is declared before
// app so that it is destroyed after it.
struct ConfigScreenTest : ::testing::Test {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tessmoor-config-screen-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    MemoryCredentials creds;
    App app = make_app();
    std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();

    void SetUp() override {
        std::filesystem::create_directories(dir);
        // Replaces the App built by the member initialiser, so the job runner and the mode have to
        // be set after this line or they would be lost.
        app = App(test_config(), Connectors{}, creds.store(), dir / "loaded.toml");
        // Inline jobs let a test check the outcome straight after a key press, with no waiting.
        app.jobs = ScreenJobs(ScreenJobs::Runner::Inline);
        app.view.mode = Mode::Configuration;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    void press(term::KeyEvent k) { handle_config_key(app, k); }
    void type(std::u32string_view text) {
        for (char32_t c : text) press(ch(c));
    }
    // Presses Tab until the field has the focus. Ten presses are more than the longest cycle of
    // eight fields, so a field outside the current broker's cycle ends in a failed assertion
    // instead of an endless loop. That assertion leaves only this helper, and the calling test
    // runs on.
    void focus(F field) {
        for (int i = 0; i < 10 && app.view.config_form.focused != field; ++i) press(key(term::KeyCode::Tab));
        ASSERT_EQ(app.view.config_form.focused, field);
    }
    // A file that can't be opened gives an empty string, so a check that some text is absent
    // proves something only next to one that other text is present.
    std::string saved_text() const {
        std::ifstream in(dir / "loaded.toml");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(ConfigScreenTest, TypingRulesAndToggles) {
    // The focus starts on the broker type, where Space, Left and Right each switch between the two
    // brokers.
    press(ch(U' '));
    EXPECT_EQ(app.view.config_form.broker, BrokerType::Ibkr);
    press(key(term::KeyCode::Left));
    EXPECT_EQ(app.view.config_form.broker, BrokerType::DxTrade);
    press(ch(U'z'));  // ignored on a toggle
    // Back to IBKR, because the client id is not in the dxTrade cycle and focus would not find it.
    press(key(term::KeyCode::Right));
    focus(F::ClientId);
    // The letter and the space are dropped while typing, and the leading zeros stay in the text
    // until a save parses it.
    type(U"00a4 2");
    EXPECT_EQ(app.view.config_form.client_id, "0042");
    focus(F::Account);
    // Free text keeps its spaces. The last character takes two bytes in UTF-8, and one Backspace
    // has to remove both of them.
    type(U"my acct ü");
    press(key(term::KeyCode::Backspace));
    EXPECT_EQ(app.view.config_form.account, "my acct ");
    // Set by hand to show that moving the focus clears an old message.
    app.view.config_form.message = "old";
    press(key(term::KeyCode::Tab, kShift));
    EXPECT_EQ(app.view.config_form.focused, F::ClientId);
    EXPECT_EQ(app.view.config_form.message, "");
    press(key(term::KeyCode::BackTab));  // what terminals send for Shift+Tab
    EXPECT_EQ(app.view.config_form.focused, F::Gateway);
    press(key(term::KeyCode::Esc));
    EXPECT_EQ(app.view.mode, Mode::Main);
    EXPECT_EQ(app.config.account.id, std::nullopt);  // Esc saves nothing
}

TEST_F(ConfigScreenTest, SaveIbkrParsesClientIdAndLeavesTheKeyringAlone) {
    press(ch(U' '));
    focus(F::Gateway);
    // The spaces around the address are trimmed on saving, not while typing.
    type(U" 127.0.0.1:4002 ");
    focus(F::ClientId);
    type(U"00042");
    press(key(term::KeyCode::Enter));
    EXPECT_EQ(app.view.config_form.message, "");
    EXPECT_EQ(app.view.mode, Mode::Main);
    EXPECT_EQ(app.view.line.text(), "Config saved");
    EXPECT_EQ(app.config.broker.broker_type, BrokerType::Ibkr);
    EXPECT_EQ(app.config.broker.gateway_address, "127.0.0.1:4002");
    EXPECT_EQ(app.config.broker.client_id, 42);
    EXPECT_EQ(app.config.broker.base_url, "https://dx.example");  // kept for going back to dxTrade
    // Saving for IBKR doesn't touch the store, since the login fields belong to dxTrade.
    EXPECT_EQ(creds.saves, 0);
    // Written to the file the configuration came from.
    auto reloaded = load_config(dir / "loaded.toml");
    ASSERT_TRUE(reloaded) << reloaded.error().message();
    EXPECT_EQ(reloaded->broker.client_id, 42);

    // An empty client id stores none.
    app.view.mode = Mode::Configuration;
    focus(F::ClientId);
    // Five characters were typed above, so five presses are enough to empty the field.
    for (int i = 0; i < 5; ++i) press(key(term::KeyCode::Backspace));
    press(key(term::KeyCode::Enter));
    EXPECT_EQ(app.config.broker.client_id, std::nullopt);
}

TEST_F(ConfigScreenTest, SaveRequiresTheAddressOfTheChosenBroker) {
    // An address of nothing but spaces counts as missing.
    app.view.config_form.url = "   ";
    press(key(term::KeyCode::Enter));
    EXPECT_EQ(app.view.config_form.message, "URL is required");
    // No Tab was pressed, so the focus is still on the broker type and Space switches to IBKR. The
    // blank URL no longer matters then, and the gateway address is asked for instead.
    press(ch(U' '));
    press(key(term::KeyCode::Enter));
    EXPECT_EQ(app.view.config_form.message, "Gateway address is required");
    EXPECT_EQ(app.view.mode, Mode::Configuration);
    EXPECT_FALSE(std::filesystem::exists(dir / "loaded.toml"));
}

// The credentials are stored before anything else is changed. When the store refuses them, the
// save stops there, with app.config equal to its earlier copy and no file written.
TEST_F(ConfigScreenTest, KeyringRefusalChangesNothing) {
    creds.save_error = CoreError::config("Failed to save password to keyring: locked");
    const Config before = app.config;
    app.view.config_form.allow_live = true;
    app.view.config_form.password = "new";
    press(key(term::KeyCode::Enter));
    EXPECT_EQ(app.view.config_form.message,
              "Keyring error: " + CoreError::config("Failed to save password to keyring: locked").message());
    EXPECT_EQ(app.config, before);
    EXPECT_FALSE(std::filesystem::exists(dir / "loaded.toml"));
}

TEST_F(ConfigScreenTest, SaveDxTradeStoresLoginAndSettings) {
    // With a broker connected, the status line adds that a reconnect is needed; without one it is
    // just "Config saved".
    connect(app, broker);
    // Set on the configuration after the form was loaded, so the form doesn't know these values. A
    // save that copied the IBKR fields from the form regardless of the chosen broker would lose
    // them.
    app.config.broker.gateway_address = "old:1";
    app.config.broker.client_id = 9;
    app.view.config_form.username = "trader";
    // Spaces can be part of a password, so it is stored untrimmed, while the URL and the account
    // lose the spaces around them.
    app.view.config_form.password = " pass word ";
    app.view.config_form.url = " https://new.example ";
    app.view.config_form.account = "  ACC-1 ";
    app.view.config_form.allow_live = true;
    press(key(term::KeyCode::Enter));
    EXPECT_EQ(app.view.line.text(), "Config saved — reconnect to apply");
    ASSERT_TRUE(creds.stored);
    EXPECT_EQ(creds.stored->password, " pass word ");  // as typed
    EXPECT_EQ(app.config.broker.base_url, "https://new.example");
    EXPECT_EQ(app.config.broker.gateway_address, "old:1");  // kept for going back to IBKR
    EXPECT_EQ(app.config.broker.client_id, 9);
    EXPECT_EQ(app.config.account.id, "ACC-1");
    EXPECT_TRUE(app.config.account.allow_live);
    const std::string text = saved_text();
    // Finding the new URL shows that the file was really read, which gives the two absence checks
    // below their meaning.
    EXPECT_NE(text.find("https://new.example"), std::string::npos);
    EXPECT_EQ(text.find("pass word"), std::string::npos);  // never in the file
    EXPECT_EQ(text.find("trader"), std::string::npos);
}

// The request deadline is edited as whole seconds; a value outside 1 to 300 saves nothing, and a
// value the screen did not touch is kept.
TEST_F(ConfigScreenTest, RequestTimeoutIsWholeSecondsFromOneTo300) {
    app.config.broker.request_timeout_s = 45;
    // The configuration was changed directly, so the form is loaded again to pick up the 45.
    app.view.config_form = load_config_form(app.config, creds.store());
    app.view.mode = Mode::Configuration;
    press(key(term::KeyCode::Enter));
    EXPECT_EQ(app.config.broker.request_timeout_s, 45u);
    auto reloaded = load_config(dir / "loaded.toml");
    ASSERT_TRUE(reloaded) << reloaded.error().message();
    EXPECT_EQ(reloaded->broker.request_timeout_s, 45u);

    // 0 and 301 lie just outside the two ends of the range, and 99999999999 doesn't fit into 32
    // bits, so it must be refused and not wrapped round to a smaller number.
    for (const char32_t* refused : {U"", U"0", U"301", U"99999999999"}) {
        app.view.mode = Mode::Configuration;
        focus(F::RequestTimeout);
        while (!app.view.config_form.request_timeout.empty()) press(key(term::KeyCode::Backspace));
        type(refused);
        // Counted just before Enter, so that earlier saves don't matter. An unchanged count shows
        // that the timeout is checked before the credentials are stored.
        const int saves = creds.saves;
        press(key(term::KeyCode::Enter));
        EXPECT_EQ(app.view.config_form.message, "Request timeout must be whole seconds from 1 to 300");
        EXPECT_EQ(app.view.mode, Mode::Configuration);
        EXPECT_EQ(creds.saves, saves);  // nothing stored
        EXPECT_EQ(app.config.broker.request_timeout_s, 45u);
    }

    // The last refusal left the editor open, so the mode needs no reset here.
    focus(F::RequestTimeout);
    while (!app.view.config_form.request_timeout.empty()) press(key(term::KeyCode::Backspace));
    type(U"5 s");  // only digits are taken
    EXPECT_EQ(app.view.config_form.request_timeout, "5");
    press(key(term::KeyCode::Enter));
    EXPECT_EQ(app.view.mode, Mode::Main);
    EXPECT_EQ(app.config.broker.request_timeout_s, 5u);
    EXPECT_EQ(load_config(dir / "loaded.toml")->broker.request_timeout_s, 5u);
}

// With a login command the login comes from it: the store is neither read nor written (on a
// machine without one, saving the other settings must still work), and typing goes nowhere.
TEST_F(ConfigScreenTest, UnderALoginCommandTheCredentialStoreIsLeftAlone) {
    // A login that could be read and an error that a write would raise are both set up, so
    // touching the store in either direction would show in the form.
    creds.stored = Credentials{"trader", "secret"};
    creds.save_error = CoreError::config("No credential store: no D-Bus session");
    app.config.broker.login_command = std::vector<std::string>{"pass", "show", "dx"};
    // The form is loaded again because the login command decides whether the store is read at all.
    app.view.config_form = load_config_form(app.config, creds.store());
    EXPECT_EQ(app.view.config_form.username, "");
    EXPECT_EQ(app.view.config_form.password, "");
    focus(F::Username);
    type(U"x");
    EXPECT_EQ(app.view.config_form.username, "");
    app.view.config_form.account = "ACC-3";
    press(key(term::KeyCode::Enter));
    EXPECT_EQ(app.view.config_form.message, "");
    EXPECT_EQ(app.view.mode, Mode::Main);
    EXPECT_EQ(creds.saves, 0);
    auto reloaded = load_config(dir / "loaded.toml");
    ASSERT_TRUE(reloaded) << reloaded.error().message();
    EXPECT_EQ(reloaded->account.id, "ACC-3");
    // The command has to survive the save, or the next start would go back to the credential
    // store.
    EXPECT_EQ(reloaded->broker.login_command, app.config.broker.login_command);
}

// A message longer than the popup is wide is wrapped onto more lines, never cut.
TEST_F(ConfigScreenTest, ALongMessageIsShownWhole) {
    creds.save_error = CoreError::config(
        "No credential store: no D-Bus session (set DBUS_SESSION_BUS_ADDRESS or use [broker] "
        "login_command)");
    press(key(term::KeyCode::Enter));
    ASSERT_EQ(app.view.config_form.message,
              "Keyring error: config error: No credential store: no D-Bus session (set DBUS_SESSION_BUS_ADDRESS "
              "or use [broker] login_command)");
    // The message has 127 characters, more than either frame is wide, so it must wrap in both.
    for (const int width : {80, 50}) {
        SCOPED_TRACE(width);
        term::Frame frame(width, 30);
        draw_config_form(frame, app.view.config_form, app.config);
        // Joins the popup's rows back into one line, so that the wrapped message can be searched
        // for as a whole.
        std::string shown;
        for (int y = 0; y < frame.height(); ++y) {
            std::string row = frame.row_text(y);
            // The text inside the box's borders, its indent taken off.
            const auto left = row.find("│  ");
            if (left == std::string::npos) continue;
            // The border character takes several bytes, so the cut uses the string's size and not
            // a column count. With the left border gone, the search from the end can only find a
            // later one.
            row = row.substr(left + std::string("│  ").size());
            const auto right = row.rfind("│");
            if (right != std::string::npos) row = row.substr(0, right);
            while (!row.empty() && row.back() == ' ') row.pop_back();
            // One space stands for the blank at which the row was wrapped. A break inside a word
            // would leave a stray space there and the search would fail.
            shown += row + " ";
        }
        EXPECT_NE(shown.find(app.view.config_form.message), std::string::npos) << frame.text();
    }
}

// A folder at the file's path makes the write fail after the new values have already gone into
// app.config. They stay there, and the editor remains open with the error so that the save can be
// tried again.
TEST_F(ConfigScreenTest, SaveErrorKeepsTheNewValuesInMemory) {
    std::filesystem::create_directories(dir / "loaded.toml");  // a folder where the file should be
    app.view.config_form.account = "ACC-2";
    press(key(term::KeyCode::Enter));
    EXPECT_TRUE(app.view.config_form.message.starts_with("Save error: ")) << app.view.config_form.message;
    EXPECT_EQ(app.config.account.id, "ACC-2");
    EXPECT_EQ(app.view.mode, Mode::Configuration);
}

}  // namespace
}  // namespace tessmoor::tui
