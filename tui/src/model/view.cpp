/*
 * Resets what hung on the connection and returns to the main view, since the popups' state goes
 * too. The preview is cleared in place, which keeps its request objects.
 */
#include "view.hpp"

namespace tessmoor::tui {

void View::connection_dropped() {
    positions_view = TableView{};
    orders_view = TableView{};
    watchlist_view = TableView{};
    search = SymbolSearch{};
    order_form = OrderForm{};
    preview.clear();
    confirmation.reset();
    active_symbol.reset();
    leave_pressed.reset();
    mode = Mode::Main;
    line.say("Disconnected");
}

}  // namespace tessmoor::tui
