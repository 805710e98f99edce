// The broker's rejections and notices on the screen and in the journal.
#include "broker_notes.hpp"

#include "app.hpp"
#include "debug_log.hpp"
#include "format.hpp"
#include "keys.hpp"
#include "order_gate.hpp"

namespace tessmoor::tui {

void note_rejection(App& app, const event::OrderRejected& rejected) {
    if (app.session.journal())
        app.session.journal()->log_rejection(rejected.account_id, rejected.order_id, rejected.reason);
    std::string text;
    if (!rejected.role.empty() && rejected.parent_id) {
        text = fmt("Bracket {}: {} {} rejected — {}", *rejected.parent_id, rejected.role, rejected.order_id,
                   rejected.reason);
        // Only the stop protects the position; without the target it is still protected.
        text += rejected.role == "stop" ? " — position NOT protected" : " — no take profit";
    } else {
        text = fmt("Order {} rejected — {}", rejected.order_id, rejected.reason);
    }
    debug_line(text);
    // A second rejection in the same moment (two legs) keeps the first in sight beside it.
    app.view.line.alert(text);
}

void note_broker_notice(App& app, const event::BrokerNotice& notice) {
    using What = event::BrokerNotice::What;
    debug_line(fmt("broker notice: {}", notice.text));
    switch (notice.what) {
        case What::LinkLost:
            app.session.broker_link_lost = notice.text;
            app.view.line.say(
                fmt("TWS has lost its connection to IB ({}) — orders are refused until it is back", notice.text));
            return;
        case What::LinkRestored:
            app.session.broker_link_lost.reset();
            app.view.line.say(fmt("TWS is connected to IB again ({})", notice.text));
            return;
        case What::LinkRestoredDataLost:
            app.session.broker_link_lost.reset();
            app.view.line.say(
                fmt("TWS is connected to IB again ({}) — orders and quotes asked for again", notice.text));
            // TWS dropped its subscriptions: the quotes are asked for anew, and the orders listed.
            app.session.subscription.forget();
            app.session.quoted_symbol.reset();
            request_orders_again(app, "after the link to IB came back");
            return;
        case What::RateExceeded:
            app.view.line.say(
                fmt("TWS refused messages sent too fast ({}) — press r to see what it holds", notice.text));
            return;
    }
}

}  // namespace tessmoor::tui
