// Stream envelopes -> WsMessage -> BrokerEvent. Every "[ws]" line here is gated by TESSMOOR_DEBUG,
// and the texts are only built when it is on: this runs for every quote the platform pushes.
#include "dxtrade/decode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "dxtrade/http.hpp"
#include "tessmoor/diag.hpp"

namespace tessmoor::dxtrade {

namespace {

// Deeper than any message the platform sends; bounds the recursion of everything that later
// copies, compares or prints the value.
constexpr std::size_t kMaxDepth = 128;

// Callers test this before they build a text, because dumping a whole body for each message would
// cost time even with the line switched off.
bool stream_diag() {
    return diag_enabled(DiagModule::Stream);
}

// Does not check the switch itself: each caller has to test stream_diag() first.
void ws_line(std::string_view message) {
    std::string line = "[ws] ";
    line.append(message);
    diag_line(line);
}

// Builds the DOM like nlohmann's own SAX DOM parser, and notices keys that occur twice in one object.
class DomBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // Keeps a reference to the caller's value and fills it in place, so `root` must outlive the
    // builder. After a failed parse it may hold a half-built tree.
    explicit DomBuilder(Json& root) : root_(root) {}

    // The parser calls these handlers in document order. Returning true lets it go on, and false
    // stops the parse at once.
    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    // Part of the handler interface nlohmann asks for; JSON text has no binary values.
    bool binary(binary_t&) { return fail_with("binary values are not JSON"); }

    bool start_object(std::size_t) {
        // Counts the containers already open: the 128th nested one is accepted and the 129th stops
        // the parse. Objects and arrays share the limit.
        if (stack_.size() >= kMaxDepth) return fail_with("nesting too deep");
        Json* slot = place(Json(Json::value_t::object));
        if (!slot) return false;
        // The pointer stays valid while the container is open, because its parent cannot gain
        // another element or member until the child is closed and popped.
        stack_.push_back(slot);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (stack_.size() >= kMaxDepth) return fail_with("nesting too deep");
        Json* slot = place(Json(Json::value_t::array));
        if (!slot) return false;
        stack_.push_back(slot);
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    // Prepares the slot for the value that follows; place() fills it. On the outermost object a
    // repeated key fails the parse. Deeper down it is only recorded, and the last value wins, as
    // it is not known here whether the object will be read as a record or just kept.
    bool key(string_t& name) {
        Json& object = *stack_.back();
        auto& map = object.get_ref<Json::object_t&>();
        // Creates the member as null if the key is new; otherwise leaves the old value and reports
        // inserted as false.
        auto [it, inserted] = map.try_emplace(name);
        if (!inserted) {
            if (stack_.size() == 1) return fail_with("duplicate field `" + name + "`");
            // Keyed by the address of the member map, not of the Json around it: moving a Json
            // hands the map over without relocating it, so the entry still fits after an array
            // grows or the body is moved. Only the first repeated name of an object is kept.
            repeated_.try_emplace(&map, name);
            // Must run before the old value is overwritten, since it walks that value to find the
            // addresses to remove.
            forget(it->second);
            it->second = Json();
        }
        // The object is a sorted node-based map, so this address stays good until the value
        // arrives.
        pending_key_ = &it->second;
        return true;
    }

    // Called by the parser on a syntax error. The first text is kept, so a reason recorded earlier
    // by fail_with is not replaced.
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        if (error_.empty()) error_ = ex.what();
        return false;
    }

    const std::string& error() const { return error_; }
    // Handed out as a mutable reference so that parse_stream_json can move the map out.
    RepeatedKeys& repeated() { return repeated_; }

private:
    bool fail_with(std::string text) {
        if (error_.empty()) error_ = std::move(text);
        return false;
    }

    // Puts a value where the parser is: the root, the pending object member, or the array's end.
    Json* place(Json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            // Growing the array may move its elements, but none of them is on the stack at this
            // point: the array itself is the innermost open container.
            auto& array = parent.get_ref<Json::array_t&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        *pending_key_ = std::move(value);
        return pending_key_;
    }
    bool put(Json value) { return place(std::move(value)) != nullptr; }

    // The first occurrence of a repeated key is dropped: its objects' addresses may be reused by
    // later objects, which must not inherit its repeated keys.
    void forget(const Json& dropped) {
        // Without recorded repeats there is nothing to remove, which spares the walk in the usual
        // case.
        if (repeated_.empty()) return;
        // Walks the dropped value with a list of its own instead of recursion. Both arrays and
        // objects are followed, because an object with repeated keys may sit below either.
        std::vector<const Json*> pending{&dropped};
        while (!pending.empty()) {
            const Json* value = pending.back();
            pending.pop_back();
            if (value->is_object()) repeated_.erase(&value->get_ref<const Json::object_t&>());
            if (value->is_structured())
                for (const Json& member : *value) pending.push_back(&member);
        }
    }

    Json& root_;
    // The open containers, outermost first; the last one receives the next value. Empty before the
    // root value starts and again after it ends.
    std::vector<Json*> stack_;
    // The member waiting for its value. Set by key() and used by place() only when the innermost
    // container is an object.
    Json* pending_key_ = nullptr;
    std::string error_;
    // Maps an object's member map to the first key repeated in it. It holds only addresses, so it
    // is of use only while the parsed value lives.
    RepeatedKeys repeated_;
};

// ---- field readers for the stream's own wire records ------------------------------------------

std::string kind_error(std::string_view key, std::string_view expected, const Json& got) {
    std::string text = "invalid type for `";
    text.append(key);
    text += "`: expected ";
    text.append(expected);
    text += ", got ";
    text += got.type_name();
    return text;
}

// Each reader: absent on missing key or null; an error text on a value of the wrong kind.
Result<std::optional<std::string>> field_text(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return fail(CoreError::json(kind_error(key, "a string", *it)));
    return std::optional<std::string>{it->get_ref<const std::string&>()};
}

Result<std::optional<double>> field_decimal(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<double>{};
    if (!it->is_number()) return fail(CoreError::json(kind_error(key, "a number", *it)));
    // Any JSON number will do: an integer 5 is read as 5.0.
    return std::optional<double>{it->get<double>()};
}

// Only validates; the value itself is not returned. Fractions are refused even when whole, so 5
// passes and 5.0 does not.
Result<void> check_integer(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    // nlohmann stores a number without a minus sign as unsigned, and is_number_integer() is true
    // for both kinds. This branch therefore takes the signed values, which always fit.
    if (it->is_number_integer() && !it->is_number_unsigned()) return {};
    // An unsigned value can exceed the signed range: 9223372036854775807 passes,
    // 9223372036854775808 is refused.
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return {};
    return fail(CoreError::json(kind_error(key, "a 64-bit integer", *it)));
}

// The stream's own wire records (a quote, a trade, a body object) follow the records' rule too: a
// key given twice in one of them fails it.
Result<void> require_object(const Json& value, std::string_view what) {
    if (value.is_object()) {
        // The lookup uses the repeated keys put in force by the RepeatedKeysScope in
        // decode_envelope, which is why the body has to be decoded inside that scope.
        if (const std::string* repeated = repeated_key_in(value))
            return fail(CoreError::json("duplicate field `" + *repeated + "`"));
        return {};
    }
    std::string text = "expected ";
    text.append(what);
    text += " object, got ";
    text += value.type_name();
    return fail(CoreError::json(std::move(text)));
}

Result<void> require_array(const Json& value) {
    if (value.is_array()) return {};
    return fail(CoreError::json(std::string("expected an array, got ") + value.type_name()));
}

// A price of the feed as the quote takes it: one that cannot be a price (not finite, not above
// zero, past kMaxQuotePrice) is left out, with a "[quotes]" line, and the stored one stays.
std::optional<double> quotable(const std::string& symbol, const char* side, std::optional<double> price) {
    // A missing price passes through as missing. Only a price that is present and unusable is
    // logged and turned into nullopt, so the other prices of the same entry still count.
    if (!price || quotable_price(*price)) return price;
    diag_line(dropped_price_line(symbol, side, *price));
    return std::nullopt;
}

// QUOTE: symbol, bid, ask, markPrice (as last), date (checked only).
Result<std::optional<PriceEntry>> read_quote_wire(const Json& element) {
    if (auto ok = require_object(element, "a quote"); !ok) return fail(ok.error());
    auto symbol = field_text(element, "symbol");
    if (!symbol) return fail(symbol.error());
    auto bid = field_decimal(element, "bid");
    if (!bid) return fail(bid.error());
    auto ask = field_decimal(element, "ask");
    if (!ask) return fail(ask.error());
    auto mark = field_decimal(element, "markPrice");
    if (!mark) return fail(mark.error());
    if (auto ok = check_integer(element, "date"); !ok) return fail(ok.error());
    // An entry without a symbol belongs to no instrument and is skipped, not failed. The test
    // comes after the field checks, so a wrong type elsewhere in the entry still fails it.
    if (!*symbol) return std::optional<PriceEntry>{};
    const std::string& name = **symbol;
    return std::optional<PriceEntry>{
        PriceEntry{name, quotable(name, "bid", *bid), quotable(name, "ask", *ask), quotable(name, "last", *mark)}};
}

// TRADE: symbol, last; volume, quantity, time and lastDirection checked only.
Result<std::optional<PriceEntry>> read_trade_wire(const Json& element) {
    if (auto ok = require_object(element, "a trade"); !ok) return fail(ok.error());
    auto symbol = field_text(element, "symbol");
    if (!symbol) return fail(symbol.error());
    auto last = field_decimal(element, "last");
    if (!last) return fail(last.error());
    for (const char* key : {"volume", "quantity", "time", "lastDirection"})
        if (auto ok = check_integer(element, key); !ok) return fail(ok.error());
    if (!*symbol) return std::optional<PriceEntry>{};
    const std::string& name = **symbol;
    // A trade sets only the last price; bid and ask are left empty, so the entry carries no
    // statement about them.
    return std::optional<PriceEntry>{PriceEntry{name, std::nullopt, std::nullopt, quotable(name, "last", *last)}};
}

// SUMMARY: every member checked, nothing kept.
Result<void> check_summary_wire(const Json& element) {
    // Goes through the same field readers as the records that are kept, so a member of the wrong
    // type makes the message fail even though its values are not used.
    if (auto ok = require_object(element, "a summary"); !ok) return fail(ok.error());
    if (auto symbol = field_text(element, "symbol"); !symbol) return fail(symbol.error());
    for (const char* key : {"dayHigh", "dayLow", "dayOpen", "dayClosePrice", "prevDayClose"})
        if (auto d = field_decimal(element, key); !d) return fail(d.error());
    for (const char* key : {"openInterest", "quantity"})
        if (auto ok = check_integer(element, key); !ok) return fail(ok.error());
    return {};
}

// `reader` has three answers for an element: an entry to keep, an empty optional to skip it, or an
// error. The first error fails the whole list, and entries already read are dropped with it.
template <typename Reader>
Result<std::vector<PriceEntry>> read_price_list(const Json& body, Reader reader) {
    if (auto ok = require_array(body); !ok) return fail(ok.error());
    std::vector<PriceEntry> entries;
    entries.reserve(body.size());
    for (const Json& element : body) {
        auto entry = reader(element);
        if (!entry) return fail(entry.error());
        if (*entry) entries.push_back(std::move(**entry));
    }
    return entries;
}

// Either member may be missing or null and then stays at its default; one that is present but
// malformed fails the whole body.
Result<ws::Accounts> read_accounts_body(const Json& body) {
    if (auto ok = require_object(body, "an ACCOUNTS body"); !ok) return fail(ok.error());
    ws::Accounts out;
    if (auto it = body.find("currentAccount"); it != body.end() && !it->is_null()) {
        auto account = read_account(*it);
        if (!account) return fail(account.error());
        out.current = std::move(*account);
    }
    if (auto it = body.find("availableAccounts"); it != body.end() && !it->is_null()) {
        auto accounts = read_accounts(*it);
        if (!accounts) return fail(accounts.error());
        out.available = std::move(*accounts);
    }
    return out;
}

Result<std::vector<std::string>> read_destinations_body(const Json& body) {
    if (auto ok = require_object(body, "a SHORT_LOCATE_DESTINATIONS body"); !ok) return fail(ok.error());
    std::vector<std::string> codes;
    // No list, or a null one, is a valid answer with no codes, while a single code that is not a
    // string fails the whole list.
    auto it = body.find("destinationCodes");
    if (it == body.end() || it->is_null()) return codes;
    if (!it->is_array()) return fail(CoreError::json(kind_error("destinationCodes", "an array of strings", *it)));
    for (const Json& code : *it) {
        if (!code.is_string()) return fail(CoreError::json(kind_error("destinationCodes", "a string", code)));
        codes.push_back(code.get<std::string>());
    }
    return codes;
}

// The fill-in of missing order fields from the envelope and the order's own read-only fields.
void fill_in(Order& order, const std::string& envelope_account) {
    if (!order.account && !envelope_account.empty()) order.account = envelope_account;
    // When the order refers to several instruments the first key in sort order is taken: with
    // "MSFT" and "AAPL" that is "AAPL", whatever order they were sent in.
    if (!order.instrument && order.instruments && order.instruments->is_object() && !order.instruments->empty())
        order.instrument = order.instruments->begin().key();  // the object's keys are kept sorted
    // The sign of the quantity carries the direction, as in the orders sent out: -5 reads as SELL.
    // Zero counts as BUY.
    if (!order.side && order.quantity) order.side = *order.quantity >= 0 ? "BUY" : "SELL";
    if (!order.tif) order.tif = order.timeInForce;
    if (!order.issueTime && order.createdTime) order.issueTime = millis_to_text(*order.createdTime);
    // The last fill takes precedence over the last modification. With neither, the transaction
    // time stays empty.
    if (!order.transactionTime) {
        if (order.lastFillTime)
            order.transactionTime = millis_to_text(*order.lastFillTime);
        else if (order.modifiedTime)
            order.transactionTime = millis_to_text(*order.modifiedTime);
    }
}

// Decodes the body of a known type; nullopt for types without a record.
std::optional<Result<WsMessage>> decode_body(const std::string& type, const Json& body, const std::string& account) {
    // The result has three levels: nullopt means the type has no record here, an error means the
    // type is known but its body has the wrong shape, and otherwise the message is complete.
    // `body` is only read, so decode_envelope can still keep it as Unhandled after a failure.
    if (type == "ACCOUNTS") {
        auto accounts = read_accounts_body(body);
        if (!accounts) return fail(accounts.error());
        return WsMessage{std::move(*accounts)};
    }
    if (type == "ACCOUNT_METRICS") {
        if (auto ok = require_object(body, "an ACCOUNT_METRICS body"); !ok) return fail(ok.error());
        auto it = body.find("allMetrics");
        // Metrics without `allMetrics` are not an error: the body is kept as received and gives no
        // event.
        if (it == body.end() || it->is_null()) return WsMessage{ws::Unhandled{type, body}};
        auto metrics = read_account_metrics(*it);
        if (!metrics) return fail(metrics.error());
        return WsMessage{ws::AccountMetrics{std::move(*metrics), account}};
    }
    if (type == "ORDERS") {
        if (stream_diag()) ws_line("ORDERS raw body: " + compact(body));
        auto orders = read_orders(body);
        if (!orders) return fail(orders.error());
        // Runs after all orders were read, so that gaps are filled from the envelope's account and
        // the order's own fields before anyone sees the message.
        for (Order& order : *orders) fill_in(order, account);
        return WsMessage{ws::Orders{account, std::move(*orders)}};
    }
    if (type == "POSITIONS") {
        if (stream_diag()) ws_line("POSITIONS raw body: " + compact(body));
        auto positions = read_positions(body);
        if (!positions) return fail(positions.error());
        return WsMessage{ws::Positions{account, std::move(*positions)}};
    }
    if (type == "INSTRUMENTS") {
        auto instruments = read_instruments(body);
        if (!instruments) return fail(instruments.error());
        return WsMessage{ws::Instruments{std::move(*instruments)}};
    }
    if (type == "QUOTE") {
        // One malformed quote rejects the whole message, which decode_envelope then keeps as
        // Unhandled; quotes without a symbol are merely left out.
        auto entries = read_price_list(body, read_quote_wire);
        if (!entries) return fail(entries.error());
        return WsMessage{ws::Quote{std::move(*entries)}};
    }
    if (type == "TRADE") {
        auto entries = read_price_list(body, read_trade_wire);
        if (!entries) return fail(entries.error());
        return WsMessage{ws::Trade{std::move(*entries)}};
    }
    if (type == "SHORT_LOCATE_DESTINATIONS") {
        auto codes = read_destinations_body(body);
        if (!codes) return fail(codes.error());
        return WsMessage{ws::ShortLocateDestinations{std::move(*codes)}};
    }
    if (type == "SUMMARY") {
        // Reuses the list walk for its checks alone: the reader answers every valid element with
        // an empty optional, so no entry is collected.
        auto checked = read_price_list(body, [](const Json& element) -> Result<std::optional<PriceEntry>> {
            if (auto ok = check_summary_wire(element); !ok) return fail(ok.error());
            return std::optional<PriceEntry>{};
        });
        if (!checked) return fail(checked.error());
        return WsMessage{ws::Summary{}};
    }
    return std::nullopt;
}

}  // namespace

// `repeated` may be null; then keys repeated below the outermost object go unreported and the last
// value stands. It is filled only when the parse succeeds.
Result<Json> parse_stream_json(std::string_view text, RepeatedKeys* repeated) {
    Json root;
    DomBuilder builder(root);
    // The last two arguments demand that the whole text is one JSON value, so trailing characters
    // fail it, and that comments are refused as errors.
    bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false);
    if (!ok) return fail(CoreError::json(builder.error().empty() ? std::string("invalid JSON") : builder.error()));
    if (repeated) *repeated = std::move(builder.repeated());
    return root;
}

// Only `type` is required. `accountId` and `body` are taken as they come, whatever their kind, and
// left at their defaults when missing. `repeated` is passed on to the parser and stays valid for
// the body moved into the envelope.
Result<WsEnvelope> read_envelope(std::string_view piece, RepeatedKeys* repeated) {
    auto parsed = parse_stream_json(piece, repeated);
    if (!parsed) return fail(parsed.error());
    Json& value = *parsed;
    if (!value.is_object())
        return fail(CoreError::json(std::string("expected an envelope object, got ") + value.type_name()));
    WsEnvelope envelope;
    auto type = value.find("type");
    if (type == value.end()) return fail(CoreError::json("missing field `type`"));
    if (!type->is_string()) return fail(CoreError::json(kind_error("type", "a string", *type)));
    // The parsed tree is local and not read again, so its parts are moved out; a large body is not
    // copied.
    envelope.type = std::move(type->get_ref<std::string&>());
    if (auto it = value.find("accountId"); it != value.end()) envelope.accountId = std::move(*it);
    if (auto it = value.find("body"); it != value.end()) envelope.body = std::move(*it);
    return envelope;
}

// One line of JSON, with invalid UTF-8 replaced instead of an exception thrown. Also used by
// account_text, so its form reaches more than the diagnostic lines.
std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Account ids are compared and stored as text, but may come as another JSON kind: null gives an
// empty text, "A1" gives A1 without quotes, and the number 42 gives 42.
std::string account_text(const Json& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return value.get<std::string>();
    return compact(value);
}

// The limit counts characters, not bytes, and a character is never split. For "é1" with a limit of
// 1, the second byte of "é" is passed over and the cut falls before "1", which leaves two bytes.
// The result is a view into `text` and must not outlive it.
std::string_view cut_chars(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A character starts at every byte that is not a UTF-8 continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == max_chars) return text.substr(0, i);
            ++chars;
        }
    }
    return text;
}

// Takes one message from raw text to a typed one. Only an unreadable envelope gives nullopt; once
// the envelope is read a message always comes back, in the worst case as Unhandled with its body.
std::optional<WsMessage> decode_envelope(std::string_view piece) {
    RepeatedKeys repeated;
    auto envelope = read_envelope(piece, &repeated);
    if (!envelope) {
        if (stream_diag()) {
            // A piece without any '{' cannot hold an envelope, so it is logged as plain text and
            // not as a parse failure.
            if (piece.find('{') == std::string_view::npos) {
                ws_line("Non-JSON frame part (" + std::to_string(piece.size()) +
                        " chars): " + std::string(cut_chars(piece, 200)));
            } else {
                ws_line("Failed to parse envelope: " + envelope.error().detail() +
                        " | raw: " + std::string(cut_chars(piece, 300)));
            }
        }
        return std::nullopt;
    }
    const std::string& type = envelope->type;
    if (stream_diag()) ws_line("Got message type=" + type + " accountId=" + compact(envelope->accountId));
    std::string account = account_text(envelope->accountId);

    // Answered before decode_body because this type is read leniently. The id comes from the body,
    // not from the envelope; if the body is no object or its id is no string, the event still goes
    // out with an empty id.
    if (type == "ACCOUNT_SWITCHED") {
        std::string id;
        const Json& body = envelope->body;
        if (body.is_object()) {
            if (auto it = body.find("accountId"); it != body.end() && it->is_string()) id = it->get<std::string>();
        }
        if (stream_diag()) ws_line("ACCOUNT_SWITCHED to " + id);
        return WsMessage{ws::AccountSwitched{std::move(id)}};
    }

    // The body was moved out of the parsed value, but its objects' member maps stayed where they
    // were, so the repeated keys still find them.
    std::optional<Result<WsMessage>> decoded;
    {
        // The scope covers only the decoding, and `repeated` is declared outside it so that the
        // map outlives it.
        const RepeatedKeysScope scope(repeated);
        decoded = decode_body(type, envelope->body, account);
    }
    // No record for this type. The body can be moved now, as decode_body has finished reading it.
    if (!decoded) return WsMessage{ws::Unhandled{type, std::move(envelope->body)}};
    if (*decoded) return std::move(**decoded);

    // The body does not have its type's shape: say why and keep it as received.
    if (stream_diag()) ws_line("Failed to parse " + type + " body: " + decoded->error().detail());
    return WsMessage{ws::Unhandled{type, std::move(envelope->body)}};
}

namespace {
// Turns a message into events by overload choice: the exact overloads for prices and Unhandled win
// over the template, which takes the rest. A new message kind that is not itself an event needs
// its own overload, or the template will try to store it.
struct EventVisitor {
    std::vector<BrokerEvent>& out;

    // Accounts, AccountSwitched, AccountMetrics, Orders, Positions, Instruments and
    // ShortLocateDestinations are events already.
    template <typename Event>
    void operator()(Event& m) {
        out.emplace_back(std::move(m));
    }
    void operator()(ws::Quote& m) { prices(m.entries); }
    void operator()(ws::Trade& m) { prices(m.entries); }
    void operator()(ws::Summary& m) { prices(m.entries); }
    // Produces no event: an unhandled message ends here, with at most a diagnostic line of its
    // first 200 characters.
    void operator()(ws::Unhandled& m) {
        if (stream_diag())
            ws_line("Unhandled message type=" + m.type + " body=" + std::string(cut_chars(compact(m.body), 200)));
    }

    // Splits a list into one event per entry, in the order received; an empty list, as decode_body
    // leaves for SUMMARY, gives none.
    void prices(std::vector<PriceEntry>& entries) {
        for (PriceEntry& entry : entries) out.emplace_back(std::move(entry));
    }
};
}  // namespace

// Takes the message by value because the visitor moves its contents into the events. The result
// may be empty, for instance for Unhandled or a quote list without usable entries.
std::vector<BrokerEvent> to_events(WsMessage message) {
    std::vector<BrokerEvent> out;
    std::visit(EventVisitor{out}, message);
    return out;
}

// Looks only at the kind of message: true even when the accounts message carries neither a current
// account nor a list.
bool is_accounts_message(const WsMessage& message) {
    return std::holds_alternative<ws::Accounts>(message);
}

namespace {

// One line of at most kReasonChars characters: controls and runs of white space as one blank.
std::string reason_line(std::string_view text) {
    std::string line;
    bool blank = false;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || b == ' ') {
            blank = !line.empty();
            continue;
        }
        if (blank) line += ' ';
        blank = false;
        line += c;
    }
    line = valid_utf8(line);
    const std::string_view cut = cut_chars(line, kReasonChars);
    if (cut.size() == line.size()) return line;
    return std::string(cut.substr(0, cut_chars(cut, kReasonChars - 1).size())) + "\u2026";
}

std::optional<std::string> reason_of(const Json& object, int depth) {
    for (const char* field : {"rejectReason", "descr", "description", "message", "errorMessage", "error"}) {
        const auto found = object.find(field);
        if (found == object.end()) continue;
        if (found->is_string()) {
            std::string line = reason_line(found->get_ref<const std::string&>());
            if (!line.empty()) return line;
        } else if (found->is_object() && depth == 0) {
            if (auto inner = reason_of(*found, depth + 1)) return inner;
        }
    }
    if (const auto code = object.find("errorCode"); code != object.end() && !code->is_null()) {
        std::string line = reason_line(code->is_string() ? code->get<std::string>() : compact(*code));
        if (!line.empty()) return line;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> broker_reason(std::string_view body_in) {
    // Bytes that are not UTF-8 never make a reason unreadable: replaced before it is read.
    const std::string body = valid_utf8(body_in);
    const auto parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
        std::string line = reason_line(body);
        if (line.empty()) return std::nullopt;
        return line;
    }
    if (parsed.is_string()) {
        std::string line = reason_line(parsed.get_ref<const std::string&>());
        if (line.empty()) return std::nullopt;
        return line;
    }
    if (parsed.is_object()) return reason_of(parsed, 0);
    return std::nullopt;
}

std::optional<std::string> order_refusal(long status, std::string_view body) {
    if (status < 400 || status >= 500) return std::nullopt;
    const auto parsed = Json::parse(valid_utf8(body), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return reason_of(parsed, 0);
}

std::optional<std::string> place_rejection(std::string_view answer) {
    const auto parsed = Json::parse(answer, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    if (const auto reason = parsed.find("rejectReason"); reason != parsed.end()) {
        if (reason->is_string() && !reason->get_ref<const std::string&>().empty()) return reason->get<std::string>();
        if (!reason->is_null() && !reason->is_string()) return compact(*reason);
    }
    if (const auto status = parsed.find("status");
        status != parsed.end() && status->is_string() && status->get_ref<const std::string&>() == "REJECTED")
        return std::string("Order rejected");
    return std::nullopt;
}

std::optional<OrderPreview> precheck_figures(std::string_view answer) {
    const auto parsed = parse_json(answer);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto figure = [&](const char* name) -> std::optional<double> {
        const auto it = parsed->find(name);
        if (it == parsed->end()) return std::nullopt;
        double value = 0.0;
        if (it->is_number()) {
            value = it->get<double>();
        } else if (it->is_string()) {
            const std::string& text = it->get_ref<const std::string&>();
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
        } else {
            return std::nullopt;
        }
        if (!std::isfinite(value)) return std::nullopt;
        return value;
    };
    OrderPreview p;
    p.init_margin_change = figure("initialMargin");
    p.available_funds = figure("availableFunds");
    p.commission = figure("commission");
    return p;
}

}  // namespace tessmoor::dxtrade
