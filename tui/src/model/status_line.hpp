// The status line at the foot of the screen: one message at a time, and the alert drawn over it.
// Every message said has a token. What follows a message (an order's answer, a batch's progress,
// an action followed to its end) writes only while that message is still the one shown: an older
// action finishing never hides a newer message.
// Every text said, alerted or noted is also kept, with its time, in the message log the messages
// view shows whole: the line shows one message at a time, and may be too narrow for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace tessmoor::tui {

// The last messages the trader was shown or the broker answered, oldest first.
class MessageLog {
public:
    static constexpr std::size_t kKept = 1000;
    struct Entry {
        // Unix milliseconds, UTC.
        std::int64_t at_ms = 0;
        std::string text;
    };
    // Kept as given; an empty text is no message. The oldest goes once kKept are held.
    void add(std::int64_t at_ms, std::string text);
    // In place of the newest message (a countdown's next second); added when there is none.
    void replace_newest(std::int64_t at_ms, std::string text);
    [[nodiscard]] const std::deque<Entry>& entries() const { return entries_; }
    // How many were ever added: grows with every message, also once the oldest go.
    [[nodiscard]] std::uint64_t added() const { return added_; }

private:
    std::deque<Entry> entries_;
    std::uint64_t added_ = 0;
};

class StatusLine {
public:
    using Token = std::uint64_t;

    // A new message in place of whatever is shown; returns its token. The words already shown,
    // said again, go on as the message shown: the trader cannot tell the two apart, and what
    // followed the first may still follow.
    Token say(std::string text);
    // As say, for words that go on the ones shown (a countdown): while nothing came between, the
    // log keeps only the newest of them, so that a long wait never pushes the messages out.
    Token say_again(std::string text);
    // Writes `text` while `follows` is the message shown, and `follows` then names the new
    // words; false once a newer message stands: then the words are kept in the messages only,
    // so that an answer that came after the trader moved on can still be read.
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

    // A message shown elsewhere (on the order form) or too long for the line (a broker's whole
    // answer): kept in the log only.
    void note(std::string text);
    [[nodiscard]] const MessageLog& log() const { return log_; }

private:
    Token put(std::string&& text);
    void keep(std::string text);
    MessageLog log_;
    // The log's count after the last say_again logged: its entry is the newest while they match.
    std::optional<std::uint64_t> again_at_;
    std::string text_;
    std::string alert_;
    // 0 names no message: a token never taken is never current.
    Token token_ = 1;
    std::optional<Token> answering_;
};

}  // namespace tessmoor::tui
