// The simulated dxTrade platform's wire shapes: see dxtrade_wire.hpp.
#include "dxtrade_wire.hpp"

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

#include <zlib.h>

namespace tessmoor::sim::dxtrade {

using nlohmann::json;

namespace {

// Anything other than working is final: a filled, cancelled or rejected order does not go back to
// working.
bool final_status(OrderStatus status) {
    return status != OrderStatus::working;
}

}  // namespace

// Writes the order twice over, as top-level fields and as its single leg, because the platform's
// shape has both. The two must stay in step: instrument, quantity, filled and remaining figures
// come from the same members.
json order_json(const Order& o) {
    // Price keys are written only when the type is LIMIT and a price is present; otherwise they
    // are left out rather than sent as null.
    const bool limit = o.type == OrderType::limit && o.limit_price.has_value();
    // Until the first fill there is no meaningful average, so averagePrice is left out of both the
    // leg and the order instead of being sent as 0.
    const bool filled = o.filled_quantity > 0;
    json leg = json::object();
    leg["instrument"] = o.symbol;
    leg["positionEffect"] = to_string(o.position_effect);
    if (limit) leg["price"] = *o.limit_price;
    leg["legRatio"] = 1.0;
    leg["quantity"] = o.quantity;
    leg["filledQuantity"] = o.filled_quantity;
    leg["remainingQuantity"] = o.remaining();
    if (filled) leg["averagePrice"] = o.average_price;

    json j = json::object();
    j["account"] = o.account_id;
    j["orderId"] = o.id;
    // The code is the numeric id as decimal text, so either form leads back to the same order.
    j["orderCode"] = std::to_string(o.id);
    j["version"] = o.version;
    if (!o.client_order_id.empty()) j["clientOrderId"] = o.client_order_id;
    j["legCount"] = 1;
    j["type"] = to_string(o.type);
    j["instrument"] = o.symbol;
    j["status"] = to_string(o.status);
    j["finalStatus"] = final_status(o.status);
    j["side"] = to_string(o.side);
    j["tif"] = to_string(o.tif);
    j["legs"] = json::array({leg});
    j["orderChainId"] = o.chain_id;
    j["quantity"] = o.quantity;
    if (limit) j["limitPrice"] = *o.limit_price;
    if (filled) j["averagePrice"] = o.average_price;
    j["filledQuantity"] = o.filled_quantity;
    j["remainingQuantity"] = o.remaining();
    j["timeInForce"] = to_string(o.tif);
    j["createdTime"] = o.created_ms;
    j["modifiedTime"] = o.modified_ms;
    // A zero time stands for "no fill yet" and is left out, so a reader does not take it for 1970.
    if (o.last_fill_ms != 0) j["lastFillTime"] = o.last_fill_ms;
    if (o.status == OrderStatus::rejected && !o.reject_reason.empty()) j["rejectReason"] = o.reject_reason;
    return j;
}

// The instrument id, login and margin rate are not part of a Position, so the caller has to supply
// them. Quantity and cost keep their sign: both are negative for a short position.
json position_json(const Position& p, std::int64_t instrument_id, const std::string& user_login, double margin_rate) {
    const auto code = std::to_string(p.position_id);
    json j = json::object();
    j["uid"] = code;
    j["accountId"] = p.account_id;
    j["positionKey"] = {{"instrumentId", instrument_id}, {"positionCode", code}};
    j["quantity"] = p.quantity;
    j["cost"] = p.cost;
    j["costBasis"] = p.cost_basis;
    j["openCost"] = p.cost;
    j["marginRate"] = margin_rate;
    j["time"] = p.open_time_ms;
    j["modifiedTime"] = p.modified_time_ms;
    j["userLogin"] = user_login;
    j["symbol"] = p.symbol;
    return j;
}

// Maps the model's figures to the platform's names. Some names share a source: cash feeds both
// cashWithoutLoan and settledFunds.
json metrics_json(const Metrics& m) {
    json j = json::object();
    j["availableFunds"] = m.available_funds;
    j["openPl"] = m.open_pnl;
    j["equity"] = m.equity;
    j["initialMargin"] = m.initial_margin;
    j["maintenanceMargin"] = m.maintenance_margin;
    j["netLiquidation"] = m.net_liquidation;
    j["cashWithoutLoan"] = m.cash;
    j["stockBuyingPower"] = m.buying_power;
    j["settledFunds"] = m.cash;
    j["dayClosedPl"] = m.day_realised_pnl;
    j["dayNetPl"] = m.daily_pnl;
    // The open part of the day's result is what remains after the realised part: 150.10 in all
    // with 35.00 realised gives 115.10. It is rounded again because subtracting two cent amounts
    // held as doubles can leave binary noise.
    j["dayOpenPl"] = std::round((m.daily_pnl - m.day_realised_pnl) * 100.0) / 100.0;
    return {{"allMetrics", j}};
}

json account_json(const Account& a) {
    return {{"id", a.id},
            {"accountCode", a.account_code},
            {"paperMoney", a.paper},
            {"cashType", "MARGIN"},
            {"tradeAssetTypes", json::array({"STOCK", "ETF"})},
            {"currency", a.currency}};
}

// Precision and lot figures are fixed at two decimals and whole shares, which suits the one-cent
// tick the market model uses. An instrument with another tick size would need these derived from
// it.
json instrument_json(const Instrument& i) {
    json j = json::object();
    j["id"] = i.instrument_id;
    j["symbol"] = i.symbol;
    j["description"] = i.description;
    j["type"] = i.type;
    j["subtype"] = i.type == "ETF" ? "FUND" : "COMMON";
    j["currency"] = i.currency;
    j["currencyPrecision"] = 2;
    j["precision"] = 2;
    j["pipsSize"] = i.tick_size;
    j["quantityIncrement"] = 1.0;
    j["quantityPrecision"] = 0;
    j["priceIncrement"] = i.tick_size;
    j["lotSize"] = 1.0;
    j["multiplier"] = 1.0;
    j["open"] = true;
    // The platform writes its sessions with "|" between them; readers must cope with it.
    j["tradingHours"] = "09:30-16:00 America/New_York|Mon-Fri";
    j["additionalFields"] = {{"primaryExchange", i.primary_exchange}, {"exchange", i.exchange}};
    return j;
}

json quote_json(const Quote& q) {
    return {{"symbol", q.symbol}, {"bid", q.bid}, {"ask", q.ask}, {"markPrice", q.mark()}, {"date", q.time_ms}};
}

// Volumes are doubles in the model but whole numbers on the wire, hence the rounding. The day's
// volume is passed in because a Trade knows just its own size.
json trade_json(const Trade& t, double day_volume) {
    return {{"symbol", t.symbol},
            {"last", t.price},
            {"volume", static_cast<std::int64_t>(std::llround(day_volume))},
            {"quantity", static_cast<std::int64_t>(std::llround(t.size))},
            {"time", t.time_ms},
            {"lastDirection", t.direction}};
}

// The account id is a json value rather than a string so that a caller can pass null for messages
// that belong to no account.
std::string envelope(std::string_view type, const json& account_id, const json& body) {
    json j = json::object();
    j["type"] = std::string(type);
    j["accountId"] = account_id;
    j["body"] = body;
    // An indent of -1 gives compact output. The replace handler turns invalid UTF-8 into U+FFFD,
    // where the default handler would throw in the middle of a stream.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Walks the text one sequence at a time: the lead byte gives the expected length, the following
// bytes confirm it. For example "a", a euro sign and an emoji take 8 bytes and count 1 + 1 + 2 = 4
// units.
std::size_t utf16_length(std::string_view s) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 1;
        if (c >= 0xF0 && c <= 0xF4)
            len = 4;
        else if (c >= 0xE0)
            len = 3;
        else if (c >= 0xC2 && c < 0xE0)
            len = 2;
        // A sequence cut off by the end of the text is invalid, and this test also keeps the loop
        // below from reading past the end.
        bool valid = i + len <= s.size();
        for (std::size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        // Stray continuation bytes, the lead bytes C0 and C1, and anything above F4 cannot start a
        // character. Advancing by a single byte lets the next valid character be recognised again.
        if (!valid || (c >= 0x80 && c < 0xC2) || c > 0xF4) {
            ++units;
            ++i;
            continue;
        }
        units += len == 4 ? 2 : 1;  // outside the basic plane: a surrogate pair
        i += len;
    }
    return units;
}

// The length covers the message alone, not the digits or the bar, so a reader can cut the messages
// apart even when they contain "|" themselves.
std::string frame(const std::vector<std::string>& messages) {
    std::string out;
    for (const auto& m : messages) {
        out += std::to_string(utf16_length(m));
        out += '|';
        out += m;
    }
    return out;
}

// The handshake is framed like any other message. Tracking id "abc" and 3000 ms give the 11-unit
// body "abc|3000|X|", sent as "11|abc|3000|X|".
std::string handshake(std::string_view tracking_id, std::int64_t heartbeat_ms) {
    std::string body(tracking_id);
    body += '|';
    body += std::to_string(heartbeat_ms);
    body += "|X|";
    return frame({body});
}

std::string heartbeat() {
    // Goes out as "1|X"; the X has to match the padding character announced in the handshake.
    return frame({"X"});
}

// The first of several equal names wins. A name given without a value yields an empty string,
// which is distinct from nullopt for a name that is absent.
std::optional<std::string> Target::param(std::string_view name) const {
    for (const auto& [key, value] : query)
        if (key == name) return value;
    return std::nullopt;
}

std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The path is kept undecoded; names and values in the query are decoded. "/a?x=1&&y&z=a%26b" gives
// x = "1", y = "" and z = "a&b".
Target parse_target(std::string_view target) {
    Target t;
    const auto q = target.find('?');
    t.path = std::string(target.substr(0, q));
    if (q == std::string_view::npos) return t;
    std::string_view rest = target.substr(q + 1);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        // Pieces are cut before they are decoded, so an escaped "&" or "=" stays inside its value.
        const auto piece = rest.substr(0, amp);
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            if (eq == std::string_view::npos)
                t.query.emplace_back(percent_decode(piece), "");
            else
                t.query.emplace_back(percent_decode(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return t;
}

// Names are compared exactly, case included, and the first match wins.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const auto semi = header.find(';');
        auto piece = header.substr(0, semi);
        while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
        while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
        // Only the first "=" separates name from value, so a value may itself contain one: "b=x=2"
        // gives "x=2".
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == name) return std::string(piece.substr(eq + 1));
        if (semi == std::string_view::npos) break;
        header = header.substr(semi + 1);
    }
    return std::nullopt;
}

std::string gzip(std::string_view data) {
    z_stream z;
    // Zeroed allocator fields make zlib use its default allocation functions.
    std::memset(&z, 0, sizeof z);
    // 15 + 16: the gzip wrapper (header and CRC trailer) rather than a bare zlib stream.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out;
    // The buffer is sized for the worst case so that the single Z_FINISH call below can complete
    // the stream without a loop.
    out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    const auto written = z.total_out;
    // Ends the stream before the result is checked, so that zlib's memory is released even when
    // the next line throws.
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    out.resize(written);
    return out;
}

namespace {
std::mt19937_64& generator() {
    // One engine per thread, so no lock is needed. It is seeded from the system and has no link to
    // the market's seed: tokens differ between runs even when the market repeats.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return engine;
}
}  // namespace

// Each byte becomes two digits, so the text is twice as long as the count given; 0 gives an empty
// string.
std::string random_hex(std::size_t bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        const auto b = static_cast<unsigned>(generator()() & 0xFF);
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

std::string random_uuid() {
    std::string hex = random_hex(16);
    // In the 32 digits, index 12 holds the version and index 16 the variant, whose digit must be
    // 8, 9, a or b. The hyphens are added afterwards, in groups of 8-4-4-4-12.
    hex[12] = '4';
    static constexpr char variant[] = "89ab";
    hex[16] = variant[generator()() & 3];
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

}  // namespace tessmoor::sim::dxtrade
