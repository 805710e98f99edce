// Moves of working orders: each is a replacement ticket built from the order as the screen shows
// it when the move is made, priced with the symbol's tick (asked of the broker once, in the
// background), and sent through the order gate.
#include "order_moves.hpp"

#include <cmath>
#include <functional>

#include "app.hpp"
#include "debug_log.hpp"
#include "format.hpp"
#include "order_gate.hpp"
#include "order_path.hpp"
#include "requests.hpp"

namespace tessmoor::tui {

namespace {

bool can_replace(App& app) {
    if (!app.session.broker) {
        app.view.status = "Not connected";
        return false;
    }
    if (!app.session.broker->has_protective_orders()) {
        app.view.status = fmt("Not available on {}", broker_display_name(app.config.broker.broker_type));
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

// Runs `then` with the symbol's price step: at once when known, else once the broker has said
// (0.01 when it cannot). The answer is applied on the screen thread like any other.
void with_tick(App& app, const std::string& symbol, std::function<void(App&, double)> then) {
    if (const auto it = app.session.ticks.find(symbol); it != app.session.ticks.end()) return then(app, it->second);
    const BrokerHandle broker = app.session.broker;
    app.view.status = fmt("Asking the broker for the price step of {}…", symbol);
    const bool started =
        start_request(app, {RequestKind::Other, std::nullopt, std::nullopt}, [broker, symbol, then]() -> Outcome {
            auto instrument = broker->get_instrument(symbol);
            std::optional<double> tick;
            if (instrument && instrument->priceIncrement && std::isfinite(*instrument->priceIncrement) &&
                *instrument->priceIncrement > 0.0)
                tick = *instrument->priceIncrement;
            return [symbol, tick, then](App& a) {
                // Only the broker's own answer is kept; a failed question is asked again next time.
                if (tick) a.session.ticks[symbol] = *tick;
                then(a, tick.value_or(kDefaultTick));
            };
        });
    if (!started) then(app, kDefaultTick);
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

void send_move(App& app, const OrderTicket& ticket, const std::string& what) {
    const auto send = [ticket, what](App& a) {
        submit_ticket(a, ticket, [id = *ticket.replaces, what](App& done, const Result<std::string>& result) {
            done.view.status = result ? fmt("Order {} {}", id, what) : failure_status("Not moved", result.error());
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
        app.view.status = fmt("Order {} is no longer working", key);
        return;
    }
    if (order->type == "MARKET") {
        app.view.status = fmt("Order {} is a market order: it has no price to move", key);
        return;
    }
    with_tick(app, order->instrument.value_or(""), [key, ticks, source](App& a, double tick) {
        const Order* now = working_order(a, key);
        auto ticket = now != nullptr ? replacement_of(*now, source) : std::nullopt;
        if (!ticket) {
            a.view.status = fmt("Order {} is no longer working", key);
            return;
        }
        std::string moved_to;
        for (std::optional<double>* price : {&ticket->stop_price, &ticket->price}) {
            if (!*price) continue;
            auto moved = moved_by_ticks(**price, ticks, tick);
            if (!moved) {
                a.view.status = fmt("Not moved: order {}: {}", key, moved.error());
                return;
            }
            **price = *moved;
            if (moved_to.empty()) moved_to = fmt2(*moved);
        }
        debug_line(fmt("move order {} by {} ticks of {} to {}", key, ticks, plain_number(tick), moved_to));
        send_move(a, *ticket, "moved to " + moved_to);
    });
}

}  // namespace

const Order* working_stop(const App& app, const std::string& symbol) {
    for (const Order* order : visible_orders(app)) {
        if (order->instrument != symbol || (order->status && is_final_status(*order->status))) continue;
        if (order->type == "STOP" || order->type == "STOP_LIMIT") return order;
    }
    return nullptr;
}

void move_selected_order(App& app, int ticks) {
    if (!can_replace(app)) return;
    const Order* order = selected_order(app);
    const auto key = order != nullptr ? order_key(*order) : std::nullopt;
    if (!key || (order->status && is_final_status(*order->status))) {
        app.view.status = "Select a working order to move";
        return;
    }
    move_by_ticks(app, *key, ticks, ticks > 0 ? "+" : "-");
}

void move_stop(App& app, const std::string& source, const std::string& symbol, int ticks) {
    if (!can_replace(app)) return;
    const Order* stop = working_stop(app, symbol);
    const auto key = stop != nullptr ? order_key(*stop) : std::nullopt;
    if (!key) {
        app.view.status = fmt("No working stop in {}", symbol);
        return;
    }
    if (!app.guards.armed) {
        app.view.status = fmt("SAFE: would move stop {} {} one tick", *key, ticks > 0 ? "up" : "down");
        return;
    }
    move_by_ticks(app, *key, ticks, source);
}

void stop_to_breakeven(App& app, const std::string& source, const std::string& symbol) {
    if (!can_replace(app)) return;
    const Order* stop = working_stop(app, symbol);
    const auto key = stop != nullptr ? order_key(*stop) : std::nullopt;
    if (!key) {
        app.view.status = fmt("No working stop in {}", symbol);
        return;
    }
    std::optional<double> average;
    for (const Position& position : app.session.state.positions())
        if (position_display_symbol(position) == symbol && position.quantity && *position.quantity != 0.0)
            average = position.costBasis;
    if (!average || !std::isfinite(*average) || *average <= 0.0) {
        app.view.status = fmt("No open position in {} to take the break-even price from", symbol);
        return;
    }
    if (!app.guards.armed) {
        app.view.status = fmt("SAFE: would move stop {} to {}", *key, fmt2(*average));
        return;
    }
    with_tick(app, symbol, [key = *key, average = *average, source](App& a, double tick) {
        const Order* now = working_order(a, key);
        auto ticket = now != nullptr ? replacement_of(*now, source) : std::nullopt;
        if (!ticket || !ticket->stop_price) {
            a.view.status = fmt("Order {} is no longer working", key);
            return;
        }
        const double price = round_to_tick(average, tick);
        // A stop-limit keeps the distance between its trigger and its limit.
        if (ticket->price) ticket->price = round_to_tick(*ticket->price + (price - *ticket->stop_price), tick);
        ticket->stop_price = price;
        send_move(a, *ticket, "moved to break-even " + fmt2(price));
    });
}

}  // namespace tessmoor::tui
