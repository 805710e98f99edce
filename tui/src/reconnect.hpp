// Coming back by itself: with [broker] auto_reconnect on, a connection whose stream ends is tried
// again after 1 s, 2 s, 4 s … up to 30 s, until it succeeds, the broker refuses the login (or the
// live-account guard refuses the account), or the trader presses d. Nothing is ever sent again by
// a reconnect: only the quotes and the order list are asked for again. A reconnect lands on the
// account the trader was on, or says plainly that it could not; nothing the lost connection was
// still waiting for changes the screen afterwards.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "tessmoor/error.hpp"

namespace tessmoor::tui {

struct App;

struct Reconnecting {
    int attempt = 1;
    std::chrono::steady_clock::time_point lost_at;
    std::chrono::steady_clock::time_point next_try;
    // The account the screen named when the connection was lost: every attempt asks to land on it.
    std::optional<std::string> account_id;
    std::string account_shown;
    // A switch that was still waiting for the broker when the connection went: the trader is told.
    std::optional<std::string> switch_cut;
};

// The last successful reconnect: a connection lost again before it has stayed up for
// kReconnectStable goes on counting attempts from there, so that a broker that drops every
// connection right after accepting it is knocked on every 30 s, not every second.
struct LastReconnect {
    int attempt = 1;
    std::chrono::steady_clock::time_point at;
};
inline constexpr std::chrono::seconds kReconnectStable{60};

// The wait before attempt `attempt` (1-based): 1 s doubling up to 30 s, moved by `jitter` in
// [-1, 1] times a fifth of it, so that many terminals do not knock at the same moment.
std::chrono::milliseconds reconnect_delay(int attempt, double jitter);

// The stream ended while connected (noticed at `now`): let the broker go and plan the first attempt.
void begin_reconnect(App& app, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Once per loop pass: starts the planned attempt when its time `now` has come, else counts down.
void tick_reconnect(App& app, std::chrono::steady_clock::time_point now);

// The planned attempt's failure: a refused login or account stops the retrying at once with its
// own message, anything else plans the next attempt.
void reconnect_failed(App& app, const CoreError& error);

// The attempt succeeded: the quotes and the orders are asked for again.
void reconnect_succeeded(App& app);

// `d` while reconnecting.
void stop_reconnect(App& app);

}  // namespace tessmoor::tui
