// JSON reading and writing of the domain records. Each record has one table of fields (JSON name,
// kind, member) that drives both the reader and the Order writer, so the two cannot drift apart.
//
// Reading walks the object's members once and finds each key's field through a small hash index,
// so an order costs one pass over its keys rather than one lookup per declared field. Keys a record
// does not declare are skipped. nlohmann's objects keep one value per key: when a key occurs twice
// in the text, the later value is the one read.
#include "tessmoor/records.hpp"
#include "tessmoor/records_json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

namespace tessmoor {

namespace {

using OrderedJson = nlohmann::ordered_json;

// How a field's JSON value is read (and, for the written fields, written back).
enum class Kind : std::uint8_t {
    Text,            // string only
    IdText,          // string unchanged, anything else as its compact JSON text
    AccountId,       // like IdText, but null gives an empty text
    Decimal,         // any number
    LenientDecimal,  // any number; anything else leaves the field absent
    Integer,         // an integer number in the signed 64-bit range
    SmallInteger,    // an integer number in the signed 32-bit range
    Flag,            // true / false
    AnyJson,         // stored whole
    TextList,        // array of strings
    JsonObject,      // object, stored as a map
    Legs,            // array of OrderLeg objects
    Key,             // a PositionKey object
};

// Deeper nesting is refused by parse_json: copying or writing a value recurses once per level, and
// a hostile or broken peer must not be able to exhaust the stack with a few kilobytes of brackets.
constexpr std::size_t kMaxJsonDepth = 512;

// The indent of -1 keeps the text on one line, and the false leaves non-ASCII characters
// unescaped.
std::string json_text(const Json& value) {
    // The replace handler keeps a stray invalid byte in a string from turning into an exception.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Names the key, the expected type and the JSON type found, but not the value itself: a number
// under status reads "invalid type for key `status`: expected a string, found number".
CoreError type_error(std::string_view name, const char* expected, const Json& found) {
    std::string text = "invalid type for key `";
    text += name;
    text += "`: expected ";
    text += expected;
    text += ", found ";
    text += found.type_name();
    return CoreError::json(std::move(text));
}

CoreError value_error(std::string_view name, const char* what) {
    std::string text = "invalid value for key `";
    text += name;
    text += "`: ";
    text += what;
    return CoreError::json(std::move(text));
}

// Puts the outer key in front of the inner error's detail, so a failure inside a leg names legs
// first, then the element number added by read_list, then the leg's own key.
CoreError nested_error(std::string_view name, const CoreError& inner) {
    std::string text = "invalid value for key `";
    text += name;
    text += "`: ";
    text += inner.detail();
    return CoreError::json(std::move(text));
}

// The decimal text of a number for id fields: integers exactly, floats as JSON writes them.
std::string id_text(const Json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>();
    // nlohmann's is_number_integer is true for unsigned values too, so they are excluded here.
    // Read as signed, 18446744073709551615 would turn into -1.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return std::to_string(value.get<std::int64_t>());
    }
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    // Left for floats, booleans, arrays and objects; true becomes the text "true". A null does not
    // get this far, because read_member deals with it before calling.
    return json_text(value);
}

std::optional<double> number_of(const Json& value) {
    if (value.is_number_float()) return value.get<double>();
    // Integers above 2^53 may lose their last digits on the way to a double: 9007199254740993
    // becomes 9007199254740992. Id fields go through id_text instead and keep every digit.
    if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
    return std::nullopt;
}

// Integer kinds accept only integer tokens: a number written with a fraction or an exponent is
// refused even when its value happens to be whole, so 1.5 and 1.0 are treated alike.
std::optional<std::int64_t> integer_of(const Json& value) {
    // The parser stores a non-negative integer as unsigned, so an ordinary 42 takes this branch.
    // The limit is tested before the cast, which would otherwise turn 9223372036854775808
    // negative.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// Declared ahead because read_member calls both readers for nested records while they in turn
// reach read_member through the tables.
template <typename R>
Result<R> read_record(const Json& value);

template <typename R>
Result<std::vector<R>> read_list(const Json& value);

// --- field descriptors ---------------------------------------------------------------------------

template <typename M>
struct MemberTraits;
// Splits a pointer to member into its record type and its value type, so a table entry needs to
// name only the member and its kind.
template <typename C, typename T>
struct MemberTraits<T C::*> {
    using Record = C;
    using Value = T;
};

// Plain function pointers hide each member's type, which lets fields of different types share one
// array per record. For a field that is not written the write pointer is null, so the written flag
// has to be tested before calling it.
template <typename R>
struct Field {
    std::string_view name;
    Kind kind;
    bool required;  // a missing key fails the record
    bool written;   // part of the JSON written back (Order and OrderLeg only)
    Result<void> (*read)(R& record, const Json& value, std::string_view name);
    OrderedJson (*write)(const R& record);
};

// Member and kind are template arguments, so each table entry gets its own function holding just
// the branch for its kind. The static_asserts stop compilation when a table pairs a kind with a
// member of another type. On an error the slot keeps what it held, since each branch assigns only
// after its checks.
template <auto Member, Kind K>
Result<void> read_member(typename MemberTraits<decltype(Member)>::Record& record, const Json& value,
                         std::string_view name) {
    using Value = typename MemberTraits<decltype(Member)>::Value;
    auto& slot = record.*Member;

    if constexpr (K == Kind::AccountId) {
        // A null id becomes empty text and still satisfies a required field, because read_record
        // asks only that the key be present.
        std::string text = value.is_null() ? std::string() : id_text(value);
        slot = std::move(text);
        return {};
    } else {
        // For the other kinds null means absent: the slot stays as it was. That holds for AnyJson
        // too, where an explicit null is not stored as a JSON value.
        if (value.is_null()) return {};
        if constexpr (K == Kind::Text) {
            static_assert(std::is_same_v<Value, std::optional<std::string>>);
            if (!value.is_string()) return fail(type_error(name, "a string", value));
            slot = value.get_ref<const std::string&>();
        } else if constexpr (K == Kind::IdText) {
            static_assert(std::is_same_v<Value, std::optional<std::string>>);
            slot = id_text(value);
        } else if constexpr (K == Kind::Decimal) {
            static_assert(std::is_same_v<Value, std::optional<double>>);
            const auto number = number_of(value);
            if (!number) return fail(type_error(name, "a number", value));
            // A literal beyond the range of a double parses as infinity; a figure like that is
            // never a real quantity or amount, so it is refused rather than shown.
            if (!std::isfinite(*number)) return fail(value_error(name, "number out of range"));
            slot = *number;
        } else if constexpr (K == Kind::LenientDecimal) {
            static_assert(std::is_same_v<Value, std::optional<double>>);
            const auto number = number_of(value);
            // A quantity sent as the string "NaN" leaves the field empty and the rest of the
            // record readable, where Decimal would fail the whole record.
            if (number && std::isfinite(*number)) slot = *number;
        } else if constexpr (K == Kind::Integer) {
            static_assert(std::is_same_v<Value, std::optional<std::int64_t>>);
            // Separates two errors: the string "12" is a wrong type, while 1.5 is a number with an
            // unusable value and is reported by the check below.
            if (!value.is_number()) return fail(type_error(name, "an integer", value));
            const auto integer = integer_of(value);
            if (!integer) return fail(value_error(name, "expected a signed 64-bit integer"));
            slot = *integer;
        } else if constexpr (K == Kind::SmallInteger) {
            static_assert(std::is_same_v<Value, std::optional<std::int32_t>>);
            if (!value.is_number()) return fail(type_error(name, "an integer", value));
            const auto integer = integer_of(value);
            // The range is tested on the 64-bit value, before the cast: 2147483648 is refused
            // instead of wrapping to a negative number.
            if (!integer || *integer < std::numeric_limits<std::int32_t>::min() ||
                *integer > std::numeric_limits<std::int32_t>::max()) {
                return fail(value_error(name, "expected a signed 32-bit integer"));
            }
            slot = static_cast<std::int32_t>(*integer);
        } else if constexpr (K == Kind::Flag) {
            static_assert(std::is_same_v<Value, std::optional<bool>>);
            if (!value.is_boolean()) return fail(type_error(name, "a boolean", value));
            slot = value.get<bool>();
        } else if constexpr (K == Kind::AnyJson) {
            static_assert(std::is_same_v<Value, OptionalJson>);
            slot = value;
        } else if constexpr (K == Kind::TextList) {
            static_assert(std::is_same_v<Value, std::optional<std::vector<std::string>>>);
            if (!value.is_array()) return fail(type_error(name, "an array of strings", value));
            // Collected aside so that a bad element refuses the whole list without leaving a
            // partly filled slot.
            std::vector<std::string> texts;
            texts.reserve(value.size());
            for (const auto& element : value) {
                if (!element.is_string()) return fail(type_error(name, "an array of strings", element));
                texts.push_back(element.get_ref<const std::string&>());
            }
            slot = std::move(texts);
        } else if constexpr (K == Kind::JsonObject) {
            static_assert(std::is_same_v<Value, OptionalJsonObject>);
            if (!value.is_object()) return fail(type_error(name, "an object", value));
            const auto& object = value.get_ref<const Json::object_t&>();
            slot = std::map<std::string, Json>(object.begin(), object.end());
        } else if constexpr (K == Kind::Legs) {
            static_assert(std::is_same_v<Value, std::optional<std::vector<OrderLeg>>>);
            auto legs = read_list<OrderLeg>(value);
            if (!legs) return fail(nested_error(name, legs.error()));
            slot = std::move(*legs);
        } else if constexpr (K == Kind::Key) {
            static_assert(std::is_same_v<Value, std::optional<PositionKey>>);
            auto key = read_record<PositionKey>(value);
            if (!key) return fail(nested_error(name, key.error()));
            slot = std::move(*key);
        } else {
            // Text was handled above, so this condition is false whenever the branch is compiled:
            // a new Kind without a reading branch stops the build here.
            static_assert(K == Kind::Text, "unhandled field kind");
        }
        return {};
    }
}

// Declared ahead for write_member, which needs it for legs before record_to_json is defined.
OrderedJson leg_to_json(const OrderLeg& leg);

template <auto Member, Kind K>
OrderedJson write_member(const typename MemberTraits<decltype(Member)>::Record& record) {
    const auto& slot = record.*Member;
    // An absent value is written as null and its key is kept, so each order comes out with the
    // same keys in the same order.
    if (!slot) return nullptr;
    if constexpr (K == Kind::Text || K == Kind::IdText) {
        return *slot;
    } else if constexpr (K == Kind::Decimal || K == Kind::LenientDecimal) {
        // JSON has no form for NaN or infinity. The readers store neither, so this concerns
        // numbers put into a record by other code.
        if (!std::isfinite(*slot)) return nullptr;
        return *slot;
    } else if constexpr (K == Kind::Integer || K == Kind::SmallInteger || K == Kind::Flag) {
        return *slot;
    } else if constexpr (K == Kind::Legs) {
        OrderedJson legs = OrderedJson::array();
        for (const auto& leg : *slot) legs.push_back(leg_to_json(leg));
        return legs;
    } else {
        // False for each kind without a branch above, so a written field of kind AnyJson, for
        // example, does not compile.
        static_assert(K == Kind::Text, "this kind is never written");
    }
}

// Makes a read-only entry. write_member is not named here, which is why kinds it cannot handle may
// still appear in the tables.
template <auto Member, Kind K>
constexpr Field<typename MemberTraits<decltype(Member)>::Record> field(std::string_view name) {
    return {name, K, false, false, &read_member<Member, K>, nullptr};
}

// Taking the address of write_member instantiates it, so the compiler checks at this point that
// the kind can be written.
template <auto Member, Kind K>
constexpr Field<typename MemberTraits<decltype(Member)>::Record> written_field(std::string_view name) {
    return {name, K, false, true, &read_member<Member, K>, &write_member<Member, K>};
}

template <auto Member, Kind K>
constexpr Field<typename MemberTraits<decltype(Member)>::Record> required_field(std::string_view name) {
    return {name, K, true, false, &read_member<Member, K>, nullptr};
}

// --- the tables ----------------------------------------------------------------------------------

// Declaration order; for Order and OrderLeg also the order in which fields are written.
constexpr std::array kOrderFields{
    written_field<&Order::account, Kind::Text>("account"),
    written_field<&Order::orderId, Kind::IdText>("orderId"),
    written_field<&Order::orderCode, Kind::Text>("orderCode"),
    written_field<&Order::version, Kind::Integer>("version"),
    written_field<&Order::clientOrderId, Kind::Text>("clientOrderId"),
    written_field<&Order::actionCode, Kind::Text>("actionCode"),
    written_field<&Order::legCount, Kind::Integer>("legCount"),
    written_field<&Order::type, Kind::Text>("type"),
    written_field<&Order::instrument, Kind::Text>("instrument"),
    written_field<&Order::status, Kind::Text>("status"),
    written_field<&Order::finalStatus, Kind::Flag>("finalStatus"),
    written_field<&Order::side, Kind::Text>("side"),
    written_field<&Order::tif, Kind::Text>("tif"),
    written_field<&Order::legs, Kind::Legs>("legs"),
    written_field<&Order::issueTime, Kind::Text>("issueTime"),
    written_field<&Order::transactionTime, Kind::Text>("transactionTime"),
    written_field<&Order::orderChainId, Kind::IdText>("orderChainId"),
    written_field<&Order::quantity, Kind::LenientDecimal>("quantity"),
    written_field<&Order::limitPrice, Kind::LenientDecimal>("limitPrice"),
    written_field<&Order::averagePrice, Kind::LenientDecimal>("averagePrice"),
    written_field<&Order::filledQuantity, Kind::LenientDecimal>("filledQuantity"),
    written_field<&Order::remainingQuantity, Kind::LenientDecimal>("remainingQuantity"),
    written_field<&Order::timeInForce, Kind::Text>("timeInForce"),
    field<&Order::instruments, Kind::AnyJson>("instruments"),
    field<&Order::createdTime, Kind::Integer>("createdTime"),
    field<&Order::modifiedTime, Kind::Integer>("modifiedTime"),
    field<&Order::lastFillTime, Kind::Integer>("lastFillTime"),
    field<&Order::stopPrice, Kind::LenientDecimal>("stopPrice"),
    field<&Order::parentId, Kind::IdText>("parentId"),
};

// A leg has no legs field of its own, so reading and writing an order's legs goes one level down
// and stops.
constexpr std::array kOrderLegFields{
    written_field<&OrderLeg::instrument, Kind::Text>("instrument"),
    written_field<&OrderLeg::positionEffect, Kind::Text>("positionEffect"),
    written_field<&OrderLeg::price, Kind::LenientDecimal>("price"),
    written_field<&OrderLeg::legRatio, Kind::LenientDecimal>("legRatio"),
    written_field<&OrderLeg::quantity, Kind::LenientDecimal>("quantity"),
    written_field<&OrderLeg::filledQuantity, Kind::LenientDecimal>("filledQuantity"),
    written_field<&OrderLeg::remainingQuantity, Kind::LenientDecimal>("remainingQuantity"),
    written_field<&OrderLeg::averagePrice, Kind::LenientDecimal>("averagePrice"),
};

// The figures here are Decimal, not LenientDecimal as in an order: a quantity sent as text fails
// the position, and with it the list being read, whereas an order just loses that figure.
constexpr std::array kPositionFields{
    field<&Position::uid, Kind::Text>("uid"),
    field<&Position::accountId, Kind::Text>("accountId"),
    field<&Position::positionKey, Kind::Key>("positionKey"),
    field<&Position::quantity, Kind::Decimal>("quantity"),
    field<&Position::cost, Kind::Decimal>("cost"),
    field<&Position::costBasis, Kind::Decimal>("costBasis"),
    field<&Position::openCost, Kind::Decimal>("openCost"),
    field<&Position::marginRate, Kind::Decimal>("marginRate"),
    field<&Position::time, Kind::Integer>("time"),
    field<&Position::modifiedTime, Kind::Integer>("modifiedTime"),
    field<&Position::userLogin, Kind::Text>("userLogin"),
    field<&Position::takeProfit, Kind::AnyJson>("takeProfit"),
    field<&Position::stopLoss, Kind::AnyJson>("stopLoss"),
    field<&Position::symbol, Kind::Text>("symbol"),
};

// A numeric instrumentId such as 123 is taken as "123", but a numeric positionCode is a type
// error.
constexpr std::array kPositionKeyFields{
    field<&PositionKey::instrumentId, Kind::IdText>("instrumentId"),
    field<&PositionKey::positionCode, Kind::Text>("positionCode"),
};

constexpr std::array kInstrumentFields{
    field<&Instrument::id, Kind::IdText>("id"),
    field<&Instrument::symbol, Kind::Text>("symbol"),
    field<&Instrument::description, Kind::Text>("description"),
    field<&Instrument::type, Kind::Text>("type"),
    field<&Instrument::subtype, Kind::Text>("subtype"),
    field<&Instrument::currency, Kind::Text>("currency"),
    field<&Instrument::currencyPrecision, Kind::SmallInteger>("currencyPrecision"),
    field<&Instrument::precision, Kind::SmallInteger>("precision"),
    field<&Instrument::pipsSize, Kind::Decimal>("pipsSize"),
    field<&Instrument::quantityIncrement, Kind::Decimal>("quantityIncrement"),
    field<&Instrument::quantityPrecision, Kind::SmallInteger>("quantityPrecision"),
    field<&Instrument::priceIncrement, Kind::Decimal>("priceIncrement"),
    field<&Instrument::lotSize, Kind::Decimal>("lotSize"),
    field<&Instrument::multiplier, Kind::Decimal>("multiplier"),
    field<&Instrument::open, Kind::Flag>("open"),
    field<&Instrument::tradingHours, Kind::Text>("tradingHours"),
    field<&Instrument::additionalFields, Kind::JsonObject>("additionalFields"),
};

// No field is required, so an empty object reads as metrics with nothing set.
constexpr std::array kAccountMetricsFields{
    field<&AccountMetrics::availableFunds, Kind::Decimal>("availableFunds"),
    field<&AccountMetrics::openPl, Kind::Decimal>("openPl"),
    field<&AccountMetrics::equity, Kind::Decimal>("equity"),
    field<&AccountMetrics::initialMargin, Kind::Decimal>("initialMargin"),
    field<&AccountMetrics::maintenanceMargin, Kind::Decimal>("maintenanceMargin"),
    field<&AccountMetrics::netLiquidation, Kind::Decimal>("netLiquidation"),
    field<&AccountMetrics::cashWithoutLoan, Kind::Decimal>("cashWithoutLoan"),
    field<&AccountMetrics::stockBuyingPower, Kind::Decimal>("stockBuyingPower"),
    field<&AccountMetrics::settledFunds, Kind::Decimal>("settledFunds"),
    field<&AccountMetrics::dayClosedPl, Kind::Decimal>("dayClosedPl"),
    field<&AccountMetrics::dayNetPl, Kind::Decimal>("dayNetPl"),
    field<&AccountMetrics::dayOpenPl, Kind::Decimal>("dayOpenPl"),
};

// The account id is the one required field in all the tables: an object without it is refused,
// while a null id passes as empty text.
constexpr std::array kAccountFields{
    required_field<&DxTradeAccount::id, Kind::AccountId>("id"),
    field<&DxTradeAccount::accountCode, Kind::Text>("accountCode"),
    field<&DxTradeAccount::paperMoney, Kind::Flag>("paperMoney"),
    field<&DxTradeAccount::cashType, Kind::Text>("cashType"),
    field<&DxTradeAccount::tradeAssetTypes, Kind::TextList>("tradeAssetTypes"),
    field<&DxTradeAccount::currency, Kind::Text>("currency"),
};

// The id reads as an account's does but is not required, so a suggestion without one is accepted.
constexpr std::array kSuggestFields{
    field<&DxTradeSuggest::id, Kind::AccountId>("id"),
    field<&DxTradeSuggest::name, Kind::Text>("name"),
    field<&DxTradeSuggest::description, Kind::Text>("description"),
    field<&DxTradeSuggest::type, Kind::Text>("type"),
};

// A record type without a table has no return here, and the compile-time uses of the result turn
// that into a build error. The tables are static, so pointers into the returned span stay valid
// for the life of the program.
template <typename R>
constexpr std::span<const Field<R>> fields_of() {
    if constexpr (std::is_same_v<R, Order>) return kOrderFields;
    if constexpr (std::is_same_v<R, OrderLeg>) return kOrderLegFields;
    if constexpr (std::is_same_v<R, Position>) return kPositionFields;
    if constexpr (std::is_same_v<R, PositionKey>) return kPositionKeyFields;
    if constexpr (std::is_same_v<R, Instrument>) return kInstrumentFields;
    if constexpr (std::is_same_v<R, AccountMetrics>) return kAccountMetricsFields;
    if constexpr (std::is_same_v<R, DxTradeAccount>) return kAccountFields;
    if constexpr (std::is_same_v<R, DxTradeSuggest>) return kSuggestFields;
}

// --- key lookup ----------------------------------------------------------------------------------

// Open-addressing index from JSON name to field, built at compile time from the table. The hash
// looks at the length and three characters, which separates the declared names well; a probe
// always ends with a full comparison, so an unknown key can never be taken for a declared one.
constexpr std::size_t kIndexSlots = 64;  // power of two, more than twice the largest table

// Adds the weighted length, first, middle and last characters, then masks the sum to a slot, which
// works because the slot count is a power of two. For "id" that is 262 + 3255 + 700 + 100 = 4317,
// and the mask leaves slot 29.
constexpr std::size_t key_hash(std::string_view key) {
    // An empty key has no characters to look at, and size() - 1 would wrap around.
    if (key.empty()) return 0;
    const auto c = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(key[i])); };
    return (key.size() * 131 + c(0) * 31 + c(key.size() / 2) * 7 + c(key.size() - 1)) & (kIndexSlots - 1);
}

// Each slot holds a field's position in its table, or -1 when empty. The constructor and find must
// step through the slots in the same way, or a name that collided on insertion would not be found
// again. Nothing is ever removed, so an empty slot proves that a key is not declared.
template <typename R>
struct FieldIndex {
    // A signed byte has room for -1 and for positions up to 127; read_record's assertion holds
    // tables to 64 fields.
    std::array<std::int8_t, kIndexSlots> slot{};

    constexpr FieldIndex() {
        slot.fill(-1);
        const auto fields = fields_of<R>();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            std::size_t s = key_hash(fields[i].name);
            while (slot[s] >= 0) s = (s + 1) & (kIndexSlots - 1);
            slot[s] = static_cast<std::int8_t>(i);
        }
    }

    const Field<R>* find(std::string_view key) const {
        const auto fields = fields_of<R>();
        // The loop has no bound of its own and relies on an empty slot to stop an unknown key. The
        // largest table fills 29 of the 64 slots, so there always is one.
        for (std::size_t s = key_hash(key);; s = (s + 1) & (kIndexSlots - 1)) {
            const int i = slot[s];
            if (i < 0) return nullptr;
            if (fields[static_cast<std::size_t>(i)].name == key) return &fields[static_cast<std::size_t>(i)];
        }
    }
};

// One index per record type, built by the compiler, so lookups need no set-up at run time and no
// locking.
template <typename R>
constexpr FieldIndex<R> kIndex{};

// --- readers -------------------------------------------------------------------------------------

template <typename R>
Result<R> read_record(const Json& value) {
    if (!value.is_object()) {
        return fail(CoreError::json(std::string("invalid type: expected an object, found ") + value.type_name()));
    }
    // Finds something only while a RepeatedKeysScope is active on this thread. The key is not
    // compared with the table, so a repeat recorded for an undeclared key refuses the record too.
    if (const std::string* repeated = repeated_key_in(value))
        return fail(CoreError::json("duplicate field `" + *repeated + "`"));
    constexpr auto fields = fields_of<R>();
    // seen_required has one bit per field, so a table of more than 64 fields would shift past its
    // end.
    static_assert(fields.size() <= 64);
    R record{};
    std::uint64_t seen_required = 0;
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        const Field<R>* f = kIndex<R>.find(key);
        // Unknown keys are passed over, so an object with extra members still reads.
        if (f == nullptr) continue;
        if (auto read = f->read(record, member, f->name); !read) return fail(std::move(read.error()));
        // find returns a pointer into the same static table, so the subtraction gives the field's
        // position: id in the account table is 0 and sets bit 0.
        if (f->required) seen_required |= std::uint64_t{1} << static_cast<std::size_t>(f - fields.data());
    }
    // Runs after the walk, since only then is it known which keys were there. If several are
    // missing, the first in table order is named.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && (seen_required & (std::uint64_t{1} << i)) == 0) {
            return fail(CoreError::json("missing field `" + std::string(fields[i].name) + "`"));
        }
    }
    return record;
}

// All or nothing: one unreadable element fails the list and the records already read are dropped.
// Elements count from zero, so "element 2" is the third.
template <typename R>
Result<std::vector<R>> read_list(const Json& value) {
    if (!value.is_array()) {
        return fail(CoreError::json(std::string("invalid type: expected an array, found ") + value.type_name()));
    }
    std::vector<R> records;
    records.reserve(value.size());
    std::size_t index = 0;
    for (const auto& element : value) {
        auto record = read_record<R>(element);
        if (!record) {
            return fail(CoreError::json("element " + std::to_string(index) + ": " + record.error().detail()));
        }
        records.push_back(std::move(*record));
        ++index;
    }
    return records;
}

template <typename R>
OrderedJson record_to_json(const R& record) {
    // The names are distinct by construction, so members are appended directly instead of through
    // ordered_json's insert, which searches the object for the key every time.
    OrderedJson out = OrderedJson::object();
    // The object behind ordered_json is a vector of pairs, so emplace_back keeps table order, and
    // that becomes the order of the written text. It does not check for duplicates, so a name
    // listed twice in a table would be written twice.
    auto& object = out.get_ref<OrderedJson::object_t&>();
    for (const auto& f : fields_of<R>()) {
        // The test also guards the call, as write is null for fields that are only read.
        if (f.written) object.emplace_back(std::string(f.name), f.write(record));
    }
    return out;
}

OrderedJson leg_to_json(const OrderLeg& leg) {
    return record_to_json(leg);
}

// Refuses nesting deeper than kMaxJsonDepth before the parser sees the text.
bool nesting_within_limit(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char c = *p++;
        // Brackets inside strings are not nesting: {"a":"[[["} has a depth of 1.
        if (in_string) {
            if (c == '\\') {
                // Steps over the escaped character, so that \" does not end the string. The bound
                // matters for text that breaks off right after a backslash.
                if (p < end) ++p;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                // The 512th open bracket is accepted and the 513th refused.
                if (++depth > kMaxJsonDepth) return false;
                break;
            case ']':
            case '}':
                // A stray closing bracket must not take the unsigned depth below zero, where it
                // would wrap to a huge number. Whether brackets match is left to the parser.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    // True says only that the text is shallow enough, not that it is valid JSON.
    return true;
}

}  // namespace

// From here to read_suggests, named functions expose the templates above, which are local to this
// file along with their tables.
Result<OrderLeg> read_order_leg(const Json& value) {
    return read_record<OrderLeg>(value);
}
Result<Order> read_order(const Json& value) {
    return read_record<Order>(value);
}
Result<PositionKey> read_position_key(const Json& value) {
    return read_record<PositionKey>(value);
}
Result<Position> read_position(const Json& value) {
    return read_record<Position>(value);
}
Result<Instrument> read_instrument(const Json& value) {
    return read_record<Instrument>(value);
}
Result<AccountMetrics> read_account_metrics(const Json& value) {
    return read_record<AccountMetrics>(value);
}
Result<DxTradeAccount> read_account(const Json& value) {
    return read_record<DxTradeAccount>(value);
}
Result<DxTradeSuggest> read_suggest(const Json& value) {
    return read_record<DxTradeSuggest>(value);
}

Result<std::vector<Order>> read_orders(const Json& value) {
    return read_list<Order>(value);
}
Result<std::vector<Position>> read_positions(const Json& value) {
    return read_list<Position>(value);
}
Result<std::vector<Instrument>> read_instruments(const Json& value) {
    return read_list<Instrument>(value);
}
Result<std::vector<DxTradeAccount>> read_accounts(const Json& value) {
    return read_list<DxTradeAccount>(value);
}
Result<std::vector<DxTradeSuggest>> read_suggests(const Json& value) {
    return read_list<DxTradeSuggest>(value);
}

// Deleting needs the complete T, so the deleter is defined here, where the JSON types are known.
template <typename T>
void BoxedOptional<T>::Delete::operator()(T* value) const noexcept {
    delete value;
}
template <typename T>
BoxedOptional<T>::BoxedOptional(const T& value) : value_(new T(value)) {}
template <typename T>
BoxedOptional<T>::BoxedOptional(T&& value) : value_(new T(std::move(value))) {}
// Copies the value itself, so two boxes never share one; an empty box gives an empty copy.
template <typename T>
BoxedOptional<T>::BoxedOptional(const BoxedOptional& other) : value_(other.value_ ? new T(*other.value_) : nullptr) {}
template <typename T>
BoxedOptional<T>::BoxedOptional(BoxedOptional&& other) noexcept = default;
template <typename T>
BoxedOptional<T>& BoxedOptional<T>::operator=(const BoxedOptional& other) {
    // The new copy is made before reset drops the old value, so an exception while copying leaves
    // this box as it was. The self-assignment test spares a needless copy.
    if (this != &other) value_.reset(other.value_ ? new T(*other.value_) : nullptr);
    return *this;
}
template <typename T>
BoxedOptional<T>& BoxedOptional<T>::operator=(BoxedOptional&& other) noexcept = default;
template <typename T>
BoxedOptional<T>::~BoxedOptional() = default;

template <typename T>
const T& BoxedOptional<T>::value() const {
    // Same exception as std::optional::value, so an empty box must be ruled out first or the
    // exception handled.
    if (!value_) throw std::bad_optional_access();
    return *value_;
}

template <typename T>
void BoxedOptional<T>::reset() noexcept {
    value_.reset();
}

template <typename T>
bool BoxedOptional<T>::operator==(const BoxedOptional& other) const {
    // Two empty boxes are equal and an empty one never equals a full one; otherwise the values are
    // compared, not their addresses.
    if (!value_ || !other.value_) return !value_ && !other.value_;
    return *value_ == *other.value_;
}

// The member definitions above are generated for these two types alone; using the box with another
// type elsewhere needs a line here, or the program does not link.
template class BoxedOptional<Json>;
template class BoxedOptional<std::map<std::string, Json>>;

bool Instrument::operator==(const Instrument&) const = default;

namespace {
// One pointer per thread, so a scope on one thread does not affect records read on another. The
// map it points to is not owned.
thread_local const RepeatedKeys* active_repeated_keys = nullptr;
}  // namespace

// The former pointer is saved before the body replaces it, which lets scopes nest. Only the
// address of keys is kept, so the map must outlive the scope.
RepeatedKeysScope::RepeatedKeysScope(const RepeatedKeys& keys) : previous_(active_repeated_keys) {
    active_repeated_keys = &keys;
}

RepeatedKeysScope::~RepeatedKeysScope() {
    // Gives back the enclosing scope's map, or null. Scopes have to end in reverse order on the
    // thread that opened them, or a pointer to a map already gone could become active again.
    active_repeated_keys = previous_;
}

// Looks the object up by the address of its underlying map, so an entry matches that very object
// and not an equal copy of it. The returned pointer leads into the active map and is valid only as
// long as the entry is.
const std::string* repeated_key_in(const Json& object) {
    // The type test has to precede get_ref below, which throws when the value is not an object.
    if (active_repeated_keys == nullptr || active_repeated_keys->empty() || !object.is_object()) return nullptr;
    auto it = active_repeated_keys->find(&object.get_ref<const Json::object_t&>());
    return it == active_repeated_keys->end() ? nullptr : &it->second;
}

// Turns the parser's exceptions into error results, so bad text reaches the caller as a failed
// Result. The depth test runs first because running out of stack cannot be caught. No repeated
// keys are recorded here; that takes a map supplied through RepeatedKeysScope.
Result<Json> parse_json(std::string_view text) {
    if (!nesting_within_limit(text)) {
        return fail(CoreError::json("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"));
    }
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        return fail(CoreError::json(e.what()));
    } catch (const std::bad_alloc&) {
        return fail(CoreError::json("out of memory while parsing JSON"));
    }
}

nlohmann::ordered_json order_to_json(const Order& order) {
    return record_to_json(order);
}

// Compact, on one line. Invalid UTF-8 in a text field is written as the replacement character,
// where dump would by default throw.
std::string order_to_json_text(const Order& order) {
    return order_to_json(order).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string millis_to_text(std::int64_t millis) {
    // 0000-01-01T00:00:00Z .. 9999-12-31T23:59:59.999Z: the years "%Y" writes with four digits.
    constexpr std::int64_t kMin = -62167219200000;
    constexpr std::int64_t kMax = 253402300799999;
    // Outside the range the result is an empty string. Inside it the year fits the four digits
    // that put writes, and none of the sums below can overflow.
    if (millis < kMin || millis > kMax) return {};

    // Fractions of a second are dropped towards the past, so -1 ms is 23:59:59 of the day before.
    std::int64_t seconds = millis / 1000;
    // Division truncates towards zero, so -1 / 1000 is 0 and needs the step down to -1. For -1000
    // the remainder is 0 and the quotient is already right.
    if (millis % 1000 < 0) --seconds;
    std::int64_t days = seconds / 86400;
    std::int64_t second_of_day = seconds % 86400;
    // The same correction for days: second -1 gives day 0 and remainder -1, which becomes second
    // 86399 of day -1, or 23:59:59.
    if (second_of_day < 0) {
        second_of_day += 86400;
        --days;
    }

    // Civil date from days since 1970-01-01 (proleptic Gregorian), after H. Hinnant.
    const std::int64_t z = days + 719468;
    // An era is 400 years, or 146097 days. Subtracting 146096 first makes the division round down
    // for negative z: 0000-01-01 has z = -60 and belongs to era -1.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // The year within the era, 0 to 399; the three corrections take out the leap days so that 365
    // divides evenly. For 1970-01-01, z is 719468, era 4 and doe 135080, which gives (135080 - 92
    // + 3) / 365 = 369.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    // Day of the March-based year, from 0. For 1970-01-01 it is 135080 - (134685 + 92 - 3) = 306.
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and each run of five from there has 153 days. Day 306 gives
    // 1532 / 153 = 10, which is January, and the next line makes it day 306 - 306 + 1 = 1.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year that began the calendar year before,
    // hence the 1: 369 + 1600 + 1 = 1970.
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    char buffer[32];
    // Fills exactly width digits from the right, padding with zeros. It checks nothing: a negative
    // value would give wrong characters, and one too wide would lose its leading digits.
    const auto put = [&](char* at, std::int64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            at[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
    };
    put(buffer, year, 4);
    buffer[4] = '-';
    put(buffer + 5, month, 2);
    buffer[7] = '-';
    put(buffer + 8, day, 2);
    buffer[10] = 'T';
    put(buffer + 11, second_of_day / 3600, 2);
    buffer[13] = ':';
    put(buffer + 14, second_of_day / 60 % 60, 2);
    buffer[16] = ':';
    put(buffer + 17, second_of_day % 60, 2);
    buffer[19] = 'Z';
    // The length is passed because the buffer has no terminator.
    return std::string(buffer, 20);
}

// The chain id wins over the order's own id, so orders that share a chain share a key. Only
// presence is tested: an empty chain id is still used, and with neither id the result is nullopt.
std::optional<std::string> order_key(const Order& order) {
    if (order.orderChainId) return order.orderChainId;
    return order.orderId;
}

// Falls back from uid to the position code, which may itself be absent; the key's instrumentId is
// not used.
std::optional<std::string> position_close_id(const Position& position) {
    if (position.uid) return position.uid;
    if (position.positionKey) return position.positionKey->positionCode;
    return std::nullopt;
}

// Same fallback as position_close_id, but starting from the symbol, so the two can differ for one
// position and the text shown must not be used as the id to close by.
std::optional<std::string> position_display_symbol(const Position& position) {
    if (position.symbol) return position.symbol;
    if (position.positionKey) return position.positionKey->positionCode;
    return std::nullopt;
}

}  // namespace tessmoor
