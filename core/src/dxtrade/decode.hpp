// Decoding of the dxTrade push stream's JSON envelopes into WsMessage values, and of those into
// BrokerEvent values. Pure: no state between pieces, no sockets; a piece that cannot be read is
// dropped with a "[ws]" line, a body that cannot be read turns its message into an unhandled one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessmoor/broker.hpp"
#include "tessmoor/error.hpp"
#include "tessmoor/events.hpp"
#include "tessmoor/records.hpp"
#include "tessmoor/records_json.hpp"

namespace tessmoor::dxtrade {

// One stream message as it came: `type` is required; a missing accountId or body reads as null.
struct WsEnvelope {
    std::string type;
    Json accountId;
    Json body;
};

// One price entry of a QUOTE, TRADE or SUMMARY message.
using PriceEntry = event::PriceUpdate;

namespace ws {
// The messages that carry exactly what an event carries are the events themselves.
using Accounts = event::Accounts;
using AccountSwitched = event::AccountSwitched;
using AccountMetrics = event::AccountMetrics;
using Orders = event::Orders;
using Positions = event::Positions;
using Instruments = event::Instruments;
using ShortLocateDestinations = event::ShortLocateDestinations;
struct Quote {
    std::vector<PriceEntry> entries;
    bool operator==(const Quote&) const = default;
};
struct Trade {
    std::vector<PriceEntry> entries;
    bool operator==(const Trade&) const = default;
};
// The elements of a SUMMARY body are checked and discarded: the list is always empty.
struct Summary {
    std::vector<PriceEntry> entries;
    bool operator==(const Summary&) const = default;
};
struct Unhandled {
    std::string type;
    Json body;
    bool operator==(const Unhandled&) const = default;
};
}  // namespace ws

using WsMessage =
    std::variant<ws::Accounts, ws::AccountSwitched, ws::AccountMetrics, ws::Orders, ws::Positions, ws::Instruments,
                 ws::Quote, ws::Trade, ws::Summary, ws::ShortLocateDestinations, ws::Unhandled>;

// Parses JSON text strictly as one value. Unlike the records' reader it fails on a key that occurs
// twice in the outermost object, and on nesting deeper than the stream ever uses; the objects
// deeper down that repeat a key are reported through `repeated` (the value keeps the last
// occurrence), so that only a record among them fails (see RepeatedKeysScope).
Result<Json> parse_stream_json(std::string_view text, RepeatedKeys* repeated = nullptr);

// Reads one piece as a WsEnvelope (JsonError on failure).
Result<WsEnvelope> read_envelope(std::string_view piece, RepeatedKeys* repeated = nullptr);

// The envelope's account id as text: null gives "", a string its content, anything else its
// compact JSON text.
std::string account_text(const Json& value);

// A value as one line of JSON for a diagnostic or a trader's message; bytes that are not UTF-8 are
// replaced rather than thrown on.
std::string compact(const Json& value);

// One piece of a stream frame -> its message, or nullopt (with a "[ws]" line) when the piece is
// not an envelope.
std::optional<WsMessage> decode_envelope(std::string_view piece);

// The events a message turns into, in order (possibly none).
std::vector<BrokerEvent> to_events(WsMessage message);

// True for the message an ACCOUNTS envelope decodes into (the first window ends on it).
bool is_accounts_message(const WsMessage& message);

// `text` cut to its first `max_chars` characters (Unicode scalar values, never inside one).
std::string_view cut_chars(std::string_view text, std::size_t max_chars);

// The platform's reason when its answer to a placed order refuses it: a non-empty "rejectReason",
// else "Order rejected" for a "status" of "REJECTED"; nullopt for an order it took (or an answer
// that is not a JSON object).
std::optional<std::string> place_rejection(std::string_view answer);

// The figures of the platform's answer to the order pre-check: "initialMargin" (the margin the
// order takes), "availableFunds" and "commission", each a number or a number's text; a figure
// absent or not a finite number is left out. nullopt for an answer that is not a JSON object.
std::optional<OrderPreview> precheck_figures(std::string_view answer);
// The longest reason `broker_reason` gives, in characters; a longer one is cut and ends in "…".
inline constexpr std::size_t kReasonChars = 200;

// The platform's reason in words from the body of an answer that refused or failed a call: the
// first non-empty text among a JSON object's "rejectReason", "descr", "description", "message",
// "errorMessage" and "error" (also inside an "error" object), else its "errorCode"; a body that is
// not JSON, as one line of text. Nullopt for an empty body and for JSON that names no reason: its
// raw text is no reason in words. Bytes that are not UTF-8 are replaced; at most kReasonChars.
std::optional<std::string> broker_reason(std::string_view body);

// The platform's refusal of an order in a client-error answer (status 400 to 499) whose JSON
// body names its reason: the order is not live, and the reason is the platform's own words.
// Nullopt for any other answer: a server error or a body without a reason stays an HTTP error.
std::optional<std::string> order_refusal(long status, std::string_view body);

}  // namespace tessmoor::dxtrade
