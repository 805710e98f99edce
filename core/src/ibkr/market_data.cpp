// Quotes on IBKR: the tickers the connector keeps at TWS for the symbols the trader looks at, the
// tick -> PriceUpdate mapping, and the market-data thread that turns ticks into events.
#include <algorithm>

#include "ibkr/ibkr.hpp"
#include "tessmoor/diag.hpp"

namespace tessmoor::ibkr {

namespace {

// No market-data line free for the ticker.
constexpr int LINE_LIMIT_NOTICE = 101;
// TWS knows no contract of the symbol.
constexpr int NO_SECURITY_DEFINITION = 200;

// Market-data requests of one subscription sent at once; those after them go this far apart.
constexpr std::size_t PACE_FREE_REQUESTS = 10;
constexpr std::chrono::milliseconds PACED_REQUEST_SPACING{50};

// Notices after which TWS sends no prices for the ticker.
bool no_data_notice(int code) {
    return code == 354 || code == 10168 || code == 10089 || code == 10197 || code == 101;
}

// Notices that say the ticker's data is (at least in part) delayed.
bool delayed_notice(int code) {
    return code == 10167 || code == 10090;
}

}  // namespace

std::optional<BrokerEvent> market_data_event(const tws::Message& message, const std::string& symbol) {
    if (const auto* tick = std::get_if<tws::TickPrice>(&message)) {
        if (!tick->price) return std::nullopt;
        const char* side = nullptr;
        switch (tick->tick_type) {
            case tws::tick_type::BID:
            case tws::tick_type::DELAYED_BID: side = "bid"; break;
            case tws::tick_type::ASK:
            case tws::tick_type::DELAYED_ASK: side = "ask"; break;
            case tws::tick_type::LAST:
            case tws::tick_type::DELAYED_LAST: side = "last"; break;
            case tws::tick_type::CLOSE:
            case tws::tick_type::DELAYED_CLOSE: side = "close"; break;
            default: return std::nullopt;
        }
        const double price = *tick->price;
        event::PriceUpdate update;
        update.symbol = symbol;
        update.delayed = tick->tick_type >= tws::tick_type::DELAYED_BID;
        if (side[0] == 'c') {
            // A close is no live price: it neither withdraws a side nor says whether prices are
            // delayed, and without one the change since the close simply is not shown.
            update.delayed.reset();
            if (!quotable_price(price)) return std::nullopt;
            update.close = price;
            return BrokerEvent(std::move(update));
        }
        if (price == NO_PRICE_NOW) {
            // No price for the side now (e.g. no ask outside the session): the one on screen no
            // longer stands, and nothing may be priced from it.
            update.bid_withdrawn = side[0] == 'b';
            update.ask_withdrawn = side[0] == 'a';
            update.last_withdrawn = side[0] == 'l';
            return BrokerEvent(std::move(update));
        }
        if (!quotable_price(price)) {
            diag_line(dropped_price_line(symbol, side, price));
            return std::nullopt;
        }
        if (side[0] == 'b')
            update.bid = price;
        else if (side[0] == 'a')
            update.ask = price;
        else
            update.last = price;
        return BrokerEvent(std::move(update));
    }
    if (const auto* type = std::get_if<tws::MarketDataType>(&message)) {
        event::PriceUpdate update;
        update.symbol = symbol;
        update.delayed =
            type->type == tws::market_data_type::DELAYED || type->type == tws::market_data_type::DELAYED_FROZEN;
        return BrokerEvent(std::move(update));
    }
    if (const auto* notice = std::get_if<tws::ErrorNotice>(&message)) {
        if (delayed_notice(notice->code)) {
            event::PriceUpdate update;
            update.symbol = symbol;
            update.delayed = true;
            return BrokerEvent(std::move(update));
        }
        if (notice->code == NO_SECURITY_DEFINITION)
            return BrokerEvent(
                event::QuoteUnavailable{symbol, notice->text, event::QuoteUnavailable::Why::UnknownSymbol});
        if (no_data_notice(notice->code))
            return BrokerEvent(event::QuoteUnavailable{symbol, notice->text,
                                                       notice->code == LINE_LIMIT_NOTICE
                                                           ? event::QuoteUnavailable::Why::LineLimit
                                                           : event::QuoteUnavailable::Why::Refused});
    }
    return std::nullopt;
}

// --- tickers -----------------------------------------------------------------------------------

std::optional<std::string> IbkrBroker::ticker_symbol(std::int32_t ticker_id) const {
    std::lock_guard lock(tickers_mutex_);
    auto it = tickers_.find(ticker_id);
    if (it == tickers_.end()) return std::nullopt;
    return it->second;
}

std::map<std::int32_t, std::string> IbkrBroker::tickers() const {
    std::lock_guard lock(tickers_mutex_);
    return tickers_;
}

std::vector<std::string> IbkrBroker::take_stopped_symbols() const {
    std::lock_guard lock(tickers_mutex_);
    std::vector<std::string> out;
    for (auto& symbol : stopped_) {
        const bool still_served =
            std::any_of(tickers_.begin(), tickers_.end(), [&](const auto& t) { return t.second == symbol; });
        if (!still_served && std::find(out.begin(), out.end(), symbol) == out.end()) out.push_back(std::move(symbol));
    }
    stopped_.clear();
    return out;
}

void IbkrBroker::forget_ticker(std::int32_t ticker_id) const {
    std::lock_guard lock(tickers_mutex_);
    tickers_.erase(ticker_id);
}

Result<void> IbkrBroker::subscribe_quotes(const std::vector<std::string>& symbols) const {
    auto client = live_client();
    if (!client) return fail(client.error());
    std::vector<std::string> wanted;
    for (const auto& symbol : symbols) {
        if (symbol.empty() || std::find(wanted.begin(), wanted.end(), symbol) != wanted.end()) continue;
        if (wanted.size() == MAX_TICKERS) break;
        wanted.push_back(symbol);
    }
    // The table changes before anything is sent: a tick of a new ticker can come back before the
    // request call returns, and a tick of a cancelled one must already be a stranger. A symbol
    // whose ticker already runs keeps it: its quote goes on moving, and its line stays taken
    // rather than freed and asked for again behind the others.
    std::map<std::int32_t, std::string> fresh;
    std::map<std::int32_t, std::string> old;
    {
        std::lock_guard lock(tickers_mutex_);
        for (auto it = tickers_.begin(); it != tickers_.end();) {
            if (std::find(wanted.begin(), wanted.end(), it->second) == wanted.end()) {
                stopped_.push_back(it->second);
                old.insert(*it);
                it = tickers_.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& symbol : wanted) {
            const bool running =
                std::any_of(tickers_.begin(), tickers_.end(), [&](const auto& t) { return t.second == symbol; });
            if (!running) fresh.emplace((*client)->new_ticker_id(), symbol);
        }
        tickers_.insert(fresh.begin(), fresh.end());
    }
    // TWS takes some fifty messages a second from a client and answers more with error 100 (or a
    // dropped connection): a whole watchlist is asked for at a pace that leaves room for orders.
    std::size_t sent = 0;
    const auto paced = [&] {
        if (++sent > PACE_FREE_REQUESTS) shutdown_->wait_for(PACED_REQUEST_SPACING);
        return !shutdown_->raised();
    };
    for (const auto& [id, symbol] : old) {
        if (!paced()) break;
        if (auto cancelled = (*client)->cancel_mkt_data(id); !cancelled)
            note("cancelling market data for " + symbol + " failed: " + cancelled.error().text);
    }
    for (const auto& [id, symbol] : fresh) {
        if (!paced()) break;
        if (auto requested = (*client)->req_mkt_data(id, stock_contract(symbol)); !requested) {
            {
                // Neither this ticker nor those after it were asked for: none of them runs, and the
                // next subscription asks for their symbols again.
                std::lock_guard lock(tickers_mutex_);
                for (auto it = fresh.find(id); it != fresh.end(); ++it) tickers_.erase(it->first);
            }
            return fail(request_error("subscribe_quotes", requested.error(),
                                      "Failed to request market data for " + symbol + ": "));
        }
    }
    return {};
}

// --- the market-data thread --------------------------------------------------------------------

void market_data_loop(tws::Subscription ticks, const std::shared_ptr<IbkrBroker>& broker,
                      const Sender<BrokerEvent>& events) {
    // A moving quote sends hundreds of ticks a second, and the screen shows them once per pass
    // (100 ms). Taking what has arrived in batches a few milliseconds apart, one PriceUpdate per
    // symbol and batch, keeps this thread and the event channel from waking for every tick
    // without the screen falling behind.
    constexpr auto quote_batch = std::chrono::milliseconds(20);
    const auto idle = broker->timing().order_idle;
    const auto& shutdown = broker->shutdown_flag();
    std::map<std::string, event::PriceUpdate> pending;
    auto flush = [&] {
        for (auto& [symbol, update] : pending)
            if (!events.send(BrokerEvent(std::move(update)))) return false;
        pending.clear();
        return true;
    };
    // The quotes of symbols whose ticker was cancelled stop moving: they leave the screen, after
    // whatever came for them before.
    auto clear_stopped = [&] {
        auto stopped = broker->take_stopped_symbols();
        if (stopped.empty()) return true;
        if (!flush()) return false;
        for (auto& symbol : stopped)
            if (!events.send(
                    BrokerEvent(event::QuoteUnavailable{std::move(symbol), {}, event::QuoteUnavailable::Why::Stopped})))
                return false;
        return true;
    };
    // One message; false once the receiver is gone.
    auto take = [&](const tws::Message& message) {
        std::optional<std::int32_t> id = tws::ticker_of(message);
        const auto* notice = std::get_if<tws::ErrorNotice>(&message);
        if (notice != nullptr) id = notice->id;
        if (!id) return true;
        // Ticks of a ticker that is no longer running (cancelled, or never ours) are dropped.
        // Looked up after the stopped symbols were cleared: a tick that was read just before its
        // ticker was cancelled is sent before that symbol's clearing, never after it.
        std::optional<std::string> symbol = broker->ticker_symbol(*id);
        if (!symbol) return true;
        if (notice != nullptr) {
            note("market data for " + *symbol + ": " + tws::notice_error(*notice).text);
            // After these TWS streams nothing for the ticker: it no longer counts as running, so
            // that asking for the symbol again (a refresh, a line freed) sends a new request.
            if (no_data_notice(notice->code) || notice->code == NO_SECURITY_DEFINITION) broker->forget_ticker(*id);
        }
        auto event = market_data_event(message, *symbol);
        if (!event) return true;
        if (auto* update = std::get_if<event::PriceUpdate>(&*event)) {
            event::PriceUpdate& merged = pending[*symbol];
            merged.symbol = *symbol;
            // Within a batch the later message wins, a withdrawal over a price and a price over a
            // withdrawal alike.
            if (update->bid || update->bid_withdrawn) {
                merged.bid = update->bid;
                merged.bid_withdrawn = update->bid_withdrawn;
            }
            if (update->ask || update->ask_withdrawn) {
                merged.ask = update->ask;
                merged.ask_withdrawn = update->ask_withdrawn;
            }
            if (update->last || update->last_withdrawn) {
                merged.last = update->last;
                merged.last_withdrawn = update->last_withdrawn;
            }
            if (update->close) merged.close = update->close;
            if (update->delayed) merged.delayed = update->delayed;
            return true;
        }
        return flush() && events.send(std::move(*event));
    };
    bool running = true;
    while (running && !shutdown->raised()) {
        if (!clear_stopped()) break;
        auto answer = ticks.next(idle);
        bool taken = false;
        for (;;) {
            if (!answer) {
                // Nothing more waiting (a time-out), or the connection ended.
                if (answer.error().kind != tws::ErrorKind::Timeout) running = false;
                break;
            }
            if (!*answer) {
                running = false;
                break;
            }
            taken = true;
            if (!clear_stopped() || !take(**answer)) {
                running = false;
                break;
            }
            answer = ticks.next(std::chrono::milliseconds(0));
        }
        if (!flush()) break;
        if (running && taken) shutdown->wait_for(quote_batch);
    }
    ticks.close();
    note("market data thread exited");
}

}  // namespace tessmoor::ibkr
