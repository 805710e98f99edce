// Domain records in the shape of the dxTrade JSON objects (orders, legs, positions, instruments,
// account metrics, accounts, symbol suggestions), their JSON readers and the Order writer.
// Member names are the JSON names as the platform writes them; every field is optional except
// DxTradeAccount::id. Both connectors fill these records; the IBKR one leaves what TWS lacks absent.
//
// Nearly every file includes this header, so it declares the JSON type only; code that parses,
// reads or builds JSON values includes "tessmoor/records_json.hpp" (the full JSON library, the
// parser and the repeated-key check).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessmoor/error.hpp"

namespace tessmoor {

using Json = nlohmann::json;

// An optional value kept behind a pointer, so that a record can hold a JSON value while the JSON
// type is only declared. It reads like std::optional: test it, *, ->, value(), reset(), assign a
// value or std::nullopt, compare. Its members are compiled once, in records.cpp, for the two
// types below; reaching the value itself needs the full JSON header.
template <typename T>
class BoxedOptional {
public:
    BoxedOptional() noexcept = default;
    BoxedOptional(std::nullopt_t) noexcept {}
    BoxedOptional(const T& value);
    BoxedOptional(T&& value);
    BoxedOptional(const BoxedOptional& other);
    BoxedOptional(BoxedOptional&& other) noexcept;
    BoxedOptional& operator=(const BoxedOptional& other);
    BoxedOptional& operator=(BoxedOptional&& other) noexcept;
    ~BoxedOptional();

    bool has_value() const noexcept { return value_ != nullptr; }
    explicit operator bool() const noexcept { return value_ != nullptr; }
    T& operator*() noexcept { return *value_; }
    const T& operator*() const noexcept { return *value_; }
    T* operator->() noexcept { return value_.get(); }
    const T* operator->() const noexcept { return value_.get(); }
    // The value; std::bad_optional_access when absent.
    const T& value() const;
    void reset() noexcept;

    // Equal when both are absent, or both hold equal values.
    bool operator==(const BoxedOptional& other) const;
    bool operator==(std::nullopt_t) const noexcept { return value_ == nullptr; }

private:
    // Deletes where T is complete (records.cpp), so that records can be made and dropped here.
    struct Delete {
        void operator()(T* value) const noexcept;
    };
    std::unique_ptr<T, Delete> value_;
};

// A JSON value stored whole, as the platform sent it.
using OptionalJson = BoxedOptional<Json>;
// A JSON object stored as a map from key to value.
using OptionalJsonObject = BoxedOptional<std::map<std::string, Json>>;

struct OrderLeg {
    std::optional<std::string> instrument;
    std::optional<std::string> positionEffect;
    std::optional<double> price;
    std::optional<double> legRatio;
    std::optional<double> quantity;
    std::optional<double> filledQuantity;
    std::optional<double> remainingQuantity;
    std::optional<double> averagePrice;

    bool operator==(const OrderLeg&) const = default;
};

struct Order {
    std::optional<std::string> account;
    std::optional<std::string> orderId;
    std::optional<std::string> orderCode;
    std::optional<std::int64_t> version;
    std::optional<std::string> clientOrderId;
    std::optional<std::string> actionCode;
    std::optional<std::int64_t> legCount;
    std::optional<std::string> type;
    std::optional<std::string> instrument;
    std::optional<std::string> status;
    std::optional<bool> finalStatus;
    std::optional<std::string> side;
    std::optional<std::string> tif;
    std::optional<std::vector<OrderLeg>> legs;
    std::optional<std::string> issueTime;
    std::optional<std::string> transactionTime;
    std::optional<std::string> orderChainId;
    std::optional<double> quantity;
    std::optional<double> limitPrice;
    std::optional<double> averagePrice;
    std::optional<double> filledQuantity;
    std::optional<double> remainingQuantity;
    std::optional<std::string> timeInForce;
    // Read only: never written back to JSON.
    OptionalJson instruments;
    std::optional<std::int64_t> createdTime;
    std::optional<std::int64_t> modifiedTime;
    std::optional<std::int64_t> lastFillTime;
    // The trigger price of a stop or stop-limit order, and a bracket child's parent order id.
    std::optional<double> stopPrice;
    std::optional<std::string> parentId;

    bool operator==(const Order&) const = default;
};

struct PositionKey {
    std::optional<std::string> instrumentId;
    std::optional<std::string> positionCode;

    bool operator==(const PositionKey&) const = default;
};

struct Position {
    std::optional<std::string> uid;
    std::optional<std::string> accountId;
    std::optional<PositionKey> positionKey;
    std::optional<double> quantity;
    std::optional<double> cost;
    std::optional<double> costBasis;
    std::optional<double> openCost;
    std::optional<double> marginRate;
    std::optional<std::int64_t> time;
    std::optional<std::int64_t> modifiedTime;
    std::optional<std::string> userLogin;
    OptionalJson takeProfit;
    OptionalJson stopLoss;
    std::optional<std::string> symbol;

    bool operator==(const Position&) const = default;
};

struct Instrument {
    std::optional<std::string> id;
    std::optional<std::string> symbol;
    std::optional<std::string> description;
    std::optional<std::string> type;
    std::optional<std::string> subtype;
    std::optional<std::string> currency;
    std::optional<std::int32_t> currencyPrecision;
    std::optional<std::int32_t> precision;
    std::optional<double> pipsSize;
    std::optional<double> quantityIncrement;
    std::optional<std::int32_t> quantityPrecision;
    std::optional<double> priceIncrement;
    std::optional<double> lotSize;
    std::optional<double> multiplier;
    std::optional<bool> open;
    std::optional<std::string> tradingHours;
    OptionalJsonObject additionalFields;

    // Defaulted in records.cpp: the member-wise comparison looks up operator== through the map's
    // element type, which clang only accepts where the JSON type is complete.
    bool operator==(const Instrument&) const;
};

struct AccountMetrics {
    std::optional<double> availableFunds;
    std::optional<double> openPl;
    std::optional<double> equity;
    std::optional<double> initialMargin;
    std::optional<double> maintenanceMargin;
    std::optional<double> netLiquidation;
    std::optional<double> cashWithoutLoan;
    std::optional<double> stockBuyingPower;
    std::optional<double> settledFunds;
    std::optional<double> dayClosedPl;
    std::optional<double> dayNetPl;
    std::optional<double> dayOpenPl;

    bool operator==(const AccountMetrics&) const = default;
};

// The account record of both brokers.
struct DxTradeAccount {
    std::string id;  // required
    std::optional<std::string> accountCode;
    std::optional<bool> paperMoney;
    std::optional<std::string> cashType;
    std::optional<std::vector<std::string>> tradeAssetTypes;
    std::optional<std::string> currency;

    bool operator==(const DxTradeAccount&) const = default;
};

struct DxTradeSuggest {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> type;

    bool operator==(const DxTradeSuggest&) const = default;
};

// Readers. A failure is a CoreError of kind JsonError whose text names the offending key.
// Lists fail as a whole when one element fails; a non-array fails the list.
Result<OrderLeg> read_order_leg(const Json& value);
Result<Order> read_order(const Json& value);
Result<PositionKey> read_position_key(const Json& value);
Result<Position> read_position(const Json& value);
Result<Instrument> read_instrument(const Json& value);
Result<AccountMetrics> read_account_metrics(const Json& value);
Result<DxTradeAccount> read_account(const Json& value);
Result<DxTradeSuggest> read_suggest(const Json& value);

Result<std::vector<Order>> read_orders(const Json& value);
Result<std::vector<Position>> read_positions(const Json& value);
Result<std::vector<Instrument>> read_instruments(const Json& value);
Result<std::vector<DxTradeAccount>> read_accounts(const Json& value);
Result<std::vector<DxTradeSuggest>> read_suggests(const Json& value);

// An Order written back as compact JSON text with exactly its fields 1-23 in declaration order;
// absent values and non-finite numbers as null (order_to_json in records_json.hpp gives the value).
std::string order_to_json_text(const Order& order);

// Milliseconds since 1970-01-01 UTC as "%Y-%m-%dT%H:%M:%SZ"; empty text when out of range.
std::string millis_to_text(std::int64_t millis);

// Derived values (computed where used, never stored).
// The order's key in the orders table and its cancel id: orderChainId, else orderId.
std::optional<std::string> order_key(const Order& order);
// The position's close id: uid, else positionKey.positionCode.
std::optional<std::string> position_close_id(const Position& position);
// The position's display symbol: symbol, else positionKey.positionCode.
std::optional<std::string> position_display_symbol(const Position& position);

}  // namespace tessmoor
