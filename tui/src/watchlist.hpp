// The watchlist: the symbols the trader watches, quoted side by side. Selecting a row makes its
// symbol active; the symbol search adds one and Delete removes one, and either change is written
// back to the configuration file the program read.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tessmoor/events.hpp"
#include "tessmoor/state.hpp"

#include "term/frame.hpp"
#include "term/keys.hpp"

namespace tessmoor::tui {

struct App;

// The watched symbols, in the order the trader keeps them.
const std::vector<std::string>& watched_symbols(const App& app);
// What the broker is to quote: `quoted` (the active symbol, or the order form's) first, then the
// watched symbols, then the symbols of the open positions, each once.
std::vector<std::string> quote_list(const App& app, const std::optional<std::string>& quoted);

void select_watched(App& app, std::size_t index);
// The selected watched symbol, or nothing.
const std::string* selected_watched(const App& app);

// Adds `symbol` to the watchlist (or finds it there), selects it and makes it active; the file is
// written. Removes the selected symbol.
void add_watched(App& app, const std::string& symbol);
void remove_selected_watched(App& app);

// The broker sends no prices for a symbol: why is kept for its row (the line limit, an unknown
// symbol, a refusal) and told in the status, the line limit once per subscription.
void note_quote_unavailable(App& app, const event::QuoteUnavailable& unavailable);
// The price a row and its sparkline stand for: the last trade, else the middle of bid and ask.
std::optional<double> shown_price(const Quote& quote);
// A price of `symbol` was applied: it goes on the symbol's trail and ends the row's gap.
void note_price(App& app, const std::string& symbol, std::chrono::steady_clock::time_point received);
// After a subscription: where the broker's quotes do not say which symbols it does not know, the
// watched symbols not asked about yet are looked up, in the background, once per connection.
void check_watched_instruments(App& app);

void open_symbol_search(App& app);
void handle_search_key(App& app, const term::KeyEvent& key);

// Drawing: the panel in `area`, and the search popup over the screen.
void draw_watchlist(term::Frame& frame, const term::Rect& area, const App& app);
void draw_symbol_search(term::Frame& frame, const App& app);
// The active symbol's sparkline of `width` characters, or nothing without a trail.
std::optional<std::string> active_sparkline(const App& app, std::size_t width);

}  // namespace tessmoor::tui
