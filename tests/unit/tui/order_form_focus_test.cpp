// The order form's focus: Tab and Shift+Tab follow the fields as they are drawn, on both brokers;
// a replacement offers only what it can change; a market order has no price to type or send.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_broker.hpp"
#include "keys.hpp"
#include "order_form.hpp"
#include "render.hpp"

namespace tessmoor::tui {
namespace {

using namespace fakes;
using F = OrderField;

struct OrderFormFocusTest : ::testing::Test {
    App app = make_app();
    std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();

    void use_ibkr() {
        broker->protective = true;
        broker->name = "ibkr";
    }
    void SetUp() override { connect(app, broker); }
    void type(std::u32string_view text) {
        for (char32_t c : text) handle_order_key(app, ch(c));
    }
    void press(term::KeyCode code, term::Modifiers mods = {}) { handle_order_key(app, key(code, mods)); }
    std::string form_text() {
        term::Frame frame(120, 40);
        draw_screen(frame, app);
        return frame.text();
    }
    // A working order of AAPL on the orders table, opened for editing with `e`.
    void edit_working(const char* type, std::optional<double> limit, std::optional<double> stop) {
        Order o = order("13", "AAPL", "WORKING", "2026-12-16T10:00:00Z");
        o.side = "BUY";
        o.type = type;
        o.tif = "DAY";
        o.quantity = 250;
        o.limitPrice = limit;
        o.stopPrice = stop;
        set_orders(app, {o});
        app.view.focus = Focus::OrdersTable;
        app.view.orders_view.selected = 0;
        handle_main_key(app, ch(U'e'));
        ASSERT_EQ(app.view.mode, Mode::OrderEntry);
    }
};

const char* field_name(F field) {
    switch (field) {
        case F::Symbol: return "Symbol";
        case F::Qty: return "Qty";
        case F::Price: return "Price";
        case F::Side: return "Side";
        case F::Type: return "Type";
        case F::Tif: return "Tif";
        case F::Stop: return "Stop";
        case F::StopLoss: return "StopLoss";
        case F::TakeProfit: return "TakeProfit";
    }
    return "?";
}

std::string names(const std::vector<F>& fields) {
    std::string out;
    for (const F f : fields) out += std::string(out.empty() ? "" : " ") + field_name(f);
    return out;
}

TEST_F(OrderFormFocusTest, TabFollowsTheFieldsAsDrawnPerBrokerTypeAndMode) {
    struct Case {
        const char* name;
        bool ibkr;
        OrderType type;
        bool replacement;
        std::vector<F> cycle;  // from the first field round to it again
    };
    const Case cases[] = {
        {"dxTrade limit", false, OrderType::Limit, false, {F::Symbol, F::Qty, F::Price, F::Side, F::Type, F::Tif}},
        {"dxTrade market", false, OrderType::Market, false, {F::Symbol, F::Qty, F::Side, F::Type, F::Tif}},
        {"IBKR limit",
         true,
         OrderType::Limit,
         false,
         {F::Symbol, F::Qty, F::Price, F::StopLoss, F::TakeProfit, F::Side, F::Type, F::Tif}},
        {"IBKR market",
         true,
         OrderType::Market,
         false,
         {F::Symbol, F::Qty, F::StopLoss, F::TakeProfit, F::Side, F::Type, F::Tif}},
        {"IBKR stop", true, OrderType::Stop, false, {F::Symbol, F::Qty, F::Stop, F::Side, F::Type, F::Tif}},
        {"IBKR stop limit",
         true,
         OrderType::StopLimit,
         false,
         {F::Symbol, F::Qty, F::Price, F::Stop, F::Side, F::Type, F::Tif}},
        {"IBKR edit limit", true, OrderType::Limit, true, {F::Qty, F::Price, F::Tif}},
        {"IBKR edit stop", true, OrderType::Stop, true, {F::Qty, F::Stop, F::Tif}},
        {"IBKR edit stop limit", true, OrderType::StopLimit, true, {F::Qty, F::Price, F::Stop, F::Tif}},
        {"IBKR edit market", true, OrderType::Market, true, {F::Qty, F::Tif}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        broker->protective = c.ibkr;
        app.view.order_form = OrderForm{};
        app.view.order_form.symbol = "AAPL";
        app.view.order_form.order_type = c.type;
        if (c.replacement) app.view.order_form.replaces = "13";
        app.view.order_form.focused = c.cycle.front();
        app.view.mode = Mode::OrderEntry;
        std::vector<F> forward{app.view.order_form.focused};
        for (std::size_t i = 0; i < c.cycle.size(); ++i) {
            press(term::KeyCode::Tab);
            forward.push_back(app.view.order_form.focused);
        }
        std::vector<F> expected = c.cycle;
        expected.push_back(c.cycle.front());
        EXPECT_EQ(names(forward), names(expected));
        std::vector<F> backward{app.view.order_form.focused};
        for (std::size_t i = 0; i < c.cycle.size(); ++i) {
            press(term::KeyCode::BackTab);
            backward.push_back(app.view.order_form.focused);
        }
        std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(names(backward), names(expected));
    }
}

// Digits typed after a Tab from the price land in the field drawn next to it.
TEST_F(OrderFormFocusTest, DigitsAfterTheIbkrPriceLandInTheStopLoss) {
    use_ibkr();
    set_quote(app, "AAPL", 187.25, 187.30, 187.27);
    app.view.active_symbol = "AAPL";
    open_order_form(app, OrderSide::Buy);
    type(U"100");
    press(term::KeyCode::Tab);
    EXPECT_EQ(app.view.order_form.price, "187.30");
    press(term::KeyCode::Tab);
    type(U"186.8");
    press(term::KeyCode::Tab);
    type(U"188.3");
    EXPECT_EQ(app.view.order_form.stop_loss, "186.8");
    EXPECT_EQ(app.view.order_form.take_profit, "188.3");
    press(term::KeyCode::Enter);
    EXPECT_EQ(
        broker->calls().back(),
        (Call{"place_bracket", {"AAPL", "BUY", "LIMIT", "100", "187.3", "DAY", "none", "none", "186.8", "188.3"}}));
}

// An edit shows the order's side and type as fixed: no key changes them, and Enter replaces the
// order with what the form could change.
TEST_F(OrderFormFocusTest, AReplacementCannotChangeSideOrType) {
    use_ibkr();
    edit_working("LIMIT", 180.00, std::nullopt);
    EXPECT_EQ(app.view.order_form.focused, F::Price);
    const std::string drawn = form_text();
    EXPECT_NE(drawn.find("Side  BUY "), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find("SELL"), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find("MARKET"), std::string::npos) << drawn;
    // Even with the focus put on them, their keys do nothing.
    for (const F field : {F::Side, F::Type, F::Symbol}) {
        SCOPED_TRACE(field_name(field));
        app.view.order_form.focused = field;
        type(U" x");
        press(term::KeyCode::Right);
        press(term::KeyCode::Left);
        press(term::KeyCode::Backspace);
        EXPECT_EQ(app.view.order_form.side, OrderSide::Buy);
        EXPECT_EQ(app.view.order_form.order_type, OrderType::Limit);
        EXPECT_EQ(app.view.order_form.symbol, "AAPL");
        press(term::KeyCode::Tab);
        EXPECT_TRUE(field_open(app, app.view.order_form.focused));
    }
    app.view.order_form.focused = F::Tif;
    press(term::KeyCode::Right);  // the time in force is the broker's to change
    EXPECT_EQ(app.view.order_form.tif, TimeInForce::Gtc);
    press(term::KeyCode::Enter);
    EXPECT_EQ(broker->calls().back(),
              (Call{"replace_order", {"13", "AAPL", "BUY", "LIMIT", "250", "180", "GTC", "none", "none", "none"}}));
}

// A market order has no price: the form says "market" where the price was, Tab passes it, and the
// order goes without one, whatever the price field held before the type changed.
TEST_F(OrderFormFocusTest, AMarketOrderShowsAndSendsNoPrice) {
    for (const bool ibkr : {false, true}) {
        SCOPED_TRACE(ibkr ? "IBKR" : "dxTrade");
        broker->protective = ibkr;
        broker->clear();
        app.guards.last_form_ticket.reset();  // the same ticket on the other broker is no second send
        set_quote(app, "AAPL", 187.25, 187.30, 187.27);
        app.view.active_symbol = "AAPL";
        open_order_form(app, OrderSide::Buy);
        type(U"5");
        press(term::KeyCode::Tab);
        type(U"1");  // 187.301
        while (app.view.order_form.focused != F::Type) press(term::KeyCode::Tab);
        press(term::KeyCode::Right);
        ASSERT_EQ(app.view.order_form.order_type, OrderType::Market);
        const std::string drawn = form_text();
        EXPECT_NE(drawn.find("Price market"), std::string::npos) << drawn;
        EXPECT_EQ(drawn.find("187.301"), std::string::npos) << drawn;
        for (int i = 0; i < 9; ++i) {
            press(term::KeyCode::Tab);
            EXPECT_NE(app.view.order_form.focused, F::Price);
        }
        press(term::KeyCode::Enter);
        ASSERT_FALSE(broker->calls().empty());
        const Call sent = broker->calls().back();
        EXPECT_EQ(sent.op, "place_order");
        EXPECT_EQ(sent.args.at(2), "MARKET");
        EXPECT_EQ(sent.args.at(4), "none");
        // Back to LIMIT, the price is there again as it was.
        while (app.view.order_form.focused != F::Type) press(term::KeyCode::Tab);
        press(term::KeyCode::Left);
        EXPECT_NE(form_text().find("187.301"), std::string::npos);
        app.view.mode = Mode::Main;
    }
}

}  // namespace
}  // namespace tessmoor::tui
