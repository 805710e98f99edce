// CoreError — the one error type of the trading core — and Result<T>.
// Every fallible operation returns Result<T>; the display text of a CoreError reaches the
// trader unchanged after the caller's own prefix ("Config error: ", "Cancel error: ", ...).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tessmoor {

class CoreError {
public:
    enum class Kind {
        ConfigError,
        LoginFailed,
        HttpError,
        WebSocketError,
        JsonError,
        IoError,
        LiveAccountGuard,
        Timeout,
        UnknownSymbol,
        Rejected,
    };

    static CoreError config(std::string text) { return {Kind::ConfigError, std::move(text)}; }
    static CoreError login_failed(std::string text) { return {Kind::LoginFailed, std::move(text)}; }
    static CoreError http(std::string text) { return {Kind::HttpError, std::move(text)}; }
    // An HTTP error whose whole text (a URL, a body) is too long to read at a glance: `brief` is
    // what the status line shows after "HTTP error: "; the journal and the messages keep the whole.
    static CoreError http(std::string text, std::string brief) {
        CoreError e{Kind::HttpError, std::move(text)};
        e.brief_ = std::move(brief);
        return e;
    }
    static CoreError websocket(std::string text) { return {Kind::WebSocketError, std::move(text)}; }
    // The JSON reader's own message.
    static CoreError json(std::string text) { return {Kind::JsonError, std::move(text)}; }
    // An operating-system I/O error, or a text of the program's own describing one.
    static CoreError io(std::string text) { return {Kind::IoError, std::move(text)}; }
    // A request the peer did not answer within its deadline. The text is the whole message the
    // trader reads, with no prefix: the outcome is unknown, which is neither success nor rejection.
    static CoreError timeout(std::string text) { return {Kind::Timeout, std::move(text)}; }
    // The time-out of an operation that may have reached the broker (placing or closing): its
    // outcome is unknown and nothing is re-sent.
    static CoreError order_outcome_unknown(std::chrono::milliseconds deadline) {
        return timeout("Order outcome unknown after " + seconds_text(deadline) + " s \u2014 check the orders table");
    }
    // The time-out of any other operation, e.g. "cancel_order timed out after 30 s".
    static CoreError timed_out(std::string_view operation, std::chrono::milliseconds deadline) {
        return timeout(std::string(operation) + " timed out after " + seconds_text(deadline) + " s");
    }
    // "30" for 30 s, "0.25" for 250 ms (tests use short deadlines).
    static std::string seconds_text(std::chrono::milliseconds deadline) {
        auto ms = deadline.count();
        std::string text = std::to_string(ms / 1000);
        if (auto rest = ms % 1000; rest != 0) {
            std::string frac = std::to_string(1000 + rest).substr(1);
            while (frac.back() == '0') frac.pop_back();
            text += "." + frac;
        }
        return text;
    }
    bool is_timeout() const noexcept { return kind_ == Kind::Timeout; }
    // The broker answered that it knows no instrument of that symbol; the text says so whole.
    static CoreError unknown_symbol(std::string text) { return {Kind::UnknownSymbol, std::move(text)}; }
    bool is_unknown_symbol() const noexcept { return kind_ == Kind::UnknownSymbol; }
    // The broker answered the order and refused it; `reason` is the broker's own words. The text
    // reads "Rejected: {reason}", with no prefix: the order is not live, and nothing is re-sent.
    static CoreError rejected(std::string reason) { return {Kind::Rejected, std::move(reason)}; }
    // As above, with the broker's whole answer the reason was read from (an HTTP status, a body).
    static CoreError rejected(std::string reason, std::string answer) {
        CoreError e{Kind::Rejected, std::move(reason)};
        e.answer_ = std::move(answer);
        return e;
    }
    // The broker's whole answer behind a rejection's reason; empty when the reason is all of it.
    const std::string& answer() const noexcept { return answer_; }
    bool is_rejected() const noexcept { return kind_ == Kind::Rejected; }
    static CoreError live_account_guard(std::string account, std::optional<bool> paper_money) {
        CoreError e{Kind::LiveAccountGuard, std::move(account)};
        e.paper_money_ = paper_money;
        return e;
    }

    Kind kind() const noexcept { return kind_; }
    // The payload text (for LiveAccountGuard: the account id).
    const std::string& detail() const noexcept { return text_; }
    // Only meaningful for LiveAccountGuard.
    std::optional<bool> paper_money() const noexcept { return paper_money_; }

    // The display text, e.g. "config error: Cannot determine APPDATA directory".
    std::string message() const;
    // The display text in short where the error has a short form, else the display text.
    std::string brief() const;

    bool operator==(const CoreError&) const = default;

private:
    CoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::optional<bool> paper_money_;
    std::string brief_;
    std::string answer_;
};

template <typename T>
using Result = std::expected<T, CoreError>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<CoreError> fail(CoreError e) {
    return std::unexpected<CoreError>(std::move(e));
}

}  // namespace tessmoor
