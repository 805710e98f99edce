// Hotkeys: chord notation, matching against key presses, and the four actions.
#include <chrono>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "fake_broker.hpp"
#include "hotkeys.hpp"
#include "keys.hpp"

namespace tessmoor::tui {
namespace {

using namespace fakes;

TEST(KeyChord, ParsesTheNotation) {
    struct Case {
        const char* text;
        term::Modifiers mods;
        std::optional<term::KeyCode> code;
        char32_t ch;
    };
    const Case cases[] = {
        {"Shift+!", kShift, term::KeyCode::Char, U'!'},
        {"Alt+1", kAlt, term::KeyCode::Char, U'1'},
        {"Shift+C", kShift, term::KeyCode::Char, U'C'},
        {"x", {}, term::KeyCode::Char, U'x'},
        {"Ctrl+Alt+Enter", {false, true, true}, term::KeyCode::Enter, 0},
        {"Meta+Up", {}, term::KeyCode::Up, 0},  // unknown modifier words are ignored
        {"Space", {}, term::KeyCode::Char, U' '},
        {"Backspace", {}, term::KeyCode::Backspace, 0},
        {"F5", {}, std::nullopt, 0},
        {"Shift+", kShift, std::nullopt, 0},
        {"", {}, std::nullopt, 0},
        {"é", {}, std::nullopt, 0},
        {"Shift+up", kShift, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const KeyChord chord = parse_key_chord(c.text);
        EXPECT_EQ(chord.code, c.code);
        if (c.code) {
            EXPECT_EQ(chord.mods, c.mods);
            EXPECT_EQ(chord.ch, c.ch);
        }
    }
}

TEST(KeyChord, MatchingAllowsAMissingShiftOnly) {
    struct Case {
        const char* chord;
        term::KeyEvent press;
        bool matches;
    };
    const Case cases[] = {
        {"Shift+!", ch(U'!'), true},
        {"Shift+!", ch(U'!', kShift), true},
        {"!", ch(U'!'), true},
        {"!", ch(U'!', kShift), false},
        {"Alt+1", ch(U'1', kAlt), true},
        {"Alt+1", ch(U'1'), false},
        {"Alt+1", ch(U'1', {true, true, false}), false},
        {"Shift+C", ch(U'C', kShift), true},
        {"Shift+C", ch(U'c'), false},
        {"C", ch(U'C', kShift), false},
        {"Enter", key(term::KeyCode::Enter), true},
        {"Shift+Left", key(term::KeyCode::Left), true},
        {"Left", key(term::KeyCode::Right), false},
        {"F5", key(term::KeyCode::F5), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chord) + " vs " + term::to_string(c.press));
        EXPECT_EQ(chord_matches(parse_key_chord(c.chord), c.press), c.matches);
    }
}

TEST(HotkeyHint, ShortensModifiersAndLabelsActions) {
    EXPECT_EQ(hotkey_hint("Shift+!", "limit_buy", 100), "S-!:buy×100");
    EXPECT_EQ(hotkey_hint("Alt+2", "limit_sell", 2.7), "M-2:sell×2");
    EXPECT_EQ(hotkey_hint("Ctrl+Shift+x", "limit_sell", std::nullopt), "C-S-x:sell×1");
    EXPECT_EQ(hotkey_hint("Shift+C", "close_half", std::nullopt), "S-C:½close");
    EXPECT_EQ(hotkey_hint("Shift+X", "close_position", 3), "S-X:close");
    EXPECT_EQ(hotkey_hint("z", "explode", 1), "z:explode");
}

struct HotkeyTest : ::testing::Test {
    App app = make_app();
    std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();

    void SetUp() override {
        connect(app, broker);
        app.active_symbol = "AAPL";
    }
    void bind(std::string chord, std::string action, std::optional<double> qty = {},
              std::optional<double> offset = {}) {
        app.config.hotkeys.push_back(HotkeyBinding{std::move(chord), std::move(action), qty, offset});
    }
};

TEST_F(HotkeyTest, ActionsSendWhatTheStatusConfirms) {
    struct Case {
        const char* name;
        HotkeyBinding binding;
        std::optional<double> position_qty;
        Quote quote;
        std::vector<Call> calls;
        std::string status;
    };
    const Quote full{187.25, 187.30, 187.27};
    const std::vector<Case> cases = {
        {"limit buy at ask plus offset",
         {"Shift+!", "limit_buy", 100, 0.05},
         {},
         full,
         {{"place_order", {"AAPL", "BUY", "LIMIT", "100", "187.35", "DAY", "none", "none"}}},
         "Buy AAPL ×100 @ 187.35 → order-1"},
        {"fractional quantity shown as sent",
         {"Shift+!", "limit_buy", 2.7, {}},
         {},
         full,
         {{"place_order", {"AAPL", "BUY", "LIMIT", "2.7", "187.3", "DAY", "none", "none"}}},
         "Buy AAPL ×2.7 @ 187.30 → order-1"},
        {"limit sell at bid minus offset",
         {"Shift+!", "limit_sell", {}, -0.25},
         {},
         full,
         {{"place_order", {"AAPL", "SELL", "LIMIT", "1", "187", "DAY", "none", "none"}}},
         "Sell AAPL ×1 @ 187.00 → order-1"},
        {"buy falls back to last plus offset",
         {"Shift+!", "limit_buy", 1, 0.05},
         {},
         Quote{10.0, {}, 10.5},
         {{"place_order", {"AAPL", "BUY", "LIMIT", "1", "10.55", "DAY", "none", "none"}}},
         "Buy AAPL ×1 @ 10.55 → order-1"},
        {"no usable price",
         {"Shift+!", "limit_buy", 1, {}},
         {},
         Quote{10.0, {}, {}},
         {},
         "No quote for AAPL — press r"},
        {"close half of a short buys at ask",
         {"Shift+!", "close_half", 50, 1},
         -3,
         full,
         {{"place_order", {"AAPL", "BUY", "LIMIT", "1.5", "187.3", "DAY", "none", "none"}}},
         "Close ½ AAPL ×1.5 @ 187.30 → order-1"},
        {"close half of 7 sells 3.5 at bid",
         {"Shift+!", "close_half", {}, {}},
         7,
         full,
         {{"place_order", {"AAPL", "SELL", "LIMIT", "3.5", "187.25", "DAY", "none", "none"}}},
         "Close ½ AAPL ×3.5 @ 187.25 → order-1"},
        {"close half of 1.5 sells 1",
         {"Shift+!", "close_half", {}, {}},
         1.5,
         full,
         {{"place_order", {"AAPL", "SELL", "LIMIT", "1", "187.25", "DAY", "none", "none"}}},
         "Close ½ AAPL ×1 @ 187.25 → order-1"},
        {"close half never exceeds the position",
         {"Shift+!", "close_half", {}, {}},
         0.4,
         full,
         {{"place_order", {"AAPL", "SELL", "LIMIT", "0.4", "187.25", "DAY", "none", "none"}}},
         "Close ½ AAPL ×0.4 @ 187.25 → order-1"},
        {"close half of a flat position sends nothing",
         {"Shift+!", "close_half", {}, {}},
         0,
         full,
         {},
         "No open position in AAPL"},
        {"close half without a position", {"Shift+!", "close_half", {}, {}}, {}, full, {}, "No open position in AAPL"},
        {"close position",
         {"Shift+!", "close_position", {}, {}},
         0,
         full,
         {{"close_position", {"uid-AAPL", "AAPL"}}},
         "Closing AAPL"},
        {"close position without a position",
         {"Shift+!", "close_position", {}, {}},
         {},
         full,
         {},
         "No open position in AAPL"},
        {"unknown action", {"Shift+!", "explode", {}, {}}, {}, full, {}, "Unknown hotkey action: explode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        broker->clear();
        app.config.hotkeys = {c.binding};
        app.state = TradingState();
        if (c.position_qty) set_positions(app, {position("AAPL", *c.position_qty, "uid-AAPL")});
        set_quote(app, "AAPL", c.quote.bid, c.quote.ask, c.quote.last);
        app.status.clear();
        handle_main_key(app, ch(U'!', kShift));
        EXPECT_EQ(broker->calls(), c.calls);
        EXPECT_EQ(app.status, c.status);
    }
}

TEST_F(HotkeyTest, BrokerErrorsUseTheActionPrefix) {
    broker->place_error = CoreError::http("HTTP 400");
    const std::string text = CoreError::http("HTTP 400").message();
    set_quote(app, "AAPL", 1, 2, 3);
    set_positions(app, {position("AAPL", 4)});
    for (auto [action, prefix] :
         {std::pair{"limit_buy", "Buy error: "}, {"limit_sell", "Sell error: "}, {"close_half", "Close ½ error: "}}) {
        app.config.hotkeys = {HotkeyBinding{"Shift+!", action, {}, {}}};
        handle_main_key(app, ch(U'!'));
        EXPECT_EQ(app.status, prefix + text);
    }
    // A time-out says the outcome is unknown, with no error prefix that could read as a rejection.
    broker->place_error = CoreError::order_outcome_unknown(std::chrono::seconds(30));
    for (const char* action : {"limit_buy", "limit_sell", "close_half"}) {
        app.config.hotkeys = {HotkeyBinding{"Shift+!", action, {}, {}}};
        handle_main_key(app, ch(U'!'));
        EXPECT_EQ(app.status, "Order outcome unknown after 30 s \u2014 check the orders table");
    }
}

// The configuration refuses non-finite numbers; a binding built any other way still never sends
// one.
TEST_F(HotkeyTest, NonFiniteQuantitiesAndPricesAreNeverSent) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    set_quote(app, "AAPL", 1, 2, 3);
    struct Case {
        const char* name;
        HotkeyBinding binding;
    };
    const std::vector<Case> cases = {
        {"nan quantity", {"Shift+!", "limit_buy", nan, {}}},
        {"infinite quantity", {"Shift+!", "limit_sell", inf, {}}},
        {"negative quantity", {"Shift+!", "limit_buy", -1, {}}},
        {"zero quantity", {"Shift+!", "limit_buy", 0, {}}},
        {"infinite offset", {"Shift+!", "limit_buy", 1, inf}},
        {"nan offset", {"Shift+!", "limit_sell", 1, nan}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        broker->clear();
        app.config.hotkeys = {c.binding};
        handle_main_key(app, ch(U'!'));
        EXPECT_TRUE(broker->calls().empty());
        EXPECT_TRUE(app.status.starts_with("Not sent: ")) << app.status;
    }
    set_positions(app, {position("AAPL", inf)});
    app.config.hotkeys = {HotkeyBinding{"Shift+!", "close_half", {}, {}}};
    broker->clear();
    handle_main_key(app, ch(U'!'));
    EXPECT_TRUE(broker->calls().empty());
}

TEST_F(HotkeyTest, FirstMatchingBindingWinsAndFixedKeysComeFirst) {
    set_quote(app, "AAPL", 1, 2, 3);
    app.config.hotkeys = {};
    bind("Enter", "limit_sell", 1);
    bind("Enter", "limit_buy", 1);
    bind("x", "limit_buy", 1);  // the trading view's own x comes first
    handle_main_key(app, key(term::KeyCode::Enter));
    ASSERT_EQ(broker->calls().size(), 1u);
    EXPECT_EQ(broker->calls()[0].args[1], "SELL");

    broker->clear();
    handle_main_key(app, ch(U'x'));
    EXPECT_TRUE(broker->calls().empty());
    EXPECT_EQ(app.status, "No position selected — use ↑↓ to select");
}

TEST_F(HotkeyTest, NothingWithoutBrokerOrBinding) {
    app.broker.reset();
    handle_main_key(app, ch(U'!', kShift));
    EXPECT_EQ(app.status, "");
    connect(app, broker);
    handle_main_key(app, ch(U'%'));
    EXPECT_EQ(app.status, "");
    app.active_symbol.reset();
    handle_main_key(app, ch(U'!', kShift));
    EXPECT_EQ(app.status, "No active symbol — navigate to a position or order first");
    EXPECT_TRUE(broker->calls().empty());
}

}  // namespace
}  // namespace tessmoor::tui
