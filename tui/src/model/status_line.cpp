#include "status_line.hpp"

#include <utility>

namespace tessmoor::tui {

StatusLine::Token StatusLine::say(std::string text) {
    if (text != text_) {
        text_ = std::move(text);
        ++token_;
    }
    return token_;
}

bool StatusLine::say_if_current(Token& follows, std::string text) {
    if (!current(follows)) return false;
    follows = say(std::move(text));
    return true;
}

void StatusLine::alert(const std::string& text) {
    alert_ = alert_.empty() ? text : alert_ + " | " + text;
}

void StatusLine::key_pressed() {
    if (!alert_.empty()) say(std::exchange(alert_, {}));
}

StatusLine::Answering::Answering(StatusLine& line, Token send)
    : line_(line), outer_(std::exchange(line.answering_, send)) {}

StatusLine::Answering::~Answering() {
    line_.answering_ = outer_;
}

void StatusLine::say_answer(std::string text) {
    if (!answering_)
        say(std::move(text));
    else
        say_if_current(*answering_, std::move(text));
}

}  // namespace tessmoor::tui
