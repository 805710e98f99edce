// TWS messages: the requests this client sends (encoded for a negotiated server version) and the
// incoming messages it understands (decoded into plain structs). Pure functions of their inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tws/error.hpp"

namespace tessmoor::tws {

// The server versions whose layouts this client writes and reads.
inline constexpr int MIN_SERVER_VERSION = 176;
inline constexpr int MAX_SERVER_VERSION = 193;

// First server version with each feature the client relies on.
namespace min_server {
inline constexpr int OPTIONAL_CAPABILITIES = 72;
inline constexpr int POSITIONS = 67;
inline constexpr int ACCOUNT_SUMMARY = 67;
inline constexpr int REQ_MATCHING_SYMBOLS = 108;
inline constexpr int PNL = 127;
inline constexpr int UNREALIZED_PNL = 129;
inline constexpr int MARKET_CAP_PRICE = 131;
inline constexpr int REALIZED_PNL = 135;
inline constexpr int ORDER_CONTAINER = 145;
inline constexpr int ENCODE_MSG_ASCII7 = 153;
inline constexpr int SIZE_RULES = 164;
inline constexpr int ADVANCED_ORDER_REJECT = 166;
inline constexpr int MANUAL_ORDER_TIME = 169;
inline constexpr int BOND_ISSUERID = 176;
inline constexpr int FA_PROFILE_DESUPPORT = 177;
inline constexpr int FUND_DATA_FIELDS = 179;
inline constexpr int LAST_TRADE_DATE = 182;
inline constexpr int CUSTOMER_ACCOUNT = 183;
inline constexpr int PROFESSIONAL_CUSTOMER = 184;
inline constexpr int BOND_ACCRUED_INTEREST = 185;
inline constexpr int INELIGIBILITY_REASONS = 186;
inline constexpr int RFQ_FIELDS = 187;
inline constexpr int INCLUDE_OVERNIGHT = 189;
inline constexpr int UNDO_RFQ_FIELDS = 190;
inline constexpr int CME_TAGGING_FIELDS = 192;
inline constexpr int CME_TAGGING_FIELDS_IN_OPEN_ORDER = 193;
}  // namespace min_server

// Incoming message ids.
namespace in_id {
inline constexpr int TICK_PRICE = 1;
inline constexpr int TICK_SIZE = 2;
inline constexpr int ORDER_STATUS = 3;
inline constexpr int ERR_MSG = 4;
inline constexpr int OPEN_ORDER = 5;
inline constexpr int NEXT_VALID_ID = 9;
inline constexpr int CONTRACT_DATA = 10;
inline constexpr int EXECUTION_DATA = 11;
inline constexpr int MANAGED_ACCTS = 15;
inline constexpr int CONTRACT_DATA_END = 52;
inline constexpr int OPEN_ORDER_END = 53;
inline constexpr int COMMISSION_REPORT = 59;
inline constexpr int POSITION_DATA = 61;
inline constexpr int POSITION_END = 62;
inline constexpr int ACCOUNT_SUMMARY = 63;
inline constexpr int ACCOUNT_SUMMARY_END = 64;
inline constexpr int TICK_GENERIC = 45;
inline constexpr int TICK_STRING = 46;
inline constexpr int MARKET_DATA_TYPE = 58;
inline constexpr int SYMBOL_SAMPLES = 79;
inline constexpr int TICK_REQ_PARAMS = 81;
inline constexpr int PNL = 94;
inline constexpr int PNL_SINGLE = 95;
inline constexpr int EXECUTION_DATA_END = 55;
}  // namespace in_id

// Market data types of reqMarketDataType and of the marketDataType message.
namespace market_data_type {
inline constexpr int LIVE = 1;
inline constexpr int FROZEN = 2;
inline constexpr int DELAYED = 3;
inline constexpr int DELAYED_FROZEN = 4;
}  // namespace market_data_type

// Tick types of the quote line: live, and the delayed twins TWS sends under market data type 3.
namespace tick_type {
inline constexpr int BID = 1;
inline constexpr int ASK = 2;
inline constexpr int LAST = 4;
inline constexpr int CLOSE = 9;
inline constexpr int DELAYED_BID = 66;
inline constexpr int DELAYED_ASK = 67;
inline constexpr int DELAYED_LAST = 68;
inline constexpr int DELAYED_CLOSE = 75;
}  // namespace tick_type

struct Contract {
    std::int32_t con_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string last_trade_date_or_contract_month;
    double strike = 0.0;
    std::string right;
    std::string multiplier;
    std::string exchange;
    std::string primary_exchange;
    std::string currency;
    std::string local_symbol;
    std::string trading_class;
    bool operator==(const Contract&) const = default;
};

// The order fields this client sends; every other placeOrder field goes out empty (unset).
// Replacing a working order is the same request again under the same order id.
struct OrderRequest {
    std::string action;  // "BUY" / "SELL"
    double total_quantity = 0.0;
    std::string order_type;  // "LMT" / "MKT" / "STP" / "STP LMT"
    std::optional<double> limit_price;
    std::string tif;  // "DAY" / "GTC" / "IOC"
    std::string account;
    // False holds the order at TWS until an order with transmit set sends it: a bracket's parent
    // and all its children but the last go out with false.
    bool transmit = true;
    std::optional<double> aux_price;  // the stop (trigger) price of STP / STP LMT
    std::int32_t parent_id = 0;       // a bracket child's parent order id; 0 = none
    std::string oca_group;            // one-cancels-other group name; empty = none
    std::int32_t oca_type = 0;        // 1, 2 or 3 with a group; 0 = not sent (empty field)
    // A what-if: TWS works out the order's margin and commission and answers them in an openOrder,
    // and never places it.
    bool what_if = false;
    bool operator==(const OrderRequest&) const = default;
};

// --- incoming ----------------------------------------------------------------------------------

struct ErrorNotice {
    std::int32_t id = -1;  // request id, order id, or -1 for connection-level notices
    std::int32_t code = 0;
    std::string text;
    std::string advanced_order_reject_json;
    bool operator==(const ErrorNotice&) const = default;
};

struct NextValidId {
    std::int32_t order_id = 0;
    bool operator==(const NextValidId&) const = default;
};

struct ManagedAccounts {
    std::vector<std::string> accounts;
    bool operator==(const ManagedAccounts&) const = default;
};

struct OrderStatus {
    std::int32_t order_id = 0;
    std::string status;
    std::optional<double> filled;
    std::optional<double> remaining;
    double avg_fill_price = 0.0;
    std::int64_t perm_id = 0;
    std::int32_t parent_id = 0;
    double last_fill_price = 0.0;
    std::int32_t client_id = 0;
    std::string why_held;
    std::optional<double> mkt_cap_price;
    bool operator==(const OrderStatus&) const = default;
};

// The figures of an openOrder's order state that answer a what-if. The margin texts are kept as
// TWS wrote them: "1.7976931348623157E308" and empty both mean TWS has no such figure.
struct OrderStateFigures {
    std::string init_margin_before;
    std::string maint_margin_before;
    std::string equity_with_loan_before;
    std::string init_margin_change;
    std::string maint_margin_change;
    std::string equity_with_loan_change;
    std::string init_margin_after;
    std::string maint_margin_after;
    std::string equity_with_loan_after;
    std::optional<double> commission;  // unset: not known
    std::optional<double> min_commission;
    std::optional<double> max_commission;
    std::string commission_currency;
    std::string warning_text;
    bool operator==(const OrderStateFigures&) const = default;
};

// The parts of an openOrder the client reads: contract, the order's main fields and its order
// state. The fields after the order state's warning are not needed and are not read.
struct OpenOrder {
    std::int32_t order_id = 0;
    Contract contract;
    std::string action;
    std::optional<double> total_quantity;
    std::string order_type;
    std::optional<double> limit_price;
    std::optional<double> aux_price;
    std::string tif;
    std::string account;
    std::string order_ref;
    std::int32_t client_id = 0;
    std::int64_t perm_id = 0;
    std::int32_t parent_id = 0;
    std::string oca_group;  // empty: in no one-cancels-other group
    std::int32_t oca_type = 0;
    std::string status;  // the order state's status
    // The answer to a what-if: no order was placed, and the figures are in `state`.
    bool what_if = false;
    OrderStateFigures state;
    bool operator==(const OpenOrder&) const = default;
};

struct OpenOrderEnd {
    bool operator==(const OpenOrderEnd&) const = default;
};

struct PositionRow {
    std::string account;
    Contract contract;
    std::optional<double> position;  // unset when TWS sends no number
    double avg_cost = 0.0;
    bool operator==(const PositionRow&) const = default;
};

struct PositionEnd {
    bool operator==(const PositionEnd&) const = default;
};

struct AccountSummaryRow {
    std::int32_t req_id = 0;
    std::string account;
    std::string tag;
    std::string value;
    std::string currency;
    bool operator==(const AccountSummaryRow&) const = default;
};

struct AccountSummaryEnd {
    std::int32_t req_id = 0;
    bool operator==(const AccountSummaryEnd&) const = default;
};

struct PnL {
    std::int32_t req_id = 0;
    std::optional<double> daily;
    std::optional<double> unrealized;  // absent before the server version carries it, or when unset
    std::optional<double> realized;
    bool operator==(const PnL&) const = default;
};

// One position's P&L (pnlSingle). A figure TWS has not worked out yet (sent as the largest double,
// as a position's realised P&L is on a day it did not trade) reads as absent.
struct PnLSingle {
    std::int32_t req_id = 0;
    std::optional<double> position;
    std::optional<double> daily;
    std::optional<double> unrealized;  // absent before the server version carries it, or when unset
    std::optional<double> realized;
    std::optional<double> value;  // the position's market value
    bool operator==(const PnLSingle&) const = default;
};

struct ContractDescription {
    std::int32_t con_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string primary_exchange;
    std::string currency;
    std::vector<std::string> derivative_sec_types;
    std::string description;
    std::string issuer_id;
    bool operator==(const ContractDescription&) const = default;
};

struct SymbolSamples {
    std::int32_t req_id = 0;
    std::vector<ContractDescription> descriptions;
    bool operator==(const SymbolSamples&) const = default;
};

struct ContractDetails {
    Contract contract;
    std::string market_name;
    double min_tick = 0.0;
    std::string order_types;
    std::string valid_exchanges;
    std::string long_name;
    std::string time_zone_id;
    std::vector<std::string> trading_hours;  // the trading-hours text split at ";"
    std::string liquid_hours;
    std::string stock_type;
    // The smallest order size and the step sizes go in (server 164 on; unset before, or when TWS
    // sends none).
    std::optional<double> min_size;
    std::optional<double> size_increment;
    bool operator==(const ContractDetails&) const = default;
};

struct ContractData {
    std::int32_t req_id = 0;
    ContractDetails details;
    bool operator==(const ContractData&) const = default;
};

struct ContractDataEnd {
    std::int32_t req_id = 0;
    bool operator==(const ContractDataEnd&) const = default;
};

// A price of one tick type. TWS writes -1 (and sometimes 0) for "no price now"; the price is kept
// as sent and judged by the reader.
struct TickPrice {
    std::int32_t ticker_id = 0;
    std::int32_t tick_type = 0;
    std::optional<double> price;  // unset when the field is empty
    std::optional<double> size;   // from message version 2
    std::int32_t attr_mask = 0;   // from message version 3: can auto-execute, past limit, pre-open
    bool operator==(const TickPrice&) const = default;
};

struct TickSize {
    std::int32_t ticker_id = 0;
    std::int32_t tick_type = 0;
    std::optional<double> size;
    bool operator==(const TickSize&) const = default;
};

struct TickString {
    std::int32_t ticker_id = 0;
    std::int32_t tick_type = 0;
    std::string value;
    bool operator==(const TickString&) const = default;
};

struct TickGeneric {
    std::int32_t ticker_id = 0;
    std::int32_t tick_type = 0;
    double value = 0.0;
    bool operator==(const TickGeneric&) const = default;
};

// The market data type in force for one request (e.g. TWS fell back to delayed data).
struct MarketDataType {
    std::int32_t req_id = 0;
    std::int32_t type = 0;
    bool operator==(const MarketDataType&) const = default;
};

struct TickReqParams {
    std::int32_t ticker_id = 0;
    double min_tick = 0.0;
    std::string bbo_exchange;
    std::int32_t snapshot_permissions = 0;
    bool operator==(const TickReqParams&) const = default;
};

// One execution (a fill, or part of one) of an order: live (req_id -1) or answering
// reqExecutions. `time` is TWS's text ("20250102 09:41:07 US/Eastern").
struct Execution {
    std::int32_t req_id = -1;
    std::int32_t order_id = 0;
    Contract contract;
    std::string exec_id;
    std::string time;
    std::string account;
    std::string side;  // "BOT" / "SLD"
    std::optional<double> shares;
    double price = 0.0;
    std::int64_t perm_id = 0;
    std::int32_t client_id = 0;
    std::optional<double> cum_qty;
    double avg_price = 0.0;
    std::string exchange;  // the venue of this fill
    // The fill's liquidity code (1 added, 2 removed, 3 routed out); 0 when TWS gave none.
    std::int32_t last_liquidity = 0;
    bool operator==(const Execution&) const = default;
};

// The commission of one execution, matched to it by execId only. A value TWS sends as "not
// available" (Double.MAX: nothing realised by an opening fill, no yield but for bonds) is absent.
struct CommissionReport {
    std::string exec_id;
    std::optional<double> commission;
    std::string currency;
    std::optional<double> realized_pnl;
    std::optional<double> yield;
    std::int32_t yield_redemption_date = 0;
    bool operator==(const CommissionReport&) const = default;
};

struct ExecutionEnd {
    std::int32_t req_id = 0;
    bool operator==(const ExecutionEnd&) const = default;
};

// A message of an id this client does not read (unknown ids among them).
struct OtherMessage {
    std::int32_t msg_id = 0;
    bool operator==(const OtherMessage&) const = default;
};

using Message = std::variant<ErrorNotice, NextValidId, ManagedAccounts, OrderStatus, OpenOrder, OpenOrderEnd,
                             PositionRow, PositionEnd, AccountSummaryRow, AccountSummaryEnd, PnL, PnLSingle,
                             SymbolSamples, ContractData, ContractDataEnd, TickPrice, TickSize, TickString, TickGeneric,
                             MarketDataType, TickReqParams, Execution, ExecutionEnd, CommissionReport, OtherMessage>;

// The ticker id a market-data message belongs to, or nullopt for any other message.
std::optional<std::int32_t> ticker_of(const Message& message);

// Decodes one payload (without its length prefix) at the negotiated server version. A malformed
// known message (too short, a number that is not one) is a Protocol error naming the message;
// extra trailing fields are ignored.
Result<Message> decode_message(std::string_view payload, int server_version);

// A short text naming the message kind, for error texts ("orderStatus", "openOrder", ...).
std::string message_name(const Message& message);

// --- handshake ---------------------------------------------------------------------------------

// "API\0" followed by the length-prefixed version range.
std::string encode_handshake(int min_version = MIN_SERVER_VERSION, int max_version = MAX_SERVER_VERSION);

// The server's first answer: its version and connection time. Nullopt when the payload is not
// the two-field answer (some servers send another message first).
std::optional<std::pair<int, std::string>> decode_server_hello(std::string_view payload);

// --- outgoing payloads (without the length prefix) ---------------------------------------------

Result<std::string> encode_start_api(int server_version, std::int32_t client_id);
std::string encode_req_managed_accts();
std::string encode_req_ids();
Result<std::string> encode_place_order(int server_version, std::int32_t order_id, const Contract& contract,
                                       const OrderRequest& order);
std::string encode_cancel_order(int server_version, std::int32_t order_id);
std::string encode_req_all_open_orders();
std::string encode_req_positions();
// reqExecutions of one account (empty: every account of the login), of any client.
Result<std::string> encode_req_executions(std::int32_t req_id, std::string_view account);
std::string encode_cancel_positions();
Result<std::string> encode_req_account_summary(std::int32_t req_id, std::string_view group, std::string_view tags);
std::string encode_cancel_account_summary(std::int32_t req_id);
Result<std::string> encode_req_pnl(std::int32_t req_id, std::string_view account, std::string_view model_code);
std::string encode_cancel_pnl(std::int32_t req_id);
// One position's P&L, by the contract's id, in `account`.
Result<std::string> encode_req_pnl_single(std::int32_t req_id, std::string_view account, std::string_view model_code,
                                          std::int32_t con_id);
std::string encode_cancel_pnl_single(std::int32_t req_id);
Result<std::string> encode_req_matching_symbols(std::int32_t req_id, std::string_view pattern);
Result<std::string> encode_req_contract_details(int server_version, std::int32_t req_id, const Contract& contract);
// The same layouts at every server version this client speaks (176..193).
std::string encode_req_market_data_type(int type);
Result<std::string> encode_req_mkt_data(std::int32_t ticker_id, const Contract& contract,
                                        std::string_view generic_ticks = {}, bool snapshot = false,
                                        bool regulatory_snapshot = false);
std::string encode_cancel_mkt_data(std::int32_t ticker_id);

}  // namespace tessmoor::tws
