#include "status_follow.hpp"

#include <algorithm>
#include <cmath>

#include "app.hpp"
#include "debug_log.hpp"
#include "format.hpp"
#include "order_gate.hpp"
#include "tessmoor/journal.hpp"
#include "tessmoor/order_status.hpp"
#include "tessmoor/orders.hpp"

namespace tessmoor::tui {

namespace {

using Clock = std::chrono::steady_clock;

// An answer that never comes is given up by the broker's own deadline first; this is only the
// last word should the request itself never return.
constexpr auto kAnswerGrace = std::chrono::seconds(2);

std::uint32_t deadline_s(const App& app) {
    return app.config.broker.request_timeout_s;
}

std::vector<Followed>& followed(App& app) {
    return app.session.followed;
}

Followed* find(App& app, std::uint64_t number) {
    for (Followed& f : followed(app))
        if (f.number == number) return &f;
    return nullptr;
}

void forget(App& app, std::uint64_t number) {
    std::erase_if(followed(app), [number](const Followed& f) { return f.number == number; });
}

// Writes the action's words while the status still shows its last ones; true when written.
bool say(App& app, Followed& f, std::string text) {
    StatusLine& line = app.view.line;
    if (!f.time_out_words.empty() && line.text() == f.time_out_words) {
        f.said = line.token();
        f.time_out_words.clear();
    }
    if (!line.current(f.said)) return false;
    debug_line(fmt("status: {}", text));
    return line.say_if_current(f.said, std::move(text));
}

bool same_side(const std::optional<std::string>& side, const std::string& wanted) {
    return side && to_upper(*side) == wanted;
}

// The fill price of a close: its own order's, once the broker named it, else that of a fill of
// the closing side in the symbol that was not there at the key.
std::optional<double> close_fill_price(const App& app, const Followed& f) {
    const Order* found = nullptr;
    for (const auto& [key, order] : app.session.known_orders) {
        if (order_status_of(order) != OrderStatus::Filled || !order.averagePrice || !std::isfinite(*order.averagePrice))
            continue;
        if (f.order_id && (key == *f.order_id || order.orderId == *f.order_id)) return order.averagePrice;
        if (order.instrument == f.key && same_side(order.side, f.side) && !f.filled_before.contains(key))
            found = &order;
    }
    return found != nullptr ? found->averagePrice : std::nullopt;
}

// The close's own order, named by the broker, has filled.
bool close_order_filled(const App& app, const Followed& f) {
    if (!f.order_id) return false;
    for (const auto& [key, order] : app.session.known_orders)
        if ((key == *f.order_id || order.orderId == *f.order_id) && order_status_of(order) == OrderStatus::Filled)
            return true;
    return false;
}

std::string kind_word(Followed::Kind kind) {
    switch (kind) {
        case Followed::Kind::Cancel: return "cancel";
        case Followed::Kind::Close: return "close";
        case Followed::Kind::Move: break;
    }
    return "move";
}

}  // namespace

std::string order_label(const Order& order) {
    std::string text = order.instrument.value_or("");
    if (order.side && !order.side->empty()) text += " " + to_upper(*order.side);
    if (order.quantity && std::isfinite(*order.quantity)) text += " " + plain_number(std::abs(*order.quantity));
    const auto priced = [](const std::optional<double>& price) { return price && std::isfinite(*price) && *price > 0; };
    if (priced(order.limitPrice)) text += " @ " + fmt2(*order.limitPrice);
    if (priced(order.stopPrice)) text += " stop " + fmt2(*order.stopPrice);
    return text;
}

std::string order_named(const App& app, const std::string& key) {
    const Order* order = app.session.known_orders.find(key);
    std::string label = order != nullptr ? order_label(*order) : std::string();
    return label.empty() ? std::string("the order") : label;
}

std::string cancel_started_text(const std::string& label) {
    return fmt("Cancelling {}…", label);
}

std::string cancel_answered_text(const std::string& label) {
    return fmt("Cancelling {}", label);
}

std::string cancel_ended_text(const std::string& label, const std::string& final_status) {
    if (order_status_of(final_status) == OrderStatus::Cancelled) return fmt("Cancelled {}", label);
    return fmt("Not cancelled: {} is {}", label, final_status);
}

std::string closed_text(const std::string& symbol, double quantity, const std::optional<double>& price) {
    std::string text = fmt("Closed {}", symbol);
    if (quantity > 0) text += " " + plain_number(quantity);
    if (price) text += " @ " + fmt2(*price);
    return text;
}

std::string unconfirmed_text(const Followed& f, std::uint32_t seconds) {
    if (!f.answered)
        return fmt("No answer to the {} of {} after {} s — check the orders table", kind_word(f.kind), f.label,
                   seconds);
    if (f.kind == Followed::Kind::Close)
        return fmt("Close of {} sent, no fill after {} s — check the positions table", f.label, seconds);
    return fmt("Cancel of {} sent, not confirmed after {} s — check the orders table", f.label, seconds);
}

std::uint64_t follow_start(App& app, Followed f) {
    f.number = ++app.session.follows_started;
    f.said = app.view.line.token();
    f.deadline = Clock::now() + std::chrono::seconds(deadline_s(app)) + kAnswerGrace;
    // The newest move of an order is the one whose answer the status says.
    if (f.kind == Followed::Kind::Move)
        std::erase_if(followed(app),
                      [&](const Followed& old) { return old.kind == Followed::Kind::Move && old.key == f.key; });
    if (f.kind == Followed::Kind::Close)
        for (const auto& [key, order] : app.session.known_orders)
            if (order.instrument == f.key && order_status_of(order) == OrderStatus::Filled) f.filled_before.insert(key);
    const std::uint64_t number = f.number;
    followed(app).push_back(std::move(f));
    return number;
}

void follow_answered(App& app, std::uint64_t number, const Result<std::string>& result,
                     const std::optional<std::string>& order_id) {
    Followed* f = find(app, number);
    if (f == nullptr) return;
    if (!result) {
        // The caller says the failure, whatever stands on the status: it must not be missed. An
        // order whose answer timed out may still be live: the stream may yet show its end.
        if (result.error().is_timeout() && f->kind != Followed::Kind::Move) {
            f->answered = true;
            f->timed_out = true;
            f->said = 0;
            f->time_out_words = result.error().message();
            f->deadline = Clock::now() + std::chrono::seconds(deadline_s(app));
            return;
        }
        forget(app, number);
        return;
    }
    f->answered = true;
    f->deadline = Clock::now() + std::chrono::seconds(deadline_s(app));
    switch (f->kind) {
        case Followed::Kind::Cancel: say(app, *f, cancel_answered_text(f->label)); break;
        case Followed::Kind::Close:
            f->order_id = order_id;
            say(app, *f, fmt("Closing {}", f->label));
            break;
        case Followed::Kind::Move:
            say(app, *f, fmt("{} {}", f->label, f->what));
            forget(app, number);
            return;
    }
    follow_statuses(app);
}

void follow_statuses(App& app) {
    if (followed(app).empty()) return;
    const auto now = Clock::now();
    std::vector<std::uint64_t> ended;
    for (Followed& f : followed(app)) {
        if (f.kind == Followed::Kind::Cancel) {
            const Order* order = app.session.known_orders.find(f.key);
            const auto status = order != nullptr ? order_status_of(*order) : std::nullopt;
            if (status && is_final(*status)) {
                say(app, f, cancel_ended_text(f.label, *order->status));
                ended.push_back(f.number);
                continue;
            }
        } else if (f.kind == Followed::Kind::Close) {
            const double left = position_in(app, f.key);
            // A position whose size the screen did not show is closed by its order's fill alone.
            if ((f.quantity > 0 && std::abs(left) < 1e-9) || close_order_filled(app, f)) {
                const auto price = close_fill_price(app, f);
                say(app, f, closed_text(f.label, f.quantity, price));
                if (price) {
                    ended.push_back(f.number);
                    continue;
                }
                // Flat before its fill was listed: the price follows when the fill does.
                f.flat = true;
            }
        }
        if (now < f.deadline) continue;
        // A time-out was said when it came; flat without a listed fill was said as closed.
        if (!f.timed_out && !f.flat) say(app, f, unconfirmed_text(f, deadline_s(app)));
        ended.push_back(f.number);
    }
    for (std::uint64_t number : ended) forget(app, number);
}

}  // namespace tessmoor::tui
