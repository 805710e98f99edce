// The status line follows each trading action from its key to its end: it names the order as the
// trader knows it ("NVDA BUY 5 @ 119.80"), never the broker's id, and says how the action ended once
// the broker's answer or the order's final state on the stream arrives ("Cancelled NVDA BUY 5 @
// 119.80", "Closed MSFT 20 @ 414.50"), or that nothing came by the deadline. An action writes the
// status only while the status still shows that action's last words: a newer action's text, or
// any message that came since, is never overwritten by an older action finishing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "status_line.hpp"
#include "tessmoor/error.hpp"
#include "tessmoor/records.hpp"

namespace tessmoor::tui {

struct App;

struct Followed {
    enum class Kind { Cancel, Close, Move };
    Kind kind = Kind::Cancel;
    std::uint64_t number = 0;
    // Cancel and move: the order's key. Close: the position's symbol.
    std::string key;
    // How the status names it: "NVDA BUY 5 @ 119.80" (cancel, move), "MSFT" (close).
    std::string label;
    // Close: the closing side ("BUY" or "SELL") and the quantity closed.
    std::string side;
    double quantity = 0;
    // Move: what the move did, said once the broker took it ("moved to 119.81").
    std::string what;
    // The status message this action last said (or began with).
    StatusLine::Token said = 0;
    // A time-out its caller says right after the answer, in these words: the action goes on from
    // them once they are shown.
    std::string time_out_words;
    bool answered = false;
    // The answer was a time-out, said when it came; or a close's position is flat already.
    bool timed_out = false;
    bool flat = false;
    // Close: the order the broker's answer names, and the symbol's orders already filled at the
    // key (a fill among the others is the close's).
    std::optional<std::string> order_id;
    std::set<std::string> filled_before;
    std::chrono::steady_clock::time_point deadline;
};

// "NVDA BUY 5 @ 119.80", "NVDA SELL 5 stop 118.00", "NVDA BUY 5 @ 119.90 stop 119.80".
std::string order_label(const Order& order);

// The texts of each stage, by kind.
std::string cancel_started_text(const std::string& label);   // "Cancelling NVDA BUY 5 @ 119.80…"
std::string cancel_answered_text(const std::string& label);  // "Cancelling NVDA BUY 5 @ 119.80"
// The order's final state as the stream reports it: "Cancelled …", or why it did not cancel.
std::string cancel_ended_text(const std::string& label, const std::string& final_status);
std::string closed_text(const std::string& symbol, double quantity, const std::optional<double>& price);
// Answered, but the stream showed no end by the deadline; or no answer at all by then.
std::string unconfirmed_text(const Followed& followed, std::uint32_t seconds);

// Starts following an action whose words are on the status now; returns its number.
// A move of an order supersedes the moves of the same order still followed: the newest says.
std::uint64_t follow_start(App& app, Followed followed);

// The broker's answer to action `number`: a success says so and, for a cancel or a close, waits
// for the stream; a failure ends it, and its caller says the failure (a time-out of a cancel or a
// close still watches the stream, which may yet show the order's end). `order_id`: the order the
// broker's acknowledgement named, which a close's end is known by.
void follow_answered(App& app, std::uint64_t number, const Result<std::string>& result,
                     const std::optional<std::string>& order_id = std::nullopt);

// Once per pass, after the orders and positions are merged: the ends the stream shows, and the
// deadlines that passed.
void follow_statuses(App& app);

// How the status names the order `key`: its label from the orders table, else "the order" (never
// the broker's id).
std::string order_named(const App& app, const std::string& key);

}  // namespace tessmoor::tui
