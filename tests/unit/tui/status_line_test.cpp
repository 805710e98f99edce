// The status line's rules, as sequences of what the program says: a new message replaces the one
// shown; what follows a message (an order's answer, a batch's count) writes only while that message
// is still shown; an alert stays over the status until the next key, then reads on as the status.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "status_line.hpp"

// Its own namespace: the test sources are built together, and other files have a key() too.
namespace tessmoor::tui::status_line_test {
namespace {

struct Step {
    enum class Op {
        Say,     // a new message
        Follow,  // follower `who` starts following the message shown now
        Write,   // follower `who` writes its next words, if still current
        Answer,  // an order's answer to the send follower `who` follows
        Alert,
        Key,
        Clear,
    };
    Op op;
    std::string text;
    int who = 0;
    // Write and Answer: whether the words went on the status.
    bool written = true;
};

using Op = Step::Op;

Step say(std::string text) {
    return {Op::Say, std::move(text)};
}
Step follow(int who) {
    return {Op::Follow, {}, who};
}
Step write(int who, std::string text, bool written) {
    return {Op::Write, std::move(text), who, written};
}
Step answer(int who, std::string text, bool written) {
    return {Op::Answer, std::move(text), who, written};
}
Step alert(std::string text) {
    return {Op::Alert, std::move(text)};
}
Step key() {
    return {Op::Key};
}
Step clear() {
    return {Op::Clear};
}

struct Sequence {
    const char* name;
    std::vector<Step> steps;
    std::string text;
    std::string alert;
};

TEST(StatusLine, SequencesOfMessagesAnswersAlertsAndKeys) {
    const std::string sending = "Sending: buy MSFT ×1 @ 414.50 LIMIT DAY";
    const std::string sent = "Buy MSFT ×1 @ 414.50 → 123";
    const std::string rejected = "Order 7 rejected — TWS error 201: Order rejected";
    const Sequence sequences[] = {
        {"a new message replaces the one shown", {say("Refreshing…"), say("Refreshed")}, "Refreshed", ""},
        {"an answer in time replaces its send's words", {say(sending), follow(0), answer(0, sent, true)}, sent, ""},
        {"a late answer after a newer message leaves it standing",
         {say(sending), follow(0), say("Hotkeys disarmed — SAFE"), answer(0, sent, false)},
         "Hotkeys disarmed — SAFE",
         ""},
        {"a batch's count goes on from its own last words",
         {say("Cancelling 3 orders: 0 done"), follow(0), write(0, "Cancelling 3 orders: 1 done", true),
          write(0, "Cancelling 3 orders: 2 done", true)},
         "Cancelling 3 orders: 2 done",
         ""},
        {"a batch's count after a newer message leaves it standing",
         {say("Cancelling 3 orders: 0 done"), follow(0), write(0, "Cancelling 3 orders: 1 done", true),
          say("Refreshed"), write(0, "Cancelling 3 orders: 2 done", false)},
         "Refreshed",
         ""},
        {"of two following one message, the first to write takes it",
         {say("Flatten: 2 waiting"), follow(0), follow(1), write(0, "Closing MSFT", true),
          write(1, "Cancelling NVDA BUY 5", false)},
         "Closing MSFT",
         ""},
        {"a follower's words are a message of their own: an older follower stops there",
         {say(sending), follow(0), write(0, "Closing MSFT", true), follow(1), write(1, "Closed MSFT 20 @ 414.50", true),
          write(0, "No answer to the close of MSFT", false)},
         "Closed MSFT 20 @ 414.50",
         ""},
        {"the words shown, said again, go on as the message shown",
         {say("Not connected"), follow(0), say("Not connected"), write(0, "Connecting…", true)},
         "Connecting…",
         ""},
        {"the same words back after another message are a newer message",
         {say("Refreshed"), follow(0), say("Refreshing…"), say("Refreshed"), write(0, "Cancelled NVDA", false)},
         "Refreshed",
         ""},
        {"a cleared status is a newer message", {say(sending), follow(0), clear(), answer(0, sent, false)}, "", ""},
        {"an alert is drawn over the status, which stays beneath",
         {say("Connected"), alert(rejected)},
         "Connected",
         rejected},
        {"a second alert before the key is kept beside the first",
         {alert(rejected), alert("Order 8 rejected — margin")},
         "",
         rejected + " | Order 8 rejected — margin"},
        {"on the next key the alert reads on as the status", {say("Connected"), alert(rejected), key()}, rejected, ""},
        {"a key without an alert leaves the message and its followers",
         {say(sending), follow(0), key(), answer(0, sent, true)},
         sent,
         ""},
        {"an answer under an alert writes beneath it; the key shows the alert",
         {say(sending), follow(0), alert(rejected), answer(0, sent, true), key()},
         rejected,
         ""},
        {"an alert that became the status on a key is newer than a late answer",
         {say(sending), follow(0), alert(rejected), key(), answer(0, sent, false)},
         rejected,
         ""},
    };
    for (const Sequence& s : sequences) {
        SCOPED_TRACE(s.name);
        StatusLine line;
        std::array<StatusLine::Token, 2> followers{};
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            const Step& step = s.steps[i];
            SCOPED_TRACE(::testing::Message() << "step " << i << " \"" << step.text << "\"");
            auto& token = followers.at(static_cast<std::size_t>(step.who));
            switch (step.op) {
                case Op::Say: (void)line.say(step.text); break;
                case Op::Follow: token = line.token(); break;
                case Op::Write: EXPECT_EQ(line.say_if_current(token, step.text), step.written); break;
                case Op::Answer: {
                    const auto answering = line.answer_to(token);
                    line.say_answer(step.text);
                    EXPECT_EQ(line.text() == step.text, step.written);
                    break;
                }
                case Op::Alert: line.alert(step.text); break;
                case Op::Key: line.key_pressed(); break;
                case Op::Clear: line.clear(); break;
            }
        }
        EXPECT_EQ(line.text(), s.text);
        EXPECT_EQ(line.alert_text(), s.alert);
    }
}

// An answer applied inside another's (an order answered at once from within an answer) is held to
// its own send's words; the outer answer, after it, to the outer send's.
TEST(StatusLine, AnAnswerInsideAnAnswerKeepsEachToItsOwnSend) {
    StatusLine line;
    const StatusLine::Token send = line.say("Sending: sell NVDA ×5 MARKET DAY");
    (void)line.say("Flatten: 1 waiting");
    {
        // A late answer, and inside it one in time.
        const auto late = line.answer_to(send);
        {
            const auto in_time = line.answer_to(line.token());
            line.say_answer("Flatten: 1 done");
            EXPECT_EQ(line.text(), "Flatten: 1 done");
        }
        line.say_answer("Sell NVDA ×5 → 9");
        EXPECT_EQ(line.text(), "Flatten: 1 done");
    }
    {
        // An answer in time, and inside it a late one.
        const auto in_time = line.answer_to(line.token());
        {
            const auto late = line.answer_to(send);
            line.say_answer("Sell NVDA ×5 → 9");
            EXPECT_EQ(line.text(), "Flatten: 1 done");
        }
        line.say_answer("Flatten: 2 done");
        EXPECT_EQ(line.text(), "Flatten: 2 done");
    }
    // Outside any answer it is a plain message.
    line.say_answer("Sell NVDA ×5 → 10");
    EXPECT_EQ(line.text(), "Sell NVDA ×5 → 10");
    // A token never taken follows nothing, not even the status before any message.
    StatusLine fresh;
    StatusLine::Token none = 0;
    EXPECT_FALSE(fresh.say_if_current(none, "Closed MSFT"));
    EXPECT_EQ(fresh.text(), "");
}

}  // namespace
}  // namespace tessmoor::tui::status_line_test
