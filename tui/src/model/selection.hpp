// Where the trader is on the screen: the mode (the main view or a popup), the focused table, and
// each table's selection and scroll position.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tessmoor::tui {

enum class Focus { PositionsTable, OrdersTable, Watchlist };
enum class Mode { Main, OrderEntry, AccountSwitcher, Configuration, Confirm, SymbolSearch, Messages };

// Selection and scroll position of one table. The selection is a row's key (an order's key, a
// position's key): rows move when the broker's lists change, and the selected row must stay the
// row the trader chose, or nothing once it has gone. `selected` is where that row stands now,
// brought up to date before every draw. The offset is where drawing last scrolled to, so that the
// selection moves inside the visible rows before the table scrolls; drawing updates it.
struct TableView {
    std::optional<std::size_t> selected;
    std::optional<std::string> key;
    mutable std::size_t offset = 0;
};

}  // namespace tessmoor::tui
