// The order preview: F3 in the order form asks the broker what the ticket would do, and the answer
// is shown only while the form holds that ticket; the y/n of a large order shows it when it comes.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "confirmation.hpp"
#include "fake_broker.hpp"
#include "order_form.hpp"
#include "order_preview.hpp"

namespace tessmoor::tui {
namespace {

using namespace fakes;

// A broker whose preview answers with `figures`, or fails with `refusal`; every preview it is
// asked for is kept, and no order is ever placed by one.
class PreviewBroker : public RecordingBroker {
public:
    OrderPreview figures;
    std::optional<CoreError> refusal;
    Result<OrderPreview> preview_order(const NewOrder& order) const override {
        previews.push_back(order);
        if (refusal) return fail(*refusal);
        return figures;
    }
    mutable std::vector<NewOrder> previews;
};

OrderPreview margin_of(double init) {
    OrderPreview p;
    p.init_margin_change = init;
    p.commission_min = 0.35;
    p.commission_max = 0.65;
    p.commission_currency = "USD";
    return p;
}

struct PreviewTest : ::testing::Test {
    explicit PreviewTest(Requests::Runner runner = Requests::Runner::Inline)
        : app(make_app(test_config(), {}, runner)) {}
    App app;
    std::shared_ptr<PreviewBroker> broker = std::make_shared<PreviewBroker>();

    void SetUp() override {
        connect(app, broker);
        app.config.broker.request_timeout_s = 7;
        set_quote(app, "AAPL", 187.2, 187.3, std::nullopt);
        app.view.active_symbol = "AAPL";
        open_order_form(app, OrderSide::Buy);
        type(U"100");
    }
    void type(std::u32string_view text) {
        for (char32_t c : text) handle_order_key(app, ch(c));
    }
    void press(term::KeyCode code) { handle_order_key(app, key(code)); }
    const std::vector<std::string>& lines() const { return app.view.preview.lines; }
    bool placed_anything() const {
        for (const std::string& op : broker->ops())
            if (op != "subscribe_quotes") return true;
        return false;
    }
};

TEST_F(PreviewTest, F3ShowsTheFiguresAndPlacesNothing) {
    broker->figures = margin_of(4682.5);
    broker->figures.warning = "Margin call ahead";
    press(term::KeyCode::F3);
    ASSERT_EQ(broker->previews.size(), 1u);
    EXPECT_EQ(broker->previews[0].symbol, "AAPL");
    EXPECT_EQ(broker->previews[0].quantity, 100.0);
    EXPECT_EQ(broker->previews[0].limit_price, 187.3);
    EXPECT_EQ(lines(), (std::vector<std::string>{"Preview: Initial margin +4682.50  Commission 0.35–0.65 USD",
                                                 "Warning: Margin call ahead"}));
    EXPECT_FALSE(placed_anything()) << "a preview is no order";
    EXPECT_EQ(app.view.mode, Mode::OrderEntry);

    // The broker's refusal is the answer, in its words.
    broker->refusal = CoreError::config("The API interface is currently in Read-Only mode.");
    press(term::KeyCode::F3);
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"Preview unavailable: The API interface is currently in Read-Only mode."}));

    // A ticket the form cannot send is not previewed either: the form says what is missing.
    press(term::KeyCode::Backspace);
    press(term::KeyCode::Backspace);
    press(term::KeyCode::Backspace);
    EXPECT_TRUE(lines().empty()) << "figures of the old ticket went with it";
    press(term::KeyCode::F3);
    EXPECT_EQ(app.view.order_form.message, "Enter valid quantity");
    EXPECT_EQ(broker->previews.size(), 2u);
}

struct LatePreviewTest : PreviewTest {
    LatePreviewTest() : PreviewTest(Requests::Runner::Manual) {}
    Requests::Number last_held() {
        const auto held = app.session.requests.pending();
        EXPECT_FALSE(held.empty());
        return held.empty() ? 0 : held.back().number;
    }
    void arrive(Requests::Number number) {
        ASSERT_TRUE(app.session.requests.release(number));
        update_before_draw(app);
    }
};

TEST_F(LatePreviewTest, ALateAnswerNeverShowsOverAnotherTicket) {
    broker->figures = margin_of(4682.5);
    press(term::KeyCode::F3);
    const auto first = last_held();
    EXPECT_EQ(lines(), (std::vector<std::string>{"Preview: asking the broker…"}));

    // The quantity changes while the answer is on its way: the answer is about 100, not 1000.
    type(U"0");
    EXPECT_TRUE(lines().empty());
    arrive(first);
    EXPECT_TRUE(lines().empty()) << "the answer for 100 shown over a ticket for 1000";

    // Asked again, then again: only the newest answer counts, whatever order they come in.
    press(term::KeyCode::F3);
    const auto second = last_held();
    press(term::KeyCode::F3);
    const auto third = last_held();
    arrive(third);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].rfind("Preview: Initial margin", 0), 0u) << lines()[0];
    broker->figures = margin_of(1.0);
    const auto shown = lines();
    arrive(second);
    EXPECT_EQ(lines(), shown);

    // The form closed and opened again on the same ticket: the old form's answer is not its.
    press(term::KeyCode::F3);
    const auto before_close = last_held();
    press(term::KeyCode::Esc);
    open_order_form(app, OrderSide::Buy);
    type(U"1000");
    arrive(before_close);
    EXPECT_TRUE(lines().empty());
}

TEST_F(LatePreviewTest, ASilentBrokerIsUnavailableAtTheDeadlineAndTheFormStaysUsable) {
    press(term::KeyCode::F3);
    const auto held = last_held();
    const auto now = std::chrono::steady_clock::now();
    EXPECT_FALSE(app.view.preview.expire(now + std::chrono::seconds(6)));
    EXPECT_EQ(lines(), (std::vector<std::string>{"Preview: asking the broker…"}));
    EXPECT_TRUE(app.view.preview.expire(now + std::chrono::seconds(8)));
    EXPECT_EQ(lines(), (std::vector<std::string>{"Preview unavailable: no answer within 7 s"}));
    // The answer that comes after all changes nothing; Enter still sends.
    arrive(held);
    EXPECT_EQ(lines(), (std::vector<std::string>{"Preview unavailable: no answer within 7 s"}));
    press(term::KeyCode::Enter);
    EXPECT_EQ(app.view.order_form.message.rfind("Sending", 0), 0u) << app.view.order_form.message;
}

TEST_F(LatePreviewTest, TheQuestionOfALargeOrderShowsTheFiguresWhenTheyComeAndNeverWaits) {
    app.config.risk.confirm_above_value = 1000;
    broker->figures = margin_of(4682.5);
    press(term::KeyCode::Enter);
    ASSERT_EQ(app.view.mode, Mode::Confirm);
    ASSERT_TRUE(app.view.confirmation);
    EXPECT_TRUE(app.view.confirmation->figures.empty());
    const auto asked = last_held();
    arrive(asked);
    ASSERT_TRUE(app.view.confirmation);
    EXPECT_EQ(app.view.confirmation->figures,
              (std::vector<std::string>{"Preview: Initial margin +4682.50  Commission 0.35–0.65 USD"}));
    EXPECT_FALSE(placed_anything());

    // Answered before the figures came: y sends at once, and the late figures land nowhere.
    handle_confirmation_key(app, ch(U'n'));
    press(term::KeyCode::Enter);
    ASSERT_EQ(app.view.mode, Mode::Confirm);
    const auto second = last_held();
    handle_confirmation_key(app, ch(U'y'));
    EXPECT_FALSE(app.view.confirmation);
    arrive(second);
    EXPECT_FALSE(app.view.confirmation);
}

TEST(PreviewLines, FiguresTheBrokerDidNotGiveAreLeftOut) {
    struct Case {
        const char* name;
        OrderPreview preview;
        std::vector<std::string> lines;
    };
    OrderPreview full;
    full.init_margin_change = 4682.5;
    full.maint_margin_change = -4682.5;
    full.equity_with_loan_after = 99499.25;
    full.commission = 1.0;
    full.commission_currency = "USD";
    OrderPreview dx;
    dx.init_margin_change = 1234.5;
    dx.available_funds = 45000;
    dx.commission = 0;
    OrderPreview one_bound;
    one_bound.commission_max = 2.5;
    const Case cases[] = {
        {"every IBKR figure",
         full,
         {"Preview: Initial margin +4682.50  Maint. margin -4682.50",
          "Equity with loan after 99499.25  Commission 1.00 USD"}},
        {"dxTrade's pre-check", dx, {"Preview: Initial margin +1234.50  Available funds 45000.00  Commission 0.00"}},
        {"one bound of the range", one_bound, {"Preview: Commission 2.50"}},
        {"nothing known", OrderPreview{}, {"Preview: the broker gave no figures"}},
    };
    for (const auto& c : cases) EXPECT_EQ(preview_lines(c.preview), c.lines) << c.name;
}

}  // namespace
}  // namespace tessmoor::tui
