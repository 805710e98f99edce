// Contract lookup: symbol search and instrument details.
#include <charconv>
#include <cmath>

#include "ibkr/ibkr.hpp"

namespace tessmoor::ibkr {

// Matches the code exactly, case included. A code outside the table stays visible in the result:
// XYZ gives Other("XYZ").
std::string security_type_name(std::string_view code) {
    static const std::pair<std::string_view, const char*> names[] = {
        {"STK", "Stock"},      {"OPT", "Option"},      {"FUT", "Future"},    {"IND", "Index"}, {"FOP", "FuturesOption"},
        {"CASH", "ForexPair"}, {"BAG", "Spread"},      {"WAR", "Warrant"},   {"BOND", "Bond"}, {"CMDTY", "Commodity"},
        {"NEWS", "News"},      {"FUND", "MutualFund"}, {"CRYPTO", "Crypto"}, {"CFD", "CFD"},
    };
    for (const auto& [tws_code, name] : names)
        if (code == tws_code) return name;
    return "Other(\"" + std::string(code) + "\")";
}

DxTradeSuggest to_suggest(const tws::ContractDescription& d) {
    DxTradeSuggest s;
    s.id = std::to_string(d.con_id);
    s.name = d.symbol;
    if (!d.description.empty()) s.description = d.description;
    s.type = security_type_name(d.sec_type);
    return s;
}

Instrument to_instrument(const tws::ContractDetails& d) {
    Instrument i;
    i.id = std::to_string(d.contract.con_id);
    i.symbol = d.contract.symbol;
    // contractData carries no description text of its own: the long name stands in for it.
    i.description = d.long_name;
    i.type = security_type_name(d.contract.sec_type);
    i.currency = d.contract.currency;
    if (!d.trading_hours.empty()) {
        std::string joined;
        for (const auto& entry : d.trading_hours) {
            if (!joined.empty()) joined += "; ";
            joined += entry;
        }
        i.tradingHours = joined;
    }
    // Passed on as TWS states them; whoever uses them judges whether they can serve.
    if (std::isfinite(d.min_tick) && d.min_tick > 0.0) i.priceIncrement = d.min_tick;
    // The size step an order must keep to: the increment, or the minimum size when that is larger.
    std::optional<double> step;
    for (const auto& value : {d.size_increment, d.min_size})
        if (value && std::isfinite(*value) && *value > 0.0 && (!step || *value > *step)) step = *value;
    if (step) i.quantityIncrement = step;
    const std::string& m = d.contract.multiplier;
    if (!m.empty()) {
        double value = 0.0;
        auto [end, ec] = std::from_chars(m.data(), m.data() + m.size(), value, std::chars_format::general);
        if (ec == std::errc{} && end == m.data() + m.size()) i.multiplier = value;
    }
    return i;
}

Result<std::vector<DxTradeSuggest>> IbkrBroker::search_symbols(const std::string& query) const {
    auto client = live_client();
    if (!client) return fail(client.error());
    auto request = (*client)->req_matching_symbols(query);
    if (!request) return fail(request_error("search_symbols", request.error(), "Symbol search failed: "));
    // No answer in time, or the connection gone, is a failure: an empty list would read as "no
    // such symbol".
    auto answer = request->next_answer();
    if (!answer) return fail(request_error("search_symbols", answer.error(), "Symbol search failed: "));
    if (!*answer) return std::vector<DxTradeSuggest>{};
    if (const auto* samples = std::get_if<tws::SymbolSamples>(&**answer)) {
        std::vector<DxTradeSuggest> out;
        for (const auto& d : samples->descriptions) out.push_back(to_suggest(d));
        return out;
    }
    if (const auto* notice = std::get_if<tws::ErrorNotice>(&**answer))
        return fail(config_error("Symbol search failed: " + tws::notice_error(*notice).text));
    return fail(config_error("Symbol search failed: unexpected " + tws::message_name(**answer) + " answer"));
}

Result<Instrument> IbkrBroker::get_instrument(const std::string& symbol) const {
    auto client = live_client();
    if (!client) return fail(client.error());
    auto request = (*client)->req_contract_details(stock_contract(symbol));
    if (!request) return fail(request_error("get_instrument", request.error(), "Contract details failed: "));
    std::vector<tws::ContractDetails> found;
    for (;;) {
        auto answer = request->next_answer();
        if (!answer) return fail(request_error("get_instrument", answer.error(), "Contract details failed: "));
        if (!*answer) break;
        if (auto* data = std::get_if<tws::ContractData>(&**answer)) {
            found.push_back(std::move(data->details));
        } else if (const auto* notice = std::get_if<tws::ErrorNotice>(&**answer)) {
            // 200: no security definition matches, which is an empty answer, not a failure.
            if (notice->code == 200) break;
            return fail(config_error("Contract details failed: " + tws::notice_error(*notice).text));
        } else {
            break;  // contractDataEnd
        }
    }
    if (found.empty()) return fail(CoreError::unknown_symbol("No contract found for " + symbol));
    return to_instrument(found.front());
}

}  // namespace tessmoor::ibkr
