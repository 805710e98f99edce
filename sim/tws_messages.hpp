// The messages the simulated gateway exchanges with a TWS API client: encoders for what it sends
// (each one the exact field layout TWS writes at the negotiated server version) and decoders for the
// requests it answers. Pure: values in, frames out; fields in, request values out.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessmoor::sim::tws {

// Incoming (client -> gateway) message ids.
namespace in {
inline constexpr int kReqMktData = 1;
inline constexpr int kCancelMktData = 2;
inline constexpr int kPlaceOrder = 3;
inline constexpr int kCancelOrder = 4;
inline constexpr int kReqOpenOrders = 5;
inline constexpr int kReqExecutions = 7;
inline constexpr int kReqIds = 8;
inline constexpr int kReqContractDetails = 9;
inline constexpr int kReqAutoOpenOrders = 15;
inline constexpr int kReqAllOpenOrders = 16;
inline constexpr int kReqManagedAccts = 17;
inline constexpr int kReqCurrentTime = 49;
inline constexpr int kReqGlobalCancel = 58;
inline constexpr int kReqMarketDataType = 59;
inline constexpr int kReqPositions = 61;
inline constexpr int kReqAccountSummary = 62;
inline constexpr int kCancelAccountSummary = 63;
inline constexpr int kCancelPositions = 64;
inline constexpr int kStartApi = 71;
inline constexpr int kReqMatchingSymbols = 81;
inline constexpr int kReqPnL = 92;
inline constexpr int kCancelPnL = 93;
inline constexpr int kReqPnLSingle = 94;
inline constexpr int kCancelPnLSingle = 95;
}  // namespace in

// Error / notice codes the gateway sends.
namespace code {
inline constexpr int kDuplicateOrderId = 103;
inline constexpr int kCannotModifyFilled = 104;
inline constexpr int kModifyDoesNotMatch = 105;
inline constexpr int kPriceOffTick = 110;
inline constexpr int kNotCancellable = 161;
inline constexpr int kNoSecurityDefinition = 200;
inline constexpr int kOrderRejected = 201;
inline constexpr int kOrderCancelled = 202;
inline constexpr int kErrorReadingRequest = 320;
inline constexpr int kErrorValidatingRequest = 321;
inline constexpr int kErrorProcessingRequest = 322;
inline constexpr int kClientIdInUse = 326;
inline constexpr int kTooManyMarketDataLines = 101;
inline constexpr int kNoTickerId = 300;
inline constexpr int kMarketDataNotSubscribed = 354;
inline constexpr int kDelayedMarketData = 10167;
inline constexpr int kConnectivityLost = 1100;
inline constexpr int kMarketDataFarmOk = 2104;
inline constexpr int kHmdsFarmOk = 2106;
inline constexpr int kSecDefFarmOk = 2158;
inline constexpr int kCancelNotFound = 10147;
inline constexpr int kCannotCancel = 10148;
inline constexpr int kETradeOnly = 10268;
inline constexpr int kFirmQuoteOnly = 10269;
}  // namespace code

struct ContractFields {
    std::int64_t con_id = 0;
    std::string symbol;
    std::string sec_type = "STK";
    std::string exchange = "SMART";
    std::string primary_exchange;
    std::string currency = "USD";
    std::string local_symbol;
    std::string trading_class;
};

// The order state's figures of a what-if's answer; an unset figure goes out as TWS's sentinel
// (Double.MAX for the margins and commissions).
struct WhatIfFigures {
    std::optional<double> init_margin_before, maint_margin_before, equity_with_loan_before;
    std::optional<double> init_margin_change, maint_margin_change, equity_with_loan_change;
    std::optional<double> init_margin_after, maint_margin_after, equity_with_loan_after;
    std::optional<double> commission, min_commission, max_commission;
    std::string commission_currency;
    std::string warning_text;
};

struct OpenOrderData {
    std::int64_t order_id = 0;
    ContractFields contract;
    std::string action;  // "BUY" / "SELL"
    double total_quantity = 0.0;
    std::string order_type;  // "LMT" / "MKT" / "STP" / "STP LMT"
    std::optional<double> lmt_price;
    std::string tif;  // "DAY" / "GTC"
    std::string account;
    int client_id = 0;
    std::int64_t perm_id = 0;
    std::string status;               // the order state's status
    std::optional<double> aux_price;  // the stop price of STP / STP LMT
    std::string oca_group;
    int oca_type = 0;
    std::int64_t parent_id = 0;  // the parent's order id for a bracket child, else 0
    // A what-if's answer: whatIf set and the figures in the order state.
    std::optional<WhatIfFigures> what_if;
};

struct OrderStatusData {
    std::int64_t order_id = 0;
    std::string status;
    double filled = 0.0;
    double remaining = 0.0;
    double avg_fill_price = 0.0;
    std::int64_t perm_id = 0;
    double last_fill_price = 0.0;
    int client_id = 0;
    std::int64_t parent_id = 0;
};

struct ExecutionData {
    std::int64_t order_id = 0;
    ContractFields contract;
    std::string exec_id;
    std::string time;  // "yyyymmdd hh:mm:ss" in UTC
    std::string account;
    std::string exchange;
    std::string side;  // "BOT" / "SLD"
    double shares = 0.0;
    double price = 0.0;
    std::int64_t perm_id = 0;
    int client_id = 0;
    double cum_qty = 0.0;
    double avg_price = 0.0;
};

struct CommissionData {
    std::string exec_id;
    double commission = 0.0;
    std::string currency = "USD";
    std::optional<double> realized_pnl;  // absent for an opening execution
};

struct PositionRow {
    std::string account;
    ContractFields contract;
    double position = 0.0;
    double avg_cost = 0.0;
};

struct ContractDetailsData {
    ContractFields contract;
    std::string market_name;
    double min_tick = 0.01;
    double size_increment = 1.0;  // also the minimum size
    std::string order_types;
    std::string valid_exchanges;
    std::string long_name;
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string time_zone_id = "US/Eastern";
    std::string trading_hours;
    std::string liquid_hours;
    std::vector<std::pair<std::string, std::string>> sec_ids;
    std::string market_rule_ids;
    std::string stock_type;
};

struct SymbolSample {
    std::int64_t con_id = 0;
    std::string symbol;
    std::string sec_type = "STK";
    std::string primary_exchange;
    std::string currency = "USD";
    std::vector<std::string> derivative_sec_types;
    std::string description;
};

// Server -> client encoders. Each returns one framed message for server version `v`.
std::string encode_server_hello(int version, std::string_view connection_time);
std::string encode_error(int v, std::int64_t id, int code, std::string_view text, std::int64_t time_ms = 0);
std::string encode_next_valid_id(std::int64_t order_id);
std::string encode_managed_accounts(std::string_view accounts);
std::string encode_current_time(std::int64_t epoch_seconds);
std::string encode_position(const PositionRow& row);
std::string encode_position_end();
std::string encode_account_summary(std::int64_t req_id, std::string_view account, std::string_view tag,
                                   std::string_view value, std::string_view currency);
std::string encode_account_summary_end(std::int64_t req_id);
std::string encode_pnl(std::int64_t req_id, double daily, std::optional<double> unrealized,
                       std::optional<double> realized);
// pnlSingle (95): a figure not known yet goes as TWS's unset double.
std::string encode_pnl_single(std::int64_t req_id, double position, std::optional<double> daily,
                              std::optional<double> unrealized, std::optional<double> realized,
                              std::optional<double> value);
std::string encode_order_status(const OrderStatusData& status);
std::string encode_open_order(int v, const OpenOrderData& order);
std::string encode_open_order_end();
std::string encode_execution(int v, std::int64_t req_id, const ExecutionData& execution);
std::string encode_execution_end(std::int64_t req_id);
std::string encode_commission_report(const CommissionData& commission);
std::string encode_symbol_samples(std::int64_t req_id, const std::vector<SymbolSample>& samples);
std::string encode_contract_data(int v, std::int64_t req_id, const ContractDetailsData& details);
std::string encode_contract_data_end(std::int64_t req_id);

// Market data (the same layouts at every server version the gateway speaks).
std::string encode_tick_price(std::int64_t ticker_id, int tick_type, double price, double size, int attr_mask);
std::string encode_tick_size(std::int64_t ticker_id, int tick_type, double size);
std::string encode_tick_string(std::int64_t ticker_id, int tick_type, std::string_view value);
std::string encode_market_data_type(std::int64_t req_id, int type);
std::string encode_tick_req_params(std::int64_t ticker_id, double min_tick, std::string_view bbo_exchange,
                                   int snapshot_permissions);

// Client -> gateway requests.
struct StartApiRequest {
    int client_id = 0;
    std::string optional_capabilities;
};

struct PlaceOrderRequest {
    std::int64_t order_id = 0;
    ContractFields contract;
    std::string action;
    double total_quantity = 0.0;
    std::string order_type;
    std::optional<double> lmt_price;
    std::optional<double> aux_price;
    std::string tif;
    std::string oca_group;
    int oca_type = 0;
    std::string account;
    bool transmit = true;
    std::int64_t parent_id = 0;
    bool etrade_only = false;
    bool firm_quote_only = false;
    bool what_if = false;
};

struct CancelOrderRequest {
    std::int64_t order_id = 0;
    std::string manual_order_cancel_time;
};

struct AccountSummaryRequest {
    std::int64_t req_id = 0;
    std::string group;
    std::string tags;
};

struct PnLRequest {
    std::int64_t req_id = 0;
    std::string account;
    std::string model_code;
};

struct PnLSingleRequest {
    std::int64_t req_id = 0;
    std::string account;
    std::string model_code;
    std::int64_t con_id = 0;
};

struct ContractDetailsRequest {
    std::int64_t req_id = 0;
    ContractFields contract;
};

struct MktDataRequest {
    std::int64_t ticker_id = 0;
    ContractFields contract;
    std::string generic_ticks;
    bool snapshot = false;
    bool regulatory_snapshot = false;
};

// Each decoder takes the fields of one message (field 0 is the message id) and reads them by the
// layout of server version `v`, refusing a message with fields missing or left over; the error text
// names the field.
std::expected<StartApiRequest, std::string> decode_start_api(const std::vector<std::string>& fields);
std::expected<PlaceOrderRequest, std::string> decode_place_order(const std::vector<std::string>& fields, int v);
std::expected<CancelOrderRequest, std::string> decode_cancel_order(const std::vector<std::string>& fields, int v);
std::expected<AccountSummaryRequest, std::string> decode_account_summary_request(
    const std::vector<std::string>& fields);
std::expected<PnLRequest, std::string> decode_pnl_request(const std::vector<std::string>& fields);
std::expected<PnLSingleRequest, std::string> decode_pnl_single_request(const std::vector<std::string>& fields);
std::expected<ContractDetailsRequest, std::string> decode_contract_details_request(
    const std::vector<std::string>& fields, int v);
// Requests of one id and a single request id (reqMatchingSymbols: reqId, pattern).
std::expected<std::pair<std::int64_t, std::string>, std::string> decode_matching_symbols(
    const std::vector<std::string>& fields);
std::expected<MktDataRequest, std::string> decode_mkt_data_request(const std::vector<std::string>& fields);
// reqMarketDataType: the type asked for.
std::expected<int, std::string> decode_market_data_type_request(const std::vector<std::string>& fields);
// The request id of cancelAccountSummary (ver, reqId) and cancelPnL (reqId).
std::expected<std::int64_t, std::string> decode_request_id(const std::vector<std::string>& fields, bool versioned);

// reqExecutions and the part of its filter the gateway applies (0 / empty: any).
struct ExecutionsRequest {
    std::int64_t req_id = 0;
    std::int64_t client_id = 0;
    std::string account;
};
std::expected<ExecutionsRequest, std::string> decode_executions_request(const std::vector<std::string>& fields);

}  // namespace tessmoor::sim::tws
