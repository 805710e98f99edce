// The JSON side of the domain records, for code that parses, reads or builds JSON values: the full
// JSON library, the parser, the repeated-key check of the stream and the Order writer as a value.
// The records and their readers are declared in records.hpp, which this header includes.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "tessmoor/error.hpp"
#include "tessmoor/records.hpp"

namespace tessmoor {

// The objects of one parsed value in which a key occurred twice, each with the first repeated
// name, keyed by the address of the object's member map (stable while the value lives).
using RepeatedKeys = std::unordered_map<const Json::object_t*, std::string>;

// While a scope is active on a thread, reading one of `keys`' objects as a record fails that record
// with "duplicate field `{name}`". A repeated key anywhere else — inside a value a record stores
// whole or ignores — changes nothing. Scopes nest; the innermost one counts.
class RepeatedKeysScope {
public:
    explicit RepeatedKeysScope(const RepeatedKeys& keys);
    ~RepeatedKeysScope();
    RepeatedKeysScope(const RepeatedKeysScope&) = delete;
    RepeatedKeysScope& operator=(const RepeatedKeysScope&) = delete;

private:
    const RepeatedKeys* previous_;
};

// The key repeated in `object` according to the active scope; nullptr when none (or no scope).
const std::string* repeated_key_in(const Json& object);

// Parses JSON text into a generic value (JsonError with the parser's message on failure).
Result<Json> parse_json(std::string_view text);

// An Order written back with exactly its fields 1-23 in declaration order; absent values and
// non-finite numbers as null (order_to_json_text gives it as compact text).
nlohmann::ordered_json order_to_json(const Order& order);

}  // namespace tessmoor
