// Protective orders on a broker that has them: bracket hotkeys sized by risk, stops and brackets
// from the order form, working orders moved by a tick or edited, and the same keys on a broker
// without them, which send nothing.
#include <gtest/gtest.h>

#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "app.hpp"
#include "confirmation.hpp"
#include "fake_broker.hpp"
#include "keys.hpp"
#include "order_form.hpp"

namespace tessmoor::tui {
namespace {

using namespace fakes;

// The protective-order tests share this fixture: an app connected to a fake broker that records
// every call made to it. A test sets up quotes, orders and hotkeys, feeds keys to the main, form
// or confirmation handler, then compares the recorded calls and the message on the app's line with
// exact expected values. Fixture members are rebuilt for each test, so no state passes from one
// test to the next; cases looped inside one test have to clear the broker themselves.
struct ProtectiveTest : ::testing::Test {
    App app = make_app();
    std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();

    void SetUp() override {
        broker->protective = true;
        broker->name = "ibkr";
        connect(app, broker);
        app.view.active_symbol = "AAPL";
        // Bid 187.25, ask 187.30, last 187.27. Expected entry prices below follow from these: a
        // buy starts from the ask, a sell from the bid.
        set_quote(app, "AAPL", 187.25, 187.30, 187.27);
    }
    // Characters go to whichever form field has the focus, so the calls to tab_to and type have to
    // alternate in the right order.
    void type(std::u32string_view text) {
        for (char32_t c : text) handle_order_key(app, ch(c));
    }
    void press(term::KeyCode code) { handle_order_key(app, key(code)); }
    // The limit of 12 Tabs makes a hidden field fail the assertion instead of looping for ever.
    // ASSERT_EQ leaves only this helper, so the calling test still runs on.
    void tab_to(OrderField field) {
        for (int i = 0; i < 12 && app.view.order_form.focused != field; ++i) press(term::KeyCode::Tab);
        ASSERT_EQ(app.view.order_form.focused, field);
    }
    // A working order as TWS reports it, on the orders table.
    static Order working(std::string id, std::string side, std::string type, std::optional<double> limit,
                         std::optional<double> stop, std::optional<std::string> parent = {}) {
        Order o = order(std::move(id), "AAPL", "WORKING", "2026-12-16T10:00:00Z");
        o.side = std::move(side);
        o.type = std::move(type);
        o.tif = "DAY";
        // This quantity is where the "250" in the expected replacements and status texts comes
        // from.
        o.quantity = 250;
        // Leave out the price the type does not use: an empty optional is recorded as "none" in
        // the broker's call.
        o.limitPrice = limit;
        o.stopPrice = stop;
        // The link from a bracket's child to its entry; the break-even and ordering tests depend
        // on it.
        o.parentId = std::move(parent);
        return o;
    }
    // What reached the broker, less the quote subscriptions the form asks for.
    std::vector<Call> sent() const {
        // Filters a copy, so the broker's own record stays complete and the order of the remaining
        // calls is kept.
        std::vector<Call> calls = broker->calls();
        std::erase_if(calls, [](const Call& c) { return c.op == "subscribe_quotes"; });
        return calls;
    }
    void select_order(const std::string& id) {
        app.view.focus = Focus::OrdersTable;
        // The selection is an index into the rows as displayed, not into the list given to
        // set_orders. Call this after the orders are set; an id that is not shown leaves the old
        // selection in place.
        const auto rows = visible_orders(app);
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (order_key(*rows[i]) == id) app.view.orders_view.selected = i;
    }
};

// Each case presses one hotkey and checks both the whole list of calls and the whole status text.
// A refused case therefore proves that nothing was sent, as well as why.
TEST_F(ProtectiveTest, BracketHotkeysAreSizedByRiskAndSentAsOneGroup) {
    struct Case {
        const char* name;
        HotkeyBinding binding;
        std::vector<Call> calls;
        std::string status;
    };
    // With qty empty the size comes from risk divided by stop distance. Stop and target are
    // distances from the entry, not prices.
    const auto bracket = [](std::string key, std::string action, std::optional<double> qty,
                            std::optional<double> offset, double stop, std::optional<double> target,
                            std::optional<double> risk) {
        return HotkeyBinding{std::move(key), std::move(action), qty, offset, stop, target, risk};
    };
    // First case: 50 / 0.20 = 250 shares at the ask 187.30, with children at 187.30 - 0.20 =
    // 187.10 and 187.30 + 0.40 = 187.70. The sell starts at 187.25 - 0.05 = 187.20 and its stop
    // lies above, at 187.70. For the wide stop 50 / 80 is under one share, and one is sent. In the
    // last case 187.30 - 200 is negative. The order ids in the status are the fake broker's reply,
    // the same for each bracket sent.
    const std::vector<Case> cases = {
        {"risk 50 with a stop 0.20 below the ask buys 250",
         bracket("Shift+!", "limit_buy", {}, {}, 0.20, 0.40, 50.0),
         {{"place_bracket", {"AAPL", "BUY", "LIMIT", "250", "187.3", "DAY", "none", "none", "187.1", "187.7"}}},
         "buy AAPL ×250 @ 187.30 LIMIT DAY, stop loss 187.10, take profit 187.70 → Bracket 10 submitted: target 11, "
         "stop 12"},
        {"a sell bracket at the bid with an offset, stop only",
         bracket("Shift+!", "limit_sell", 3.0, -0.05, 0.50, {}, {}),
         {{"place_bracket", {"AAPL", "SELL", "LIMIT", "3", "187.2", "DAY", "none", "none", "187.7", "none"}}},
         "sell AAPL ×3 @ 187.20 LIMIT DAY, stop loss 187.70 → Bracket 10 submitted: target 11, stop 12"},
        {"a stop wider than the risk still buys one",
         bracket("Shift+!", "limit_buy", {}, {}, 80.0, {}, 50.0),
         {{"place_bracket", {"AAPL", "BUY", "LIMIT", "1", "187.3", "DAY", "none", "none", "107.3", "none"}}},
         "buy AAPL ×1 @ 187.30 LIMIT DAY, stop loss 107.30 → Bracket 10 submitted: target 11, stop 12"},
        {"a stop below zero is refused at the key",
         bracket("Shift+!", "limit_buy", {}, {}, 200.0, {}, 50.0),
         {},
         "Not sent: hotkey Shift+!: a stop 200.00 from the entry 187.30 would be at zero or below"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without clearing both the calls and the line, a case could pass or fail on what the one
        // before it left behind.
        broker->clear();
        app.config.hotkeys = {c.binding};
        app.view.line.clear();
        handle_main_key(app, ch(U'!', kShift));
        EXPECT_EQ(broker->calls(), c.calls);
        EXPECT_EQ(app.view.line.text(), c.status);
    }
}

TEST_F(ProtectiveTest, TheSameKeysOnABrokerWithoutThemSendNothing) {
    // Changed after SetUp has connected the broker, so the keys must go by what the broker offers
    // when they are pressed.
    broker->protective = false;
    broker->name = "dxtrade";
    app.config.hotkeys = {HotkeyBinding{"Shift+!", "limit_buy", {}, {}, 0.2, {}, 50.0},
                          HotkeyBinding{"Shift+U", "move_stop_up", {}, {}}};
    // A working stop is present, so the move hotkey is refused for the platform and not for lack
    // of a stop to move.
    set_orders(app, {working("7", "SELL", "STOP", {}, 186.80)});
    handle_main_key(app, ch(U'!', kShift));
    EXPECT_EQ(app.view.line.text(), "Not available on dxTrade");
    app.view.line.clear();
    handle_main_key(app, ch(U'U', kShift));
    EXPECT_EQ(app.view.line.text(), "Not available on dxTrade");
    select_order("7");
    // The line is emptied before each key, so each must write the refusal afresh; the mode check
    // shows that e did not open the edit form.
    for (char32_t c : {U'+', U'-', U'e'}) {
        app.view.line.clear();
        handle_main_key(app, ch(c));
        EXPECT_EQ(app.view.line.text(), "Not available on dxTrade");
        EXPECT_EQ(app.view.mode, Mode::Main);
    }
    // The form offers only what the platform takes.
    open_order_form(app, OrderSide::Buy);
    tab_to(OrderField::Type);
    // Three steps tell the two lists apart: with LIMIT and MARKET alone they end on MARKET, while
    // with STOP and STOP_LIMIT added they would end on STOP_LIMIT.
    for (int i = 0; i < 3; ++i) press(term::KeyCode::Right);
    EXPECT_EQ(app.view.order_form.order_type, OrderType::Market);
    EXPECT_FALSE(field_shown(app, OrderField::StopLoss));
    // Uses sent() because opening the form may ask for quotes, which is not an order.
    EXPECT_TRUE(sent().empty());
}

TEST_F(ProtectiveTest, TheFormSendsStopsAndBracketsAndRefusesWrongSides) {
    open_order_form(app, OrderSide::Sell);
    type(U"10");
    tab_to(OrderField::Type);
    press(term::KeyCode::Right);  // MARKET
    press(term::KeyCode::Right);  // STOP
    EXPECT_EQ(app.view.order_form.order_type, OrderType::Stop);
    // Enter without a stop price only sets the message. The form stays open with its quantity and
    // type, so the stop can be filled in and Enter pressed again.
    handle_order_key(app, key(term::KeyCode::Enter));
    EXPECT_EQ(app.view.order_form.message, "Enter stop price");
    tab_to(OrderField::Stop);
    type(U"186.5");
    handle_order_key(app, key(term::KeyCode::Enter));
    // Exactly one call also proves that the first Enter, without a stop price, sent nothing.
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].op, "place_order");
    EXPECT_EQ(sent()[0].args[2], "STOP");

    // A sell stop at or above the bid triggers at once: asked first.
    broker->clear();
    open_order_form(app, OrderSide::Sell);
    type(U"10");
    tab_to(OrderField::Type);
    press(term::KeyCode::Left);  // STOP_LIMIT, stepping back from LIMIT
    EXPECT_EQ(app.view.order_form.order_type, OrderType::StopLimit);
    tab_to(OrderField::Stop);
    // Equal to the bid, the boundary case: a sell stop triggers at the bid, not only above it. The
    // limit price in the question, also 187.25, was never typed; the form filled it in.
    type(U"187.25");
    handle_order_key(app, key(term::KeyCode::Enter));
    ASSERT_TRUE(app.view.confirmation);
    EXPECT_EQ(app.view.confirmation->question,
              "sell AAPL ×10 @ 187.25 stop 187.25 STOP_LIMIT DAY triggers at once — send? y/n");
    // Answering n drops the order: the question alone has sent nothing and neither does the
    // refusal.
    handle_confirmation_key(app, ch(U'n'));
    EXPECT_TRUE(sent().empty());

    // A bracket from the form: a buy's stop loss above its entry is refused, below it goes.
    open_order_form(app, OrderSide::Buy);
    type(U"100");
    tab_to(OrderField::StopLoss);
    // The buy's entry is the ask, 187.30, so a stop loss of 187.50 is on the wrong side by 0.20.
    type(U"187.5");
    handle_order_key(app, key(term::KeyCode::Enter));
    EXPECT_EQ(app.view.order_form.message, "Not sent: stop loss 187.50 must be below the entry 187.30");
    EXPECT_TRUE(sent().empty());
    // Written straight into the form to replace the refused text; the same form is then submitted
    // again with valid prices on both sides of 187.30.
    app.view.order_form.stop_loss = "186.8";
    app.view.order_form.take_profit = "188.3";
    handle_order_key(app, key(term::KeyCode::Enter));
    EXPECT_EQ(sent(),
              (std::vector<Call>{{"place_bracket",
                                  {"AAPL", "BUY", "LIMIT", "100", "187.3", "DAY", "none", "none", "186.8", "188.3"}}}));
}

// Orders without a parent on screen run newest first: 20 at 11:00, 31 at 10:30, 10 at 10:00. Order
// 31 names parent 30, which is not in the list, so it takes its place by its own time. The
// children 11 and 12 follow 10 directly.
TEST_F(ProtectiveTest, ChildrenStandUnderTheirParent) {
    Order parent = working("10", "BUY", "LIMIT", 187.30, {});
    parent.transactionTime = "2026-12-16T10:00:00Z";
    Order target = working("11", "SELL", "LIMIT", 188.30, {}, "10");
    target.transactionTime = "2026-12-16T09:00:00Z";
    Order stop = working("12", "SELL", "STOP", {}, 186.80, "10");
    stop.transactionTime = "2026-12-16T09:00:00Z";
    Order newer = working("20", "BUY", "LIMIT", 180.0, {});
    newer.transactionTime = "2026-12-16T11:00:00Z";
    Order orphan = working("31", "SELL", "STOP", {}, 170.0, "30");  // its parent is not on screen
    orphan.transactionTime = "2026-12-16T10:30:00Z";
    set_orders(app, {target, parent, stop, newer, orphan});
    std::vector<std::string> ids;
    // Dereferences orderId unchecked, so every order given to this test needs an id.
    for (const Order* o : visible_orders(app)) ids.push_back(*o->orderId);
    EXPECT_EQ(ids, (std::vector<std::string>{"20", "31", "10", "11", "12"}));
}

TEST_F(ProtectiveTest, MovesReplaceTheOrderByOneTickOfItsSymbol) {
    set_orders(app, {working("12", "SELL", "STOP", {}, 186.80, "10"), working("13", "BUY", "LIMIT", 180.00, {})});
    // Must be set before the first move, since that is when the tick is fetched. The second move
    // expects no get_instrument call, so the fetched value has been kept for the symbol.
    broker->instrument.priceIncrement = 0.05;
    select_order("12");
    handle_main_key(app, ch(U'+'));
    // The tick is asked for once, then the stop goes a tick up under the same id with its parent.
    EXPECT_EQ(broker->calls(),
              (std::vector<Call>{
                  {"get_instrument", {"AAPL"}},
                  {"replace_order", {"12", "AAPL", "SELL", "STOP", "250", "none", "DAY", "none", "none", "186.85"}}}));
    EXPECT_EQ(app.view.line.text(), "AAPL SELL 250 stop 186.80 moved to 186.85");

    broker->clear();
    select_order("13");
    handle_main_key(app, ch(U'-'));
    // 180.00 - 0.05 = 179.95. For a limit order the new price goes in the limit place and the stop
    // place stays "none"; for the stop above it was the other way round.
    EXPECT_EQ(broker->calls(),
              (std::vector<Call>{
                  {"replace_order", {"13", "AAPL", "BUY", "LIMIT", "250", "179.95", "DAY", "none", "none", "none"}}}));

    // A refusal shows the broker's words; the table keeps what the broker last reported.
    broker->clear();
    broker->replace_error = CoreError::config("Failed to replace order: TWS error 104: Can't modify a filled order");
    handle_main_key(app, ch(U'-'));
    EXPECT_EQ(app.view.line.text(),
              "Not moved: config error: Failed to replace order: TWS error 104: Can't modify a filled order");
    // Still 180.00 although an earlier move to 179.95 was accepted: known orders change when the
    // broker reports them, not when a replacement is sent.
    EXPECT_EQ(app.session.known_orders.find("13")->limitPrice, 180.00);

    // A move that would cross zero is refused before anything is sent.
    broker->clear();
    // One tick of 0.05 down gives exactly 0.00, so zero itself is refused and not only a negative
    // price.
    set_orders(app, {working("14", "BUY", "LIMIT", 0.05, {})});
    select_order("14");
    handle_main_key(app, ch(U'-'));
    EXPECT_TRUE(broker->calls().empty());
    EXPECT_EQ(app.view.line.text(),
              "Not moved: AAPL BUY 250 @ 0.05: a move to 0.00 would take the price to zero or below");
}

TEST_F(ProtectiveTest, StopHotkeysMoveTheActiveSymbolsStop) {
    app.config.hotkeys = {HotkeyBinding{"Shift+U", "move_stop_up", {}, {}},
                          HotkeyBinding{"Shift+E", "stop_to_breakeven", {}, {}}};
    // With no orders set, the key has nothing to move and says so.
    handle_main_key(app, ch(U'U', kShift));
    EXPECT_EQ(app.view.line.text(), "No working stop in AAPL");
    // The bracket's entry filled at 187.3049; the position's average holds older shares too.
    Order entry = working("10", "BUY", "LIMIT", 187.31, {});
    entry.status = "FILLED";
    entry.filledQuantity = 250;
    entry.averagePrice = 187.3049;
    // The stop names 10 as its parent, which is how break-even finds the entry's fill of 187.3049
    // and not the position's 186.50. On the 0.01 tick that becomes 187.30.
    set_orders(app, {entry, working("12", "SELL", "STOP", {}, 186.80, "10")});
    Position held = position("AAPL", 300, "uid-AAPL");
    held.costBasis = 186.50;
    set_positions(app, {held});
    // A tick already known for the symbol keeps get_instrument out of the calls expected below.
    app.session.ticks["AAPL"] = 0.01;
    handle_main_key(app, ch(U'U', kShift));
    EXPECT_EQ(app.view.line.text(), "AAPL SELL 250 stop 186.80 moved to 186.81");
    // Break-even below the bid: a sell stop there would trigger at once, and is asked first.
    handle_main_key(app, ch(U'E', kShift));
    ASSERT_TRUE(app.view.confirmation);
    // Break-even at 187.30 is above the bid of 187.25, hence the question. After n nothing goes
    // out, so the list below holds only two replacements.
    handle_confirmation_key(app, ch(U'n'));
    // With the bid at 188.00 a sell stop at 187.30 no longer triggers at once, and the same key
    // sends without asking.
    set_quote(app, "AAPL", 188.00, 188.05, 188.02);
    handle_main_key(app, ch(U'E', kShift));
    EXPECT_EQ(broker->calls(),
              (std::vector<Call>{
                  {"replace_order", {"12", "AAPL", "SELL", "STOP", "250", "none", "DAY", "none", "none", "186.81"}},
                  {"replace_order", {"12", "AAPL", "SELL", "STOP", "250", "none", "DAY", "none", "none", "187.3"}}}));
    // The old price reads 186.80, not 186.81, because the broker has not reported the first move.
    EXPECT_EQ(app.view.line.text(), "AAPL SELL 250 stop 186.80 moved to break-even 187.30");
}

TEST_F(ProtectiveTest, EditReplacesTheOrderUnderItsId) {
    set_orders(app, {working("13", "BUY", "LIMIT", 180.00, {})});
    select_order("13");
    handle_main_key(app, ch(U'e'));
    ASSERT_EQ(app.view.mode, Mode::OrderEntry);
    EXPECT_EQ(app.view.order_form.price, "180.00");
    EXPECT_FALSE(field_shown(app, OrderField::StopLoss));  // a replacement adds no children
    // Both fields are changed in place; the replacement must carry the new price and quantity
    // while id, side, type and DAY stay those of the order.
    app.view.order_form.price = "181";
    app.view.order_form.qty = "300";
    handle_order_key(app, key(term::KeyCode::Enter));
    EXPECT_EQ(sent(),
              (std::vector<Call>{
                  {"replace_order", {"13", "AAPL", "BUY", "LIMIT", "300", "181", "DAY", "none", "none", "none"}}}));
    // The order left the screen meanwhile: refused before anything is sent.
    broker->clear();
    handle_main_key(app, key(term::KeyCode::Esc));
    select_order("13");
    handle_main_key(app, ch(U'e'));
    // Both the list and the known orders are emptied while the form is open, so no record of order
    // 13 is left when Enter looks for it.
    set_orders(app, {});
    app.session.known_orders.clear();
    handle_order_key(app, key(term::KeyCode::Enter));
    EXPECT_EQ(app.view.order_form.message, "Not sent: order 13 is no longer working");
    EXPECT_TRUE(sent().empty());
}

// The shortest text that reads back as the price: what a JSON body or a TWS field carries.
std::string wire_text(std::optional<double> price) {
    if (!price) return "none";
    // The shortest form of any double fits in 64 characters, so the error code needs no check.
    char buffer[64];
    // Without a precision to_chars writes the fewest digits that read back as the same double:
    // 414.90 gives "414.9", and noise in the last digits would show instead of being rounded away.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, *price);
    // to_chars adds no terminating null, so the end must come from written.ptr.
    return std::string(buffer, written.ptr);
}

TEST_F(ProtectiveTest, BreakEvenIsTheBracketEntrysFillAndAsksBeforeLoosening) {
    app.config.hotkeys = {HotkeyBinding{"Shift+E", "stop_to_breakeven", {}, {}}};
    app.session.ticks["AAPL"] = 0.01;
    const auto filled_entry = [](std::string id, std::string side, double fill) {
        Order entry = working(std::move(id), std::move(side), "LIMIT", fill, {});
        entry.status = "FILLED";
        entry.filledQuantity = 250;
        entry.averagePrice = fill;
        return entry;
    };
    // A short whose 20 older shares were sold higher: the average is 538.57, the entry 538.30.
    Position short_held = position("AAPL", -270, "uid-AAPL");
    short_held.costBasis = 538.57;
    set_positions(app, {short_held});
    // Moving a buy stop from 538.49 down to 538.30 tightens it, and 538.30 is far above the ask of
    // 187.30, so neither question is due. Using the average would have given 538.57.
    set_orders(app, {filled_entry("20", "SELL", 538.30), working("22", "BUY", "STOP", {}, 538.49, "20")});
    handle_main_key(app, ch(U'E', kShift));
    EXPECT_FALSE(app.view.confirmation);
    EXPECT_EQ(broker->calls(),
              (std::vector<Call>{
                  {"replace_order", {"22", "AAPL", "BUY", "STOP", "250", "none", "DAY", "none", "none", "538.3"}}}));
    EXPECT_EQ(app.view.line.text(), "AAPL BUY 250 stop 538.49 moved to break-even 538.30");

    // A long's stop already above its entry: break-even would lower it, so it asks first.
    broker->clear();
    // Forgets the first bracket, whose stop 22 is also a working stop in AAPL and could be taken
    // for the one to move.
    app.session.known_orders.clear();
    // Both 187.00 and 186.90 are below the bid of 187.25, so the question can only be about
    // loosening the stop.
    set_orders(app, {filled_entry("30", "BUY", 186.90), working("32", "SELL", "STOP", {}, 187.00, "30")});
    handle_main_key(app, ch(U'E', kShift));
    ASSERT_TRUE(app.view.confirmation);
    EXPECT_EQ(app.view.confirmation->question,
              "Break-even 186.90 is further from the market than AAPL SELL 250 stop 187.00 — move it? y/n");
    handle_confirmation_key(app, ch(U'n'));
    EXPECT_TRUE(broker->calls().empty());
    handle_main_key(app, ch(U'E', kShift));
    handle_confirmation_key(app, ch(U'y'));
    EXPECT_EQ(broker->calls(),
              (std::vector<Call>{
                  {"replace_order", {"32", "AAPL", "SELL", "STOP", "250", "none", "DAY", "none", "none", "186.9"}}}));

    // An entry that has not filled has no break-even price yet.
    broker->clear();
    app.session.known_orders.clear();
    // The short position with its average of 538.57 is still set, yet it is not used in place of
    // the missing fill: a stop with a parent waits for that parent.
    set_orders(app, {working("40", "BUY", "LIMIT", 187.00, {}), working("42", "SELL", "STOP", {}, 186.50, "40")});
    handle_main_key(app, ch(U'E', kShift));
    EXPECT_TRUE(broker->calls().empty());
    EXPECT_EQ(app.view.line.text(),
              "Entry AAPL BUY 250 @ 187.00 of AAPL SELL 250 stop 186.50 has not filled — no break-even price yet");
}

TEST_F(ProtectiveTest, ABrokersTickThatCannotBeAStepMovesByACent) {
    // A step of 100 would take 400.00 to 500.00, and 1e-300 is lost when added to 400.00, leaving
    // the price unmoved.
    const double unusable[] = {100.0, 1e-300};
    for (const double tick : unusable) {
        SCOPED_TRACE(tick);
        broker->clear();
        app.session.ticks["AAPL"] = tick;
        set_orders(app, {working("13", "BUY", "LIMIT", 400.00, {})});
        select_order("13");
        handle_main_key(app, ch(U'+'));
        ASSERT_EQ(broker->sent_orders().size(), 1u);
        // Compares the number sent, not the status text, whose two decimals would hide float
        // noise.
        EXPECT_EQ(wire_text(broker->sent_orders()[0].limit_price), "400.01");
        EXPECT_EQ(app.view.line.text(), "AAPL BUY 250 @ 400.00 moved to 400.01");
    }
}

TEST_F(ProtectiveTest, PricesLeaveOnTheTickWithoutFloatNoise) {
    struct Case {
        const char* name;
        std::optional<double> tick;
        double bid;
        double offset;
        const char* sent;
    };
    // 180.58 + 0.05 must leave as 180.63 even with no tick, and 414.85 + 0.05 as 414.9. On a tick
    // of 0.05, 187.25 + 0.02 = 187.27 is off the grid and goes out as 187.25.
    const Case cases[] = {
        {"bid + 0.05, no tick known", std::nullopt, 180.58, 0.05, "180.63"},
        {"bid + 0.05 on the cent", 0.01, 414.85, 0.05, "414.9"},
        {"an offset off a nickel tick", 0.05, 187.25, 0.02, "187.25"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        broker->clear();
        // Removes the tick of the case before, so that "no tick known" holds whatever the order of
        // the cases.
        app.session.ticks.erase("AAPL");
        if (c.tick) app.session.ticks["AAPL"] = *c.tick;
        app.config.hotkeys = {HotkeyBinding{"Alt+1", "limit_sell", 1, c.offset}};
        set_quote(app, "AAPL", c.bid, c.bid + 0.10, c.bid);
        handle_main_key(app, ch(U'1', kAlt));
        ASSERT_EQ(broker->sent_orders().size(), 1u) << app.view.line.text();
        EXPECT_EQ(wire_text(broker->sent_orders()[0].limit_price), c.sent);
    }
}

// A stop of its own, outside a bracket, breaks even at the position's average cost: over all the
// rows the broker lists for the symbol, not the cost of whichever row comes last.
TEST_F(ProtectiveTest, BreakEvenWithoutAnEntryIsTheAverageOfEveryRowHeld) {
    app.config.hotkeys = {HotkeyBinding{"Shift+E", "stop_to_breakeven", {}, {}}};
    app.session.ticks["AAPL"] = 0.01;
    Position flat = position("AAPL", 0, "uid-flat");
    flat.costBasis = 150.00;
    Position older = position("AAPL", 100, "uid-1");
    older.costBasis = 186.20;
    Position newer = position("AAPL", 300, "uid-2");
    newer.costBasis = 186.80;
    // The average is weighted by quantity: (100 x 186.20 + 300 x 186.80) / 400 = 186.65. The flat
    // row has no weight, so its 150.00 does not pull the result down; the last row alone would
    // give 186.80.
    set_positions(app, {flat, older, newer});
    // No parent is given, which is what sends break-even to the positions. The replacement keeps
    // the stop's own 250 although 400 shares are held.
    set_orders(app, {working("40", "SELL", "STOP", {}, 185.00)});
    handle_main_key(app, ch(U'E', kShift));
    EXPECT_FALSE(app.view.confirmation);
    EXPECT_EQ(broker->calls(),
              (std::vector<Call>{
                  {"replace_order", {"40", "AAPL", "SELL", "STOP", "250", "none", "DAY", "none", "none", "186.65"}}}));
    EXPECT_EQ(app.view.line.text(), "AAPL SELL 250 stop 185.00 moved to break-even 186.65");
}

}  // namespace
}  // namespace tessmoor::tui
