/*
 * Carries a preview request from ask to its end: take puts the broker's figures or error in the
 * lines, expire gives up at the deadline, and follow drops both request and lines once the form
 * holds another order. The request's number and the order itself decide together whether an answer
 * still counts. The caller has to pass in the time and the form's present order, as nothing here
 * reads a clock or the form.
 */
#include "order_preview.hpp"

#include <cmath>
#include <cstdio>

#include "format.hpp"

namespace tessmoor::tui {

namespace {

std::string money(double value, bool sign) {
    char buffer[64];
    // No "-0.00": a change that rounds to nothing reads as nothing.
    if (std::fabs(value) < 0.005) value = 0.0;
    std::snprintf(buffer, sizeof buffer, sign ? "%+.2f" : "%.2f", value);
    return buffer;
}

}  // namespace

std::uint64_t OrderPreviewState::ask(const NewOrder& order, Clock::time_point now, std::chrono::seconds limit) {
    shown_for = order;
    lines = {"Preview: asking the broker…"};
    timeout = limit;
    deadline = now + limit;
    return request.ask(order);
}

bool OrderPreviewState::take(std::uint64_t number, const std::optional<NewOrder>& now_in_form,
                             const Result<OrderPreview>& answer) {
    // The request is told of its answer even with no valid order to show it for; removing the old
    // lines is left to follow.
    if (!now_in_form) {
        (void)request.answered(number);
        return false;
    }
    // A dropped answer returns before the deadline is touched, so a newer request keeps its own
    // time limit.
    if (request.answered(number, *now_in_form) != Latest<NewOrder>::Verdict::Current) return false;
    deadline.reset();
    shown_for = *now_in_form;
    if (answer)
        lines = preview_lines(*answer);
    else
        lines = {preview_unavailable(answer.error().detail())};
    return true;
}

void OrderPreviewState::follow(const std::optional<NewOrder>& now_in_form) {
    if (!shown_for || (now_in_form && *now_in_form == *shown_for)) return;
    request.stop();
    deadline.reset();
    shown_for.reset();
    lines.clear();
}

// The deadline itself counts as late: with a limit of 5 s, a call exactly 5 s after ask expires
// the request. shown_for stays, so the reason remains readable until the form's order changes.
bool OrderPreviewState::expire(Clock::time_point now) {
    if (!deadline || !request.waiting() || now < *deadline) return false;
    request.stop();
    deadline.reset();
    lines = {preview_unavailable("no answer within " + std::to_string(timeout.count()) + " s")};
    return true;
}

void OrderPreviewState::clear() {
    request.stop();
    // Only here is the y/n's request stopped too; follow and expire concern the form's alone.
    confirm.stop();
    deadline.reset();
    shown_for.reset();
    lines.clear();
}

std::vector<std::string> preview_lines(const OrderPreview& p, std::size_t width) {
    std::vector<std::string> parts;
    if (p.init_margin_change) parts.push_back("Initial margin " + money(*p.init_margin_change, true));
    if (p.maint_margin_change) parts.push_back("Maint. margin " + money(*p.maint_margin_change, true));
    if (p.equity_with_loan_after) parts.push_back("Equity with loan after " + money(*p.equity_with_loan_after, false));
    if (p.available_funds) parts.push_back("Available funds " + money(*p.available_funds, false));
    const std::string currency = p.commission_currency.empty() ? std::string() : " " + p.commission_currency;
    // An exact commission wins over a range. Equal bounds, or just one of them, read as a single
    // figure: 1 and 1 give "Commission 1.00".
    if (p.commission)
        parts.push_back("Commission " + money(*p.commission, false) + currency);
    else if (p.commission_min && p.commission_max && *p.commission_min != *p.commission_max)
        parts.push_back("Commission " + money(*p.commission_min, false) + "–" + money(*p.commission_max, false) +
                        currency);
    else if (p.commission_min || p.commission_max)
        parts.push_back("Commission " + money(p.commission_min ? *p.commission_min : *p.commission_max, false) +
                        currency);
    std::vector<std::string> lines;
    std::string line = "Preview:";
    for (const std::string& part : parts) {
        // Parts are never split, and the first stays beside the label even when too wide. At width
        // 78, "Preview: Initial margin +1250.00" is 32 long and "Maint. margin +1000.00" makes it
        // 56; "Equity with loan after 98750.00" would reach 89, so it starts a new line. Sizes are
        // bytes, so the range's dash counts as more than one.
        if (line.size() + 2 + part.size() > width && line != "Preview:") {
            lines.push_back(line);
            line = part;
        } else {
            line += (line == "Preview:" ? " " : "  ") + part;
        }
    }
    if (parts.empty()) line = "Preview: the broker gave no figures";
    lines.push_back(line);
    // The broker's words may hold line breaks and escapes: the screen shows them as one line.
    if (!one_line(p.warning).empty()) lines.push_back("Warning: " + one_line(p.warning));
    return lines;
}

std::string preview_unavailable(const std::string& reason) {
    return "Preview unavailable: " + one_line(reason);
}

}  // namespace tessmoor::tui
