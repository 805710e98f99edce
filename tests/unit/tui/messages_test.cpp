// The message log and its view: every text the status said, alerted or noted is kept once, with
// its time, the last thousand of them; the view wraps each whole and scrolls over them; a broker's
// refusal reads "Rejected: …" as an alert, and an error said in short keeps its whole text there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_broker.hpp"
#include "format.hpp"
#include "keys.hpp"
#include "loop.hpp"
#include "messages.hpp"
#include "messages_view.hpp"
#include "render.hpp"
#include "status_line.hpp"
#include "term/frame.hpp"

namespace tessmoor::tui::messages_test {
namespace {

using namespace fakes;

std::vector<std::string> texts(const StatusLine& line) {
    std::vector<std::string> out;
    for (const auto& entry : line.log().entries()) out.push_back(entry.text);
    return out;
}

// An answer that comes after the trader moved on leaves the newer message on the status line, and
// is still in the messages.
TEST(MessageLog, AnAnswerBehindANewerMessageIsKept) {
    StatusLine line;
    StatusLine::Token sent = line.say("Sending: BUY AAPL ×1 @ 186.78 LIMIT DAY…");
    line.say("Switching to default:DEMO2…");
    EXPECT_FALSE(line.say_if_current(sent, "Buy AAPL ×1 @ 186.78 → Order 7 accepted"));
    EXPECT_EQ(line.text(), "Switching to default:DEMO2…");
    EXPECT_EQ(texts(line).back(), "Buy AAPL ×1 @ 186.78 → Order 7 accepted");
}

TEST(MessageLog, KeepsEveryMessageOnceWithItsTime) {
    StatusLine line;
    line.say("Connecting…");
    line.say("Connecting…");  // the same words said again are the same message
    line.clear();
    line.alert("Order 7 rejected — TWS error 201");
    line.key_pressed();  // the alert reads on as the status: not a new message
    line.note("Broker answer (new AAPL): {\"orderChainId\":1}");
    line.say("Rejected: Insufficient margin");
    line.alert("Rejected: Insufficient margin");  // said, then drawn over the status: one message
    const std::vector<std::string> want = {"Connecting…", "Order 7 rejected — TWS error 201",
                                           "Broker answer (new AAPL): {\"orderChainId\":1}",
                                           "Rejected: Insufficient margin"};
    EXPECT_EQ(texts(line), want);
    for (const auto& entry : line.log().entries()) EXPECT_GT(entry.at_ms, 1'700'000'000'000) << entry.text;
}

TEST(MessageLog, ACountdownKeepsOnlyItsNewestWordsUntilAnotherMessageComes) {
    StatusLine line;
    line.say("Stream closed");
    for (int s = 30; s > 0; --s) line.say_again("Connection lost — reconnecting in " + std::to_string(s) + " s");
    EXPECT_EQ(line.text(), "Connection lost — reconnecting in 1 s");
    line.say("Reconnecting (attempt 1)…");
    line.say_again("Connection lost — reconnecting in 2 s");
    line.say_again("Connection lost — reconnecting in 1 s");
    const std::vector<std::string> want = {"Stream closed", "Connection lost — reconnecting in 1 s",
                                           "Reconnecting (attempt 1)…", "Connection lost — reconnecting in 1 s"};
    EXPECT_EQ(texts(line), want);
}

TEST(MessageLog, KeepsTheLastThousand) {
    MessageLog log;
    for (int i = 0; i < 1500; ++i) log.add(i, "message " + std::to_string(i));
    ASSERT_EQ(log.entries().size(), MessageLog::kKept);
    EXPECT_EQ(log.entries().front().text, "message 500");
    EXPECT_EQ(log.entries().back().text, "message 1499");
    EXPECT_EQ(log.added(), 1500u);
}

TEST(WrapText, WrapsAtBlanksAndCutsOnlyWordsWiderThanARow) {
    struct Case {
        const char* name;
        std::string text;
        int width;
        std::vector<std::string> rows;
    };
    const std::vector<Case> cases = {
        {"fits", "Rejected: Insufficient margin", 40, {"Rejected: Insufficient margin"}},
        {"at blanks", "Rejected: Insufficient buying power", 20, {"Rejected:", "Insufficient buying", "power"}},
        {"a long word", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
        {"wide characters", "價格價格價", 4, {"價格", "價格", "價"}},
        {"line breaks are blanks", "one\ntwo\r\nthree", 20, {"one two three"}},
        {"empty", "", 10, {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wrap_text(c.text, c.width), c.rows);
    }
}

TEST(MessagesScroll, FollowsTheNewestUntilScrolledUpAndStaysPut) {
    MessagesScroll scroll;
    scroll.lines = 100;
    scroll.rows = 20;
    EXPECT_EQ(scroll.shown_top(), 80u);
    const auto key_ = [&](term::KeyEvent key) { return handle_messages_key(scroll, key); };
    EXPECT_FALSE(key_(key(term::KeyCode::Up)));
    EXPECT_EQ(scroll.shown_top(), 79u);
    key_(key(term::KeyCode::PageUp));
    EXPECT_EQ(scroll.shown_top(), 60u);
    // A message arriving while the trader reads further up moves nothing.
    scroll.lines = 130;
    EXPECT_EQ(scroll.shown_top(), 60u);
    key_(key(term::KeyCode::Home));
    EXPECT_EQ(scroll.shown_top(), 0u);
    key_(key(term::KeyCode::Up));
    EXPECT_EQ(scroll.shown_top(), 0u);
    key_(key(term::KeyCode::PageDown));
    EXPECT_EQ(scroll.shown_top(), 19u);
    key_(key(term::KeyCode::End));
    EXPECT_EQ(scroll.shown_top(), 110u);
    scroll.lines = 140;  // following the newest again
    EXPECT_EQ(scroll.shown_top(), 120u);
    key_(key(term::KeyCode::Down));
    EXPECT_EQ(scroll.shown_top(), 120u);
    EXPECT_TRUE(key_(key(term::KeyCode::Esc)));
    EXPECT_TRUE(key_(ch(U'm')));
    EXPECT_FALSE(key_(ch(U'q')));
}

std::string screen_text(const term::Frame& frame) {
    std::string out;
    for (int y = 0; y < frame.height(); ++y) out += frame.row_text(y) + "\n";
    return out;
}

struct MessagesAppTest : ::testing::Test {
    App app = make_app();
    std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();

    void SetUp() override {
        connect(app, broker);
        set_accounts(app, {account("ACC", true)}, 0);
        set_quote(app, "AAPL", 187.25, 187.30, 187.27);
        app.view.active_symbol = "AAPL";
        app.config.hotkeys = {HotkeyBinding{"Shift+!", "limit_buy", 1, std::nullopt}};
    }
};

TEST_F(MessagesAppTest, ARefusedOrderIsAnAlertThatSaysRejected) {
    broker->place_error = CoreError::rejected("Insufficient buying power");
    dispatch_key(app, ch(U'!', kShift));
    EXPECT_EQ(app.view.line.alert_text(), "Rejected: Insufficient buying power");
    EXPECT_EQ(app.view.line.text(), "Rejected: Insufficient buying power");
    // Once in the log: the broker's answer, and the words shown.
    const auto log = texts(app.view.line);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "Broker answer (new AAPL, ACC): Rejected: Insufficient buying power");
    EXPECT_EQ(log.back(), "Rejected: Insufficient buying power");
}

TEST_F(MessagesAppTest, AnErrorSaidInShortKeepsItsWholeTextInTheMessages) {
    const std::string body = R"({"descr":"Insufficient margin","trace":")" + std::string(400, 't') + R"("})";
    broker->place_error = CoreError::http("HTTP 400 from http://127.0.0.1:42419/api/orders/single: " + body,
                                          "HTTP 400 from /api/orders/single: Insufficient margin");
    dispatch_key(app, ch(U'!', kShift));
    EXPECT_EQ(app.view.line.text(),
              "Buy error: HTTP error: HTTP 400 from /api/orders/single: Insufficient margin — m:messages");
    EXPECT_TRUE(app.view.line.alert_text().empty());
    const auto log = texts(app.view.line);
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "Broker answer (new AAPL, ACC): HTTP error: HTTP 400 from "
                        "http://127.0.0.1:42419/api/orders/single: " +
                            body),
              log.end());

    // m opens the view over the trading view; the whole answer reads there, wrapped, at 80×24.
    dispatch_key(app, ch(U'm'));
    ASSERT_EQ(app.view.mode, Mode::Messages);
    term::Frame frame(80, 24);
    draw_screen(frame, app);
    const std::string screen = screen_text(frame);
    EXPECT_NE(screen.find("Messages — newest at the bottom"), std::string::npos) << screen;
    EXPECT_NE(screen.find("{\"descr\":\"Insufficient"), std::string::npos) << screen;
    EXPECT_NE(screen.find("ttt\"}"), std::string::npos) << screen;  // its end, wrapped
    EXPECT_NE(screen.find("Esc/m: close"), std::string::npos) << screen;
    dispatch_key(app, key(term::KeyCode::Esc));
    EXPECT_EQ(app.view.mode, Mode::Main);
}

TEST_F(MessagesAppTest, TheFooterNamesTheKey) {
    app.view.line.clear();
    term::Frame frame(160, 24);
    draw_screen(frame, app);
    EXPECT_NE(frame.row_text(23).find("m:messages"), std::string::npos) << frame.row_text(23);
}

// What a send says of its size reads as the trader typed it, also for a size of six digits.
TEST(PlainNumber, NeverInExponentForm) {
    const std::vector<std::pair<double, std::string>> cases = {
        {100000, "100000"}, {1e7, "10000000"}, {0.5, "0.5"}, {12.25, "12.25"}, {-0.0, "0"}, {0.0001, "0.0001"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(plain_number(value), text) << value;
}

}  // namespace
}  // namespace tessmoor::tui::messages_test
