// Hotkeys: chord notation, matching against key presses, and the four actions.
#include <chrono>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "app.hpp"
#include "confirmation.hpp"
#include "fake_broker.hpp"
#include "hotkeys.hpp"
#include "keys.hpp"
#include "order_gate.hpp"

namespace tessmoor::tui {
namespace {

using namespace fakes;

// The last word of the notation names the key and the words before it are modifiers. A single
// character gives `Char` plus that character, while a named key gives its own code and a `ch` of
// 0. Names are matched by case, so "F5" parses but "f5" and "Shift+up" do not. Text that names no
// key comes back with an empty code.
TEST(KeyChord, ParsesTheNotation) {
    struct Case {
        const char* text;
        // The three flags stand for Shift, Alt and Ctrl in that order, as the rows with Ctrl+Alt
        // and Ctrl alone show.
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
        {"F5", {}, term::KeyCode::F5, 0},
        {"F12", {}, term::KeyCode::F12, 0},
        {"Ctrl+PageDown", {false, false, true}, term::KeyCode::PageDown, 0},
        {"Home", {}, term::KeyCode::Home, 0},
        {"Delete", {}, term::KeyCode::Delete, 0},
        {"F13", {}, std::nullopt, 0},
        {"f5", {}, std::nullopt, 0},
        {"Shift+", kShift, std::nullopt, 0},
        {"", {}, std::nullopt, 0},
        {"é", {}, std::nullopt, 0},
        {"Shift+up", kShift, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const KeyChord chord = parse_key_chord(c.text);
        EXPECT_EQ(chord.code, c.code);
        // Modifiers and character count only when a key was expected. For a row with `nullopt`,
        // such as "Shift+", the empty code is the whole result under test, and the `kShift` in
        // that row is not compared.
        if (c.code) {
            EXPECT_EQ(chord.mods, c.mods);
            EXPECT_EQ(chord.ch, c.ch);
        }
    }
}

// Shift may be absent from the press because a terminal can deliver the shifted character without
// reporting the modifier, so "Shift+!" matches a bare "!". The reverse fails: a press with Shift
// does not match the chord "!". Alt has to agree exactly, and the character's case still counts,
// so "Shift+C" does not match a plain "c".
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
        {"F5", key(term::KeyCode::F5), true},
        {"F5", key(term::KeyCode::F6), false},
        {"Shift+Insert", key(term::KeyCode::Insert), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chord) + " vs " + term::to_string(c.press));
        EXPECT_EQ(chord_matches(parse_key_chord(c.chord), c.press), c.matches);
    }
}

// A buy or sell hint shows its quantity cut to a whole number, so 2.7 reads ×2, and a missing
// quantity reads ×1. The close hints leave the quantity out, even when the binding carries one, as
// the 3 on `close_position` shows. An unknown action is labelled with its own name.
TEST(HotkeyHint, ShortensModifiersAndLabelsActions) {
    EXPECT_EQ(hotkey_hint("Shift+!", "limit_buy", 100), "S-!:buy×100");
    EXPECT_EQ(hotkey_hint("Alt+2", "limit_sell", 2.7), "M-2:sell×2");
    EXPECT_EQ(hotkey_hint("Ctrl+Shift+x", "limit_sell", std::nullopt), "C-S-x:sell×1");
    EXPECT_EQ(hotkey_hint("Shift+C", "close_half", std::nullopt), "S-C:½close");
    EXPECT_EQ(hotkey_hint("Shift+X", "close_position", 3), "S-X:close");
    EXPECT_EQ(hotkey_hint("F9", "cancel_all", std::nullopt), "F9:cancel all");
    EXPECT_EQ(hotkey_hint("F12", "flatten", std::nullopt), "F12:flatten");
    EXPECT_EQ(hotkey_hint("z", "explode", 1), "z:explode");
    // A bracket binding says so; one sized by risk shows the sum instead of a quantity.
    EXPECT_EQ(hotkey_hint(HotkeyBinding{"Shift+B", "limit_buy", std::nullopt, {}, 0.2, 0.4, 50.0}), "S-B:buy risk 50");
    // A stop distance without a risk sum leaves the quantity in the hint and adds "+stop" to it.
    // In the binding above, the sum of 50 takes the quantity's place.
    EXPECT_EQ(hotkey_hint(HotkeyBinding{"Shift+S", "limit_sell", 100.0, {}, 0.2, {}, {}}), "S-S:sell×100+stop");
    EXPECT_EQ(hotkey_hint(HotkeyBinding{"Shift+U", "move_stop_up", {}, {}}), "S-U:stop↑");
}

// The tests press keys through `handle_main_key` and then look at two results: the calls the fake
// broker recorded and the text of the status line. GoogleTest builds a new fixture for each test,
// so bindings, positions and risk limits set in one test do not reach the next. Within one test
// they do stay, which is why many tests clear them between steps.
struct HotkeyTest : ::testing::Test {
    App app = make_app();
    // Held by shared pointer so that the app and the fixture use the same broker: after `connect`
    // the test can still change its errors and read its calls.
    std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();

    void SetUp() override {
        connect(app, broker);
        // The hotkeys trade the active symbol. Without one, a press ends in "No active symbol",
        // which a later test checks by resetting it.
        app.view.active_symbol = "AAPL";
    }
    // Appends to the list, so bindings are tried in the order of the `bind` calls. That order
    // matters when two share a chord.
    void bind(std::string chord, std::string action, std::optional<double> qty = {},
              std::optional<double> offset = {}) {
        app.config.hotkeys.push_back(HotkeyBinding{std::move(chord), std::move(action), qty, offset});
    }
};

// A buy is priced at the ask plus the offset (187.30 + 0.05 = 187.35) and a sell at the bid plus
// the signed offset (187.25 − 0.25 = 187.00). A side that is merely missing falls back to the last
// price, so 10.5 + 0.05 gives 10.55, but a side the broker withdrew does not. Close-half ignores
// the binding's quantity and offset and works from the position alone.
TEST_F(HotkeyTest, ActionsSendWhatTheStatusConfirms) {
    struct Case {
        const char* name;
        HotkeyBinding binding;
        // Empty means the symbol has no position row, while 0 means a row that is flat. The two
        // differ for `close_position`: in the table a flat row still has a uid to send, but a
        // missing row gives "No open position".
        std::optional<double> position_qty;
        Quote quote;
        // Arguments are recorded as text, with the quantity fourth and the price fifth. Prices
        // appear there without trailing zeros ("187.3"), while the status line shows two decimals
        // ("187.30").
        std::vector<Call> calls;
        std::string status;
    };
    // Bid, ask and last are all different, so a wrong choice of side shows up in the price that
    // was sent.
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
        {"an ask the broker withdrew is not replaced by the last",
         {"Shift+!", "limit_buy", 1, {}},
         {},
         Quote{10.0, {}, 10.5, false, false, true},
         {},
         "No quote for AAPL — press r"},
        {"a bid the broker withdrew is not replaced by the last",
         {"Shift+!", "limit_sell", 1, {}},
         {},
         Quote{{}, 10.6, 10.5, false, true, false},
         {},
         "No quote for AAPL — press r"},
        {"close half of a short buys at ask, in whole units",
         {"Shift+!", "close_half", 50, 1},
         -3,
         full,
         {{"place_order", {"AAPL", "BUY", "LIMIT", "1", "187.3", "DAY", "none", "none"}}},
         "Close ½ AAPL ×1 @ 187.30 → order-1"},
        {"close half of 7 sells 3 at bid",
         {"Shift+!", "close_half", {}, {}},
         7,
         full,
         {{"place_order", {"AAPL", "SELL", "LIMIT", "3", "187.25", "DAY", "none", "none"}}},
         "Close ½ AAPL ×3 @ 187.25 → order-1"},
        {"close half of 1.5 sells 1",
         {"Shift+!", "close_half", {}, {}},
         1.5,
         full,
         {{"place_order", {"AAPL", "SELL", "LIMIT", "1", "187.25", "DAY", "none", "none"}}},
         "Close ½ AAPL ×1 @ 187.25 → order-1"},
        {"close half never exceeds the position, nor sends a fraction",
         {"Shift+!", "close_half", {}, {}},
         0.4,
         full,
         {},
         "Not sent: close ½ AAPL: the position holds 0.4, less than one unit of 1"},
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
        // A new state drops the positions and prices of the row before. A row with no
        // `position_qty` sets none, so without this it would inherit the previous row's position.
        app.session.state = TradingState();
        app.session.desk.clear_closes();  // each case starts from the broker's word
        if (c.position_qty) set_positions(app, {position("AAPL", *c.position_qty, "uid-AAPL")});
        set_quote(app, "AAPL", c.quote.bid, c.quote.ask, c.quote.last);
        // `set_quote` takes only the three prices, so a withdrawal goes in as an event of its own,
        // after the prices are in place.
        if (c.quote.bid_withdrawn || c.quote.ask_withdrawn) {
            event::PriceUpdate withdrawn{"AAPL"};
            withdrawn.bid_withdrawn = c.quote.bid_withdrawn;
            withdrawn.ask_withdrawn = c.quote.ask_withdrawn;
            app.session.state.apply(BrokerEvent(withdrawn));
        }
        // Cleared before the press, so a status left by the row before cannot pass for this row's
        // result.
        app.view.line.clear();
        handle_main_key(app, ch(U'!', kShift));
        // The recorded calls and the status are checked together, so the text shown to the trader
        // has to agree with what was sent, or with the fact that nothing was.
        EXPECT_EQ(broker->calls(), c.calls);
        EXPECT_EQ(app.view.line.text(), c.status);
    }
}

// A failed send reports the broker's message behind a prefix that names the action. The position
// of 4 is there for close-half, which needs something to halve before it can reach the broker and
// fail.
TEST_F(HotkeyTest, BrokerErrorsUseTheActionPrefix) {
    broker->place_error = CoreError::http("HTTP 400");
    // The expected text comes from the error's own `message()`, so the test depends on the
    // prefixes and not on how the error is worded.
    const std::string text = CoreError::http("HTTP 400").message();
    set_quote(app, "AAPL", 1, 2, 3);
    set_positions(app, {position("AAPL", 4)});
    for (auto [action, prefix] :
         {std::pair{"limit_buy", "Buy error: "}, {"limit_sell", "Sell error: "}, {"close_half", "Close ½ error: "}}) {
        app.config.hotkeys = {HotkeyBinding{"Shift+!", action, {}, {}}};
        handle_main_key(app, ch(U'!'));
        EXPECT_EQ(app.view.line.text(), prefix + text);
    }
    // A time-out says the outcome is unknown, with no error prefix that could read as a rejection.
    broker->place_error = CoreError::order_outcome_unknown(std::chrono::seconds(30));
    for (const char* action : {"limit_buy", "limit_sell", "close_half"}) {
        app.config.hotkeys = {HotkeyBinding{"Shift+!", action, {}, {}}};
        handle_main_key(app, ch(U'!'));
        EXPECT_EQ(app.view.line.text(), "Order outcome unknown after 30 s \u2014 check the orders table");
    }
}

// The configuration refuses non-finite numbers; a binding built any other way still never sends
// one.
TEST_F(HotkeyTest, NonFiniteQuantitiesAndPricesAreNeverSent) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The quote is valid, so in the table below the refusal can come only from the quantity or
    // offset in the binding.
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
        // The check stops at the prefix because the rest of the text depends on which number was
        // refused.
        EXPECT_TRUE(app.view.line.text().starts_with("Not sent: ")) << app.view.line.text();
    }
    // Here the bad number comes from the broker's position and not from the binding: half of
    // infinity is still infinite, so close-half must send nothing.
    set_positions(app, {position("AAPL", inf)});
    app.config.hotkeys = {HotkeyBinding{"Shift+!", "close_half", {}, {}}};
    broker->clear();
    handle_main_key(app, ch(U'!'));
    EXPECT_TRUE(broker->calls().empty());
}

// Both Enter bindings match the same press, and the sell wins because it was added first. The
// view's own keys are looked up before the bindings.
TEST_F(HotkeyTest, FirstMatchingBindingWinsAndFixedKeysComeFirst) {
    set_quote(app, "AAPL", 1, 2, 3);
    app.config.hotkeys = {};
    bind("Enter", "limit_sell", 1);
    bind("Enter", "limit_buy", 1);
    bind("x", "limit_buy", 1);  // the trading view's own x comes first
    handle_main_key(app, key(term::KeyCode::Enter));
    // Has to be an `ASSERT`, because the next line reads the first call and would index an empty
    // list if nothing had been sent.
    ASSERT_EQ(broker->calls().size(), 1u);
    EXPECT_EQ(broker->calls()[0].args[1], "SELL");

    broker->clear();
    handle_main_key(app, ch(U'x'));
    EXPECT_TRUE(broker->calls().empty());
    // This status comes from the view's own `x`, which acts on a selected position and finds none.
    // Had the binding been used, a buy would have been recorded.
    EXPECT_EQ(app.view.line.text(), "No position selected — use ↑↓ to select");
}

// While disarmed, each key still works out its full order, so the status shows real figures:
// 187.30 + 0.05 = 187.35 for the buy, and half of 7 cut to 3 for the close. `toggle_arm` itself
// has to keep working while disarmed, or the hotkeys could not be armed again.
TEST_F(HotkeyTest, DisarmedHotkeysSendNothingAndSayWhatTheyWouldSend) {
    set_quote(app, "AAPL", 187.25, 187.30, 187.27);
    set_positions(app, {position("AAPL", 7, "uid-AAPL")});
    set_orders(app, {order("o1", "AAPL", "WORKING", "2024-01-01")});
    app.config.hotkeys = {
        {"Shift+!", "limit_buy", 100, 0.05}, {"Shift+C", "close_half", {}, {}}, {"Shift+X", "close_position", {}, {}},
        {"F9", "cancel_all", {}, {}},        {"F12", "flatten", {}, {}},        {"F2", "toggle_arm", {}, {}}};
    handle_main_key(app, key(term::KeyCode::F2));
    EXPECT_FALSE(app.guards.armed);
    EXPECT_EQ(app.view.line.text(), "Hotkeys disarmed — SAFE");
    const std::pair<term::KeyEvent, const char*> presses[] = {
        {ch(U'!', kShift), "SAFE: would buy AAPL ×100 @ 187.35 LIMIT DAY"},
        {ch(U'C', kShift), "SAFE: would sell AAPL ×3 @ 187.25 LIMIT DAY"},
        {ch(U'X', kShift), "SAFE: would close AAPL"},
        {key(term::KeyCode::F9), "SAFE: would cancel 1 order"},
        {key(term::KeyCode::F12), "SAFE: would flatten: cancel 1 order and close 1 position"},
    };
    for (const auto& [press, status] : presses) {
        handle_main_key(app, press);
        EXPECT_EQ(app.view.line.text(), status);
    }
    EXPECT_TRUE(broker->calls().empty());
    // The disarmed flatten reports what it would do without opening its y/n question, so the mode
    // never leaves `Main`.
    EXPECT_EQ(app.view.mode, Mode::Main);

    // Armed again, the same key sends.
    handle_main_key(app, key(term::KeyCode::F2));
    EXPECT_TRUE(app.guards.armed);
    handle_main_key(app, ch(U'!', kShift));
    EXPECT_EQ(broker->ops(), std::vector<std::string>{"place_order"});
}

// Arming is decided when the app is built: `start_disarmed` makes it start safe, and the default
// test configuration starts armed.
TEST_F(HotkeyTest, StartDisarmedWhenTheConfigurationSaysSo) {
    Config config = test_config();
    config.tui.start_disarmed = true;
    EXPECT_FALSE(make_app(config).guards.armed);
    EXPECT_TRUE(make_app().guards.armed);
}

// Partly filled orders count as working, while filled and cancelled ones are left alone.
// `cancel_symbol` narrows this to the active symbol, so of the four orders it takes only o1, and
// `cancel_all` takes o1 and o2.
TEST_F(HotkeyTest, CancelAllAndCancelSymbolCancelOnlyWorkingOrders) {
    set_orders(app,
               {order("o1", "AAPL", "WORKING", "2024-01-01"), order("o2", "MSFT", "PARTIALLY_FILLED", "2024-01-02"),
                order("o3", "AAPL", "FILLED", "2024-01-03"), order("o4", "AAPL", "CANCELLED", "2024-01-04")});
    app.config.hotkeys = {{"F9", "cancel_all", {}, {}}, {"F8", "cancel_symbol", {}, {}}};
    handle_main_key(app, key(term::KeyCode::F8));
    EXPECT_EQ(broker->calls(), (std::vector<Call>{{"cancel_order", {"", "o1"}}}));
    EXPECT_EQ(app.view.line.text(), "Cancelling 1 AAPL order: 1 done, 0 failed, 0 waiting");

    broker->clear();
    broker->cancel_error = CoreError::http("HTTP 404");
    handle_main_key(app, key(term::KeyCode::F9));
    // o1 is cancelled again here because the broker's success did not change the order list: the
    // order stays WORKING until an update says otherwise. Both requests are made even though the
    // first one fails.
    EXPECT_EQ(broker->ops(), (std::vector<std::string>{"cancel_order", "cancel_order"}));
    EXPECT_EQ(app.view.line.text(), "Cancelling 2 orders: 0 done, 2 failed, 0 waiting (see the debug log)");

    set_orders(app, {});
    // The session keeps `known_orders` apart from the order list, so both are emptied to reach the
    // case with no working orders.
    app.session.known_orders.clear();
    broker->clear();
    handle_main_key(app, key(term::KeyCode::F9));
    EXPECT_TRUE(broker->calls().empty());
    EXPECT_EQ(app.view.line.text(), "No working orders");
}

// The flat NVDA row is not counted, so the question speaks of two positions. Orders are cancelled
// before positions are closed, and the call lists below fix that order.
TEST_F(HotkeyTest, FlattenAsksThenCancelsAndClosesByTheBrokersMeans) {
    app.config.hotkeys = {{"F12", "flatten", {}, {}}};
    handle_main_key(app, key(term::KeyCode::F12));
    EXPECT_EQ(app.view.line.text(), "Nothing to flatten: no working orders, no positions");
    EXPECT_EQ(app.view.mode, Mode::Main);

    // MSFT has no last price. This does not hinder the flatten, whose closes go out without a
    // price.
    set_quote(app, "MSFT", 410, 411, {});
    set_positions(app, {position("AAPL", 7, "uid-AAPL"), position("MSFT", -3, "uid-MSFT"), position("NVDA", 0)});
    set_orders(app, {order("o1", "AAPL", "WORKING", "2024-01-01")});
    for (const std::string name : {"dxtrade", "ibkr"}) {
        SCOPED_TRACE(name);
        broker->name = name;
        broker->clear();
        // Without this, the closes sent in the first round would still count as in flight, and the
        // second round would find no positions left to close.
        app.session.desk.clear_closes();  // a connection of its own for each broker
        handle_main_key(app, key(term::KeyCode::F12));
        // Stops the test if no question is open, since the next line reads through `confirmation`.
        ASSERT_EQ(app.view.mode, Mode::Confirm);
        EXPECT_EQ(app.view.confirmation->question, "Flatten: cancel 1 order and close 2 positions? y/n");
        // Only y, n and Esc answer.
        handle_confirmation_key(app, ch(U'q'));
        // Enter is tried on purpose: a stray Enter must not confirm a flatten.
        handle_confirmation_key(app, key(term::KeyCode::Enter));
        EXPECT_EQ(app.view.mode, Mode::Confirm);
        EXPECT_TRUE(broker->calls().empty());
        handle_confirmation_key(app, ch(U'y'));
        EXPECT_EQ(app.view.mode, Mode::Main);
        if (name == "dxtrade") {
            EXPECT_EQ(broker->calls(), (std::vector<Call>{{"cancel_order", {"", "o1"}},
                                                          {"close_position", {"uid-AAPL", "AAPL"}},
                                                          {"close_position", {"uid-MSFT", "MSFT"}}}));
        } else {
            // IBKR has no close operation: an opposite market order per position.
            EXPECT_EQ(
                broker->calls(),
                (std::vector<Call>{{"cancel_order", {"", "o1"}},
                                   {"place_order", {"AAPL", "SELL", "MARKET", "7", "none", "DAY", "none", "none"}},
                                   {"place_order", {"MSFT", "BUY", "MARKET", "3", "none", "DAY", "none", "none"}}}));
        }
        EXPECT_EQ(app.view.line.text(),
                  "Flatten: cancelling 1 order, closing 2 positions: 3 done, 0 failed, 0 waiting");
    }

    // n leaves everything as it was.
    broker->clear();
    handle_main_key(app, key(term::KeyCode::F12));
    handle_confirmation_key(app, key(term::KeyCode::Esc));
    EXPECT_TRUE(broker->calls().empty());
    EXPECT_EQ(app.view.line.text(), "Not sent");
}

// Before the broker reports the new position, closes already sent count against it: a close-half
// pressed again halves what is left, a close or flatten pressed again sends nothing, and no
// sequence of closes ever buys more than the short it covers (it used to: 4 × 25 on −50).
TEST_F(HotkeyTest, ClosesInFlightCountAgainstThePosition) {
    // Under this name the fake has no close operation, so every close goes out as an ordinary
    // order whose size can be read back from the recorded calls.
    broker->name = "ibkr";
    set_quote(app, "NVDA", 100, 101, {});
    set_positions(app, {position("NVDA", -50, "uid-NVDA"), position("SPY", 19, "uid-SPY")});
    app.view.active_symbol = "NVDA";
    app.config.hotkeys = {
        {"Shift+C", "close_half", {}, {}}, {"Shift+X", "close_position", {}, {}}, {"F12", "flatten", {}, {}}};
    // Set far below the first close of 25 to show that exits are not held to the order size limit.
    app.config.risk.max_order_quantity = 10;
    // Each press halves what is left after the closes already sent, rounding down: 50 gives 25,
    // the remaining 25 gives 12, 13 gives 6 and 7 gives 3. That is 46 in all, which leaves 4 of
    // the short uncovered by any order.
    for (int i = 0; i < 4; ++i) handle_main_key(app, ch(U'C', kShift));
    double bought = 0;
    std::vector<std::string> sizes;
    for (const Call& call : broker->calls()) {
        if (call.op != "place_order") continue;  // the size step is asked for once
        // `args[3]` is the quantity, recorded as text.
        bought += std::stod(call.args[3]);
        sizes.push_back(call.args[3]);
    }
    // Whole shares: TWS refuses fractional orders from most accounts.
    EXPECT_EQ(sizes, (std::vector<std::string>{"25", "12", "6", "3"}));
    EXPECT_LT(bought, 50);
    // The broker's close takes the whole position: with part of it in flight it would buy that
    // part twice.
    broker->clear();
    handle_main_key(app, ch(U'X', kShift));
    EXPECT_EQ(app.view.line.text(), "A close of NVDA is still waiting for the broker's position — nothing sent");
    EXPECT_TRUE(broker->calls().empty());

    // Flatten twice: the second finds nothing left to close.
    handle_main_key(app, key(term::KeyCode::F12));
    handle_confirmation_key(app, ch(U'y'));
    // NVDA is left out because its close-half orders are still in flight, so SPY alone is closed,
    // by a market sell of its 19.
    EXPECT_EQ(broker->calls(),
              (std::vector<Call>{{"place_order", {"SPY", "SELL", "MARKET", "19", "none", "DAY", "none", "none"}}}));
    handle_main_key(app, key(term::KeyCode::F12));
    EXPECT_EQ(app.view.line.text(), "Nothing to flatten: no working orders, 2 positions already closing");

    // The broker reports the closes done: the positions are the broker's word again.
    set_positions(app, {position("NVDA", -5, "uid-NVDA")});
    // Compares the closes in flight with the positions just reported. SPY is gone from the list,
    // so nothing is pending for it. NVDA went from −50 to −5, so 45 of the 46 sent have filled and
    // 1 remains.
    update_before_draw(app);
    EXPECT_EQ(app.session.desk.closes_pending("SPY"), 0);
    EXPECT_EQ(app.session.desk.closes_pending("NVDA"), 1);  // of the last close-half's 3, 2 filled
}

// Three limits are taken in turn: the order size, the number of orders per minute, and the value
// above which the trader has to confirm. The size limit is tested with a plain buy of 50 against a
// limit of 20.
TEST_F(HotkeyTest, TheRiskGateStopsHotkeysBeforeTheBroker) {
    set_quote(app, "AAPL", 100, 101, {});
    set_positions(app, {position("AAPL", 10, "uid-AAPL")});
    app.config.hotkeys = {
        {"Shift+!", "limit_buy", 50, {}}, {"Shift+C", "close_half", {}, {}}, {"Shift+X", "close_position", {}, {}}};
    app.config.risk.max_order_quantity = 20;
    handle_main_key(app, ch(U'!', kShift));
    EXPECT_EQ(app.view.line.text(), "Risk: quantity 50 is above max_order_quantity 20");
    EXPECT_TRUE(broker->calls().empty());

    // Exits pass the size limit; the per-minute brake stops even them.
    app.config.risk.max_orders_per_minute = 1;
    handle_main_key(app, ch(U'C', kShift));
    // This close of 5 passes although the limit is one order a minute, so the buy refused above
    // did not use up the allowance. An order counts once it has been sent.
    EXPECT_EQ(broker->ops(), std::vector<std::string>{"place_order"});
    handle_main_key(app, ch(U'C', kShift));
    EXPECT_EQ(app.view.line.text(), "Risk: 1 orders in the last minute, max_orders_per_minute is 1");
    EXPECT_EQ(broker->ops(), std::vector<std::string>{"place_order"});

    // A large order waits for y.
    app.config.risk = RiskConfig{};
    // The reset on the line above lifts the size and per-minute limits, so the confirmation is the
    // one thing that can hold the order back: 50 × 101 = 5050 is above 1000.
    app.config.risk.confirm_above_value = 1000;
    broker->clear();
    handle_main_key(app, ch(U'!', kShift));
    ASSERT_EQ(app.view.mode, Mode::Confirm);
    EXPECT_EQ(app.view.confirmation->question, "Send buy AAPL ×50 @ 101.00 LIMIT DAY (value 5050.00)? y/n");
    // While the question is open nothing has gone to the broker. The order is sent by the y below,
    // and its status then reads as for an order sent directly.
    EXPECT_TRUE(broker->calls().empty());
    handle_confirmation_key(app, ch(U'y'));
    EXPECT_EQ(broker->ops(), std::vector<std::string>{"place_order"});
    EXPECT_EQ(app.view.line.text(), "Buy AAPL ×50 @ 101.00 → order-1");
}

TEST_F(HotkeyTest, AStaleQuoteIsNotTradedOn) {
    using namespace std::chrono_literals;
    app.config.hotkeys = {{"Shift+!", "limit_buy", 1, {}}};
    app.config.risk.max_quote_age_ms = 2000;
    // The second argument to `apply` is the arrival time. Setting it 3.5 s back makes the quote
    // older than the 2000 ms allowed without the test having to wait.
    app.session.state.apply(BrokerEvent(event::PriceUpdate{"AAPL", 100, 101, {}}),
                            std::chrono::steady_clock::now() - 3500ms);
    handle_main_key(app, ch(U'!', kShift));
    // The seconds are matched up to "3." and no further, because the quote goes on ageing between
    // the event and the key press.
    EXPECT_TRUE(app.view.line.text().starts_with("Quote for AAPL is 3.")) << app.view.line.text();
    EXPECT_TRUE(app.view.line.text().ends_with(" s old — press r")) << app.view.line.text();
    EXPECT_TRUE(broker->calls().empty());
    set_quote(app, "AAPL", 100, 101, {});
    handle_main_key(app, ch(U'!', kShift));
    // The new quote has the same prices, so its fresh arrival time alone lets the order through.
    // The single recorded call also confirms that the first press sent nothing.
    EXPECT_EQ(broker->ops(), std::vector<std::string>{"place_order"});
}

// Covers the presses that cannot become an order: no broker, a key without a binding, and no
// active symbol. The first and last explain themselves on the status line, while an unbound key
// leaves the line as it was.
TEST_F(HotkeyTest, NothingWithoutBrokerOrBinding) {
    app.session.attach(nullptr, app.session.broker_label());
    handle_main_key(app, ch(U'!', kShift));
    EXPECT_EQ(app.view.line.text(), "Not connected — nothing sent");
    // Emptied so that the check after the unbound key shows that the press wrote nothing.
    app.view.line.clear();
    connect(app, broker);
    handle_main_key(app, ch(U'%'));
    EXPECT_EQ(app.view.line.text(), "");
    app.view.active_symbol.reset();
    handle_main_key(app, ch(U'!', kShift));
    EXPECT_EQ(app.view.line.text(), "No active symbol — navigate to a position or order first");
    EXPECT_TRUE(broker->calls().empty());
}

// A flatten confirmed after the broker has already done everything (an earlier flatten's cancel
// answered while the question was up) sends nothing and says there was nothing to flatten.
TEST_F(HotkeyTest, AFlattenThatFindsNothingLeftByItsAnswerSendsNothing) {
    app.config.hotkeys = {{"F12", "flatten", {}, {}}};
    set_orders(app, {order("o1", "AAPL", "WORKING", "2024-01-01")});
    handle_main_key(app, key(term::KeyCode::F12));
    ASSERT_EQ(app.view.mode, Mode::Confirm);
    EXPECT_EQ(app.view.confirmation->question, "Flatten: cancel 1 order and close 0 positions? y/n");
    // The order changes while the question is still up. The y has to work from the orders and
    // positions of that moment, not from those counted for the question, or it would cancel an
    // order that is already gone.
    set_orders(app, {order("o1", "AAPL", "CANCELLED", "2024-01-01")});
    broker->clear();
    handle_confirmation_key(app, ch(U'y'));
    EXPECT_EQ(app.view.mode, Mode::Main);
    EXPECT_TRUE(broker->calls().empty());
    EXPECT_EQ(app.view.line.text(), "Nothing to flatten: no working orders, no positions");
}

// A flat row the broker still lists ahead of the open one: the close hotkeys act on what is held.
TEST_F(HotkeyTest, CloseHotkeysLookPastAFlatRowOfTheSymbol) {
    // Close-half must take its size from the row of 10, giving 5. Taking the first row of the
    // symbol would find 0 and report no open position.
    set_quote(app, "AAPL", 187.25, 187.30, 187.27);
    set_positions(app, {position("AAPL", 0, "uid-flat"), position("AAPL", 10, "uid-AAPL")});
    app.config.hotkeys = {};
    bind("Shift+!", "close_half");
    bind("Shift+@", "close_position");
    handle_main_key(app, ch(U'!', kShift));
    EXPECT_EQ(broker->calls(),
              (std::vector<Call>{{"place_order", {"AAPL", "SELL", "LIMIT", "5", "187.25", "DAY", "none", "none"}}}));
    EXPECT_EQ(app.view.line.text(), "Close ½ AAPL ×5 @ 187.25 → order-1");
    broker->clear();
    // The 5 just sent would otherwise count as a close in flight, and `close_position` would
    // refuse to run on top of it.
    app.session.desk.clear_closes();
    handle_main_key(app, ch(U'@', kShift));
    EXPECT_EQ(broker->calls(), (std::vector<Call>{{"close_position", {"uid-AAPL", "AAPL"}}}));
}

// What flatten and close-half do follows what the broker can do, whatever it is called: a broker
// without a close operation is flattened with market orders, and one that states size steps has
// its step asked for and kept.
TEST_F(HotkeyTest, BrokerCapabilitiesDecideNotItsName) {
    // Name and capabilities are set against each other on purpose: "dxtrade" without a close
    // operation, then "ibkr" with one. The expected calls follow the capabilities.
    set_quote(app, "AAPL", 187.25, 187.30, 187.27);
    set_positions(app, {position("AAPL", 7, "uid-AAPL")});
    app.config.hotkeys = {{"Shift+C", "close_half", {}, {}}, {"F12", "flatten", {}, {}}};

    broker->name = "dxtrade";
    broker->close_operation = false;
    handle_main_key(app, key(term::KeyCode::F12));
    ASSERT_EQ(app.view.mode, Mode::Confirm);
    handle_confirmation_key(app, ch(U'y'));
    EXPECT_EQ(broker->calls(),
              (std::vector<Call>{{"place_order", {"AAPL", "SELL", "MARKET", "7", "none", "DAY", "none", "none"}}}));

    broker->clear();
    // Drops the 7 still in flight from the market order. With it in place, the second flatten
    // would find the position already closing and open no question.
    app.session.desk.clear_closes();
    broker->name = "ibkr";
    broker->close_operation = true;
    handle_main_key(app, key(term::KeyCode::F12));
    ASSERT_EQ(app.view.mode, Mode::Confirm);
    handle_confirmation_key(app, ch(U'y'));
    EXPECT_EQ(broker->calls(), (std::vector<Call>{{"close_position", {"uid-AAPL", "AAPL"}}}));

    broker->clear();
    app.session.desk.clear_closes();
    broker->name = "dxtrade";
    broker->size_steps = true;
    // With a step of 0.5, half of 7 can go out as 3.5. The instrument has to be fetched before the
    // order, since the quantity is rounded to its step.
    broker->instrument.quantityIncrement = 0.5;
    handle_main_key(app, ch(U'C', kShift));
    EXPECT_EQ(broker->calls(),
              (std::vector<Call>{{"get_instrument", {"AAPL"}},
                                 {"place_order", {"AAPL", "SELL", "LIMIT", "3.5", "187.25", "DAY", "none", "none"}}}));

    broker->clear();
    app.session.desk.clear_closes();
    // The session remembers the step it was given for a symbol. Left in place, the 0.5 from above
    // could still shape this order, which is meant to fall back to whole units: 3.5 becomes 3.
    app.session.size_steps.clear();
    broker->name = "ibkr";
    broker->size_steps = false;
    handle_main_key(app, ch(U'C', kShift));
    EXPECT_EQ(broker->calls(),
              (std::vector<Call>{{"place_order", {"AAPL", "SELL", "LIMIT", "3", "187.25", "DAY", "none", "none"}}}));
}

// A hotkey order held for the trader's y goes at the price of the quote at the key: once that
// quote is older than max_quote_age_ms by the time of the y, it is refused, not sent.
TEST_F(HotkeyTest, AQuoteGrownOldWhileTheConfirmationWaitsIsNotTradedOn) {
    using namespace std::chrono_literals;
    app.config.hotkeys = {{"Shift+!", "limit_buy", 50, {}}};
    app.config.risk.max_quote_age_ms = 2000;
    // 50 × 101 = 5050 is above this value, so the press opens a question instead of sending, which
    // leaves time for the quote to age.
    app.config.risk.confirm_above_value = 1000;
    set_quote(app, "AAPL", 100, 101, {});
    handle_main_key(app, ch(U'!', kShift));
    ASSERT_EQ(app.view.mode, Mode::Confirm);
    // The trader looks away; the last price arrived 3.5 s before the y.
    app.session.state.apply(BrokerEvent(event::PriceUpdate{"AAPL", 100, 101, {}}),
                            std::chrono::steady_clock::now() - 3500ms);
    handle_confirmation_key(app, ch(U'y'));
    EXPECT_TRUE(broker->calls().empty());
    // The text stops at the leading 3 because the age is in milliseconds and is a little over 3500
    // by the time it is read. This refusal comes from the risk check at the answer, so its wording
    // differs from the one given when a quote is already stale at the key press.
    EXPECT_TRUE(app.view.line.text().starts_with("Risk: the quote for AAPL is 3")) << app.view.line.text();
    EXPECT_TRUE(app.view.line.text().ends_with(" ms old, max_quote_age_ms is 2000")) << app.view.line.text();
}

// An account that holds two positions in one symbol (a hedging account) has each closed on its own:
// flatten closes both rows, and a close of one is no reason to refuse the other, while the same
// row closed twice is still refused (its close would sell what is already being closed).
TEST_F(HotkeyTest, TwoPositionsInOneSymbolAreEachClosed) {
    // With a close operation each row is closed by its own uid, which is what keeps two rows of
    // one symbol apart.
    broker->name = "dxtrade";
    set_quote(app, "AAPL", 100, 101, {});
    set_positions(app, {position("AAPL", 5, "uid-A1"), position("AAPL", 3, "uid-A2"), position("MSFT", -2, "uid-M")});
    app.config.hotkeys = {{"F12", "flatten", {}, {}}};
    handle_main_key(app, key(term::KeyCode::F12));
    ASSERT_EQ(app.view.mode, Mode::Confirm);
    // The count goes by rows, not symbols: two in AAPL and one in MSFT make three.
    EXPECT_EQ(app.view.confirmation->question, "Flatten: cancel 0 orders and close 3 positions? y/n");
    handle_confirmation_key(app, ch(U'y'));
    EXPECT_EQ(broker->calls(), (std::vector<Call>{{"close_position", {"uid-A1", "AAPL"}},
                                                  {"close_position", {"uid-A2", "AAPL"}},
                                                  {"close_position", {"uid-M", "MSFT"}}}));
    EXPECT_EQ(app.view.line.text(), "Flatten: cancelling 0 orders, closing 3 positions: 3 done, 0 failed, 0 waiting");

    // By the row's key: the first row closed, the same row again refused, the second row closed.
    broker->clear();
    // The flatten has just closed all three rows. Unless its closes are forgotten, the first `x`
    // below would be refused as well.
    app.session.desk.clear_closes();
    // `x` acts on the row selected in the positions table, so the focus has to be there before a
    // row is chosen.
    app.view.focus = Focus::PositionsTable;
    select_position(app, 0);
    handle_main_key(app, ch(U'x'));
    // The row is selected again before the second press, so both presses are sure to aim at
    // uid-A1.
    select_position(app, 0);
    handle_main_key(app, ch(U'x'));
    EXPECT_EQ(app.view.line.text(), close_in_flight_text("AAPL"));
    select_position(app, 1);
    handle_main_key(app, ch(U'x'));
    // Two calls for three presses: the repeated close of uid-A1 added none, and it did not block
    // uid-A2 even though the symbol is the same.
    EXPECT_EQ(broker->calls(),
              (std::vector<Call>{{"close_position", {"uid-A1", "AAPL"}}, {"close_position", {"uid-A2", "AAPL"}}}));
}

}  // namespace
}  // namespace tessmoor::tui
