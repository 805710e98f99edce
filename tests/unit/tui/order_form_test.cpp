// The order entry form: opening and prefill, typing rules, the checks before sending, sending.
#include <chrono>

#include <gtest/gtest.h>

#include "confirmation.hpp"
#include "fake_broker.hpp"
#include "keys.hpp"
#include "order_form.hpp"

namespace tessmoor::tui {
namespace {

using namespace fakes;

// Exercises the order entry form from opening to sending, through handle_order_key and against a
// recording broker that is connected before each test. Keys change the fields of
// app.view.order_form; Enter checks them and either sets a message or sends one place_order call.
// The quote for the form's symbol feeds the price field, at opening and again on later keys while
// that field is empty. Where a key lands depends on the focused field, so the order of Tab and
// typing matters throughout.
struct OrderFormTest : ::testing::Test {
    App app = make_app();
    std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();

    void SetUp() override { connect(app, broker); }
    void type(std::u32string_view text) {
        for (char32_t c : text) handle_order_key(app, ch(c));
    }
    void press(term::KeyCode code, term::Modifiers mods = {}) { handle_order_key(app, key(code, mods)); }
};

TEST_F(OrderFormTest, OpensWithTheSelectedSymbolAndPrefilledPrice) {
    set_positions(app, {position("aapl", 10)});
    // Bid 10.0 and ask 10.1. A buy is prefilled from the ask as 10.10 and a sell from the bid as
    // 10.00.
    set_quote(app, "aapl", 10.0, 10.1, std::nullopt);
    app.view.positions_view.selected = 0;

    handle_main_key(app, ch(U'b'));
    EXPECT_EQ(app.view.mode, Mode::OrderEntry);
    EXPECT_EQ(app.view.order_form.symbol, "aapl");  // the selected symbol is taken unchanged
    EXPECT_EQ(app.view.order_form.focused, OrderField::Qty);
    EXPECT_EQ(app.view.order_form.price, "10.10");
    EXPECT_EQ(broker->calls(), (std::vector<Call>{{"subscribe_quotes", {"aapl"}}}));

    app.view.mode = Mode::Main;
    handle_main_key(app, ch(U's'));
    EXPECT_EQ(app.view.order_form.price, "10.00");
    EXPECT_EQ(app.view.order_form.side, OrderSide::Sell);

    // Enter sends the symbol upper-cased.
    type(U"5");
    press(term::KeyCode::Enter);
    EXPECT_EQ(broker->calls().back(),
              (Call{"place_order", {"AAPL", "SELL", "LIMIT", "5", "10", "DAY", "none", "none"}}));
    EXPECT_EQ(app.view.order_form.message, "Sent: order-1");
    EXPECT_EQ(app.view.mode, Mode::OrderEntry);  // stays open to show the outcome
}

TEST_F(OrderFormTest, FallsBackToTheActiveSymbolElseStartsEmpty) {
    app.view.active_symbol = "MSFT";
    open_order_form(app, OrderSide::Buy);
    EXPECT_EQ(app.view.order_form.symbol, "MSFT");
    // With neither a selected row nor an active symbol, focus starts on the symbol, as that has to
    // be typed first.
    app.view.active_symbol.reset();
    open_order_form(app, OrderSide::Buy);
    EXPECT_EQ(app.view.order_form.symbol, "");
    EXPECT_EQ(app.view.order_form.focused, OrderField::Symbol);
}

TEST_F(OrderFormTest, TypingRulesPerField) {
    open_order_form(app, OrderSide::Buy);
    type(U"brk.b 1é");
    EXPECT_EQ(app.view.order_form.symbol, "BRK.B 1é");  // only a-z are upper-cased
    // Removes the whole é, although it takes two bytes in UTF-8; cutting one byte would leave
    // broken text.
    press(term::KeyCode::Backspace);
    EXPECT_EQ(app.view.order_form.symbol, "BRK.B 1");
    press(term::KeyCode::Tab);
    type(U"1a.2.3 ");
    EXPECT_EQ(app.view.order_form.qty, "1a.2.3");  // kept as typed, refused on Enter; spaces are not kept
    // Two steps, from quantity over price to side.
    press(term::KeyCode::Tab);
    press(term::KeyCode::Tab);
    EXPECT_EQ(app.view.order_form.focused, OrderField::Side);
    // Exactly one of these two keys flips the side. If both did, BUY would turn to SELL and back
    // again.
    type(U"x ");
    EXPECT_EQ(app.view.order_form.side, OrderSide::Sell);
    press(term::KeyCode::Right);
    EXPECT_EQ(app.view.order_form.side, OrderSide::Buy);
    press(term::KeyCode::Tab, kShift);
    EXPECT_EQ(app.view.order_form.focused, OrderField::Price);
    press(term::KeyCode::BackTab);  // what terminals send for Shift+Tab moves back too
    EXPECT_EQ(app.view.order_form.focused, OrderField::Qty);
    press(term::KeyCode::Tab);
    // No quote is set in this test, so the empty price is not refilled by the key either.
    press(term::KeyCode::Left);  // nothing on a text field
    EXPECT_EQ(app.view.order_form.price, "");
    press(term::KeyCode::Esc);
    EXPECT_EQ(app.view.mode, Mode::Main);
    EXPECT_EQ(app.view.order_form.qty, "1a.2.3");  // kept
}

TEST_F(OrderFormTest, ChecksRunInOrderAndStopAtTheFirstFailure) {
    struct Case {
        const char* name;
        std::string symbol, qty, price;
        OrderType type;
        std::string message;
    };
    const Case cases[] = {
        {"no symbol", "  ", "1", "1", OrderType::Limit, "Enter symbol"},
        {"bad quantity", "AAPL", "1.2.3", "1", OrderType::Limit,
         "Enter valid quantity: 1.2.3 is not a plain decimal number"},
        {"zero quantity", "AAPL", "0", "1", OrderType::Limit, "Enter valid quantity"},
        {"empty quantity", "AAPL", "", "", OrderType::Limit, "Enter valid quantity"},
        {"zero price", "AAPL", "1", "0", OrderType::Limit, "Enter valid price"},
        {"bad price", "AAPL", "1", "1..", OrderType::Limit, "Enter valid price: 1.. is not a plain decimal number"},
        // Texts a number parser would read as another number, or as one that is not finite: none
        // is silently turned into an order.
        {"exponent", "AAPL", "1e3", "1", OrderType::Limit, "Enter valid quantity: 1e3 is not a plain decimal number"},
        {"hexadecimal", "AAPL", "0x10", "1", OrderType::Limit,
         "Enter valid quantity: 0x10 is not a plain decimal number"},
        {"sign", "AAPL", "1", "-5", OrderType::Limit, "Enter valid price: -5 is not a plain decimal number"},
        {"comma", "AAPL", "1,5", "1", OrderType::Limit, "Enter valid quantity: 1,5 is not a plain decimal number"},
        {"infinite quantity", "AAPL", "inf", "1", OrderType::Limit,
         "Enter valid quantity: inf is not a plain decimal number"},
        {"nan quantity", "AAPL", "nan", "1", OrderType::Market,
         "Enter valid quantity: nan is not a plain decimal number"},
        {"quantity past a double", "AAPL", "1" + std::string(400, '0'), "1", OrderType::Limit, "Enter valid quantity"},
        {"infinite price", "AAPL", "1", "infinity", OrderType::Limit,
         "Enter valid price: infinity is not a plain decimal number"},
        {"market ignores price", "aapl", "2.5", "junk", OrderType::Market, "Sent: order-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        broker->clear();
        app.view.order_form = OrderForm{};
        app.view.order_form.symbol = c.symbol;
        app.view.order_form.qty = c.qty;
        app.view.order_form.price = c.price;
        app.view.order_form.order_type = c.type;
        app.view.mode = Mode::OrderEntry;
        press(term::KeyCode::Enter);
        EXPECT_EQ(app.view.order_form.message, c.message);
        EXPECT_EQ(broker->calls().size(), c.message.starts_with("Sent") ? 1u : 0u);
    }
    EXPECT_EQ(broker->calls().back(),
              (Call{"place_order", {"AAPL", "BUY", "MARKET", "2.5", "none", "DAY", "none", "none"}}));

    broker->place_error = CoreError::http("rejected");
    app.view.order_form.tif = TimeInForce::Gtc;
    press(term::KeyCode::Enter);
    EXPECT_EQ(app.view.order_form.message, "Error: " + CoreError::http("rejected").message());
    EXPECT_EQ(broker->calls().back().args[5], "GTC");

    // A time-out is neither an error nor a rejection: the order may be at the broker.
    broker->place_error = CoreError::order_outcome_unknown(std::chrono::seconds(30));
    press(term::KeyCode::Enter);
    EXPECT_EQ(app.view.order_form.message, "Order outcome unknown after 30 s \u2014 check the orders table");

    app.session.attach(nullptr, app.session.broker_label());
    press(term::KeyCode::Enter);
    EXPECT_EQ(app.view.order_form.message, "Not connected");
}

TEST_F(OrderFormTest, PriceRefillsOnlyWhenEmpty) {
    set_quote(app, "AAPL", 10.0, 10.1, std::nullopt);
    app.view.active_symbol = "AAPL";
    open_order_form(app, OrderSide::Buy);
    EXPECT_EQ(app.view.order_form.price, "10.10");
    press(term::KeyCode::Tab);
    press(term::KeyCode::Tab);
    press(term::KeyCode::Right);  // side to SELL: no reprice
    EXPECT_EQ(app.view.order_form.price, "10.10");
    press(term::KeyCode::Tab, kShift);
    // Five presses remove the five characters of "10.10".
    for (int i = 0; i < 5; ++i) press(term::KeyCode::Backspace);
    // The key that cleared the price leaves it empty; the next key refills it, at the sell side.
    EXPECT_EQ(app.view.order_form.price, "");
    // Left does nothing to a text field itself; it only serves as the next key. The side is now
    // SELL, so the refill takes the bid, 10.00.
    press(term::KeyCode::Left);
    EXPECT_EQ(app.view.order_form.price, "10.00");
}

TEST_F(OrderFormTest, ClearedPriceTakesATypedPriceUnlikeTheQuote) {
    set_quote(app, "AAPL", 10.0, 10.1, std::nullopt);
    app.view.active_symbol = "AAPL";
    open_order_form(app, OrderSide::Buy);
    type(U"3");
    press(term::KeyCode::Tab);
    for (int i = 0; i < 5; ++i) press(term::KeyCode::Backspace);
    // The 9 already makes the price non-empty, so no refill happens. Filling in before the key is
    // applied would put the quote in front of the typed digits.
    type(U"9.5");
    EXPECT_EQ(app.view.order_form.price, "9.5");
    press(term::KeyCode::Enter);
    ASSERT_FALSE(broker->calls().empty());
    EXPECT_EQ(broker->calls().back(),
              (Call{"place_order", {"AAPL", "BUY", "LIMIT", "3", "9.5", "DAY", "none", "none"}}));
}

TEST_F(OrderFormTest, TabFromSymbolSubscribesTheTypedSymbol) {
    open_order_form(app, OrderSide::Buy);
    type(U"nvda");
    // Drops calls made so far, so that the one below is known to come from the Tab.
    broker->clear();
    press(term::KeyCode::Tab);
    EXPECT_EQ(broker->calls(), (std::vector<Call>{{"subscribe_quotes", {"NVDA"}}}));
    // A quote arriving later fills the price at the next key.
    set_quote(app, "NVDA", std::nullopt, std::nullopt, 99.5);
    type(U"1");
    EXPECT_EQ(app.view.order_form.price, "99.50");
}

// A price the form filled in belongs to the symbol it came from: replacing the symbol must not leave
// it behind, where it would send the new symbol at another's price. A price the trader typed stays.
TEST_F(OrderFormTest, FilledInPriceFollowsTheSymbolTypedPriceStays) {
    set_quote(app, "AAPL", 185.20, 185.21, std::nullopt);
    set_quote(app, "QQQ", 467.74, 467.75, std::nullopt);
    const auto retype_symbol = [&](std::u32string_view symbol) {
        while (app.view.order_form.focused != OrderField::Symbol) press(term::KeyCode::Tab, kShift);
        while (!app.view.order_form.symbol.empty()) press(term::KeyCode::Backspace);
        type(symbol);
        press(term::KeyCode::Tab);
    };

    app.view.active_symbol = "AAPL";
    open_order_form(app, OrderSide::Sell);
    ASSERT_EQ(app.view.order_form.price, "185.20");
    retype_symbol(U"QQQ");
    EXPECT_EQ(app.view.order_form.price, "467.74");
    // A symbol without a quote yet leaves the price empty, so Enter refuses rather than guesses.
    retype_symbol(U"NVDA");
    EXPECT_EQ(app.view.order_form.price, "");
    type(U"1");
    press(term::KeyCode::Enter);
    EXPECT_EQ(app.view.order_form.message, "Enter valid price");

    // Typed by the trader, the price is theirs whatever the symbol becomes.
    open_order_form(app, OrderSide::Sell);
    app.view.order_form.focused = OrderField::Price;
    press(term::KeyCode::Backspace);
    type(U"5");
    ASSERT_EQ(app.view.order_form.price, "185.25");
    retype_symbol(U"QQQ");
    EXPECT_EQ(app.view.order_form.price, "185.25");
}

// A limit far through the market trades at once at the market: it asks first. Within the threshold,
// or on the side that does not cross, it goes at once.
TEST_F(OrderFormTest, LimitFarThroughTheMarketAsksFirst) {
    set_quote(app, "QQQ", 467.74, 467.75, std::nullopt);
    struct Case {
        OrderSide side;
        const char* price;
        std::optional<double> threshold;
        const char* question;  // empty: sent without asking
    };
    const std::vector<Case> cases = {
        {OrderSide::Sell, "185.21", std::nullopt,
         "sell QQQ ×1 @ 185.21 LIMIT DAY is 60.4% below the bid 467.74 — send? y/n"},
        {OrderSide::Buy, "500", std::nullopt, "buy QQQ ×1 @ 500.00 LIMIT DAY is 6.9% above the ask 467.75 — send? y/n"},
        {OrderSide::Buy, "480", std::nullopt, ""},     // 2.6 % through: within the default 3 %
        {OrderSide::Buy, "185.21", std::nullopt, ""},  // below the ask: it waits, it does not cross
        {OrderSide::Sell, "185.21", 70.0, ""},         // the trader's own threshold
        {OrderSide::Buy, "500", 5.0, "buy QQQ ×1 @ 500.00 LIMIT DAY is 6.9% above the ask 467.75 — send? y/n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.price);
        app.config.risk.confirm_limit_through_pct = c.threshold;
        app.guards.last_form_ticket.reset();
        app.view.mode = Mode::Main;
        app.view.active_symbol = "QQQ";
        open_order_form(app, c.side);
        app.view.order_form.price = c.price;
        type(U"1");
        broker->clear();
        press(term::KeyCode::Enter);
        if (std::string(c.question).empty()) {
            EXPECT_EQ(broker->ops(), (std::vector<std::string>{"place_order"}));
            continue;
        }
        EXPECT_TRUE(broker->calls().empty());
        ASSERT_EQ(app.view.mode, Mode::Confirm);
        EXPECT_EQ(app.view.confirmation->question, c.question);
        handle_confirmation_key(app, ch(U'n'));
        EXPECT_EQ(app.view.order_form.message, "Not sent");
        EXPECT_TRUE(broker->calls().empty());
        // y sends it as it stood.
        press(term::KeyCode::Enter);
        handle_confirmation_key(app, ch(U'y'));
        EXPECT_EQ(broker->ops(), (std::vector<std::string>{"place_order"}));
    }
}

// The form stays open after a send: Enter again on the same ticket asks before a second order goes.
TEST_F(OrderFormTest, SameTicketAgainSoonAsksBeforeASecondOrder) {
    set_quote(app, "AAPL", 10.0, 10.1, std::nullopt);
    app.view.active_symbol = "AAPL";
    open_order_form(app, OrderSide::Buy);
    type(U"3");
    press(term::KeyCode::Enter);
    ASSERT_EQ(broker->ops(), (std::vector<std::string>{"subscribe_quotes", "place_order"}));
    broker->clear();

    press(term::KeyCode::Enter);
    EXPECT_TRUE(broker->calls().empty());
    ASSERT_EQ(app.view.mode, Mode::Confirm);
    EXPECT_EQ(app.view.confirmation->question, "Same order sent 1 s ago — send again? y/n");
    handle_confirmation_key(app, ch(U'y'));
    EXPECT_EQ(broker->ops(), (std::vector<std::string>{"place_order"}));
    EXPECT_EQ(app.view.mode, Mode::OrderEntry);

    // Another quantity is another order; so is the same one once the window has passed.
    broker->clear();
    type(U"0");
    press(term::KeyCode::Enter);
    EXPECT_EQ(broker->ops(), (std::vector<std::string>{"place_order"}));
    app.guards.last_form_ticket->at -= kSameOrderWindow;
    broker->clear();
    press(term::KeyCode::Enter);
    EXPECT_EQ(broker->ops(), (std::vector<std::string>{"place_order"}));
}

// The form fills in the price a hotkey would send: with the ask withdrawn, a buy has no price to
// fill in (the last trade is no offer), while a sell still takes the bid.
TEST_F(OrderFormTest, AWithdrawnSideFillsInNoPrice) {
    set_quote(app, "AAPL", 10.0, 10.1, 10.5);
    event::PriceUpdate withdrawn{"AAPL"};
    withdrawn.ask_withdrawn = true;
    app.session.state.apply(BrokerEvent(withdrawn));
    app.view.active_symbol = "AAPL";
    open_order_form(app, OrderSide::Buy);
    EXPECT_EQ(app.view.order_form.price, "");
    app.view.mode = Mode::Main;
    open_order_form(app, OrderSide::Sell);
    EXPECT_EQ(app.view.order_form.price, "10.00");
}

}  // namespace
}  // namespace tessmoor::tui
