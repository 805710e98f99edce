// CoreError — the one error type of the trading core — and Result<T>.
// Every fallible operation returns Result<T>; the display text of a CoreError reaches the
// trader unchanged after the caller's own prefix ("Config error: ", "Cancel error: ", ...).
#pragma once

#include <expected>
#include <optional>
#include <string>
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
    };

    static CoreError config(std::string text) { return {Kind::ConfigError, std::move(text)}; }
    static CoreError login_failed(std::string text) { return {Kind::LoginFailed, std::move(text)}; }
    static CoreError http(std::string text) { return {Kind::HttpError, std::move(text)}; }
    static CoreError websocket(std::string text) { return {Kind::WebSocketError, std::move(text)}; }
    // The JSON reader's own message.
    static CoreError json(std::string text) { return {Kind::JsonError, std::move(text)}; }
    // An operating-system I/O error, or a text of the program's own describing one.
    static CoreError io(std::string text) { return {Kind::IoError, std::move(text)}; }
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

    bool operator==(const CoreError&) const = default;

private:
    CoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::optional<bool> paper_money_;
};

template <typename T>
using Result = std::expected<T, CoreError>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected<CoreError>(std::move(e)); }

}  // namespace tessmoor
