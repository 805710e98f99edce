// TradingState::apply — the rules that decide which account's data the trader sees: snapshots
// replace the current account's lists, data for other accounts is dropped, and data that arrives
// before the broker has said which account is current waits in the pending maps.
#include "tessmoor/state.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

#include "tessmoor/diag.hpp"
#include "tessmoor/records_json.hpp"

namespace tessmoor {

namespace {

// Asked before each diagnostic line is put together, so the rendering of ids, lists and JSON costs
// nothing while the state module's diagnostics are off.
bool state_diag() {
    return diag_enabled(DiagModule::State);
}

const char* bool_text(bool value) {
    return value ? "true" : "false";
}

// Copies the id out, so the result stays good after the account it came from is replaced; no
// account gives nullopt, which compares unequal to any id.
std::optional<std::string> account_id_of(const std::optional<DxTradeAccount>& account) {
    if (!account) return std::nullopt;
    return account->id;
}

// An absent object renders as None and an empty one as Some({}), so the log tells the two apart.
std::string render_additional_fields(const OptionalJsonObject& fields) {
    if (!fields) return "None";
    std::string out = "Some({";
    bool first = true;
    for (const auto& [key, value] : *fields) {
        if (!first) out += ", ";
        first = false;
        out += quoted(key);
        out += ": ";
        // Indent -1 keeps the value on one line. The replace handler swaps invalid UTF-8 for the
        // replacement character; the default handler would throw, and a log line must not stop the
        // event from being applied.
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    out += "})";
    return out;
}

// Positions without a symbol take the symbol of the instrument their key names.
void fill_symbols(std::vector<Position>& positions, const std::vector<Instrument>& instruments) {
    for (auto& position : positions) {
        // A symbol already present is kept, and a position whose key names no instrument is left
        // as it is.
        if (position.symbol || !position.positionKey || !position.positionKey->instrumentId) continue;
        const std::string& wanted = *position.positionKey->instrumentId;
        for (const auto& instrument : instruments) {
            // Instruments without an id can match nothing. The first match ends the search, and a
            // position whose instrument is not in the list keeps no symbol.
            if (instrument.id && *instrument.id == wanted) {
                position.symbol = instrument.symbol;
                break;
            }
        }
    }
}

template <typename T>
T take(T& value) {
    // The parameter is a reference, so a plain return would copy. The source is left moved-from:
    // the caller must discard or refill it, as the Accounts branch does by clearing the pending
    // maps.
    return std::move(value);
}

}  // namespace

std::string dropped_price_line(std::string_view symbol, std::string_view side, double price) {
    // The message spells the bound out as text, so changing the constant without changing the
    // message fails to compile.
    static_assert(kMaxQuotePrice == 1e9, "the line names the bound");
    return "[quotes] dropped " + std::string(side) + " " + render_number(price) + " of " + std::string(symbol) +
           ": not a price (finite, above 0, at most 1e9)";
}

std::optional<std::string> TradingState::current_account_id() const {
    return account_id_of(current_account_);
}

// An empty id stands for whichever account is current, and with no current account every id
// matches. Branches that must not accept data that early test current_account_ themselves before
// calling this.
bool TradingState::matches_current(std::string_view account_id) const {
    return account_id.empty() || !current_account_ || current_account_->id == account_id;
}

// The pointer leads into the state's own storage: null when the symbol has no quote, and not to be
// kept across apply, since a QuoteUnavailable event erases the entry.
const Quote* TradingState::quote(const std::string& symbol) const {
    auto it = quotes_.find(symbol);
    return it == quotes_.end() ? nullptr : &it->second;
}

// The time of the last update that carried a bid, ask or last. A quote made from a previous close
// alone exists but has no time here, so its age is unknown.
std::optional<TradingState::Clock::time_point> TradingState::quote_received(const std::string& symbol) const {
    auto it = quote_received_.find(symbol);
    if (it == quote_received_.end()) return std::nullopt;
    return it->second;
}

void TradingState::apply(const BrokerEvent& event) {
    // Works on a copy, because the rvalue overload moves lists and strings out of the event it is
    // given.
    apply(BrokerEvent(event));
}

void TradingState::apply(BrokerEvent&& event, Clock::time_point received) {
    // The event is visited as an rvalue, so each branch may move from its members. A return inside
    // a branch ends the handling of that event only.
    std::visit(
        [this, received](auto&& e) {
            using E = std::decay_t<decltype(e)>;

            if constexpr (std::is_same_v<E, event::Accounts>) {
                const auto old_id = current_account_id();
                const auto new_id = account_id_of(e.current);
                if (state_diag()) {
                    diag_line("[state] ACCOUNTS: old_current=" + render_opt(old_id) + " new_current=" +
                              render_opt(new_id) + " available=" + std::to_string(e.available.size()));
                }
                // Going from no account to a first one counts as a change too. A repeated Accounts
                // event for the same account skips this block and keeps its lists, metrics and P&L
                // figures.
                if (old_id != new_id) {
                    metrics_.reset();
                    if (new_id) {
                        // Copied, not moved: the cache keeps its entry for the next time this
                        // account becomes current.
                        if (auto it = metrics_cache_.find(*new_id); it != metrics_cache_.end()) metrics_ = it->second;
                    }
                    positions_.clear();
                    orders_.clear();
                    position_pnl_.clear();
                    if (state_diag()) {
                        diag_line(std::string("[state] Account changed — metrics_cached=") +
                                  bool_text(metrics_.has_value()));
                    }
                }
                // Replaced only after the old and new ids were compared, and before the buffers
                // are looked up by the new id.
                current_account_ = std::move(e.current);
                accounts_ = std::move(e.available);
                if (current_account_) {
                    const std::string& id = current_account_->id;
                    if (auto it = pending_positions_.find(id); it != pending_positions_.end()) {
                        auto buffered = take(it->second);
                        // Symbols are filled in when the buffer is applied, not when it was
                        // stored, so instruments that arrived in between are used.
                        fill_symbols(buffered, instruments_);
                        if (state_diag()) {
                            diag_line("[state] Applying " + std::to_string(buffered.size()) +
                                      " buffered positions for account " + id);
                        }
                        positions_ = std::move(buffered);
                    }
                    if (auto it = pending_orders_.find(id); it != pending_orders_.end()) {
                        auto buffered = take(it->second);
                        if (state_diag()) {
                            diag_line("[state] Applying " + std::to_string(buffered.size()) +
                                      " buffered orders for account " + id);
                        }
                        orders_ = std::move(buffered);
                    }
                }
                // Buffers of the accounts that did not become current go too; from here on their
                // reports would be dropped anyway.
                pending_positions_.clear();
                pending_orders_.clear();

            } else if constexpr (std::is_same_v<E, event::AccountSwitched>) {
                const auto old_id = current_account_id();
                if (state_diag()) {
                    diag_line("[state] ACCOUNT_SWITCHED: old=" + render_opt(old_id) + " new=" + e.account_id);
                }
                const DxTradeAccount* found = nullptr;
                for (const auto& account : accounts_) {
                    if (account.id == e.account_id) {
                        found = &account;
                        break;
                    }
                }
                // An account that is not in the list changes nothing: the current account and its
                // data stay.
                if (!found) {
                    if (state_diag()) {
                        diag_line("[state] ACCOUNT_SWITCHED: account " + e.account_id + " not found in accounts list");
                    }
                    return;
                }
                // Must be worked out from old_id, taken before the assignment below. A switch to
                // the account already current keeps its positions, orders and P&L figures.
                const bool same = old_id && *old_id == e.account_id;
                current_account_ = *found;
                metrics_.reset();
                if (auto it = metrics_cache_.find(e.account_id); it != metrics_cache_.end()) metrics_ = it->second;
                if (!same) {
                    positions_.clear();
                    orders_.clear();
                    position_pnl_.clear();
                }
                if (state_diag()) {
                    diag_line("[state] Switched to account " + e.account_id + ", same=" + bool_text(same) +
                              ", metrics_cached=" + bool_text(metrics_.has_value()));
                }

            } else if constexpr (std::is_same_v<E, event::AccountMetrics>) {
                const bool matches = matches_current(e.account_id);
                if (state_diag()) {
                    diag_line("[state] ACCOUNT_METRICS accountId=" + quoted(e.account_id) +
                              " current=" + render_opt(current_account_id()) + " matches=" + bool_text(matches));
                }
                // Cached before the match is tested, so metrics of an account not shown are ready
                // when the trader switches to it. It has to be a copy, as the metrics may be moved
                // out below. Without an id there is no key to store them under.
                if (!e.account_id.empty()) metrics_cache_[e.account_id] = e.metrics;
                if (matches) {
                    if (state_diag()) {
                        diag_line("[state] Metrics values: equity=" + render_opt(e.metrics.equity) + " bp=" +
                                  render_opt(e.metrics.stockBuyingPower) + " openPl=" + render_opt(e.metrics.openPl) +
                                  " dayRpl=" + render_opt(e.metrics.dayClosedPl));
                    }
                    metrics_ = std::move(e.metrics);
                }

            } else if constexpr (std::is_same_v<E, event::Orders>) {
                if (!current_account_ && !e.account_id.empty()) {
                    // Each report is a whole list, so a later one for the same account replaces
                    // the one waiting.
                    pending_orders_[e.account_id] = std::move(e.orders);
                } else if (matches_current(e.account_id)) {
                    orders_ = std::move(e.orders);
                }

            } else if constexpr (std::is_same_v<E, event::Positions>) {
                if (!current_account_ && !e.account_id.empty()) {
                    pending_positions_[e.account_id] = std::move(e.positions);
                } else if (matches_current(e.account_id)) {
                    // Needs to run before the move, while the event still owns the list.
                    fill_symbols(e.positions, instruments_);
                    positions_ = std::move(e.positions);
                    // The figures of a position that went go with it.
                    std::erase_if(position_pnl_, [this](const auto& entry) {
                        // Figures are keyed by position id and kept only while a listed position
                        // has that uid. With figures for A and B and a new list holding only B,
                        // the entry for A is erased.
                        return std::none_of(positions_.begin(), positions_.end(),
                                            [&](const Position& p) { return p.uid && *p.uid == entry.first; });
                    });
                }

            } else if constexpr (std::is_same_v<E, event::Instruments>) {
                for (auto& instrument : e.instruments) {
                    if (state_diag()) {
                        diag_line("[state] INSTRUMENT sym=" + render_opt(instrument.symbol) +
                                  " additionalFields=" + render_additional_fields(instrument.additionalFields));
                    }
                    bool replaced = false;
                    for (auto& known : instruments_) {
                        // A known symbol is overwritten in place, so the list keeps its order and
                        // holds no second entry for it.
                        if (known.symbol == instrument.symbol) {
                            known = std::move(instrument);
                            replaced = true;
                            break;
                        }
                    }
                    // The flag matters here: after a replacement the instrument has been moved
                    // from and must not be appended.
                    if (!replaced) instruments_.push_back(std::move(instrument));
                }

            } else if constexpr (std::is_same_v<E, event::PriceUpdate>) {
                if (state_diag()) {
                    std::string line = "[state] PRICE_UPDATE symbol=" + e.symbol + " bid=" + render_opt(e.bid) +
                                       " ask=" + render_opt(e.ask) + " last=" + render_opt(e.last);
                    if (e.close) line += " close=" + render_opt(e.close);
                    if (e.bid_withdrawn) line += " bid_withdrawn";
                    if (e.ask_withdrawn) line += " ask_withdrawn";
                    if (e.last_withdrawn) line += " last_withdrawn";
                    diag_line(line);
                }
                auto it = quotes_.find(e.symbol);
                const bool priced = e.bid || e.ask || e.last;
                // A marker or a withdrawal alone creates no quote: there is nothing yet to show it on.
                // The previous close is kept even when it comes before any price.
                if (it == quotes_.end() && !priced && !e.close) return;
                if (it == quotes_.end()) it = quotes_.emplace(e.symbol, Quote{}).first;
                // Only a price renews the time; a withdrawal or a close must not make an old quote
                // look fresh to an age check. The symbol is moved out here, so it cannot be used
                // further down.
                if (priced) quote_received_[std::move(e.symbol)] = received;
                Quote& q = it->second;
                // A price wins over a withdrawal in the same update, and a side with neither stays
                // as it was: with 10.00 bid and 10.02 ask, an update of only bid 10.01 leaves the
                // ask at 10.02.
                if (e.bid) {
                    q.bid = e.bid;
                    q.bid_withdrawn = false;
                } else if (e.bid_withdrawn) {
                    q.bid.reset();
                    // The flag separates a bid taken away from one never seen: price_to_trade
                    // falls back to the last price only when the side is not marked withdrawn.
                    q.bid_withdrawn = true;
                }
                if (e.ask) {
                    q.ask = e.ask;
                    q.ask_withdrawn = false;
                } else if (e.ask_withdrawn) {
                    q.ask.reset();
                    q.ask_withdrawn = true;
                }
                if (e.last)
                    q.last = e.last;
                else if (e.last_withdrawn)
                    q.last.reset();
                if (e.close) q.close = e.close;
                // An update that does not say whether it is delayed keeps the earlier setting.
                if (e.delayed) q.delayed = *e.delayed;

            } else if constexpr (std::is_same_v<E, event::ShortLocateDestinations>) {
                if (state_diag()) diag_line("[state] SHORT_LOCATE_DESTINATIONS: " + render_list(e.destinations));
                short_locate_destinations_ = std::move(e.destinations);

            } else if constexpr (std::is_same_v<E, event::QuoteUnavailable>) {
                if (state_diag()) diag_line("[state] QUOTE_UNAVAILABLE symbol=" + e.symbol + " reason=" + e.reason);
                quotes_.erase(e.symbol);
                // Erased together with the quote, otherwise a receive time would outlive the
                // prices it belongs to.
                quote_received_.erase(e.symbol);

            } else if constexpr (std::is_same_v<E, event::PositionPnl>) {
                // Unlike orders and positions, these figures are not buffered: without a current
                // account they are dropped. An empty position id could not be looked up later.
                if (!current_account_ || e.position_id.empty() || !matches_current(e.account_id)) return;
                // The key is still intact here: std::move is only a cast, and the members are
                // moved by the assignment, after the entry has been found.
                position_pnl_[e.position_id] = std::move(e);

            } else if constexpr (std::is_same_v<E, event::StreamIdle>) {
                // Only tells the stream thread that the application still listens.
            }
        },
        std::move(event));
}

// Null when no figures are held for the position; the pointer ends with the entry, which a new
// positions list or an account change can erase.
const event::PositionPnl* TradingState::position_pnl(const std::string& position_id) const {
    const auto it = position_pnl_.find(position_id);
    return it == position_pnl_.end() ? nullptr : &it->second;
}

}  // namespace tessmoor
