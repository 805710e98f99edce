// What the trader looks at and where: the mode, the selections, the forms and popups, the status.
// Drawing reads it; keys and outcomes write it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "config_form_state.hpp"
#include "confirmation_state.hpp"
#include "messages_scroll.hpp"
#include "order_form_state.hpp"
#include "order_preview.hpp"
#include "selection.hpp"
#include "status_line.hpp"
#include "symbol_search.hpp"

namespace tessmoor::tui {

struct View {
    TableView positions_view;
    TableView orders_view;
    TableView watchlist_view;
    Focus focus = Focus::PositionsTable;
    std::optional<std::string> active_symbol;
    // The status at the foot of the screen, and the alert drawn over it in red.
    StatusLine line;
    // Where the messages view (m) stands in the line's message log.
    MessagesScroll messages;
    Mode mode = Mode::Main;
    OrderForm order_form;
    // The order form's preview and the y/n's: kept across forms, so that an answer to a form
    // since closed is never taken for the next one's.
    OrderPreviewState preview;
    ConfigForm config_form;
    std::size_t switcher_index = 0;
    std::optional<Confirmation> confirmation;
    SymbolSearch search;
    // q or d pressed once while requests were waiting: pressed again, it acts at once.
    std::optional<char32_t> leave_pressed;

    // What belonged to the dropped connection goes: selections, the form, a popup, the active
    // symbol. The focus and the configuration form stay.
    void connection_dropped();
};

}  // namespace tessmoor::tui
