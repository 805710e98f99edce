// The status line at the foot of the screen: one message at a time, and the alert drawn over it.
// Every message said has a token. What follows a message (an order's answer, a batch's progress,
// an action followed to its end) writes only while that message is still the one shown: an older
// action finishing never hides a newer message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessmoor::tui {

class StatusLine {
public:
    using Token = std::uint64_t;

    // A new message in place of whatever is shown; returns its token. The words already shown,
    // said again, go on as the message shown: the trader cannot tell the two apart, and what
    // followed the first may still follow.
    Token say(std::string text);
    // Writes `text` while `follows` is the message shown, and `follows` then names the new
    // words; false, and nothing written, once a newer message stands.
    bool say_if_current(Token& follows, std::string text);
    // The message shown now, and whether `token` is still that message.
    [[nodiscard]] Token token() const { return token_; }
    [[nodiscard]] bool current(Token token) const { return token == token_; }
    // A new message that shows nothing.
    void clear() { say({}); }

    // What the trader must not miss (an order the broker rejected, a position left without its
    // stop): drawn over the status until the next key. A second one before that key is kept in
    // sight beside the first.
    void alert(const std::string& text);
    // The trader has acted: the alert was in sight, and now reads on as the status.
    void key_pressed();

    // While an order's answer is applied: its words replace those of the order's send only while
    // these are still shown (say_answer). Answers inside answers each keep their own send.
    class Answering {
    public:
        Answering(StatusLine& line, Token send);
        ~Answering();
        Answering(const Answering&) = delete;
        Answering& operator=(const Answering&) = delete;

    private:
        StatusLine& line_;
        std::optional<Token> outer_;
    };
    [[nodiscard]] Answering answer_to(Token send) { return Answering(*this, send); }
    // An order's answer: written unless a newer message stands over the send's words. Outside an
    // answer it is a new message.
    void say_answer(std::string text);

    [[nodiscard]] const std::string& text() const { return text_; }
    [[nodiscard]] const std::string& alert_text() const { return alert_; }

private:
    std::string text_;
    std::string alert_;
    // 0 names no message: a token never taken is never current.
    Token token_ = 1;
    std::optional<Token> answering_;
};

}  // namespace tessmoor::tui
