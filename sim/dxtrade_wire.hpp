// What the simulated dxTrade platform writes on the wire: the JSON shapes of its records
// (orders, positions, metrics, accounts, instruments, quotes, trades), the stream envelopes and
// their Atmosphere message-size framing, plus the small HTTP helpers it needs (request targets
// with percent-encoded query values, gzip bodies). Pure functions, tested without sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "market.hpp"

namespace tessmoor::sim::dxtrade {

nlohmann::json order_json(const Order& order);
nlohmann::json position_json(const Position& position, std::int64_t instrument_id, const std::string& user_login,
                             double margin_rate);
nlohmann::json metrics_json(const Metrics& metrics);
nlohmann::json account_json(const Account& account);
nlohmann::json instrument_json(const Instrument& instrument);
nlohmann::json quote_json(const Quote& quote);
nlohmann::json trade_json(const Trade& trade, double day_volume);

// One stream message: {"type":..,"accountId":..,"body":..}, compact.
std::string envelope(std::string_view type, const nlohmann::json& account_id, const nlohmann::json& body);

// Length of UTF-8 text in UTF-16 code units, as Atmosphere counts a message (invalid bytes count
// one unit each).
std::size_t utf16_length(std::string_view utf8);
// "{length}|{message}" for each message, concatenated: several messages in one WebSocket message.
std::string frame(const std::vector<std::string>& messages);
// The first message of a stream: the tracking id, the heartbeat interval and the padding character.
std::string handshake(std::string_view tracking_id, std::int64_t heartbeat_ms);
// The padding message sent while the stream is idle.
std::string heartbeat();

// A request target split into its path and decoded query values ("%xx" and "+" as a servlet
// container reads them). Malformed escapes are kept as they are.
struct Target {
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    std::optional<std::string> param(std::string_view name) const;
};
std::string percent_decode(std::string_view text);
Target parse_target(std::string_view target);

// The value of one cookie in a Cookie header ("a=1; b=2").
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name);

std::string gzip(std::string_view data);

// A random version-4 UUID in lower-case hyphenated form, and random hexadecimal text.
std::string random_uuid();
std::string random_hex(std::size_t bytes);

}  // namespace tessmoor::sim::dxtrade
