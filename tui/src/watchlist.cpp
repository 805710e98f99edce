// The watchlist's rows, keys, symbol search and the quote events it keeps.
#include "watchlist.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app.hpp"
#include "debug_log.hpp"
#include "format.hpp"
#include "requests.hpp"
#include "term/utf8.hpp"

namespace tessmoor::tui {

namespace {

// The longest text the search takes: no symbol is longer.
constexpr std::size_t kMaxSearchText = kMaxWatchlistSymbolLength;

// Writes the watched symbols back to the file the program read, over the file as it is now: the
// rest of it, whoever edited it meanwhile, stays as it is. `before` is the list the file held as
// far as the program knows; a list changed in the file since is not overwritten. The write is
// queued behind the ones before it: the status says `doing` until the file has the list, then
// `done`, or that it was not saved.
void save_watched(App& app, std::vector<std::string> before, std::string doing, std::string done) {
    StatusLine::Token said = app.view.line.say(doing);
    Config read = app.config;
    read.watchlist.symbols = std::move(before);
    app.jobs.queue(
        app,
        [read = std::move(read), config = app.config, file = app.config_file]() {
            return save_config_keys(read, config, {"watchlist.symbols"}, file);
        },
        [said, done](App& app, const Result<std::vector<std::string>>& written) mutable {
            if (written && written->empty()) {
                // Said unless the trader has moved on to something the status says now.
                app.view.line.say_if_current(said, done);
                return;
            }
            std::string text = written ? fmt("{} — {}", done, conflict_text(*written))
                                       : fmt("{} — not saved: {}", done, written.error().message());
            debug_line(fmt("watchlist: {}", text));
            app.view.line.say(std::move(text));
        },
        [done](App& app) { app.view.line.say(fmt("{} — not saved: the write could not be started", done)); });
}

}  // namespace

// A reference to the live list in the configuration, not a copy: adding or removing a symbol
// changes it and can invalidate iterators and pointers taken from it.
const std::vector<std::string>& watched_symbols(const App& app) {
    return app.config.watchlist.symbols;
}

std::vector<std::string> quote_list(const App& app, const std::optional<std::string>& quoted) {
    std::vector<std::string> out;
    if (quoted && !quoted->empty()) out.push_back(*quoted);
    for (const auto& symbol : watched_symbols(app))
        if (std::find(out.begin(), out.end(), symbol) == out.end()) out.push_back(symbol);
    // Every position is valued from its quote. Last in the list: where the broker's line limit
    // leaves too few lines, the active and the watched symbols keep theirs.
    for (const Position& position : app.session.state.positions()) {
        const auto symbol = position_display_symbol(position);
        if (!symbol || symbol->empty() || !position.quantity || *position.quantity == 0.0) continue;
        if (std::find(out.begin(), out.end(), *symbol) == out.end()) out.push_back(*symbol);
    }
    return out;
}

// Sets the index and the key together, since selected_watched looks at the key before the index.
// An index past the end leaves the present selection as it was.
void select_watched(App& app, std::size_t index) {
    const auto& symbols = watched_symbols(app);
    if (index >= symbols.size()) return;
    app.view.watchlist_view.selected = index;
    app.view.watchlist_view.key = symbols[index];
}

// The key decides when there is one: if its symbol has left the list the answer is null, with no
// fall back to the index, which could now name another row. The pointer leads into the
// configuration's vector, so copy the symbol before changing the list.
const std::string* selected_watched(const App& app) {
    const auto& symbols = watched_symbols(app);
    const TableView& view = app.view.watchlist_view;
    if (view.key) {
        const auto it = std::find(symbols.begin(), symbols.end(), *view.key);
        return it == symbols.end() ? nullptr : &*it;
    }
    if (!view.selected || *view.selected >= symbols.size()) return nullptr;
    return &symbols[*view.selected];
}

void add_watched(App& app, const std::string& symbol) {
    if (symbol.empty()) return;
    auto& symbols = app.config.watchlist.symbols;
    auto it = std::find(symbols.begin(), symbols.end(), symbol);
    if (it != symbols.end()) {
        app.view.line.say(fmt("{} is already in the watchlist", symbol));
    } else if (symbols.size() >= kMaxWatchlistSymbols) {
        app.view.line.say(fmt("Watchlist full: {} symbols — Delete one first", kMaxWatchlistSymbols));
        return;
    } else if (const auto fault = watchlist_symbol_fault(symbol)) {
        // The broker's own text, checked as a symbol in the file is: the next start must read it.
        app.view.line.say(fmt("Not added: the symbol {}", *fault));
        return;
    } else {
        std::vector<std::string> before = symbols;
        symbols.push_back(symbol);
        app.session.quote_gaps.erase(symbol);
        debug_line(fmt("watchlist: added {}", symbol));
        save_watched(app, std::move(before), fmt("Adding {} to the watchlist…", symbol),
                     fmt("Added {} to the watchlist", symbol));
        it = std::find(symbols.begin(), symbols.end(), symbol);
    }
    app.view.focus = Focus::Watchlist;
    select_watched(app, static_cast<std::size_t>(it - symbols.begin()));
    app.view.active_symbol = symbol;
    ask_quotes(app, symbol);
}

void remove_selected_watched(App& app) {
    const std::string* selected = selected_watched(app);
    if (selected == nullptr) {
        app.view.line.say("No watched symbol selected — use ↑↓ to select");
        return;
    }
    auto& symbols = app.config.watchlist.symbols;
    const std::string symbol = *selected;
    const auto index = static_cast<std::size_t>(std::find(symbols.begin(), symbols.end(), symbol) - symbols.begin());
    std::vector<std::string> before = symbols;
    symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(index));
    app.session.quote_gaps.erase(symbol);
    debug_line(fmt("watchlist: removed {}", symbol));
    save_watched(app, std::move(before), fmt("Removing {} from the watchlist…", symbol),
                 fmt("Removed {} from the watchlist", symbol));
    app.view.watchlist_view = TableView{};
    if (symbols.empty()) {
        app.view.focus = Focus::PositionsTable;
    } else {
        // The row that took its place is selected, and its symbol becomes active.
        select_watched(app, std::min(index, symbols.size() - 1));
    }
    // The removed symbol is quoted no longer, unless it is the active one.
    if (app.session.broker()) ask_quotes(app, app.view.active_symbol.value_or(""));
}

// --- quote events --------------------------------------------------------------------------------

void note_quote_unavailable(App& app, const event::QuoteUnavailable& unavailable) {
    using Why = event::QuoteUnavailable::Why;
    if (unavailable.why == Why::Stopped) {
        app.session.quote_gaps.erase(unavailable.symbol);
        return;
    }
    app.session.quote_gaps[unavailable.symbol] = unavailable;
    if (unavailable.why == Why::LineLimit) {
        // Every symbol past the limit says so on its row; the status says it once.
        if (!app.session.line_limit_told)
            app.view.line.say(
                fmt("Market data line limit reached: {} and the symbols after it have no data", unavailable.symbol));
        app.session.line_limit_told = true;
    } else if (unavailable.why == Why::UnknownSymbol) {
        // The row says so; the status keeps what the trader did last.
    } else if (!unavailable.reason.empty() &&
               (!app.view.active_symbol || *app.view.active_symbol == unavailable.symbol)) {
        // The broker refused the symbol's prices: the trader reads why, in the broker's words.
        // Only for the active symbol, the one the quote line and the hotkeys are about: a watched
        // symbol's refusal is on its row, and would otherwise read as the active one's.
        app.view.line.say(fmt("No market data for {}: {}", unavailable.symbol, unavailable.reason));
    }
}

// The last trade wins; without one the midpoint stands in, so bid 10.00 and ask 10.10 give 10.05.
// A single side alone gives no price.
std::optional<double> shown_price(const Quote& quote) {
    if (quote.last) return quote.last;
    if (quote.bid && quote.ask) return (*quote.bid + *quote.ask) / 2.0;
    return std::nullopt;
}

// Reads the quote back from the session's state, so the state must hold the new quote before this
// is called. A quote without a price to show neither extends the trail nor ends a gap.
void note_price(App& app, const std::string& symbol, std::chrono::steady_clock::time_point received) {
    const Quote* quote = app.session.state.quote(symbol);
    if (quote == nullptr) return;
    const std::optional<double> price = shown_price(*quote);
    if (!price) return;
    app.session.trails[symbol].record(*price, received);
    // A price has arrived, so whatever was noted about missing data for this symbol no longer
    // holds.
    if (!app.session.quote_gaps.empty()) app.session.quote_gaps.erase(symbol);
}

namespace {

// The watched symbols the broker has not yet been asked about.
std::vector<std::string> unchecked_instruments(const App& app) {
    std::vector<std::string> unchecked;
    for (const auto& symbol : watched_symbols(app))
        if (!app.session.instruments_checked.contains(symbol)) unchecked.push_back(symbol);
    return unchecked;
}

void take_instrument_checks(App& app, const InstrumentChecks& answers) {
    for (const auto& [symbol, answer] : answers) {
        if (answer) {
            app.session.instruments_checked.insert(symbol);
            // The price step comes with it: a move by a tick needs no question later.
            const auto& step = answer->priceIncrement;
            if (step && std::isfinite(*step) && *step > 0.0) app.session.ticks.emplace(symbol, *step);
            const auto& size = answer->quantityIncrement;
            if (size && std::isfinite(*size) && *size > 0.0) app.session.size_steps.emplace(symbol, *size);
        } else if (answer.error().is_unknown_symbol()) {
            app.session.instruments_checked.insert(symbol);
            note_quote_unavailable(app,
                                   {symbol, answer.error().message(), event::QuoteUnavailable::Why::UnknownSymbol});
        } else {
            // Asked again after the next subscription.
            debug_line(fmt("get_instrument {} failed: {}", symbol, answer.error().message()));
        }
    }
}

}  // namespace

void check_watched_instruments(App& app) {
    const BrokerHandle broker = app.session.broker();
    if (!broker || broker->quotes_report_unknown_symbols() || app.session.instrument_check.waiting()) return;
    std::vector<std::string> unchecked = unchecked_instruments(app);
    if (unchecked.empty()) return;
    const std::uint64_t number = app.session.instrument_check.ask(unchecked);
    const bool started = start_request(
        app, {RequestKind::Quotes, std::nullopt},
        [broker, unchecked]() {
            InstrumentChecks answers;
            for (const auto& symbol : unchecked) answers.emplace_back(symbol, broker->get_instrument(symbol));
            return answers;
        },
        [number](App& done, InstrumentChecks answers) {
            const auto verdict = done.session.instrument_check.answered(number, unchecked_instruments(done));
            if (verdict == Latest<std::vector<std::string>>::Verdict::Stale) return;
            // What the broker said of each symbol stands; symbols watched since are asked about now.
            take_instrument_checks(done, answers);
            if (verdict == Latest<std::vector<std::string>>::Verdict::Moved) check_watched_instruments(done);
        });
    if (!started) app.session.instrument_check.stop();
}

// --- the symbol search ---------------------------------------------------------------------------

void open_symbol_search(App& app) {
    if (!app.session.broker()) {
        app.view.line.say("Not connected");
        return;
    }
    // The numbering goes on from the popup before: a search it left waiting must not pass for
    // this one's when it answers.
    Latest<std::string> asked = std::move(app.view.search.asked);
    asked.stop();
    app.view.search = SymbolSearch{};
    app.view.search.asked = std::move(asked);
    app.view.mode = Mode::SymbolSearch;
}

namespace {

void start_search(App& app) {
    SymbolSearch& search = app.view.search;
    const std::string text(trim(search.text));
    if (text.empty()) {
        search.message = "Type a symbol or a name";
        return;
    }
    if (!app.session.broker()) {
        search.message = "Not connected";
        return;
    }
    const std::uint64_t number = search.asked.ask(text);
    search.message = "Searching…";
    const BrokerHandle broker = app.session.broker();
    const bool started = start_request(
        app, {RequestKind::Quotes, std::nullopt}, [broker, text]() { return broker->search_symbols(text); },
        [text, number](App& done, Result<std::vector<DxTradeSuggest>> found) {
            SymbolSearch& search = done.view.search;
            // Only the newest search is shown: an older one's answer, however late, changes nothing.
            if (search.asked.answered(number) == Latest<std::string>::Verdict::Stale) return;
            if (!found) {
                search.message = failure_status("Search error", found.error());
                return;
            }
            search.found.clear();
            for (const auto& suggest : *found)
                if (suggest.name && !suggest.name->empty()) search.found.push_back(suggest);
            search.searched = text;
            search.chosen = 0;
            if (search.found.empty()) {
                search.message = fmt("No symbol matches {}", text);
                done.view.line.say(search.message);
                return;
            }
            // The symbol typed whole is the likeliest choice.
            for (std::size_t i = 0; i < search.found.size(); ++i)
                if (to_upper(*search.found[i].name) == to_upper(text)) {
                    search.chosen = i;
                    break;
                }
            search.message.clear();
        });
    if (!started) {
        search.asked.stop();
        search.message = "Search error: the request could not be started";
    }
}

}  // namespace

// Enter has two roles: it starts a search, and once hits for the present text are listed it adds
// the chosen one. Editing the text clears the hits, so the next Enter searches again.
void handle_search_key(App& app, const term::KeyEvent& key) {
    SymbolSearch& search = app.view.search;
    switch (key.code) {
        case term::KeyCode::Esc: app.view.mode = Mode::Main; return;
        case term::KeyCode::Up:
            // Wraps at both ends: with three hits, Up from 0 goes to 2 and Down from 2 goes to 0.
            // The empty test also keeps Down from a modulo by zero.
            if (!search.found.empty()) search.chosen = search.chosen == 0 ? search.found.size() - 1 : search.chosen - 1;
            return;
        case term::KeyCode::Down:
            if (!search.found.empty()) search.chosen = (search.chosen + 1) % search.found.size();
            return;
        case term::KeyCode::Backspace:
            pop_last_char(search.text);
            search.found.clear();
            search.message.clear();
            return;
        case term::KeyCode::Enter:
            // Having hits is not enough, because typing does not cancel a running search. Type
            // "AB", press Enter, then add "C" before the answer: the hits for "AB" still arrive,
            // but the texts differ, so Enter searches for "ABC" instead of adding one of them.
            if (!search.found.empty() && search.searched == std::string(trim(search.text))) {
                const std::string symbol = *search.found[std::min(search.chosen, search.found.size() - 1)].name;
                app.view.mode = Mode::Main;
                add_watched(app, symbol);
                return;
            }
            start_search(app);
            return;
        case term::KeyCode::Char:
            // Control characters never reach a symbol.
            if (term::utf8::is_control(key.ch) || search.text.size() >= kMaxSearchText) return;
            search.text += utf8_encode(key.ch);
            search.found.clear();
            search.message.clear();
            return;
        default: return;
    }
}

}  // namespace tessmoor::tui
