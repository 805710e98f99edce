// The dxTrade REST operations. Account, order and position data come back on the stream, not
// here: these requests only ask. "[order]" and "[auth]" lines are always written; "[orders]",
// "[quotes]" and "[instruments]" only with TESSMOOR_DEBUG.
#include "dxtrade/broker.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include "dxtrade/decode.hpp"
#include "dxtrade/follow.hpp"
#include "tessmoor/diag.hpp"

namespace tessmoor::dxtrade {

namespace {

// Each thread gets its own engine, seeded once from four random_device draws on first use, so
// request_id and random_uuid can run on several threads at once without a lock.
std::mt19937_64& rng() {
    thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    return engine;
}

// The platform's answer to an order it took: the order is named by its "orderId", else its
// "orderChainId" (the ids in that order), and the answer's body stays its text for the journal.
// The screen says it in words: the body is the platform's JSON.
OrderAck acknowledged(const std::vector<std::string>& ids, std::string body) {
    OrderAck ack;
    if (!ids.empty()) ack.order_id = ids.front();
    ack.words = ids.empty() ? std::string("Order accepted") : "Order " + ids.front() + " accepted";
    ack.text = std::move(body);
    return ack;
}

bool rest_diag() {
    return diag_enabled(DiagModule::Rest);
}

// The text of a failed request for a diagnostic line.
std::string failure_text(const Result<HttpResponse>& response) {
    // Without a response there is no status or body to show, so the transport error speaks for
    // itself. Callers come here with a response only when its status is 400 or above.
    if (!response) return response.error().detail();
    return "HTTP " + std::to_string(response->status) + " from " + response->url + ": " + response->body;
}

// The platform's body through the depth-limited reader: a body nested deeper than any real answer
// would otherwise exhaust the stack when it is copied or printed.
Result<Json> read_json_body(const HttpResponse& response) {
    auto parsed = parse_json(response.body);
    // A malformed body becomes an io error with the same prefix that as_read_error uses, so
    // callers see one form whether the text or its shape was wrong.
    if (!parsed) return fail(CoreError::io("Failed to read JSON: " + parsed.error().detail()));
    return parsed;
}

// Used on errors from the record readers: the body was valid JSON but did not have the expected
// members.
CoreError as_read_error(const CoreError& error) {
    return CoreError::io("Failed to read JSON: " + error.detail());
}

}  // namespace

Json signed_quantity(double quantity, std::string_view side) {
    // The sign of the input is dropped and `side` alone decides: -5 with "BUY" gives 5, and 5 with
    // "SELL" gives -5. A side other than exactly "SELL" leaves the number positive.
    double q = std::fabs(quantity);
    if (side == "SELL") q = -q;
    // Whole numbers go out without a decimal point: 100.0 is written as 100, while 0.5 stays 0.5.
    // Zero skips this branch and stays a float.
    if (std::isfinite(q) && q != 0 && q == std::trunc(q)) {
        // As a double this literal rounds up to 2^63, one more than an int64 can hold, so the test
        // must be >= and must come before the cast: casting an out-of-range double is undefined
        // behaviour.
        if (q >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
        if (q <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(q);
    }
    return q;  // non-finite values are written as null
}

std::optional<std::int64_t> parse_instrument_id(std::string_view text) {
    // from_chars accepts a leading '-' but not a '+', so the plus is removed by hand: "+7" gives
    // 7. Without the second test "+-7" would turn into "-7" and pass.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    // Reached with no characters for an empty text and for a lone "+".
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: "12a" converts to 12 without an error but stops before the end, and a
    // number past 64 bits sets ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string order_body(const OrderBodyInput& input) {
    Json leg = Json::object();
    if (input.instrument_id)
        if (auto id = parse_instrument_id(*input.instrument_id)) leg["instrumentId"] = *id;
    leg["positionEffect"] = input.position_effect.value_or("OPENING");
    leg["ratioQuantity"] = 1;
    leg["symbol"] = input.symbol;

    Json body = Json::object();
    body["accountId"] = input.account_id;
    body["directExchange"] = false;
    body["legs"] = Json::array({std::move(leg)});
    if ((input.order_type == "LIMIT" || input.order_type == "STOP_LIMIT") && input.limit_price)
        body["limitPrice"] = clean_price(*input.limit_price);  // 180.63, never 180.63000000000002
    body["orderSide"] = input.side;
    body["orderType"] = input.order_type;
    body["quantity"] = signed_quantity(input.quantity, input.side);
    body["requestId"] = input.request_id;
    body["timeInForce"] = input.time_in_force;
    return compact(body);
}

std::string close_body(const std::optional<std::string>& account_id, const std::string& position_code,
                       const std::string& symbol, const std::string& request_id) {
    Json key = Json::object();
    // With no active account the member is left out, unlike order_body, which writes whatever text
    // it is given, even an empty one.
    if (account_id) key["accountId"] = *account_id;
    key["positionCode"] = position_code;
    key["symbol"] = symbol;
    // A brace list whose elements are all pairs starting with a string becomes a JSON object, here
    // with two members, not an array.
    return compact(Json{{"positionKey", std::move(key)}, {"requestId", request_id}});
}

std::string request_id(std::string_view suffix) {
    // One count for the whole process, so that connectors of successive connections never reuse
    // an id either; the random start keeps the ids of separate runs apart.
    static std::atomic<std::uint64_t> next{std::uniform_int_distribution<std::uint64_t>(1000, 4999)(rng())};
    return "gwt-uid-" + std::to_string(next.fetch_add(1)) + "-" + std::string(suffix);
}

std::string random_uuid() {
    std::uint64_t high = rng()();
    std::uint64_t low = rng()();
    // The masks overwrite only the fixed bits: the 13th hex digit becomes 4, and the top two bits
    // of `low` become 10, so the 17th digit is one of 8, 9, a or b. The other 122 bits stay
    // random.
    high = (high & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
    low = (low & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;    // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4
        // hyphens make the 36 characters reserved above.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        std::uint64_t word = i < 8 ? high : low;
        // Bytes are taken from the most significant end of each word: i = 0 shifts by 56, i = 7 by
        // 0, and i = 8 starts again at 56 with `low`. This puts the version and variant digits in
        // their places.
        auto byte = static_cast<unsigned>((word >> (8 * (7 - (i % 8)))) & 0xFF);
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
    }
    return out;
}

// `agent` and `cookie_jar` must not be null, as the requests dereference them unchecked.
// `account_id` may be empty, and then stays so until switch_account succeeds.
DxTradeBroker::DxTradeBroker(std::string base_url, std::string csrf_token, std::string tracking_id,
                             std::shared_ptr<HttpAgent> agent, std::shared_ptr<CookieJar> cookie_jar,
                             std::optional<std::string> account_id)
    : base_url_(std::move(base_url)),
      csrf_token_(std::move(csrf_token)),
      tracking_id_(std::move(tracking_id)),
      agent_(std::move(agent)),
      cookie_jar_(std::move(cookie_jar)),
      account_id_(std::move(account_id)) {}

// Returns a copy made under the lock, because switch_account may replace the value from another
// thread; a reference would outlive the lock.
std::optional<std::string> DxTradeBroker::account_id() const {
    std::lock_guard lock(account_mutex_);
    return account_id_;
}

HeaderList DxTradeBroker::headers() const {
    // The lock covers only the building of the headers, not the request that follows. While
    // switch_account holds the same mutex, other requests wait here. It is not recursive, so code
    // that already holds it must not call headers() or send().
    std::lock_guard lock(cookie_jar_->mutex);
    return rest_headers(base_url_, csrf_token_, tracking_id_, cookie_header(cookie_jar_->cookies));
}

Result<HttpResponse> DxTradeBroker::send(std::string_view method, const std::string& url,
                                         const std::optional<std::string>& body,
                                         std::optional<std::chrono::milliseconds> deadline) const {
    // The last moment before the request leaves: a disconnect seen here stops it, one that comes
    // after finds it already on its way.
    if (closed()) return fail(CoreError::io("Not sent: the connection to the platform was closed"));
    return agent_->send(method, url, headers(), body, deadline);
}

Result<OrderAck> DxTradeBroker::place_order(const NewOrder& order) const {
    // The platform's bodies for stop orders are not known here: they are refused, never guessed.
    if (has_stop_price(order.type)) return fail(CoreError::config("Not available on dxTrade"));
    // The account the trader's key named, not whichever one a switch in flight has made current.
    OrderBodyInput input{!order.account.empty() ? order.account : account_id().value_or(std::string()),
                         order.symbol,
                         side_text(order.side),
                         type_text(order.type),
                         order.quantity,
                         order.limit_price,
                         tif_text(order.tif),
                         order.position_effect,
                         order.instrument_id,
                         request_id(tracking_id_)};
    std::string body = order_body(input);
    diag_line("[order] payload: " + body);

    // A disconnect before the order or while it waited on its check: the trader has left, the
    // order stays here.
    // From here until its answer the order counts as on its way in its account: a switch meanwhile
    // goes on following that account.
    const std::string& account = input.account_id;
    if (following_) following_->placing(account);
    const auto not_live = [&] {
        if (following_) following_->place_failed(account);
    };
    const auto left = [&] {
        not_live();
        diag_line("[order] not sent: the connection to the platform was closed");
        return fail(CoreError::io("Order not sent: the connection to the platform was closed"));
    };
    if (closed()) return left();

    // The platform's own front end checks the order first; its answer never changes the outcome,
    // and a check that takes longer than its own short deadline counts as failed.
    std::string precheck_url = base_url_ + "/api/prospectiveMetrics/orders/single";
    diag_line("[order] POST " + precheck_url + " (pre-check)");
    auto precheck = send("POST", precheck_url, body, kPrecheckDeadline);
    if (precheck && precheck->status < 400)
        diag_line("[order] pre-check response: " + std::string(cut_chars(precheck->body, 500)));
    else
        diag_line("[order] pre-check failed (continuing): " + failure_text(precheck));
    if (closed()) return left();

    std::string order_url = base_url_ + "/api/orders/single";
    diag_line("[order] POST " + order_url + " (order)");
    auto answer = send("POST", order_url, body);
    // A platform that refuses the order with a client error names its reason: not live.
    if (const auto refused = answer ? order_refusal(answer->status, answer->body) : std::nullopt) {
        not_live();
        const std::string whole =
            "HTTP " + std::to_string(answer->status) + " from " + answer->url + ": " + answer->body;
        diag_line("[order] refused: " + whole);
        return fail(CoreError::rejected(*refused, whole));
    }
    auto placed = require_success(std::move(answer));
    if (!placed) {
        not_live();
        // The order may have reached the platform: its outcome is unknown, never "rejected".
        if (placed.error().is_timeout()) return fail(CoreError::order_outcome_unknown(agent_->deadline()));
        return fail(placed.error());
    }
    // A platform that refuses the order says so in a successful answer: it is not live.
    if (auto rejected = place_rejection(placed->body)) {
        not_live();
        return fail(CoreError::rejected(*rejected, placed->body));
    }
    const std::vector<std::string> ids = placed_order_ids(placed->body);
    if (following_) following_->placed(account, ids);
    return acknowledged(ids, std::move(placed->body));
}

Result<OrderPreview> DxTradeBroker::preview_order(const NewOrder& order) const {
    if (has_stop_price(order.type)) return fail(CoreError::config("Not available on dxTrade"));
    OrderBodyInput input{!order.account.empty() ? order.account : account_id().value_or(std::string()),
                         order.symbol,
                         side_text(order.side),
                         type_text(order.type),
                         order.quantity,
                         order.limit_price,
                         tif_text(order.tif),
                         order.position_effect,
                         order.instrument_id,
                         request_id(tracking_id_)};
    const std::string url = base_url_ + "/api/prospectiveMetrics/orders/single";
    diag_line("[order] POST " + url + " (preview)");
    // Only the check: "/api/orders/single" is never called from here.
    auto answer = require_success(send("POST", url, order_body(input)));
    if (!answer) return fail(name_timeout(answer.error(), "preview", agent_->deadline()));
    auto figures = precheck_figures(answer->body);
    if (!figures)
        return fail(CoreError::json("the pre-check answered no figures: " + std::string(cut_chars(answer->body, 200))));
    return std::move(*figures);
}

Result<std::string> DxTradeBroker::cancel_order(const std::string& account_id, const std::string& order_id) const {
    // The account comes from the caller, not from account_id(), so an order of an account other
    // than the active one can be named. Both values are encoded so that characters such as '&'
    // cannot split the query.
    auto response =
        require_success(send("DELETE", base_url_ + "/api/orders/cancel?accountId=" + encode_query_value(account_id) +
                                           "&orderChainId=" + encode_query_value(order_id)));
    if (!response) return fail(name_timeout(response.error(), "cancel_order", agent_->deadline()));
    return std::move(response->body);
}

Result<OrderAck> DxTradeBroker::close_position(const std::string& account_id, const std::string& position_id,
                                               const std::string& symbol) const {
    const std::optional<std::string> account = !account_id.empty() ? std::optional(account_id) : this->account_id();
    std::string body = close_body(account, position_id, symbol, request_id(random_uuid()));
    auto answer = send("POST", base_url_ + "/api/positions/close", body);
    if (const auto refused = answer ? order_refusal(answer->status, answer->body) : std::nullopt)
        return fail(CoreError::rejected(
            *refused, "HTTP " + std::to_string(answer->status) + " from " + answer->url + ": " + answer->body));
    auto response = require_success(std::move(answer));
    if (!response) {
        if (response.error().is_timeout()) return fail(CoreError::order_outcome_unknown(agent_->deadline()));
        return fail(response.error());
    }
    return acknowledged(placed_order_ids(response->body), std::move(response->body));
}

Result<std::vector<DxTradeSuggest>> DxTradeBroker::search_symbols(const std::string& query) const {
    auto response = require_success(send("GET", base_url_ + "/api/suggest?text=" + encode_query_value(query)));
    if (!response) return fail(name_timeout(response.error(), "search_symbols", agent_->deadline()));
    auto json = read_json_body(*response);
    if (!json) return fail(json.error());
    // find() on a value that is not an object simply returns end(), so without this test an array
    // would be reported as a missing field.
    if (!json->is_object()) return fail(CoreError::io("Failed to read JSON: expected an object with `suggests`"));
    auto suggests = json->find("suggests");
    if (suggests == json->end()) return fail(CoreError::io("Failed to read JSON: missing field `suggests`"));
    auto list = read_suggests(*suggests);
    if (!list) return fail(as_read_error(list.error()));
    return std::move(*list);
}

Result<Instrument> DxTradeBroker::get_instrument(const std::string& symbol) const {
    auto sent = send("GET", base_url_ + "/api/instruments/info?symbol=" + encode_query_value(symbol) +
                                "&timezoneOffset=-300&withExDividends=true");
    // The platform answers 404 for a symbol it has no instrument of.
    if (sent && sent->status == 404) return fail(CoreError::unknown_symbol("Unknown symbol " + symbol));
    // Has to come after the 404 test: require_success takes the response over, and a 404 would
    // then be reported like other failed requests.
    auto response = require_success(std::move(sent));
    if (!response) return fail(name_timeout(response.error(), "get_instrument", agent_->deadline()));
    auto json = read_json_body(*response);
    if (!json) return fail(json.error());
    auto instrument = read_instrument(*json);
    if (!instrument) return fail(as_read_error(instrument.error()));
    return std::move(*instrument);
}

Result<void> DxTradeBroker::switch_account(const std::string& account_id) const {
    Result<SwitchReply> reply;
    {
        std::lock_guard lock(cookie_jar_->mutex);
        reply = dxtrade::switch_account(*agent_, base_url_, csrf_token_, account_id, cookie_jar_->cookies);
    }
    const std::optional<std::string> previous = this->account_id();
    if (!reply) return fail(name_timeout(reply.error(), "switch_account", agent_->deadline()));
    // A refused switch must not look like a switch: later orders would name an account the trader
    // does not see.
    if (reply->status >= 400)
        return fail(
            CoreError::http("HTTP " + std::to_string(reply->status) + " from " + reply->url + ": " + reply->body));
    {
        std::lock_guard lock(account_mutex_);
        account_id_ = account_id;
    }
    // The stream follows the new account only: orders placed in the one left are followed apart.
    if (following_ && previous && *previous != account_id) following_->left_account(*previous);
    return {};
}

// Takes two requests in a row for the same symbols: the instruments first, then their market data.
// Only a timeout makes the call fail; another failure, such as an HTTP error status, shows up in
// the diagnostic lines alone, and the second request is still sent after it.
Result<void> DxTradeBroker::subscribe_quotes(const std::vector<std::string>& symbols) const {
    std::string instruments_url = base_url_ + "/api/instruments/subscribeInstrumentSymbols";
    std::string instruments_body = compact(Json{{"instruments", symbols}});
    if (rest_diag()) diag_line("[instruments] PUT " + instruments_url + " body=" + instruments_body);
    auto instruments = send("PUT", instruments_url, instruments_body);
    if (rest_diag()) {
        if (instruments && instruments->status < 400)
            diag_line("[instruments] subscribe response: " + std::string(cut_chars(instruments->body, 500)));
        else
            diag_line("[instruments] subscribe failed: " + failure_text(instruments));
    }
    // A platform that let one request run out of time would hold the second as long again.
    if (!instruments && instruments.error().is_timeout())
        return fail(CoreError::timed_out("subscribe_quotes", agent_->deadline()));

    std::string quotes_url = base_url_ + "/api/marketdata";
    // The request only adds: the empty removal list leaves earlier subscriptions unmentioned.
    std::string quotes_body = compact(Json{{"symbolsToAdd", symbols}, {"symbolsToRemove", Json::array()}});
    if (rest_diag()) diag_line("[quotes] PUT " + quotes_url + " body=" + quotes_body);
    auto quotes = send("PUT", quotes_url, quotes_body);
    if (rest_diag()) {
        if (quotes && quotes->status < 400)
            diag_line("[quotes] marketdata subscribe response: " + std::string(cut_chars(quotes->body, 500)));
        else
            diag_line("[quotes] marketdata subscribe failed: " + failure_text(quotes));
    }
    if (!quotes && quotes.error().is_timeout())
        return fail(CoreError::timed_out("subscribe_quotes", agent_->deadline()));
    return {};
}

// Always an empty success. The class answers true to lists_arrive_on_stream(), so callers must not
// read this result as "no open positions".
Result<std::vector<Position>> DxTradeBroker::fetch_positions() const {
    return std::vector<Position>{};
}

// Empty for the same reason as fetch_positions; it says nothing about working orders.
Result<std::vector<Order>> DxTradeBroker::fetch_orders() const {
    return std::vector<Order>{};
}

std::string DxTradeBroker::broker_name() const {
    return "dxtrade";
}

// Success means only that the request did not time out: the response body is not returned, and an
// HTTP error status is merely logged.
Result<void> DxTradeBroker::request_order_history(std::int64_t from_ms, std::int64_t to_ms) const {
    std::string url =
        base_url_ + "/api/orders/historyToOrders?from=" + std::to_string(from_ms) + "&to=" + std::to_string(to_ms);
    if (rest_diag()) diag_line("[orders] POST " + url);
    // Passes an empty body, which is not the same as passing none: the default argument of send()
    // is nullopt.
    auto response = send("POST", url, std::string());
    if (rest_diag()) {
        if (response && response->status < 400)
            diag_line("[orders] historyToOrders request accepted");
        else
            diag_line("[orders] historyToOrders failed: " + failure_text(response));
    }
    if (!response && response.error().is_timeout())
        return fail(CoreError::timed_out("request_order_history", agent_->deadline()));
    return {};
}

void DxTradeBroker::disconnect() const {
    closed_.store(true);
    if (following_) following_->end();
}

}  // namespace tessmoor::dxtrade
