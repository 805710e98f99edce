// Moves of working orders: each is a replacement ticket built from the order as the screen shows
// it when the move is made, priced with the symbol's tick (asked of the broker once, in the
// background), and sent through the order gate.
#include "order_moves.hpp"

#include <cmath>
#include <functional>

#include "app.hpp"
#include "confirmation.hpp"
#include "debug_log.hpp"
#include "format.hpp"
#include "order_gate.hpp"
#include "order_path.hpp"
#include "requests.hpp"
#include "status_follow.hpp"
#include "tessmoor/trading_rules.hpp"

namespace tessmoor::tui {

namespace {

bool can_replace(App& app) {
    if (!app.session.broker()) {
        app.view.line.say("Not connected");
        return false;
    }
    if (!app.session.broker()->has_protective_orders()) {
        app.view.line.say(fmt("Not available on {}", broker_display_name(app.config.broker.broker_type)));
        return false;
    }
    return true;
}

// The working order the table shows under `key`, or nothing once it has ended or gone.
const Order* working_order(const App& app, const std::string& key) {
    for (const Order* order : visible_orders(app)) {
        if (order_key(*order) != key) continue;
        if (order->status && is_final_status(*order->status)) return nullptr;
        return order;
    }
    return nullptr;
}

std::optional<double> positive(const std::optional<double>& value) {
    if (value && std::isfinite(*value) && *value > 0.0) return value;
    return std::nullopt;
}

// Asks the broker for the symbol's instrument and keeps its price and size steps; `then` runs on
// the screen thread with the answer, whether it came or not.
void ask_steps(App& app, const std::string& symbol, std::function<void(App&)> then) {
    const BrokerHandle broker = app.session.broker();
    const bool started = start_request(
        app, {RequestKind::Other, std::nullopt}, [broker, symbol]() { return broker->get_instrument(symbol); },
        [symbol, then](App& a, const Result<Instrument>& instrument) {
            // Only the broker's own answer is kept; a failed question is asked again next time.
            if (instrument) {
                if (const auto tick = positive(instrument->priceIncrement)) a.session.ticks[symbol] = *tick;
                // An instrument that states no size step trades in whole units.
                a.session.size_steps[symbol] = positive(instrument->quantityIncrement).value_or(1.0);
            }
            then(a);
        });
    if (!started) then(app);
}

// Runs `then` with the symbol's price step as the broker states it: at once when known, else once
// the broker has said (0.01 when it cannot). Whether it can serve is judged against each price.
void with_tick(App& app, const std::string& symbol, std::function<void(App&, double)> then) {
    if (const auto it = app.session.ticks.find(symbol); it != app.session.ticks.end()) return then(app, it->second);
    app.view.line.say(fmt("Asking the broker for the price step of {}…", symbol));
    ask_steps(app, symbol, [symbol, then](App& a) {
        const auto it = a.session.ticks.find(symbol);
        then(a, it != a.session.ticks.end() ? it->second : kDefaultTick);
    });
}

// The step a price moves by: the broker's when it can be one for that price, else the cent with a
// debug line; none when neither can (a price below a cent's worth of steps).
std::optional<double> step_for(double tick, double price, const std::string& key) {
    if (usable_tick(tick, price)) return tick;
    debug_line(fmt("order {}: the broker's price step {} cannot serve a price of {}; the step is {}", key,
                   plain_number(tick), plain_number(price), plain_number(kDefaultTick)));
    if (usable_tick(kDefaultTick, price)) return kDefaultTick;
    return std::nullopt;
}

// The order as it stands, to be sent again under its own id with other prices.
std::optional<OrderTicket> replacement_of(const Order& order, const std::string& source) {
    const auto key = order_key(order);
    const auto side = side_from_text(order.side.value_or(""));
    const auto type = type_from_text(order.type.value_or(""));
    if (!key || !side || !type || !order.instrument || !order.quantity) return std::nullopt;
    OrderTicket ticket;
    ticket.source = source;
    ticket.symbol = *order.instrument;
    ticket.side = *side;
    ticket.type = *type;
    ticket.tif = tif_from_text(order.tif.value_or("")).value_or(TimeInForce::Day);
    ticket.quantity = std::abs(*order.quantity);
    ticket.price = has_limit_price(*type) ? order.limitPrice : std::nullopt;
    ticket.stop_price = has_stop_price(*type) ? order.stopPrice : std::nullopt;
    ticket.replaces = *key;
    ticket.parent_id = order.parentId;
    return ticket;
}

// A move the broker took is said by the order path, naming the order as the table showed it.
void send_move(App& app, OrderTicket ticket, const std::string& what) {
    ticket.moved = what;
    const auto send = [ticket](App& a) {
        submit_ticket(a, ticket, [](App& done, const Result<std::string>& result) {
            if (!result) done.view.line.say(failure_status("Not moved", result.error()));
        });
    };
    if (stop_triggers_at_once(app, ticket)) {
        ask_confirmation(app, fmt("{} triggers at once — send? y/n", describe_ticket(ticket)), send);
        return;
    }
    send(app);
}

// Moves the order `key` by `ticks` once the tick is known, from the order as it then stands.
void move_by_ticks(App& app, const std::string& key, int ticks, const std::string& source) {
    const Order* order = working_order(app, key);
    if (order == nullptr) {
        app.view.line.say(fmt("{} is no longer working", order_named(app, key)));
        return;
    }
    if (type_from_text(order->type.value_or("")) == OrderType::Market) {
        app.view.line.say(fmt("{} is a market order: it has no price to move", order_named(app, key)));
        return;
    }
    with_tick(app, order->instrument.value_or(""), [key, ticks, source](App& a, double tick) {
        const Order* now = working_order(a, key);
        auto ticket = now != nullptr ? replacement_of(*now, source) : std::nullopt;
        if (!ticket) {
            a.view.line.say(fmt("{} is no longer working", order_named(a, key)));
            return;
        }
        std::string moved_to;
        for (std::optional<double>* price : {&ticket->stop_price, &ticket->price}) {
            if (!*price) continue;
            const auto step = step_for(tick, **price, key);
            if (!step) {
                a.view.line.say(fmt("Not moved: {}: the broker's price step {} cannot move a price of {}",
                                    order_named(a, key), plain_number(tick), fmt2(**price)));
                return;
            }
            auto moved = moved_by_ticks(**price, ticks, *step);
            if (!moved) {
                a.view.line.say(fmt("Not moved: {}: {}", order_named(a, key), moved.error()));
                return;
            }
            **price = *moved;
            if (moved_to.empty()) moved_to = fmt2(*moved);
        }
        debug_line(fmt("move order {} by {} ticks to {}", key, ticks, moved_to));
        send_move(a, *ticket, "moved to " + moved_to);
    });
}

}  // namespace

void with_size_step(App& app, const std::string& symbol, std::function<void(App&, std::optional<double>)> then) {
    // A broker that states the size step its orders keep to is asked for it (TWS); elsewhere
    // orders go in whole units.
    if (!app.session.broker() || !app.session.broker()->states_size_steps()) return then(app, std::nullopt);
    if (const auto it = app.session.size_steps.find(symbol); it != app.session.size_steps.end())
        return then(app, it->second);
    app.view.line.say(fmt("Asking the broker for the size step of {}…", symbol));
    ask_steps(app, symbol, [symbol, then](App& a) {
        const auto it = a.session.size_steps.find(symbol);
        then(a, it != a.session.size_steps.end() ? std::optional<double>(it->second) : std::nullopt);
    });
}

OrderTicket priced_to_send(const App& app, OrderTicket ticket) {
    std::optional<double> tick;
    if (const auto it = app.session.ticks.find(ticket.symbol); it != app.session.ticks.end()) tick = it->second;
    for (std::optional<double>* price : {&ticket.price, &ticket.stop_price, &ticket.stop_loss, &ticket.take_profit})
        if (*price) **price = price_to_send(**price, tick);
    return ticket;
}

const Order* working_stop(const App& app, const std::string& symbol) {
    for (const Order* order : visible_orders(app)) {
        if (order->instrument != symbol || (order->status && is_final_status(*order->status))) continue;
        const auto type = type_from_text(order->type.value_or(""));
        if (type == OrderType::Stop || type == OrderType::StopLimit) return order;
    }
    return nullptr;
}

void move_selected_order(App& app, int ticks) {
    if (!can_replace(app)) return;
    const Order* order = selected_order(app);
    const auto key = order != nullptr ? order_key(*order) : std::nullopt;
    if (!key || (order->status && is_final_status(*order->status))) {
        app.view.line.say("Select a working order to move");
        return;
    }
    move_by_ticks(app, *key, ticks, ticks > 0 ? "+" : "-");
}

void move_stop(App& app, const std::string& source, const std::string& symbol, int ticks) {
    if (!can_replace(app)) return;
    const Order* stop = working_stop(app, symbol);
    const auto key = stop != nullptr ? order_key(*stop) : std::nullopt;
    if (!key) {
        app.view.line.say(fmt("No working stop in {}", symbol));
        return;
    }
    if (!app.guards.armed) {
        app.view.line.say(fmt("SAFE: would move {} {} one tick", order_label(*stop), ticks > 0 ? "up" : "down"));
        return;
    }
    move_by_ticks(app, *key, ticks, source);
}

void stop_to_breakeven(App& app, const std::string& source, const std::string& symbol) {
    if (!can_replace(app)) return;
    const Order* stop = working_stop(app, symbol);
    const auto key = stop != nullptr ? order_key(*stop) : std::nullopt;
    if (!key) {
        app.view.line.say(fmt("No working stop in {}", symbol));
        return;
    }
    const Order* entry = stop->parentId ? app.session.known_orders.find(*stop->parentId) : nullptr;
    const auto average = break_even_price(*stop, entry, net_position(app.session.state.positions(), symbol));
    if (!average) {
        if (average.error() == BreakEvenMissing::EntryNotFilled)
            app.view.line.say(fmt("Entry {} of {} has not filled — no break-even price yet",
                                  order_named(app, *stop->parentId), order_label(*stop)));
        else
            app.view.line.say(fmt("No open position in {} to take the break-even price from", symbol));
        return;
    }
    if (!app.guards.armed) {
        app.view.line.say(fmt("SAFE: would move {} to {}", order_label(*stop), fmt2(*average)));
        return;
    }
    with_tick(app, symbol, [key = *key, average = *average, source](App& a, double tick) {
        const Order* now = working_order(a, key);
        auto ticket = now != nullptr ? replacement_of(*now, source) : std::nullopt;
        if (!ticket || !ticket->stop_price) {
            a.view.line.say(fmt("{} is no longer working", order_named(a, key)));
            return;
        }
        const auto step = step_for(tick, average, key);
        const double price = step ? round_to_tick(average, *step) : clean_price(average);
        const double was = *ticket->stop_price;
        // A stop-limit keeps the distance between its trigger and its limit.
        if (ticket->price) ticket->price = price_to_send(*ticket->price + (price - was), step);
        ticket->stop_price = price;
        const std::string what = "moved to break-even " + fmt2(price);
        // Break-even is meant to take risk off: a stop it would put further from the market is
        // said, and sent only on y.
        if (loosens_stop(ticket->side, was, price)) {
            ask_confirmation(a,
                             fmt("Break-even {} is further from the market than {} — move it? y/n", fmt2(price),
                                 order_named(a, key)),
                             [ticket = *ticket, what](App& yes) { send_move(yes, ticket, what); });
            return;
        }
        send_move(a, *ticket, what);
    });
}

}  // namespace tessmoor::tui
