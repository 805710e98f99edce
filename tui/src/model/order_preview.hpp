// What the screen shows of an order preview (F3 in the order form, and beside the y/n of an order
// above the value to confirm): which request is the newest, the order it was for, its deadline,
// and the lines of figures or the reason there are none.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "latest.hpp"
#include "tessmoor/broker.hpp"
#include "tessmoor/orders.hpp"

namespace tessmoor::tui {

struct OrderPreviewState {
    using Clock = std::chrono::steady_clock;

    // The form's preview: the newest request wins, and its answer is shown only while the form
    // still holds the order it was asked for.
    Latest<NewOrder> request;
    // The order the lines are about; the lines (figures, "asking", or why there are none).
    std::optional<NewOrder> shown_for;
    std::vector<std::string> lines;
    // When the form stops waiting and says that no answer came.
    std::optional<Clock::time_point> deadline;
    std::chrono::seconds timeout{0};

    // The y/n's preview: numbered on their own, shown only on the question they were asked for.
    Latest<NewOrder> confirm;

    // F3 on `order`: asks anew (an older request's answer is then dropped); returns its number.
    std::uint64_t ask(const NewOrder& order, Clock::time_point now, std::chrono::seconds timeout);
    // The answer to request `number`; `now_in_form` is the order the form holds now (nothing when
    // it is closed or holds no valid order). False when the answer is dropped: an older request's,
    // one given up, or one about an order the form no longer holds.
    bool take(std::uint64_t number, const std::optional<NewOrder>& now_in_form, const Result<OrderPreview>& answer);
    // The form changed: lines about another order go, and the request waiting for them is given up.
    void follow(const std::optional<NewOrder>& now_in_form);
    // Past the deadline with no answer: says so and gives the request up. True when that happened now.
    bool expire(Clock::time_point now);
    // Everything goes (a form opened afresh, the connection dropped).
    void clear();
};

// The figures as the trader reads them, in lines of at most `width` characters: the margin
// changes, the equity with loan after, the funds available, the commission (or its range) and
// the broker's warning, each left out when the broker did not give it.
std::vector<std::string> preview_lines(const OrderPreview& preview, std::size_t width = 78);
// "Preview unavailable: {reason}", the reason on one line.
std::string preview_unavailable(const std::string& reason);

}  // namespace tessmoor::tui
