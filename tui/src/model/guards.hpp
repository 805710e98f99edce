// The guards that outlive connections: arming, and the per-minute brake over every order sent.
#pragma once

#include <chrono>
#include <optional>

#include "tessmoor/risk.hpp"

#include "order_ticket.hpp"

namespace tessmoor::tui {

struct Guards {
    // Disarmed, a hotkey sends nothing and shows the order it would have sent.
    bool armed = true;
    risk::SendCounter sends;
    // The last ticket the order form sent, and when: the form stays open after a send, so a second
    // Enter would send the same order again.
    struct SentTicket {
        OrderTicket ticket;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<SentTicket> last_form_ticket;
};

}  // namespace tessmoor::tui
