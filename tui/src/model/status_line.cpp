#include "status_line.hpp"

#include <chrono>
#include <utility>

namespace tessmoor::tui {

void MessageLog::add(std::int64_t at_ms, std::string text) {
    if (text.empty()) return;
    entries_.push_back({at_ms, std::move(text)});
    ++added_;
    while (entries_.size() > kKept) entries_.pop_front();
}

void MessageLog::replace_newest(std::int64_t at_ms, std::string text) {
    if (entries_.empty() || text.empty()) {
        add(at_ms, std::move(text));
        return;
    }
    entries_.back() = {at_ms, std::move(text)};
}

namespace {
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
}  // namespace

StatusLine::Token StatusLine::say_again(std::string text) {
    if (text == text_) return token_;
    if (again_at_ && *again_at_ == log_.added() && !text.empty())
        log_.replace_newest(now_ms(), text);
    else
        log_.add(now_ms(), text);
    again_at_ = log_.added();
    text_ = std::move(text);
    return ++token_;
}

void StatusLine::keep(std::string text) {
    log_.add(now_ms(), std::move(text));
}

void StatusLine::note(std::string text) {
    keep(std::move(text));
}

StatusLine::Token StatusLine::say(std::string text) {
    return put(std::move(text));
}

// Takes the words by reference: no string is made on the way from the callers below.
StatusLine::Token StatusLine::put(std::string&& text) {
    // The same words said again are the same message: logged once.
    if (text == text_) return token_;
    text_ = std::move(text);
    keep(text_);
    return ++token_;
}

bool StatusLine::say_if_current(Token& follows, std::string text) {
    if (!current(follows)) {
        note(std::move(text));
        return false;
    }
    follows = put(std::move(text));
    return true;
}

void StatusLine::alert(const std::string& text) {
    // Words said a moment ago and now drawn over the status are the same message.
    if (log_.entries().empty() || log_.entries().back().text != text) keep(text);
    alert_ = alert_.empty() ? text : alert_ + " | " + text;
}

void StatusLine::key_pressed() {
    if (alert_.empty()) return;
    // The alert's words are logged already; reading on as the status, they are not a new message.
    std::string text = std::exchange(alert_, {});
    if (text != text_) {
        text_ = std::move(text);
        ++token_;
    }
}

StatusLine::Answering::Answering(StatusLine& line, Token send)
    : line_(line), outer_(std::exchange(line.answering_, send)) {}

StatusLine::Answering::~Answering() {
    line_.answering_ = outer_;
}

void StatusLine::say_answer(std::string text) {
    if (!answering_)
        put(std::move(text));
    else
        say_if_current(*answering_, std::move(text));
}

}  // namespace tessmoor::tui
