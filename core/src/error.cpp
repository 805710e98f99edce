// Display texts of CoreError.
#include "tessmoor/error.hpp"

namespace tessmoor {

// Turns an error's kind into a fixed prefix before its stored text, and offers a short form that
// falls back to this full text when no brief one is stored.
std::string CoreError::message() const {
    switch (kind_) {
    case Kind::ConfigError: return "config error: " + text_;
    case Kind::LoginFailed: return "login failed: " + text_;
    case Kind::HttpError: return "HTTP error: " + text_;
    case Kind::WebSocketError: return "WebSocket error: " + text_;
    case Kind::JsonError: return "JSON error: " + text_;
    case Kind::IoError: return "IO error: " + text_;
    // These two carry no prefix, so their stored text must read as a whole sentence by itself.
    case Kind::Timeout:
    case Kind::UnknownSymbol: return text_;
    case Kind::Rejected: return "Rejected: " + text_;
    case Kind::LiveAccountGuard: {
        // Unset is tested first, so the optional is dereferenced only when it holds a value; a
        // stored false gives "paperMoney=Some(false)".
        const char* flag = !paper_money_ ? "None" : (*paper_money_ ? "Some(true)" : "Some(false)");
        return "live account guard: account " + text_ + " is not a paper account (paperMoney=" + flag +
               "). Set allow_live = true to trade on live accounts.";
    }
    }
    return text_;
}

std::string CoreError::brief() const {
    // Past this check the prefix is fixed, whatever the kind.
    if (brief_.empty()) return message();
    return "HTTP error: " + brief_;
}

}  // namespace tessmoor
