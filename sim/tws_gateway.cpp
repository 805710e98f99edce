// The simulated TWS / IB Gateway: a TCP listener on 127.0.0.1 that speaks the TWS API socket
// protocol over the shared market. One reader thread and one writer thread per connection; market
// changes reach a connection through its outgoing queue, so a slow client never stalls the market.
#include "tws_gateway.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ranges>
#include <set>
#include <thread>

#include "dxtrade_server.hpp"
#include "market.hpp"
#include "net.hpp"
#include "tws_messages.hpp"
#include "tws_wire.hpp"

namespace tessmoor::sim {

// Serves many API clients from one simulated market. An acceptor thread makes a Session per
// connection; its reader thread does the handshake, insists on startApi, then turns frames into
// requests on the market, or leaves them to the Gateway's order desk thread when they must be
// held, delayed or kept in order. Answers and market changes alike are framed and pushed to the
// session's queue, which its writer thread drains. Separate mutexes guard queue, subscriptions,
// kept orders, desk and session map, so none is held during a blocking socket write. Shutdown runs
// desk, market listeners, acceptor, then sessions.
struct TwsGatewayOptions {
    std::string accounts = "DU1234567,DU7654321,U1234567";
    int server_version = 187;
    bool refuse = false;
    bool drop_handshake = false;
    // Counts down across all connections, not per connection. While any refusals are left,
    // startApi also leaves out its unasked managed-accounts message.
    int reset_accounts = 0;
    bool silent = false;
    bool no_pnl = false;
    bool status_first = false;
    bool delayed_market_data = false;
    bool no_market_data = false;
    std::string record_path;
    // The starting value only: the gateway copies it into an atomic that control() can switch
    // while clients are connected. It holds placeOrder messages; a cancelOrder is caught only when
    // it names an order that is itself waiting.
    bool hold_orders = false;
    // Counted from a message's arrival, so messages that queue together do not add up their
    // delays. reqExecutions waits this long as well. This is the starting value; control() can
    // change it for messages that arrive later.
    std::int64_t answer_delay_ms = 0;
    // Replaces the general answer delay for reqAllOpenOrders and, unlike it, stays fixed for the
    // life of the gateway, since it is read straight from the copied options.
    std::int64_t open_orders_delay_ms = 0;
    // The account's market-data line limit: running tickers per connection. 100 is what TWS gives
    // a new account.
    int market_data_lines = 100;
    // What contract details state as every symbol's minimum tick (none: the instrument's own) and
    // size increment; the orders taken are still checked against the instrument's own tick.
    std::optional<double> stated_min_tick;
    double size_increment = 1.0;
    // The API is read-only (TWS's "Read-Only API" setting): every placeOrder, what-ifs among them,
    // is refused with 321.
    bool read_only = false;
    // What-if orders are taken and never answered.
    bool what_if_silent = false;
};

// The parser keeps references to the fields of this struct and fills them in when it parses. The
// caller must therefore keep the returned pointer alive until parsing is over and read the values
// only afterwards.
std::shared_ptr<TwsGatewayOptions> add_tws_gateway_options(CLI::App& app) {
    auto o = std::make_shared<TwsGatewayOptions>();
    app.add_option("--tws-accounts", o->accounts, "TWS gateway: comma-separated managed accounts")
        ->default_str(o->accounts);
    app.add_option("--tws-server-version", o->server_version, "TWS gateway: highest server version it offers")
        ->default_str(std::to_string(o->server_version))
        ->check(CLI::Range(1, 100000));
    app.add_flag("--tws-refuse", o->refuse, "TWS gateway: accept connections and close them at once");
    app.add_flag("--tws-drop-handshake", o->drop_handshake,
                 "TWS gateway: read the client's handshake and close without answering");
    app.add_option("--tws-reset-accounts", o->reset_accounts,
                   "TWS gateway: answer the first N managed-accounts requests with error 1100")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--tws-silent", o->silent, "TWS gateway: accept connections and never answer");
    app.add_flag("--tws-no-pnl", o->no_pnl, "TWS gateway: refuse P&L subscriptions with error 321");
    app.add_flag("--tws-status-first", o->status_first,
                 "TWS gateway: send an order's orderStatus before its openOrder");
    app.add_flag("--tws-delayed-market-data", o->delayed_market_data,
                 "TWS gateway: the account has no live market data: delayed ticks (with notice 10167) after "
                 "reqMarketDataType 3 or 4, notice 354 otherwise");
    app.add_flag("--tws-no-market-data", o->no_market_data,
                 "TWS gateway: answer every market data request with notice 354 (not subscribed)");
    app.add_option("--tws-record", o->record_path,
                   "TWS gateway: append every message received and sent to FILE as JSON lines");
    app.add_flag("--tws-hold-orders", o->hold_orders,
                 "TWS gateway: take placeOrder requests and leave them unanswered, out of the market, until "
                 "released through the control hook (tws_hold_orders false)");
    app.add_option("--tws-open-orders-delay-ms", o->open_orders_delay_ms,
                   "TWS gateway: answer each reqAllOpenOrders this many ms after it arrived")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--tws-answer-delay-ms", o->answer_delay_ms,
                   "TWS gateway: process each placeOrder and cancelOrder this many ms after it arrived")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--tws-market-data-lines", o->market_data_lines,
                   "TWS gateway: market-data lines per connection; a reqMktData beyond them is refused with 101")
        ->default_str(std::to_string(o->market_data_lines))
        ->check(CLI::Range(1, 1000));
    app.add_option("--tws-stated-min-tick", o->stated_min_tick,
                   "TWS gateway: the minimum tick contract details state for every symbol (orders are still "
                   "checked against the symbol's own)");
    app.add_option("--tws-size-increment", o->size_increment,
                   "TWS gateway: the minimum size and size increment contract details state")
        ->default_str("1");
    app.add_flag("--tws-read-only", o->read_only,
                 "TWS gateway: the API is read-only: every placeOrder (what-if orders too) is refused with 321");
    app.add_flag("--tws-what-if-silent", o->what_if_silent, "TWS gateway: take what-if orders and never answer them");
    return o;
}

namespace {

using namespace std::chrono_literals;
namespace tw = tws;

using Clock = std::chrono::steady_clock;

// The least time between two P&L messages of one subscription when no fill forces one. A change
// inside the interval is skipped, not postponed; the next metrics change after it carries the
// newer figures.
constexpr auto kPnlInterval = 1000ms;
// When the list is full the oldest entry goes. The sequence numbers keep counting, so a reader of
// the list can tell that entries were dropped.
constexpr std::size_t kMaxRecordedRequests = 100'000;
// The limit for one session's unsent messages, 67,108,864 bytes. send() ends the connection when
// one more message would pass it; a total that exactly reaches it is still accepted.
constexpr std::size_t kMaxQueuedBytes = 64u * 1024u * 1024u;
constexpr std::size_t kMaxMatchingSymbols = 16;
// Applies to each connection on its own, because the ids counted against it live in the Session.
// An id counts until the client cancels it, even though its rows are sent just once.
constexpr int kMaxAccountSummaries = 2;

// One running market data subscription. Whether it is delayed is settled when it is requested and
// kept here, so a later reqMarketDataType does not change tickers that already run.
struct Ticker {
    std::string symbol;
    bool delayed = false;
};

// Trims spaces around each item and drops items that are then empty: "A, ,B," gives A and B.
// Duplicates and order are kept. It serves both the account option and the tag list of an account
// summary request.
std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> out;
    for (auto part : std::views::split(text, ',')) {
        std::string item(part.begin(), part.end());
        while (!item.empty() && item.front() == ' ') item.erase(item.begin());
        while (!item.empty() && item.back() == ' ') item.pop_back();
        if (!item.empty()) out.push_back(std::move(item));
    }
    return out;
}

// Splits the time into whole days and the rest of the day, then hands both to strftime. For
// 90,061,000 ms that is 90,061 s: day 1 after the epoch and 3,661 s, so 1970-01-02 01:01:01.
// Milliseconds are cut off, not rounded.
std::string utc_text(std::int64_t ms, const char* format) {
    // The calendar from the UTC clock itself: the C library's thread-safe gmtime is not everywhere.
    using namespace std::chrono;
    const sys_seconds t{seconds{ms / 1000}};
    const sys_days day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss time_of_day{t - day};
    std::tm tm{};
    // A std::tm counts years from 1900 and months from 0, while the chrono calendar gives the year
    // itself and months from 1; hence the two subtractions. The day of the month starts at 1 in
    // both.
    tm.tm_year = static_cast<int>(date.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    tm.tm_hour = static_cast<int>(time_of_day.hours().count());
    tm.tm_min = static_cast<int>(time_of_day.minutes().count());
    tm.tm_sec = static_cast<int>(time_of_day.seconds().count());
    tm.tm_wday = static_cast<int>(weekday{day}.c_encoding());
    tm.tm_yday = static_cast<int>((day - sys_days{date.year() / January / 1}).count());
    char buf[64];
    // strftime returns 0 when the text does not fit in the buffer, and the result is then an empty
    // string. A longer format needs a larger buffer.
    auto n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

// TCP keeps no message borders, so a 4-byte head may come as 1 byte and then 3; the loop goes on
// until all are there. False covers a failed connection and an ended stream alike, and the bytes
// read until then are lost to the caller.
bool read_exact(net::Connection& conn, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        auto n = conn.receive(p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one frame; nullopt on end of stream, error, or a length the gateway refuses.
std::optional<std::string> read_frame(net::Connection& conn, bool& too_long) {
    unsigned char head[4];
    if (!read_exact(conn, head, 4)) return std::nullopt;
    auto length = tw::read_frame_length(head);
    // Checked before the payload is allocated, so a wild length from the client costs no memory.
    // The flag lets the caller tell this case from a plain disconnect; it is set here and not
    // cleared, so the caller starts with false.
    if (length > tw::kMaxFrameLength) {
        too_long = true;
        return std::nullopt;
    }
    // A length of 0 gives an empty string and not nullopt, which keeps an empty frame apart from
    // the end of the stream.
    std::string payload(length, '\0');
    if (length > 0 && !read_exact(conn, payload.data(), length)) return std::nullopt;
    return payload;
}

// Writes the sequence number as at least eight hex digits, so 255 becomes 0000e0d5.000000ff.01.01.
// The same fill gives the same id each time, which lets a client match an execution it was pushed
// with one it asks for later.
std::string exec_id(std::int64_t seq) {
    // Just large enough for the widest case: 9 leading characters, 16 hex digits of a full 64-bit
    // value, 6 trailing characters and the closing zero make 32.
    char buf[32];
    std::snprintf(buf, sizeof buf, "0000e0d5.%08llx.01.01", static_cast<unsigned long long>(seq));
    return buf;
}

tw::ContractFields contract_of(const Instrument& i) {
    tw::ContractFields c;
    c.con_id = i.con_id;
    c.symbol = i.symbol;
    c.sec_type = "STK";
    c.exchange = "SMART";
    c.primary_exchange = i.primary_exchange;
    c.currency = i.currency;
    c.local_symbol = i.symbol;
    // NASDAQ stocks share one trading class, other stocks use their own symbol. The contract
    // details answer reuses this value as its market name.
    c.trading_class = i.primary_exchange == "NASDAQ" ? "NMS" : i.symbol;
    return c;
}

std::string execution_venue(const Instrument& i) {
    if (i.primary_exchange == "NASDAQ") return "ISLAND";
    return i.primary_exchange.empty() ? "SMART" : i.primary_exchange;
}

// IB's tiered stock rate: 0.0035 a share, at least 0.35 and at most 1% of the fill's value.
double tiered_commission(double shares, double price) {
    const double rate = std::max(0.0035 * shares, 0.35);
    const double cap = 0.01 * shares * price;
    // The cap is applied after the minimum and so wins over it: 10 shares at 2.00 come to 0.35 by
    // the minimum but 0.20 by the cap, so 0.20 is charged. For 1,000 shares at 10.00 the rate of
    // 3.50 stands. The result is rounded to four decimals.
    return std::round(std::min(rate, cap) * 10000.0) / 10000.0;
}

bool on_tick(double price, double tick) {
    if (tick <= 0) return true;
    double ticks = price / tick;
    return std::fabs(ticks - std::round(ticks)) < 1e-6;
}

// Lists today and the next two days by UTC date, each as open, joined with semicolons:
// 20240102:0930-20240102:1600;20240103:0930-20240103:1600 and so on. The liquid hours run 0930 to
// 1600, the full ones 0400 to 2000.
std::string trading_hours(std::int64_t now, bool liquid) {
    std::string out;
    for (int day = 0; day < 3; ++day) {
        auto date = utc_text(now + day * 86'400'000LL, "%Y%m%d");
        if (!out.empty()) out += ';';
        out += liquid ? tw::cat(date, ":0930-", date, ":1600") : tw::cat(date, ":0400-", date, ":2000");
    }
    return out;
}

// The protocol's name of an incoming message.
std::string incoming_name(std::int64_t id) {
    switch (id) {
        case tw::in::kReqMktData: return "reqMktData";
        case tw::in::kCancelMktData: return "cancelMktData";
        case tw::in::kPlaceOrder: return "placeOrder";
        case tw::in::kCancelOrder: return "cancelOrder";
        case tw::in::kReqOpenOrders: return "reqOpenOrders";
        case tw::in::kReqIds: return "reqIds";
        case tw::in::kReqContractDetails: return "reqContractDetails";
        case tw::in::kReqAutoOpenOrders: return "reqAutoOpenOrders";
        case tw::in::kReqAllOpenOrders: return "reqAllOpenOrders";
        case tw::in::kReqExecutions: return "reqExecutions";
        case tw::in::kReqManagedAccts: return "reqManagedAccts";
        case tw::in::kReqCurrentTime: return "reqCurrentTime";
        case tw::in::kReqGlobalCancel: return "reqGlobalCancel";
        case tw::in::kReqMarketDataType: return "reqMarketDataType";
        case tw::in::kReqPositions: return "reqPositions";
        case tw::in::kReqAccountSummary: return "reqAccountSummary";
        case tw::in::kCancelAccountSummary: return "cancelAccountSummary";
        case tw::in::kCancelPositions: return "cancelPositions";
        case tw::in::kStartApi: return "startApi";
        case tw::in::kReqMatchingSymbols: return "reqMatchingSymbols";
        case tw::in::kReqPnL: return "reqPnL";
        case tw::in::kCancelPnL: return "cancelPnL";
        case tw::in::kReqPnLSingle: return "reqPnLSingle";
        case tw::in::kCancelPnLSingle: return "cancelPnLSingle";
        // An id without a name still gets a readable entry, such as "msg 500", so the request list
        // also shows messages that dispatch() refuses.
        default: return tw::cat("msg ", id);
    }
}

// The protocol's status text of a market order state. A bracket child waiting for its parent to
// fill is accepted but not yet working: PreSubmitted.
std::string tws_status(const Order& o) {
    switch (o.status) {
        case OrderStatus::working: return o.held ? "PreSubmitted" : "Submitted";
        case OrderStatus::filled: return "Filled";
        case OrderStatus::cancelled: return "Cancelled";
        case OrderStatus::rejected: return "Inactive";
    }
    return "Submitted";
}

// Orders entered outside the API (the market's own seeded orders) carry no API order id; they are
// shown with the negative of their market id, as TWS does for orders it binds to API clients, so
// that each has an id of its own.
std::int64_t tws_id_of(const Order& o) {
    // Market order 42 without an API id goes out as -42, and find_order() turns it back when a
    // client cancels it. This works because handle_place_order() refuses ids of 0 and below, so
    // clients cannot claim a negative one.
    return o.tws_order_id != 0 ? o.tws_order_id : -o.id;
}

std::string tws_order_type(OrderType type) {
    switch (type) {
        case OrderType::limit: return "LMT";
        case OrderType::market: return "MKT";
        case OrderType::stop: return "STP";
        case OrderType::stop_limit: return "STP LMT";
    }
    return "LMT";
}

// The reverse of tws_order_type(), matching the exact spelling. An unknown text gives nullopt,
// which order_request() reports as an order type not served and replace_order() treats as a
// mismatch with the original order.
std::optional<OrderType> order_type_of(std::string_view text) {
    if (text == "LMT") return OrderType::limit;
    if (text == "MKT") return OrderType::market;
    if (text == "STP") return OrderType::stop;
    if (text == "STP LMT") return OrderType::stop_limit;
    return std::nullopt;
}

// A placeOrder taken with transmit 0, kept out of the market until an order of its group arrives
// with transmit 1 (TWS sends a bracket when its last child is transmitted).
struct PendingOrder {
    std::int64_t tws_id = 0;
    std::int64_t parent_tws_id = 0;  // 0: the group's first order
    OrderRequest request;            // checked, ready for the market
    // Kept beside the request because the request itself says "day" for such an order. place_now()
    // reads the flag after placing and cancels whatever is still working.
    bool immediate_or_cancel = false;
};

// Appends one JSON line per message. The file is opened before any gateway thread starts and stays
// open, which is why active() can look at it without the lock; the writes themselves come from
// many threads and take turns on the mutex.
class Recorder {
public:
    // An empty path counts as success and leaves recording off. A file that exists is appended to,
    // so earlier runs stay in it.
    bool open(const std::string& path) {
        if (path.empty()) return true;
        file_.open(path, std::ios::app);
        return file_.good();
    }
    bool active() const { return file_.is_open(); }
    void record(std::uint64_t conn, std::string_view dir, int version, int client_id,
                const std::vector<std::string>& fields) {
        if (!active()) return;
        nlohmann::json line{
            {"conn", conn}, {"dir", dir}, {"server_version", version}, {"client_id", client_id}, {"fields", fields}};
        write(line);
    }
    void handshake(std::uint64_t conn, std::string_view text) {
        if (!active()) return;
        write(nlohmann::json{{"conn", conn}, {"dir", "in"}, {"handshake", std::string(text)}});
    }

private:
    void write(const nlohmann::json& line) {
        std::lock_guard lock(mutex_);
        // Clients may send bytes that are not UTF-8, on which dump() would throw by default; the
        // replace handler writes a substitute character instead. The flush after each line keeps
        // the file complete up to the last message if the process is killed.
        file_ << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        file_.flush();
    }
    std::mutex mutex_;
    std::ofstream file_;
};

class Gateway;

struct PnlSubscription {
    std::string account;
    std::chrono::steady_clock::time_point last_sent{};
    // Daily, open and realised P&L as last sent, empty until the first message. Comparing against
    // it keeps unchanged figures off the wire.
    std::optional<std::tuple<double, double, double>> last_values;
};

// One position's P&L subscription (reqPnLSingle), by the contract's id.
struct PnlSingleSubscription {
    std::string account;
    std::int64_t con_id = 0;
    std::string symbol;
    std::chrono::steady_clock::time_point last_sent{};
    // Quantity, market value and unrealised P&L as last sent; not the same three figures as in the
    // account's subscription.
    std::optional<std::tuple<double, double, double>> last_values;
};

// One client connection. It is shared: the gateway's map, the order desk's waiting messages and
// the lists used for pushing each hold a reference, so a session can outlive its place in the map.
// join() must run before the last reference goes, since destroying a std::thread that is still
// joinable ends the process.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Gateway& gateway, std::uint64_t id, net::Connection conn)
        : gateway_(gateway), id_(id), conn_(std::move(conn)) {}

    // Separate from the constructor because the reader thread calls shared_from_this(), which
    // needs the shared_ptr to exist, and because the gateway first enters the session in its map.
    void start() {
        reader_ = std::thread([this] { run(); });
    }
    // Ends the connection from outside (gateway stop): wakes both threads.
    void shut() { conn_.shutdown(); }
    // Waiting for the reader is enough: the reader starts the writer and joins it before it ends.
    void join() {
        if (reader_.joinable()) reader_.join();
    }
    bool finished() const { return finished_.load(); }
    std::uint64_t id() const { return id_; }
    bool started() const { return started_.load(); }
    int client_id() const { return client_id_.load(); }
    int version() const { return version_; }

    // Queues one framed message; never blocks on the socket.
    void send(const std::string& framed);
    // Queues what a hostile gateway sends (see TwsGateway::control), then the hang-up if asked.
    void inject(const nlohmann::json& items, bool hang_up);

    // A placeOrder / cancelOrder the gateway held back or delayed, acted on now (order desk thread).
    // `list`: the id of a list request answered late (reqExecutions, reqAllOpenOrders), else 0.
    void process_order_message(const std::vector<std::string>& fields, bool place, int list = 0);

    // Market changes, called from the gateway's market listener.
    void on_position(const Position& position);
    void on_metrics(const std::string& account, bool fill);
    void on_quote(const Quote& quote, bool traded);
    std::set<std::string> pnl_accounts();

private:
    void run();
    void write_loop();
    void serve();
    void dispatch(const std::vector<std::string>& fields, Clock::time_point arrival);
    void error(std::int64_t id, int code, std::string_view text);
    void close_after_flush();

    void handle_start_api(const std::vector<std::string>& fields);
    void handle_place_order(const std::vector<std::string>& fields);
    // The figures of an order TWS would place, answered in an openOrder with whatIf set; nothing
    // reaches the market and no status follows.
    void answer_what_if(const tw::PlaceOrderRequest& order);
    std::optional<OrderRequest> order_request(const tw::PlaceOrderRequest& order, bool& immediate_or_cancel);
    void replace_order(const Order& same, const tw::PlaceOrderRequest& order);
    void transmit_group(const PendingOrder& last);
    void transmit_kept(std::int64_t root);
    void place_now(const std::vector<PendingOrder>& group, std::optional<std::int64_t> parent);
    bool cancel_pending(std::int64_t tws_id);
    void handle_cancel_order(const std::vector<std::string>& fields);
    void handle_positions();
    void handle_executions(const std::vector<std::string>& fields);
    void handle_account_summary(const std::vector<std::string>& fields);
    void handle_pnl(const std::vector<std::string>& fields);
    void handle_pnl_single(const std::vector<std::string>& fields);
    // Refuses a P&L request (the account's or a position's) as TWS does, and says so: true when
    // refused.
    bool pnl_refused(std::int64_t id, const std::string& account);
    void handle_matching_symbols(const std::vector<std::string>& fields);
    void handle_contract_details(const std::vector<std::string>& fields);
    void handle_mkt_data(const std::vector<std::string>& fields);
    void handle_cancel_mkt_data(const std::vector<std::string>& fields);
    void send_quote(std::int64_t ticker_id, bool delayed, const Quote& quote, bool with_last);
    void send_open_orders(bool all);
    void send_order_pair(const Order& o);
    void send_pnl(std::int64_t req_id, PnlSubscription& sub, bool force);
    void send_pnl_single(std::int64_t req_id, PnlSingleSubscription& sub, bool force);

    Gateway& gateway_;
    std::uint64_t id_;
    net::Connection conn_;
    std::thread reader_;
    std::thread writer_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> started_{false};
    // Stays -1 until startApi names the client; set before started_, so whoever sees a started
    // session also sees its client id.
    std::atomic<int> client_id_{-1};
    // Not atomic: the reader writes it once in the handshake, before started_ is set. Other
    // threads reach the session through live_sessions(), which checks started_ first, and so see
    // the final value.
    int version_ = 0;

    // Guards the queue and the flags below. Code that holds sub_mutex_ may call send() and take
    // this one inside it, so sub_mutex_ must not be taken while this one is held. It is not
    // recursive either: send() and error() cannot be called under it.
    std::mutex out_mutex_;
    std::condition_variable out_cv_;
    std::deque<std::string> out_;
    // The bytes waiting in the queue. What the writer has taken out for its current write is no
    // longer counted.
    std::size_t out_bytes_ = 0;
    // Stops new messages but lets the queue be written out first, unlike out_failed_ below, which
    // gives up the queued messages as well.
    bool out_closing_ = false;
    bool out_failed_ = false;
    bool out_hang_up_ = false;  // close the socket once the queue is written

    // Guards the subscriptions below: the reader adds and removes them while market changes
    // arriving through the gateway's listeners look them up.
    std::mutex sub_mutex_;
    bool positions_ = false;
    // Request ids alone, for the duplicate check and the limit. An account summary is answered
    // once and no later updates are pushed for it.
    std::set<std::int64_t> summaries_;
    std::map<std::int64_t, PnlSubscription> pnl_;
    std::map<std::int64_t, PnlSingleSubscription> pnl_single_;
    std::map<std::int64_t, Ticker> tickers_;
    int market_data_type_ = 1;  // as set by reqMarketDataType

    // Orders taken with transmit 0, in arrival order. The reader and the order desk both reach it.
    std::mutex pending_mutex_;
    std::vector<PendingOrder> pending_;
};

// Owns the listener socket, the acceptor and desk threads and the map of sessions. The market's
// listeners and both threads hold a plain pointer to this object, so stop() has to finish before
// it is destroyed; the destructor calls it.
class Gateway final : public TwsGateway {
public:
    // Copies the options. The values that change during a run (refusals left, hold, answer delay)
    // get members of their own, and the copy stays as the caller gave it.
    Gateway(Market& market, const TwsGatewayOptions& options) : market_(market), options_(options) {
        accounts_ = split_list(options.accounts);
        reset_left_ = options.reset_accounts;
        hold_orders_ = options.hold_orders;
        answer_delay_ms_ = options.answer_delay_ms;
    }
    ~Gateway() override { stop(); }

    bool listen(std::uint16_t port) {
        // All that can fail comes first: record file, accounts, socket. Until then no listener is
        // registered and no thread runs, so a false return leaves nothing to undo but what the
        // destructor handles.
        if (!recorder_.open(options_.record_path)) {
            std::cerr << "tessmoor-sim: cannot open the TWS record file " << options_.record_path << "\n";
            return false;
        }
        if (accounts_.empty()) {
            std::cerr << "tessmoor-sim: --tws-accounts names no account\n";
            return false;
        }
        if (std::string error; !socket_.listen(port, error)) {
            std::cerr << "tessmoor-sim: TWS gateway " << error << "\n";
            return false;
        }

        // The market learns the accounts before the listeners are registered, and the desk runs
        // before the acceptor, so the first client finds everything it can reach in place.
        market_.set_accounts(Protocol::tws, accounts_);
        listener_ = market_.on_account([this](const AccountChange& change) { on_account(change); });
        quote_listener_ = market_.on_market([this](const MarketUpdate& update) { on_market(update); });
        desk_ = std::thread([this] { desk_loop(); });
        acceptor_ = std::thread([this] { accept_loop(); });
        return true;
    }

    std::uint16_t port() const override { return socket_.port(); }

    // Each key is looked at on its own, so one call can carry several; a key whose value has the
    // wrong kind is passed over. Settings and rules are applied before notices and injected
    // messages are sent, and a hang-up comes last.
    void control(const nlohmann::json& control) override {
        if (!control.is_object()) return;
        if (auto quote = control.find("market_quote"); quote != control.end() && quote->is_object()) {
            const auto symbol = quote->value("symbol", std::string());
            auto number = [&](const char* name) -> std::optional<double> {
                auto it = quote->find(name);
                if (it == quote->end() || !it->is_number()) return std::nullopt;
                return it->get<double>();
            };
            const auto bid = number("bid");
            const auto ask = number("ask");
            // Without both a bid and an ask the market is not called and the same error path
            // reports why. The last price is optional and passed on as absent when it is not a
            // number.
            auto moved = bid && ask ? market_.set_quote(symbol, *bid, *ask, number("last"))
                                    : std::unexpected(std::string("market_quote needs a bid and an ask"));
            if (!moved) std::cerr << "tessmoor-sim: market_quote " << quote->dump() << ": " << moved.error() << "\n";
        }
        if (auto frozen = control.find("tws_quotes_frozen"); frozen != control.end() && frozen->is_boolean())
            quotes_frozen_ = frozen->get<bool>();
        const auto hold = control.find("tws_hold_orders");
        const auto delay = control.find("tws_answer_delay_ms");
        if ((hold != control.end() && hold->is_boolean()) || (delay != control.end() && delay->is_number())) {
            // The desk checks the hold and then goes to sleep under this same lock. Changing the
            // hold outside it could slip in between the two, and the wake-up would be lost with
            // orders still waiting. Messages already waiting keep the due time worked out when
            // they arrived.
            std::lock_guard lock(desk_mutex_);
            if (hold != control.end() && hold->is_boolean()) hold_orders_ = hold->get<bool>();
            if (delay != control.end() && delay->is_number())
                answer_delay_ms_ = std::max<std::int64_t>(0, static_cast<std::int64_t>(delay->get<double>()));
            desk_changed_.notify_all();
        }
        if (auto reject = control.find("tws_reject"); reject != control.end() && reject->is_object()) {
            std::lock_guard lock(reject_mutex_);
            reject_rules_.push_back(RejectRule{reject->value("order_type", std::string()),
                                               reject->value("code", tw::code::kOrderRejected),
                                               reject->value("text", std::string("Order rejected"))});
        }
        if (auto notice = control.find("tws_notice"); notice != control.end() && notice->is_object()) {
            const auto id = notice->value("id", std::int64_t{-1});
            const auto code = notice->value("code", 0);
            const auto text = notice->value("text", std::string());
            for (auto& s : live_sessions()) s->send(tw::encode_error(s->version(), id, code, text, Market::now_ms()));
        }
        const auto sends = control.find("tws_send");
        const auto close = control.find("tws_close");
        // Only a true value asks for the hang-up; false or any other kind is the same as leaving
        // the key out.
        const bool hang_up = close != control.end() && close->is_boolean() && close->get<bool>();
        if (sends == control.end() && !hang_up) return;
        for (auto& s : live_sessions()) s->inject(sends != control.end() ? *sends : nlohmann::json::array(), hang_up);
    }

    // A refusal asked for by "tws_reject": the first rule for this order type (or for any), taken.
    struct RejectRule {
        std::string order_type;  // empty: any
        int code = 0;
        std::string text;
    };
    // The rule is removed under the lock as it is found, so each one refuses a single order even
    // when two clients place at the same moment. With the rules "MKT" and "any" listed, a limit
    // order takes the second and leaves the first for a later market order.
    std::optional<RejectRule> take_reject(std::string_view order_type) {
        std::lock_guard lock(reject_mutex_);
        auto it = std::ranges::find_if(
            reject_rules_, [&](const RejectRule& r) { return r.order_type.empty() || r.order_type == order_type; });
        if (it == reject_rules_.end()) return std::nullopt;
        RejectRule rule = std::move(*it);
        reject_rules_.erase(it);
        return rule;
    }

    // Copies and clears under one lock, so a message that arrives during the call lands either in
    // this answer or in the next one, not in neither.
    nlohmann::json requests(bool clear) override {
        std::lock_guard lock(requests_mutex_);
        nlohmann::json list(requests_);
        if (clear) requests_.clear();
        return list;
    }

    // Lists one message of a session as it arrives (the reader thread, before acting on it).
    void record_request(const Session& session, const std::vector<std::string>& fields, Clock::time_point arrival) {
        // Needs at least one field; the reader skips messages without any before it calls this. An
        // id that is not a number is listed as null, with the raw text as the message name.
        const auto msg_id = tw::parse_int(fields[0]);
        nlohmann::json entry{{"conn", session.id()},
                             {"client_id", session.client_id()},
                             {"msg_id", msg_id ? nlohmann::json(*msg_id) : nlohmann::json(nullptr)},
                             {"message", msg_id ? incoming_name(*msg_id) : fields[0]}};
        if (auto id = order_id_of(fields, session.version())) entry["order_id"] = *id;
        // Nanoseconds on the steady clock, good for measuring intervals against other readings of
        // that clock on this machine but not a time of day.
        entry["arrival_steady_ns"] = static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(arrival.time_since_epoch()).count());
        std::lock_guard lock(requests_mutex_);
        // Numbered under the lock, so the numbers rise in list order across all connections.
        // Clearing the list does not restart them.
        entry["seq"] = ++recorded_;
        if (requests_.size() >= kMaxRecordedRequests) requests_.erase(requests_.begin());
        requests_.push_back(std::move(entry));
    }

    // The order id a placeOrder or cancelOrder names; nullopt for other messages and unreadable ones.
    static std::optional<std::int64_t> order_id_of(const std::vector<std::string>& fields, int version) {
        const auto msg_id = tw::parse_int(fields[0]);
        if (msg_id == tw::in::kPlaceOrder) {
            if (auto order = tw::decode_place_order(fields, version)) return order->order_id;
        } else if (msg_id == tw::in::kCancelOrder) {
            if (auto cancel = tw::decode_cancel_order(fields, version)) return cancel->order_id;
        }
        return std::nullopt;
    }

    // On a session's reader thread: leaves a placeOrder / cancelOrder to the order desk when it
    // must wait (held, delayed, or behind an earlier message for the same order of that session);
    // false when the session acts on it now.
    bool defer_order_message(const std::shared_ptr<Session>& session, const std::vector<std::string>& fields,
                             bool place, Clock::time_point arrival, int list = 0) {
        // List requests name no order, so they do not queue behind one; for them just the delay
        // counts.
        const auto order_id = list ? std::nullopt : order_id_of(fields, session->version());
        std::lock_guard lock(desk_mutex_);
        const auto delay = std::chrono::milliseconds(list == tw::in::kReqAllOpenOrders ? options_.open_orders_delay_ms
                                                                                       : answer_delay_ms_.load());
        const bool held = place && hold_orders_.load();
        // Keeps messages for one order in their order of arrival. With orders held, placeOrder 5
        // waits and a cancelOrder 5 after it waits too, while cancelOrder 6 goes through at once.
        // Otherwise the cancel would reach the market before its order and be answered as not
        // found.
        const bool behind = order_id && std::ranges::any_of(waiting_, [&](const Deferred& d) {
                                return d.session == session && d.order_id == order_id;
                            });
        if (!held && delay.count() <= 0 && !behind) return false;
        // The fields are copied because the reader's own go away with its loop, and the shared
        // pointer keeps the session alive until the desk has dealt with the message.
        waiting_.push_back(Deferred{session, fields, place, order_id, arrival + delay, list});
        desk_changed_.notify_all();
        return true;
    }

    void stop() override {
        // The first call does the work and any later one returns at once, so an explicit stop
        // followed by the destructor is harmless.
        if (stopped_.exchange(true)) return;
        {
            std::lock_guard lock(desk_mutex_);
            desk_stopping_ = true;
            desk_changed_.notify_all();
        }
        // Joined without the lock, since the desk needs it once more to see the flag and leave. A
        // message being acted on is finished first.
        if (desk_.joinable()) desk_.join();
        {
            // What waits now is never acted on; the sessions' readers may still add to it.
            std::lock_guard lock(desk_mutex_);
            waiting_.clear();
        }
        if (listener_) market_.remove_listener(*listener_);
        if (quote_listener_) market_.remove_listener(*quote_listener_);
        // Only after the acceptor has ended is the session map complete; a session added later
        // would be missed by the swap below and not be joined.
        socket_.wake();
        if (acceptor_.joinable()) acceptor_.join();
        std::map<std::uint64_t, std::shared_ptr<Session>> sessions;
        {
            std::lock_guard lock(sessions_mutex_);
            // The sessions are moved out so that the joins run without sessions_mutex_. A reader
            // inside client_id_in_use() needs that mutex to finish, and joining it under the lock
            // would block both for good.
            sessions.swap(sessions_);
        }
        // All connections are shut before the first join, so the sessions wind down side by side
        // instead of one after another.
        for (auto& [id, s] : sessions) s->shut();
        for (auto& [id, s] : sessions) s->join();
        // Last, because the listener may be closed only once its accept() has returned for good,
        // which the join of the acceptor ensures.
        socket_.close();
    }

    Market& market() { return market_; }
    const TwsGatewayOptions& options() const { return options_; }
    bool quotes_frozen() const { return quotes_frozen_.load(); }
    const std::vector<std::string>& accounts() const { return accounts_; }
    std::string accounts_text() const {
        std::string out;
        for (const auto& a : accounts_) out += (out.empty() ? "" : ",") + a;
        return out;
    }
    bool managed(std::string_view account) const { return std::ranges::find(accounts_, account) != accounts_.end(); }
    Recorder& recorder() { return recorder_; }

    // Takes one of the managed-accounts answers the gateway was told to refuse; true while any are left.
    bool take_account_reset() {
        int left = reset_left_.load();
        // A failed exchange reloads the count, so the loop runs until this call has taken one or
        // none is left, and the count does not go below 0. With 1 left this call stores 0 and
        // returns true, because it tests the value it took; the next one returns false.
        while (left > 0 && !reset_left_.compare_exchange_weak(left, left - 1)) {
        }
        return left > 0;
    }
    bool accounts_reset_pending() const { return reset_left_.load() > 0; }

    std::int64_t next_order_id() const { return next_order_id_.load(); }
    void order_id_used(std::int64_t id) {
        auto next = next_order_id_.load();
        // Raises the next id past the one just used and does not lower it: after 7 the next is 8,
        // and using 3 later leaves 8. The number is shared by all clients of the gateway.
        while (id >= next && !next_order_id_.compare_exchange_weak(next, id + 1)) {
        }
    }

    // Another live session already uses this client id.
    bool client_id_in_use(const Session& self, int client_id) {
        std::lock_guard lock(sessions_mutex_);
        return std::ranges::any_of(sessions_, [&](const auto& entry) {
            const auto& s = entry.second;
            // A finished session can stay in the map until the next connection arrives. Leaving it
            // out here lets a client reconnect under its old id once its earlier connection has
            // wound down.
            return s.get() != &self && !s->finished() && s->started() && s->client_id() == client_id;
        });
    }

    // Working orders of the login, oldest first.
    std::vector<Order> working_orders() const {
        // Held bracket children count as working too. The accounts are gathered one after another,
        // so the sort by creation time is what gives one common order; equal times keep the order
        // in which they were gathered.
        std::vector<Order> out;
        for (const auto& account : accounts_)
            for (auto& o : market_.orders(account))
                if (o.status == OrderStatus::working) out.push_back(std::move(o));
        std::ranges::stable_sort(out, {}, &Order::created_ms);
        return out;
    }

    // The order this client placed under `tws_id`.
    std::optional<Order> own_order(int client_id, std::int64_t tws_id) const {
        for (const auto& account : accounts_)
            if (auto o = market_.order_by_tws_id(account, client_id, tws_id)) return o;
        return std::nullopt;
    }

    // The order an API client means by `tws_id`: its own first, then a working order of another
    // client of the login with that id (a trader who reconnected under a new client id still
    // cancels what the screen shows), then an order entered outside the API (negative ids).
    std::optional<Order> find_order(int client_id, std::int64_t tws_id) const {
        std::optional<Order> other;
        for (const auto& account : accounts_) {
            for (auto& o : market_.orders(account)) {
                // A negative id stands for the market id of an order without an API id: -42 finds
                // market order 42.
                if (tws_id < 0 && o.tws_order_id == 0 && o.id == -tws_id) return o;
                if (tws_id <= 0 || o.tws_order_id != tws_id) continue;
                if (o.tws_client_id == client_id) return o;
                // Remembered but not returned yet, since the client's own order may still follow
                // in a later account. The client's own order wins even when it is finished; one of
                // another client counts only while it works.
                if (o.status == OrderStatus::working) other = o;
            }
        }
        return other;
    }

    tw::OpenOrderData open_order_of(const Order& o) const {
        tw::OpenOrderData d;
        d.order_id = tws_id_of(o);
        // For a symbol the market does not know, the contract stays blank and the order is
        // reported all the same.
        if (auto i = market_.instrument(o.symbol)) d.contract = contract_of(*i);
        d.action = o.side == Side::buy ? "BUY" : "SELL";
        d.total_quantity = o.quantity;
        d.order_type = tws_order_type(o.type);
        d.lmt_price = o.limit_price;
        d.aux_price = o.stop_price;
        // An immediate-or-cancel order was placed as a day order, so it shows as DAY here.
        d.tif = o.tif == TimeInForce::gtc ? "GTC" : "DAY";
        d.oca_group = o.oca_group;
        d.oca_type = o.oca_type;
        d.account = o.account_id;
        d.client_id = o.tws_client_id;
        d.perm_id = o.perm_id;
        d.parent_id = parent_tws_id(o);
        d.status = tws_status(o);
        return d;
    }

    // Turns the market's parent id into the id the client knows, which is negative for a parent
    // placed outside the API. 0 means no parent, or one the market no longer finds.
    std::int64_t parent_tws_id(const Order& o) const {
        if (o.parent_id == 0) return 0;
        auto parent = market_.order(o.parent_id);
        return parent ? tws_id_of(*parent) : 0;
    }

    tw::OrderStatusData status_of(const Order& o, double last_fill_price) const {
        tw::OrderStatusData s;
        s.order_id = tws_id_of(o);
        s.status = tws_status(o);
        s.filled = o.filled_quantity;
        // Zero as soon as the order stops working: a 100-share order cancelled after 40 were
        // filled reports 40 filled and 0 remaining.
        s.remaining = o.status == OrderStatus::working ? o.remaining() : 0.0;
        s.avg_fill_price = o.average_price;
        s.perm_id = o.perm_id;
        s.parent_id = parent_tws_id(o);
        s.last_fill_price = last_fill_price;
        s.client_id = o.tws_client_id;
        return s;
    }

private:
    // A placeOrder / cancelOrder waiting for its time or for the hold to end.
    struct Deferred {
        std::shared_ptr<Session> session;
        std::vector<std::string> fields;
        bool place = false;
        // Empty for list requests and for order messages that could not be decoded. Such entries
        // wait for their own time alone and hold nothing else back.
        std::optional<std::int64_t> order_id;
        Clock::time_point due;
        int list = 0;  // a list request answered late (its message id), else 0
    };

    // The order desk: acts on waiting order messages in arrival order, each once its time has
    // come, its hold has ended and nothing before it names the same order of the same session.
    // An entry stays listed while it is acted on, so that a later message for its order waits.
    void desk_loop() {
        std::unique_lock lock(desk_mutex_);
        while (!desk_stopping_) {
            const auto now = Clock::now();
            std::optional<Clock::time_point> wake;
            auto ready = waiting_.end();
            for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
                // A held order sets no wake-up time; control() notifies the desk when the hold
                // ends.
                if (it->place && hold_orders_.load()) continue;
                // Looks just at entries in front of this one, so the first message for an order is
                // free to go and the others follow one by one. Messages for other orders may
                // overtake.
                const bool behind = it->order_id && std::any_of(waiting_.begin(), it, [&](const Deferred& d) {
                                        return d.session == it->session && d.order_id == it->order_id;
                                    });
                if (behind) continue;
                if (it->due > now) {
                    // Remembers the nearest due time among those that lack nothing but time. With
                    // entries due in 50 and 20 ms the desk sleeps 20 ms, unless a new message or a
                    // control change wakes it earlier; after any wake-up the list is scanned again
                    // from the front.
                    if (!wake || it->due < *wake) wake = it->due;
                    continue;
                }
                ready = it;
                break;
            }
            if (ready == waiting_.end()) {
                if (wake)
                    desk_changed_.wait_until(lock, *wake);
                else
                    desk_changed_.wait(lock);
                continue;
            }
            const auto session = ready->session;
            const auto& fields = ready->fields;  // a list entry stays put while others come and go
            const bool place = ready->place;
            const int list = ready->list;
            // Acting on an order goes into the market and the session's queue, and meanwhile
            // readers must be able to add messages. Nobody else erases entries while the desk
            // runs, so the iterator stays good until the erase below.
            lock.unlock();
            session->process_order_message(fields, place, list);
            lock.lock();
            waiting_.erase(ready);
        }
    }

    void accept_loop() {
        std::uint64_t next_id = 1;
        // Ends when stop() wakes the listener.
        while (auto conn = socket_.accept()) {
            if (options_.refuse) continue;  // the connection closes as it goes out of scope
            conn->set_no_delay();
            // A client that stops reading cannot hold the writer forever.
            conn->set_send_timeout(10s);
            auto session = std::make_shared<Session>(*this, next_id++, std::move(*conn));
            // Sessions that have ended are collected when the next connection arrives; until then
            // they stay in the map. They are joined after the lock is released, and briefly, since
            // a session marks itself finished as its last step.
            std::vector<std::shared_ptr<Session>> done;
            {
                std::lock_guard lock(sessions_mutex_);
                for (auto it = sessions_.begin(); it != sessions_.end();) {
                    if (it->second->finished()) {
                        done.push_back(it->second);
                        it = sessions_.erase(it);
                    } else {
                        ++it;
                    }
                }
                // Entered before its reader starts, so the session is already visible to pushes
                // and to the client id check when its startApi arrives.
                sessions_.emplace(session->id(), session);
            }
            for (auto& s : done) s->join();
            session->start();
        }
    }

    // Hands out shared references so that callers can send without holding sessions_mutex_, and a
    // session that ends meanwhile stays valid. Sessions that have not passed startApi are left
    // out: their client id and version are not settled yet.
    std::vector<std::shared_ptr<Session>> live_sessions() {
        std::vector<std::shared_ptr<Session>> out;
        std::lock_guard lock(sessions_mutex_);
        for (auto& [id, s] : sessions_)
            if (s->started() && !s->finished()) out.push_back(s);
        return out;
    }

    // Market listener: every quote change reaches the tickers that follow the symbol.
    void on_market(const MarketUpdate& update) {
        for (auto& s : live_sessions()) s->on_quote(update.quote, update.trade.has_value());
    }

    // Market listener: turns every change of a managed account into what TWS would push.
    void on_account(const AccountChange& change) {
        if (!managed(change.account_id)) return;
        auto sessions = live_sessions();
        if (sessions.empty()) return;
        // The order goes first, so a client hears of a fill before the position and P&L that
        // follow from it.
        if (change.order) push_order(*change.order, change.fill, sessions);
        for (auto& s : sessions) {
            if (change.position) s->on_position(*change.position);
            // A fill forces the P&L out even inside the throttle interval or with unchanged
            // figures.
            if (change.metrics || change.fill) s->on_metrics(change.account_id, change.fill.has_value());
        }
    }

    void push_order(const Order& o, const std::optional<Fill>& fill,
                    const std::vector<std::shared_ptr<Session>>& sessions) {
        bool first_sight;
        {
            std::lock_guard lock(announced_mutex_);
            // Marked before the recipients are chosen, so an order counts as seen even when none
            // of the connected clients is told about it. The ids are kept for the life of the
            // gateway.
            first_sight = announced_.insert(o.id).second;
        }
        // Client 0 hears of every order, any other client of those it placed itself. Orders placed
        // outside the API therefore reach client 0 alone.
        std::vector<std::shared_ptr<Session>> to;
        for (auto& s : sessions)
            if (s->client_id() == 0 || (o.tws_order_id != 0 && s->client_id() == o.tws_client_id)) to.push_back(s);
        if (to.empty()) return;

        auto send_pair = [&](const Order& state, double last_fill) {
            for (auto& s : to) {
                auto open = tw::encode_open_order(s->version(), open_order_of(state));
                auto status = tw::encode_order_status(status_of(state, last_fill));
                if (options_.status_first) std::swap(open, status);
                s->send(open);
                s->send(status);
            }
        };

        // TWS acknowledges every accepted order as Submitted before anything else happens to it.
        if (first_sight && o.status != OrderStatus::rejected && o.status != OrderStatus::working) {
            // A market order may fill at once, so the first change seen already says filled.
            // Clients then get a copy set back to working with nothing filled, followed by the
            // real state: Submitted with 0, then Filled. A rejected order is left out, as it was
            // not accepted.
            Order acknowledged = o;
            acknowledged.status = OrderStatus::working;
            acknowledged.filled_quantity = 0;
            acknowledged.average_price = 0;
            send_pair(acknowledged, 0.0);
        }
        const auto id = tws_id_of(o);
        switch (o.status) {
            case OrderStatus::rejected:
                // The reason travels in the error notice; the pair after it shows the order as
                // Inactive.
                for (auto& s : to)
                    s->send(tw::encode_error(s->version(), id, tw::code::kOrderRejected,
                                             "Order rejected - reason:" + o.reject_reason, Market::now_ms()));
                send_pair(o, 0.0);
                break;
            case OrderStatus::cancelled:
                for (auto& s : to) {
                    // A cancellation sends the status and then the notice, without repeating the
                    // openOrder.
                    s->send(tw::encode_order_status(status_of(o, 0.0)));
                    s->send(tw::encode_error(s->version(), id, tw::code::kOrderCancelled,
                                             "Order Canceled - reason:", Market::now_ms()));
                }
                break;
            default: send_pair(o, fill ? fill->price : 0.0); break;
        }
        // Executions follow the status that contains them, and go to the same clients.
        if (fill) push_execution(o, *fill, to);
    }

public:
    // The execDetails and commission report of one fill of `o`; nullopt for an unknown symbol.
    std::optional<std::pair<tw::ExecutionData, tw::CommissionData>> execution_of(const Order& o, const Fill& f) const {
        auto instrument = market_.instrument(o.symbol);
        if (!instrument) return std::nullopt;
        tw::ExecutionData e;
        e.order_id = tws_id_of(o);
        e.contract = contract_of(*instrument);
        e.exec_id = exec_id(f.exec_seq);
        e.time = utc_text(f.time_ms, "%Y%m%d %H:%M:%S UTC");
        e.account = f.account_id;
        e.exchange = execution_venue(*instrument);
        e.side = f.side == Side::buy ? "BOT" : "SLD";
        e.shares = f.quantity;
        e.price = f.price;
        e.perm_id = o.perm_id;
        e.client_id = o.tws_client_id;
        e.cum_qty = f.cumulative_quantity;
        e.avg_price = f.average_price;
        tw::CommissionData c;
        // The commission report names no order; the shared execution id is what ties it to its
        // execution.
        c.exec_id = e.exec_id;
        c.commission = tiered_commission(f.quantity, f.price);
        // The market's own figure for the closing part, before commissions: the account's cash and
        // P&L never pay the commission, so every other figure stays as the market has it. An
        // opening fill realises nothing: TWS's "not available".
        if (f.position_effect == PositionEffect::closing) c.realized_pnl = f.realised_pnl;
        return std::pair{std::move(e), std::move(c)};
    }

    // The day's executions of `account` (empty: every account of the login), oldest first.
    std::vector<std::pair<tw::ExecutionData, tw::CommissionData>> executions(const std::string& account) const {
        std::vector<std::pair<tw::ExecutionData, tw::CommissionData>> out;
        for (const auto& a : accounts_) {
            if (!account.empty() && a != account) continue;
            for (const Fill& f : market_.fills(a))
                if (auto o = market_.order(f.order_id))
                    if (auto e = execution_of(*o, f)) out.push_back(std::move(*e));
        }
        return out;
    }

private:
    void push_execution(const Order& o, const Fill& f, const std::vector<std::shared_ptr<Session>>& to) {
        auto e = execution_of(o, f);
        if (!e) return;
        for (auto& s : to) {
            // Request id -1 marks an execution nobody asked for; the answers to reqExecutions
            // carry the id of that request instead.
            s->send(tw::encode_execution(s->version(), -1, e->first));
            s->send(tw::encode_commission_report(e->second));
        }
    }

    Market& market_;
    TwsGatewayOptions options_;
    std::vector<std::string> accounts_;
    Recorder recorder_;
    net::Listener socket_;
    std::thread acceptor_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> quotes_frozen_{false};
    std::optional<ListenerId> listener_;
    std::optional<ListenerId> quote_listener_;
    std::atomic<int> reset_left_{0};
    std::atomic<std::int64_t> next_order_id_{1};

    // Guards the request list and its running number, both declared further down.
    std::mutex requests_mutex_;

    std::mutex reject_mutex_;

    std::vector<RejectRule> reject_rules_;
    std::vector<nlohmann::json> requests_;
    std::uint64_t recorded_ = 0;

    // Guards the waiting list and the stop flag. The hold and the delay are atomics but are
    // changed and read under it as well, so that the desk cannot miss a change as it goes to
    // sleep.
    std::mutex desk_mutex_;
    std::condition_variable desk_changed_;
    std::list<Deferred> waiting_;  // a list: entries stay put while the desk acts on one unlocked
    bool desk_stopping_ = false;
    std::atomic<bool> hold_orders_{false};
    std::atomic<std::int64_t> answer_delay_ms_{0};
    std::thread desk_;

    // Guards the session map. No thread is joined while it is held.
    std::mutex sessions_mutex_;
    std::map<std::uint64_t, std::shared_ptr<Session>> sessions_;

    std::mutex announced_mutex_;
    std::set<std::int64_t> announced_;
};

void Session::send(const std::string& framed) {
    {
        std::lock_guard lock(out_mutex_);
        // A session that is closing or has failed drops messages silently, so market pushes need
        // not check for that first.
        if (out_closing_ || out_failed_) return;
        if (out_bytes_ + framed.size() > kMaxQueuedBytes) {
            // The client stopped reading: drop it rather than grow without bound.
            out_failed_ = true;
            // Ends a write that is blocked on this client and the reader's wait too, so both
            // threads can leave. The message that did not fit is neither queued nor recorded.
            conn_.shutdown();
            out_cv_.notify_all();
            return;
        }
        out_.push_back(framed);
        out_bytes_ += framed.size();
    }
    // Outside the queue lock, so writing the file does not hold up other senders; lines from two
    // threads may therefore stand in another order than on the wire. The first four bytes are the
    // frame length and are cut off before splitting.
    if (gateway_.recorder().active() && framed.size() >= 4)
        gateway_.recorder().record(id_, "out", version_, client_id_.load(),
                                   tw::split_fields(std::string_view(framed).substr(4)));
    out_cv_.notify_one();
}

void Session::inject(const nlohmann::json& items, bool hang_up) {
    // Everything is built first and queued under one lock, so the items go out together, in the
    // order given, with no market push between them.
    std::vector<std::string> out;
    for (const auto& item : items.is_array() ? items : nlohmann::json::array()) {
        if (!item.is_object()) continue;
        if (auto fields = item.find("fields"); fields != item.end() && fields->is_array()) {
            tw::FieldWriter w;
            for (const auto& field : *fields)
                if (field.is_string()) w.str(field.get<std::string>());
            out.push_back(w.framed());
        } else if (auto order = item.find("open_order"); order != item.end() && order->is_object()) {
            tw::OpenOrderData d;
            d.order_id = order->value("order_id", std::int64_t{0});
            const auto symbol = order->value("symbol", std::string("AAPL"));
            // A known symbol gets its real contract. An unknown one goes out with its name alone,
            // which makes it possible to show a client an order in a contract it cannot look up.
            if (auto instrument = gateway_.market().instrument(symbol)) {
                d.contract = contract_of(*instrument);
            } else {
                d.contract.symbol = symbol;
                d.contract.local_symbol = symbol;
            }
            d.action = order->value("action", std::string("BUY"));
            d.total_quantity = order->value("quantity", 1.0);
            d.order_type = order->value("order_type", std::string("LMT"));
            d.lmt_price = order->value("limit", 1.0);
            if (auto stop = order->find("stop"); stop != order->end() && stop->is_number())
                d.aux_price = stop->get<double>();
            d.tif = "DAY";
            d.account = order->value("account", gateway_.accounts().front());
            d.client_id = client_id_.load();
            // Derived from the order id so that the openOrder and the orderStatus agree: order 7
            // gets 1,000,000,007.
            d.perm_id = 1'000'000'000 + d.order_id;
            d.status = order->value("status", std::string("Submitted"));
            tw::OrderStatusData st;
            st.order_id = d.order_id;
            st.status = d.status;
            st.remaining = d.total_quantity;
            st.perm_id = d.perm_id;
            st.client_id = d.client_id;
            out.push_back(tw::encode_open_order(version_, d));
            out.push_back(tw::encode_order_status(st));
        } else if (auto tick = item.find("tick"); tick != item.end() && tick->is_object()) {
            // A price exactly as given ("-1", "1e308", "inf") on every running ticker of the symbol.
            const auto symbol = tick->value("symbol", std::string());
            const auto field = tick->value("field", 1);
            const auto price = tick->value("price", std::string("-1"));
            std::lock_guard lock(sub_mutex_);
            for (const auto& [id, ticker] : tickers_) {
                if (ticker.symbol != symbol) continue;
                tw::FieldWriter w;
                // Put together by hand instead of through encode_tick_price(), so that the price
                // text reaches the client unchanged, even when it is no usable number.
                w.num(1).num(6).num(id).num(field).str(price).decimal(0.0).num(0);
                out.push_back(w.framed());
            }
        } else if (auto bytes = control_bytes(item)) {
            out.push_back(std::move(*bytes));
        }
    }
    {
        std::lock_guard lock(out_mutex_);
        if (out_closing_ || out_failed_) return;
        for (auto& bytes : out) {
            out_bytes_ += bytes.size();
            out_.push_back(std::move(bytes));
        }
        // Set under the same lock as the queueing, so the writer sees the messages and the hang-up
        // together and writes the messages first.
        if (hang_up) out_hang_up_ = true;
    }
    out_cv_.notify_one();
}

void Session::write_loop() {
    std::unique_lock lock(out_mutex_);
    while (true) {
        out_cv_.wait(lock, [&] { return !out_.empty() || out_closing_ || out_failed_ || out_hang_up_; });
        // Failure is checked before anything else: what is still queued is given up. Closing and
        // hanging up are looked at only with an empty queue, so in those cases everything queued
        // is written first.
        if (out_failed_) return;
        if (out_.empty()) {
            if (out_hang_up_) {
                // Everything asked for is on the wire: now the connection ends, as a TWS that died would.
                out_failed_ = true;
                conn_.shutdown();
            }
            return;  // closing and flushed, or hung up
        }
        // All waiting messages are joined into one write, which spares a system call per message
        // when many quotes pile up. They leave the byte count at once, so new messages have the
        // whole limit again.
        std::string batch;
        while (!out_.empty()) {
            batch += out_.front();
            out_bytes_ -= out_.front().size();
            out_.pop_front();
        }
        // Released for the write, which may block until the send timeout. Senders go on queueing
        // meanwhile, and the next round of the loop picks up what they added.
        lock.unlock();
        bool ok = conn_.send_all(batch);
        lock.lock();
        if (!ok) {
            // Later sends are dropped from here on, and the reader leaves once it has dealt with
            // its next message or its connection ends.
            out_failed_ = true;
            return;
        }
    }
}

// Runs on the reader thread. The flag is set under the lock so the writer cannot miss it, and the
// lock is released before the join, since the writer needs it to finish. A client that does not
// read delays this at most until the write fails by timeout or the peer goes.
void Session::close_after_flush() {
    {
        std::lock_guard lock(out_mutex_);
        out_closing_ = true;
    }
    out_cv_.notify_all();
    if (writer_.joinable()) writer_.join();
}

void Session::run() {
    writer_ = std::thread([this] { write_loop(); });
    serve();
    // The flush comes before the shutdown, so a last error notice still reaches the client before
    // the connection ends. The finished flag comes last, because the acceptor joins and drops a
    // session as soon as it sees it.
    close_after_flush();
    conn_.shutdown();
    finished_ = true;
}

void Session::error(std::int64_t id, int code, std::string_view text) {
    send(tw::encode_error(version_, id, code, text, Market::now_ms()));
}

void Session::serve() {
    const auto& options = gateway_.options();
    if (options.silent) {
        char sink[4096];
        // Reads and throws away, so the client's own writes go through and it is left waiting for
        // an answer. Ends when the client leaves or the gateway shuts the connection.
        while (conn_.receive(sink, sizeof sink) > 0) {
        }
        return;
    }
    char prefix[4];
    // The prefix stands before the first frame and has no length of its own, so it is read as four
    // bare bytes. Anything else ends the connection without an answer.
    if (!read_exact(conn_, prefix, 4) || std::string_view(prefix, 4) != tw::kHandshakePrefix) return;
    bool too_long = false;
    auto offer = read_frame(conn_, too_long);
    if (!offer) return;
    gateway_.recorder().handshake(id_, *offer);
    if (options.drop_handshake) return;
    auto range = tw::parse_version_range(*offer);
    if (!range) {
        std::cerr << "tessmoor-sim: TWS client offered no version range: \"" << *offer << "\"\n";
        return;
    }
    auto negotiation = tw::negotiate(*range, options.server_version);
    // Set before the first send, since the decoders, encoders and the record file all go by it.
    version_ = negotiation.version;
    send(tw::encode_server_hello(negotiation.version, utc_text(Market::now_ms(), "%Y%m%d %H:%M:%S UTC")));
    if (!negotiation.accepted) {
        // A gateway outside the client's range tells its version and goes; the client names the refusal.
        std::cerr << tw::cat("tessmoor-sim: TWS client range v", range->min, "..", range->max,
                             " has no version this gateway serves\n");
        return;
    }
    while (true) {
        auto payload = read_frame(conn_, too_long);
        if (!payload) {
            if (too_long) std::cerr << "tessmoor-sim: TWS client sent an over-long frame; connection closed\n";
            return;
        }
        const auto arrival = Clock::now();
        auto fields = tw::split_fields(*payload);
        // Recorded before it is acted on, so a request stands above its own answers in the file.
        // The arrival time was taken once the whole frame was in, before any of this work.
        gateway_.recorder().record(id_, "in", version_, client_id_.load(), fields);
        if (fields.empty()) continue;
        gateway_.record_request(*this, fields, arrival);
        dispatch(fields, arrival);
        // Handling the message may have closed the session, as a client id in use does, or the
        // writer may have failed meanwhile. Without this check the reader would go on serving a
        // client that can no longer be answered.
        std::lock_guard lock(out_mutex_);
        if (out_failed_ || out_closing_) return;
    }
}

void Session::dispatch(const std::vector<std::string>& fields, Clock::time_point arrival) {
    auto msg_id = tw::parse_int(fields[0]);
    if (!msg_id) {
        error(-1, tw::code::kErrorReadingRequest, tw::cat("Error reading request: message id \"", fields[0], "\""));
        return;
    }
    // Handled before the check below, as it is the one message accepted before the session is
    // started.
    if (*msg_id == tw::in::kStartApi) {
        handle_start_api(fields);
        return;
    }
    if (!started_) {
        error(-1, tw::code::kErrorValidatingRequest,
              "Error validating request: the API session is not started (startApi comes first)");
        return;
    }
    auto& market = gateway_.market();
    switch (*msg_id) {
        case tw::in::kReqManagedAccts:
            // Each refusal uses up one of the configured number, so after N requests, from
            // whichever clients, the accounts are given out normally.
            if (gateway_.take_account_reset())
                error(-1, tw::code::kConnectivityLost, "Connectivity between IB and Trader Workstation has been lost.");
            else
                send(tw::encode_managed_accounts(gateway_.accounts_text()));
            break;
        case tw::in::kReqIds: send(tw::encode_next_valid_id(gateway_.next_order_id())); break;
        case tw::in::kReqCurrentTime: send(tw::encode_current_time(Market::now_ms() / 1000)); break;
        case tw::in::kPlaceOrder:
            // Either the desk takes the message and answers later on its own thread, or it is
            // handled here at once. The handlers may therefore run on two threads of one session,
            // which is why the kept orders have a mutex.
            if (!gateway_.defer_order_message(shared_from_this(), fields, true, arrival)) handle_place_order(fields);
            break;
        case tw::in::kCancelOrder:
            if (!gateway_.defer_order_message(shared_from_this(), fields, false, arrival)) handle_cancel_order(fields);
            break;
        case tw::in::kReqExecutions:
            // The message id goes along as the list kind; without it the desk would take the
            // message for a cancelOrder.
            if (!gateway_.defer_order_message(shared_from_this(), fields, false, arrival, *msg_id))
                handle_executions(fields);
            break;
        case tw::in::kReqOpenOrders: send_open_orders(false); break;
        case tw::in::kReqAllOpenOrders:
            if (!gateway_.defer_order_message(shared_from_this(), fields, false, arrival, *msg_id))
                send_open_orders(true);
            break;
        case tw::in::kReqAutoOpenOrders:
            // Client 0 gets no answer: it already hears of every order, whoever placed it.
            if (client_id_ != 0)
                error(-1, tw::code::kErrorValidatingRequest,
                      "Error validating request: reqAutoOpenOrders is only allowed for client id 0");
            break;
        case tw::in::kReqPositions: handle_positions(); break;
        case tw::in::kCancelPositions: {
            std::lock_guard lock(sub_mutex_);
            positions_ = false;
            break;
        }
        case tw::in::kReqAccountSummary: handle_account_summary(fields); break;
        case tw::in::kCancelAccountSummary:
            if (auto id = tw::decode_request_id(fields, true)) {
                std::lock_guard lock(sub_mutex_);
                summaries_.erase(*id);
            }
            break;
        case tw::in::kReqPnL: handle_pnl(fields); break;
        case tw::in::kCancelPnL:
            if (auto id = tw::decode_request_id(fields, false)) {
                std::lock_guard lock(sub_mutex_);
                pnl_.erase(*id);
            }
            break;
        case tw::in::kReqPnLSingle: handle_pnl_single(fields); break;
        case tw::in::kCancelPnLSingle:
            if (auto id = tw::decode_request_id(fields, false)) {
                std::lock_guard lock(sub_mutex_);
                pnl_single_.erase(*id);
            }
            break;
        case tw::in::kReqMatchingSymbols: handle_matching_symbols(fields); break;
        case tw::in::kReqContractDetails: handle_contract_details(fields); break;
        case tw::in::kReqMarketDataType: {
            auto type = tw::decode_market_data_type_request(fields);
            if (!type) {
                error(-1, tw::code::kErrorReadingRequest, "Error reading request: " + type.error());
                break;
            }
            std::lock_guard lock(sub_mutex_);
            market_data_type_ = *type;
            break;
        }
        case tw::in::kReqMktData: handle_mkt_data(fields); break;
        case tw::in::kCancelMktData: handle_cancel_mkt_data(fields); break;
        case tw::in::kReqGlobalCancel: {
            {
                std::lock_guard lock(pending_mutex_);
                pending_.clear();  // kept orders are never transmitted now
            }
            for (const auto& o : gateway_.working_orders())
                if (o.tws_client_id == client_id_ && o.tws_order_id != 0) (void)market.cancel(o.account_id, o.id);
            break;
        }
        default:
            error(-1, tw::code::kErrorValidatingRequest,
                  tw::cat("Error validating request: message id ", *msg_id, " is not served by this gateway"));
            break;
    }
}

void Session::handle_start_api(const std::vector<std::string>& fields) {
    // A second startApi is ignored without a notice, so a client cannot change its id on a running
    // connection.
    if (started_) return;
    auto request = tw::decode_start_api(fields);
    if (!request) {
        error(-1, tw::code::kErrorReadingRequest, "Error reading request: " + request.error());
        return;
    }
    if (gateway_.client_id_in_use(*this, request->client_id)) {
        // TWS refuses a second connection with a client id in use, then closes it.
        error(-1, tw::code::kClientIdInUse,
              "Unable to connect as the client id is already in use. Retry with a unique client id.");
        // Taken after the notice is queued, because error() locks the same mutex. The flag makes
        // the reader leave after this message, and the writer still sends the notice before the
        // connection ends.
        std::lock_guard lock(out_mutex_);
        out_closing_ = true;
        return;
    }
    // The id is stored before the session counts as started; other threads look at it once they
    // see the started flag.
    client_id_ = request->client_id;
    started_ = true;
    // While managed-accounts answers are being refused, the account link is "down": nothing is
    // announced unasked either.
    if (!gateway_.accounts_reset_pending()) send(tw::encode_managed_accounts(gateway_.accounts_text()));
    send(tw::encode_next_valid_id(gateway_.next_order_id()));
    error(-1, tw::code::kMarketDataFarmOk, "Market data farm connection is OK:usfarm");
    error(-1, tw::code::kHmdsFarmOk, "HMDS data farm connection is OK:ushmds");
    error(-1, tw::code::kSecDefFarmOk, "Sec-def data farm connection is OK:secdefnj");
    // A client reconnecting under its old id hears about its working orders again.
    for (const auto& o : gateway_.working_orders())
        if (o.tws_order_id != 0 && o.tws_client_id == client_id_) send_order_pair(o);
}

// States an order as it stands now, for listings and repeats rather than for a change, so no last
// fill price is given. The two messages swap places under the same option as the pushed ones.
void Session::send_order_pair(const Order& o) {
    auto open = tw::encode_open_order(version_, gateway_.open_order_of(o));
    auto status = tw::encode_order_status(gateway_.status_of(o, 0.0));
    if (gateway_.options().status_first) std::swap(open, status);
    send(open);
    send(status);
}

void Session::handle_place_order(const std::vector<std::string>& fields) {
    auto order = tw::decode_place_order(fields, version_);
    if (!order) {
        // Even when the message cannot be decoded, the order id may be readable in the second
        // field; with it the client can match the error to its order. Otherwise the error carries
        // -1.
        auto id = fields.size() > 1 ? tw::parse_int(fields[1]).value_or(-1) : -1;
        error(id, tw::code::kErrorReadingRequest, "Error reading request: " + order.error());
        return;
    }
    const auto id = order->order_id;
    // Accepts 1 to 2,147,483,647. 0 marks an order without an API id and negative numbers stand
    // for market ids, so neither may be used by a client.
    if (id <= 0 || id > std::numeric_limits<std::int32_t>::max()) {
        error(id, tw::code::kErrorValidatingRequest,
              "Error validating request: the order id must be a positive 32-bit number");
        return;
    }
    if (order->etrade_only) {
        error(id, tw::code::kETradeOnly, "The 'EtradeOnly' order attribute is not supported.");
        return;
    }
    if (order->firm_quote_only) {
        error(id, tw::code::kFirmQuoteOnly, "The 'firmQuoteOnly' order attribute is not supported.");
        return;
    }
    if (gateway_.options().read_only) {
        error(id, tw::code::kErrorValidatingRequest,
              "Error validating request.-'bN' : cause - The API interface is currently in Read-Only mode.");
        return;
    }
    // Leaves before any id is taken or any rule consumed, so a what-if can carry the id the real
    // order will use next.
    if (order->what_if) {
        answer_what_if(*order);
        return;
    }

    bool pending = false;
    {
        std::lock_guard lock(pending_mutex_);
        pending = std::ranges::any_of(pending_, [&](const PendingOrder& p) { return p.tws_id == id; });
    }
    // Refused on command with an error notice alone, as TWS does for a price off the tick: no
    // openOrder, no status. The rest of its group still goes out when this one would have sent it.
    if (!pending && !gateway_.own_order(client_id_, id)) {
        if (auto rule = gateway_.take_reject(order->order_type)) {
            // The refused order's id counts as used, so a client asking for the next valid id gets
            // a higher one.
            gateway_.order_id_used(id);
            error(id, rule->code, rule->text);
            // The root is the parent's id for a child and the order's own id otherwise. Refusing
            // child 12 of parent 10 thus still sends out 10 and a kept 11.
            if (order->transmit) transmit_kept(order->parent_id != 0 ? order->parent_id : id);
            return;
        }
    }
    // An id this client already used for an order in the market: a replacement of that order.
    if (!pending) {
        if (auto same = gateway_.own_order(client_id_, id)) {
            replace_order(*same, *order);
            return;
        }
    }

    bool immediate_or_cancel = false;
    auto request = order_request(*order, immediate_or_cancel);
    if (!request) return;
    // Reached only when every check has passed; an order refused by order_request() leaves the
    // next valid id as it was.
    gateway_.order_id_used(id);
    PendingOrder taken{id, order->parent_id, std::move(*request), immediate_or_cancel};
    if (order->transmit) {
        // Called without pending_mutex_, which transmit_group() takes itself.
        transmit_group(taken);
        return;
    }
    // Kept (or its kept version replaced, in its place) until its group is transmitted; TWS says
    // nothing about an order it has not transmitted.
    std::lock_guard lock(pending_mutex_);
    // Sending a kept order again overwrites it where it stands, so the arrival order of its group
    // is unchanged.
    auto it = std::ranges::find(pending_, id, &PendingOrder::tws_id);
    if (it != pending_.end())
        *it = std::move(taken);
    else
        pending_.push_back(std::move(taken));
}

void Session::answer_what_if(const tw::PlaceOrderRequest& order) {
    if (gateway_.options().what_if_silent) return;
    bool immediate_or_cancel = false;
    auto request = order_request(order, immediate_or_cancel);
    if (!request) return;  // refused as the order itself would be, with the same notice
    const auto quote = gateway_.market().quote(request->symbol);
    double price = request->limit_price.value_or(0.0);
    // With no limit the order is priced at what it would pay or get now, the ask for a buy and the
    // bid for a sell; a plain stop uses its stop price instead. With neither a limit, a stop nor a
    // quote the price stays 0.
    if (!request->limit_price && quote) price = request->side == Side::buy ? quote->ask : quote->bid;
    if (request->type == OrderType::stop && request->stop_price) price = *request->stop_price;
    // All the figures follow from this. Buying 100 at 40.00 gives 4,000: margin 1,000.00,
    // commission 0.35, fees 0.30, so the answer states a commission between 0.35 and 0.65.
    const double value = price * request->quantity;
    const auto metrics = gateway_.market().metrics(request->account_id);
    // Reg T stock margin as the published answers show it: a quarter of the value, initial and
    // maintenance alike. The commission is IB's tiered US stock rate, 0.0035 a share, at least
    // 0.35 and at most 1% of the value; the exchange and clearing fees on top are not known before
    // the fill, so TWS gives the range and no exact figure.
    const double margin = std::round(value * 0.25 * 100.0) / 100.0;
    const double commission =
        std::round(std::max(0.35, std::min(0.0035 * request->quantity, 0.01 * value)) * 100.0) / 100.0;
    const double fees = std::round(0.003 * request->quantity * 100.0) / 100.0;
    tw::WhatIfFigures f;
    // Without metrics for the account the before and after figures stay unset, while the changes
    // below are still given.
    if (metrics) {
        f.init_margin_before = metrics->initial_margin;
        f.maint_margin_before = metrics->maintenance_margin;
        f.equity_with_loan_before = metrics->equity;
        f.init_margin_after = metrics->initial_margin + margin;
        f.maint_margin_after = metrics->maintenance_margin + margin;
        f.equity_with_loan_after = metrics->equity - commission;
        // Too little money does not refuse the what-if; the figures go out with the warning added.
        if (metrics->available_funds < margin)
            f.warning_text = "Your Equity with Loan Value would not exceed the new total Initial Margin";
    }
    f.init_margin_change = margin;
    f.maint_margin_change = margin;
    f.equity_with_loan_change = -commission;
    f.min_commission = commission;
    f.max_commission = std::round((commission + fees) * 100.0) / 100.0;
    f.commission_currency = "USD";
    tw::OpenOrderData d;
    d.order_id = order.order_id;
    d.contract.symbol = request->symbol;
    d.action = order.action;
    d.total_quantity = order.total_quantity;
    d.order_type = order.order_type;
    d.lmt_price = order.lmt_price;
    d.aux_price = order.aux_price;
    d.tif = order.tif;
    d.account = request->account_id;
    d.client_id = client_id_;
    d.status = "PreSubmitted";
    d.what_if = std::move(f);
    send(tw::encode_open_order(version_, d));
}

// Checks a decoded order and turns it into the market's terms. On any failure it has already sent
// the client the error, so a caller that gets nullopt just returns. Real orders and what-ifs both
// pass through it and are refused on the same grounds.
std::optional<OrderRequest> Session::order_request(const tw::PlaceOrderRequest& order, bool& immediate_or_cancel) {
    auto& market = gateway_.market();
    const auto id = order.order_id;
    auto reject = [&](std::string_view reason) {
        error(id, tw::code::kOrderRejected, tw::cat("Order rejected - reason:", reason));
        return std::nullopt;
    };
    std::optional<Instrument> instrument;
    // A contract id decides when there is one; a symbol sent along must then agree with it or the
    // contract counts as unknown. Unlike in a contract details request, the security type may not
    // be left out here.
    if (order.contract.con_id != 0)
        instrument = market.instrument_by_con_id(order.contract.con_id);
    else
        instrument = market.instrument(upper(order.contract.symbol));
    const auto& c = order.contract;
    bool contract_ok = instrument && (c.sec_type == "STK") &&
                       (c.currency.empty() || c.currency == instrument->currency) &&
                       (c.exchange == "SMART" || c.exchange == instrument->primary_exchange) &&
                       (c.symbol.empty() || upper(c.symbol) == instrument->symbol);
    if (!contract_ok) {
        error(id, tw::code::kNoSecurityDefinition, "No security definition has been found for the request");
        return std::nullopt;
    }

    OrderRequest request;
    request.account_id = order.account;
    // With one account on the login an order may leave it out; with several a guess could trade in
    // the wrong one, so the order is refused.
    if (request.account_id.empty()) {
        if (gateway_.accounts().size() != 1) {
            error(id, tw::code::kErrorValidatingRequest,
                  "Error validating request: an order must name its account when the login has several");
            return std::nullopt;
        }
        request.account_id = gateway_.accounts().front();
    }
    if (!gateway_.managed(request.account_id))
        return reject(tw::cat("Account ", request.account_id, " is not an account of this login"));
    request.symbol = instrument->symbol;
    if (order.action == "BUY")
        request.side = Side::buy;
    else if (order.action == "SELL" || order.action == "SSHORT")
        request.side = Side::sell;
    else
        return reject(tw::cat("Invalid action \"", order.action, "\""));
    auto type = order_type_of(order.order_type);
    if (!type) return reject(tw::cat("Order type ", order.order_type, " is not served by this gateway"));
    request.type = *type;
    auto off_tick = [&](const std::optional<double>& price) {
        return price && !on_tick(*price, instrument->tick_size);
    };
    // A stop-limit passes through this check and the next, and so needs both prices. A price the
    // order type does not use is not copied, so it is not checked against the tick either.
    if (*type == OrderType::limit || *type == OrderType::stop_limit) {
        if (!order.lmt_price) return reject("A limit order needs a limit price");
        request.limit_price = *order.lmt_price;
    }
    if (*type == OrderType::stop || *type == OrderType::stop_limit) {
        if (!order.aux_price) return reject("A stop order needs a stop price (auxPrice)");
        request.stop_price = *order.aux_price;
    }
    if (off_tick(request.limit_price) || off_tick(request.stop_price)) {
        error(id, tw::code::kPriceOffTick,
              "The price does not conform to the minimum price variation for this contract.");
        return std::nullopt;
    }
    immediate_or_cancel = false;
    if (order.tif == "DAY" || order.tif.empty()) {
        request.tif = TimeInForce::day;
    } else if (order.tif == "GTC") {
        request.tif = TimeInForce::gtc;
    } else if (order.tif == "IOC") {
        // The market is given a plain day order and the flag tells place_now() to cancel the rest
        // right after placing.
        request.tif = TimeInForce::day;
        immediate_or_cancel = true;
    } else {
        return reject(tw::cat("Time in force ", order.tif, " is not served by this gateway"));
    }
    // Not-a-number compares false with everything and would pass the test against 0, hence the
    // separate check for a finite value.
    if (!std::isfinite(order.total_quantity) || order.total_quantity <= 0)
        return reject("The order quantity must be above 0");
    // Type 0 means none and needs no group; any of the types 1 to 3 without a group name would tie
    // the order to nothing and is refused.
    if (order.oca_type < 0 || order.oca_type > 3 || (order.oca_type != 0 && order.oca_group.empty()))
        return reject("An OCA type is 1, 2 or 3, with an OCA group");
    request.quantity = order.total_quantity;
    request.oca_group = order.oca_group;
    request.oca_type = order.oca_type;
    // The client's id and the order's id together are what own_order() later searches by, to
    // recognise a replacement or a parent.
    request.tws_order_id = id;
    request.tws_client_id = client_id_;
    return request;
}

// placeOrder for the id of an order already in the market: its price, stop price and quantity
// change when it still works and the request is the same order otherwise.
void Session::replace_order(const Order& same, const tw::PlaceOrderRequest& order) {
    const auto id = order.order_id;
    // Finished orders cannot be changed, and each way of being finished has an error code of its
    // own. Only a working order goes on to the comparisons below.
    switch (same.status) {
        case OrderStatus::filled: error(id, tw::code::kCannotModifyFilled, "Can't modify a filled order"); return;
        case OrderStatus::cancelled:
            error(id, tw::code::kNotCancellable, "Cancel attempted when order is not in a cancellable state");
            return;
        case OrderStatus::rejected: error(id, tw::code::kDuplicateOrderId, "Duplicate order id"); return;
        case OrderStatus::working: break;
    }
    auto instrument = gateway_.market().instrument(same.symbol);
    const bool same_side =
        same.side == Side::buy ? order.action == "BUY" : order.action == "SELL" || order.action == "SSHORT";
    const bool same_contract = instrument &&
                               (order.contract.symbol.empty() || upper(order.contract.symbol) == same.symbol) &&
                               (order.contract.con_id == 0 || order.contract.con_id == instrument->con_id);
    // An unknown order type gives nullopt, which differs from every real type and so is reported
    // as a mismatch as well. This check also makes sure the instrument exists before its tick size
    // is used further down.
    if (!same_contract || !same_side || order_type_of(order.order_type) != same.type) {
        error(id, tw::code::kModifyDoesNotMatch, "Order being modified does not match original order");
        return;
    }
    // A replacement sends the working order again: a field that ties it to others, or to its
    // account, sent differently would make it another order (a stop out of its bracket).
    std::string changed;
    // Collects every differing field instead of stopping at the first, so the client sees them all
    // in one error, for example parentId "" was "7".
    const auto must_stay = [&](std::string_view field, const std::string& sent, const std::string& was) {
        if (sent != was) changed += tw::cat(changed.empty() ? "" : ", ", field, " \"", sent, "\" was \"", was, "\"");
    };
    // Writes 0 as an empty text, so a missing parent or OCA type reads as "" in the message rather
    // than as a number.
    const auto id_text = [](std::int64_t v) { return v == 0 ? std::string() : std::to_string(v); };
    must_stay("parentId", id_text(order.parent_id), id_text(gateway_.parent_tws_id(same)));
    must_stay("ocaGroup", order.oca_group, same.oca_group);
    must_stay("ocaType", id_text(order.oca_type), id_text(same.oca_type));
    if (!order.account.empty()) must_stay("account", order.account, same.account_id);
    // An order already in the market cannot be taken back to the kept state, so transmit 0 counts
    // as a change.
    if (!order.transmit) must_stay("transmit", "0", "1");
    if (!changed.empty()) {
        error(id, tw::code::kModifyDoesNotMatch, "Order being modified does not match original order: " + changed);
        return;
    }
    auto off_tick = [&](const std::optional<double>& price) {
        return price && !on_tick(*price, instrument->tick_size);
    };
    if (off_tick(order.lmt_price) || off_tick(order.aux_price)) {
        error(id, tw::code::kPriceOffTick,
              "The price does not conform to the minimum price variation for this contract.");
        return;
    }
    // An accepted change is not answered from here; a refusal is, just below.
    auto modified =
        gateway_.market().modify(same.account_id, same.id, order.total_quantity, order.lmt_price, order.aux_price);
    if (!modified) {
        // Refused: the order works on unchanged, and the client hears so after the refusal.
        error(id, tw::code::kOrderRejected, tw::cat("Order rejected - reason:", modified.error()));
        if (auto now = gateway_.market().order(same.id)) send_order_pair(*now);
    }
}

// The kept orders of the group of `root` go out as if its last one had been sent with transmit 1
// (the order that was to send them was refused).
void Session::transmit_kept(std::int64_t root) {
    std::optional<PendingOrder> last;
    {
        std::lock_guard lock(pending_mutex_);
        for (const auto& p : pending_)
            if (p.tws_id == root || p.parent_tws_id == root) last = p;
    }
    if (last) transmit_group(*last);
}

// An order taken with transmit 1: it goes to the market with the kept orders of its group — its
// kept parent and that parent's kept children, or the kept children of its own id — in the order
// they arrived.
void Session::transmit_group(const PendingOrder& last) {
    // For a bracket of parent 10 with children 11 and 12, sending 12 with transmit 1 gives root 10
    // and the group 10, 11, 12. An order without a parent is its own root, so sending 10 again
    // releases the children kept for it.
    const auto root = last.parent_tws_id != 0 ? last.parent_tws_id : last.tws_id;
    std::vector<PendingOrder> group;
    {
        std::lock_guard lock(pending_mutex_);
        bool last_kept = false;
        // Members move to the group and all others to a new list under one lock, so no other
        // thread can send the same kept order a second time.
        std::vector<PendingOrder> rest;
        for (auto& p : pending_) {
            if (p.tws_id == last.tws_id) {
                // The kept version gives way to this one, in its place.
                last_kept = true;
                group.push_back(last);
            } else if (p.tws_id == root || p.parent_tws_id == root) {
                group.push_back(std::move(p));
            } else {
                rest.push_back(std::move(p));
            }
        }
        pending_ = std::move(rest);
        if (!last_kept) group.push_back(last);
    }
    // The group's first order leads; a group whose first order is already in the market adds
    // children to it.
    std::ranges::stable_partition(group, [&](const PendingOrder& p) { return p.tws_id == root; });
    if (group.front().tws_id == root) {
        place_now(group, std::nullopt);
        return;
    }
    // The parent is neither kept nor sent now, so it has to be in the market already under this
    // client's id; if not, each order of the group is refused on its own.
    auto parent = gateway_.own_order(client_id_, root);
    if (!parent) {
        for (const auto& p : group)
            error(p.tws_id, tw::code::kOrderRejected,
                  tw::cat("Order rejected - reason:Parent order ", root, " is not an order of this client"));
        return;
    }
    place_now(group, parent->id);
}

// Places a group: with `parent` (a market id) every order is a child of that order; without, the
// first is the parent of the others (a bracket), or an order on its own.
void Session::place_now(const std::vector<PendingOrder>& group, std::optional<std::int64_t> parent) {
    auto& market = gateway_.market();
    auto refuse_all = [&](const std::string& why) {
        for (const auto& p : group) error(p.tws_id, tw::code::kOrderRejected, "Order rejected - reason:" + why);
    };
    std::vector<std::pair<Order, bool>> placed;  // with their immediate-or-cancel flag
    if (parent) {
        // Children for a parent already in the market are placed one by one: a refused child gets
        // its error and the others still go in.
        for (const auto& p : group) {
            auto request = p.request;
            request.parent_id = *parent;
            auto o = market.place(request);
            if (!o) {
                error(p.tws_id, tw::code::kOrderRejected, "Order rejected - reason:" + o.error());
                continue;
            }
            placed.emplace_back(*o, p.immediate_or_cancel);
        }
    } else if (group.size() == 1) {
        auto o = market.place(group.front().request);
        if (!o) return refuse_all(o.error());
        placed.emplace_back(*o, group.front().immediate_or_cancel);
    } else {
        std::vector<OrderRequest> children;
        for (std::size_t i = 1; i < group.size(); ++i) children.push_back(group[i].request);
        // Parent and children go in with one call, and a refusal is reported for every order of
        // the group. The pairing below takes the results to come back parent first, then the
        // children in the order given.
        auto orders = market.place_bracket(group.front().request, children);
        if (!orders) return refuse_all(orders.error());
        for (std::size_t i = 0; i < orders->size(); ++i)
            placed.emplace_back((*orders)[i], group[i].immediate_or_cancel);
    }
    for (const auto& [o, immediate_or_cancel] : placed) {
        if (!immediate_or_cancel) continue;
        // Looked up again because the order may have filled while its group was placed. A held
        // child is left alone: its turn comes only when its parent fills, so it has had no chance
        // to trade yet.
        if (auto now = market.order(o.id); now && now->status == OrderStatus::working && !now->held)
            (void)market.cancel(now->account_id, now->id);
    }
}

// Cancels a kept (untransmitted) order and the kept children of it; false when there is none.
bool Session::cancel_pending(std::int64_t tws_id) {
    std::vector<PendingOrder> dropped;
    {
        std::lock_guard lock(pending_mutex_);
        // False sends the caller on to the orders in the market; a kept order has not reached it
        // and would not be found there.
        if (std::ranges::find(pending_, tws_id, &PendingOrder::tws_id) == pending_.end()) return false;
        std::vector<PendingOrder> rest;
        for (auto& p : pending_)
            (p.tws_id == tws_id || p.parent_tws_id == tws_id ? dropped : rest).push_back(std::move(p));
        pending_ = std::move(rest);
    }
    // The market knows nothing of these orders and cannot report their end, so the status and the
    // notice are made here, after the lock is released.
    for (const auto& p : dropped) {
        tw::OrderStatusData status;
        status.order_id = p.tws_id;
        status.status = "Cancelled";
        status.parent_id = p.parent_tws_id;
        status.client_id = client_id_;
        send(tw::encode_order_status(status));
        error(p.tws_id, tw::code::kOrderCancelled, "Order Canceled - reason:");
    }
    return true;
}

void Session::handle_cancel_order(const std::vector<std::string>& fields) {
    auto request = tw::decode_cancel_order(fields, version_);
    if (!request) {
        error(-1, tw::code::kErrorReadingRequest, "Error reading request: " + request.error());
        return;
    }
    const auto id = request->order_id;
    // Kept orders come first, as an id can stand for one that the market has not seen.
    if (cancel_pending(id)) return;
    auto order = gateway_.find_order(client_id_, id);
    if (!order) {
        error(id, tw::code::kCancelNotFound, tw::cat("OrderId ", id, " that needs to be cancelled is not found."));
        return;
    }
    if (order->status != OrderStatus::working) {
        error(id, tw::code::kCannotCancel,
              tw::cat("OrderId ", id, " that needs to be cancelled cannot be cancelled, state: ", tws_status(*order),
                      "."));
        return;
    }
    auto cancelled = gateway_.market().cancel(order->account_id, order->id);
    if (!cancelled) {
        // Filled between the look-up and the cancel.
        auto now = gateway_.market().order(order->id);
        error(id, tw::code::kCannotCancel,
              tw::cat("OrderId ", id, " that needs to be cancelled cannot be cancelled, state: ",
                      now ? tws_status(*now) : std::string("Unknown"), "."));
        return;
    }
    // The cancelling client hears the outcome even when the order is another client's (the market
    // listener tells only the order's own client and client 0).
    bool told = client_id_ == 0 || (cancelled->tws_order_id != 0 && cancelled->tws_client_id == client_id_);
    if (!told) {
        send(tw::encode_order_status(gateway_.status_of(*cancelled, 0.0)));
        error(id, tw::code::kOrderCancelled, "Order Canceled - reason:");
    }
}

void Session::process_order_message(const std::vector<std::string>& fields, bool place, int list) {
    // The list kind is looked at first because list requests are queued with `place` false and
    // would otherwise be handled as cancels.
    if (list == tw::in::kReqAllOpenOrders)
        send_open_orders(true);
    else if (list != 0)
        handle_executions(fields);
    else if (place)
        handle_place_order(fields);
    else
        handle_cancel_order(fields);
}

void Session::send_open_orders(bool all) {
    for (const auto& o : gateway_.working_orders()) {
        if (!all && !(o.tws_order_id != 0 && o.tws_client_id == client_id_)) continue;
        send_order_pair(o);
    }
    // Sent even when no order was listed, as the client waits for it to know that the list is
    // complete. Kept orders are not part of the list.
    send(tw::encode_open_order_end());
}

void Session::handle_executions(const std::vector<std::string>& fields) {
    auto request = tw::decode_executions_request(fields);
    if (!request) {
        error(-1, tw::code::kErrorReadingRequest, "Error reading request: " + request.error());
        return;
    }
    for (const auto& [execution, commission] : gateway_.executions(request->account)) {
        // Client id 0 in the filter means every client. The account filter was applied by
        // executions(), where an empty one takes in all accounts.
        if (request->client_id != 0 && execution.client_id != request->client_id) continue;
        send(tw::encode_execution(version_, request->req_id, execution));
        send(tw::encode_commission_report(commission));
    }
    send(tw::encode_execution_end(request->req_id));
}

void Session::handle_positions() {
    auto& market = gateway_.market();
    {
        std::lock_guard lock(sub_mutex_);
        // Switched on before the list is read: a change that happens meanwhile is pushed and may
        // be sent twice, whereas the other order could lose it.
        positions_ = true;
    }
    for (const auto& account : gateway_.accounts()) {
        // The symbols still held. Any symbol with fills that is missing here has been closed and
        // is listed below with zeros.
        std::set<std::string> open;
        for (const auto& p : market.positions(account)) {
            auto instrument = market.instrument(p.symbol);
            if (!instrument) continue;
            open.insert(p.symbol);
            send(tw::encode_position({account, contract_of(*instrument), p.quantity, p.cost_basis}));
        }
        // Positions closed today are still listed, with a quantity of 0.
        std::set<std::string> closed;
        for (const auto& f : market.fills(account))
            if (!open.contains(f.symbol)) closed.insert(f.symbol);
        for (const auto& symbol : closed)
            if (auto instrument = market.instrument(symbol))
                send(tw::encode_position({account, contract_of(*instrument), 0.0, 0.0}));
    }
    send(tw::encode_position_end());
}

void Session::on_position(const Position& p) {
    {
        std::lock_guard lock(sub_mutex_);
        // The lock covers just this check and is released before the contract is looked up and the
        // message queued.
        if (!positions_) return;
    }
    auto instrument = gateway_.market().instrument(p.symbol);
    if (!instrument) return;
    send(tw::encode_position(
        {p.account_id, contract_of(*instrument), p.quantity, p.quantity == 0 ? 0.0 : p.cost_basis}));
}

namespace {

struct SummaryRow {
    std::string tag;
    std::string value;
    std::string currency;
};

// Gives the rows for one requested tag: one for a plain tag, several for the ledger and none for a
// tag it does not know, which the client then simply misses in the answer.
std::vector<SummaryRow> summary_rows(const Account& account, const Metrics& m, std::string_view tag) {
    auto money = [&](std::string name, double value) {
        return SummaryRow{std::move(name), tw::format_money(value), account.currency};
    };
    auto plain = [](std::string name, std::string value) { return SummaryRow{std::move(name), std::move(value), ""}; };
    // An account worth nothing has no meaningful ratio, and dividing would give infinity or
    // not-a-number in the text; 0 is stated instead.
    const double cushion = m.net_liquidation != 0 ? m.excess_liquidity / m.net_liquidation : 0.0;
    const double leverage = m.net_liquidation != 0 ? m.gross_position_value / m.net_liquidation : 0.0;
    if (tag == "AccountType") return {plain("AccountType", "INDIVIDUAL")};
    if (tag == "NetLiquidation") return {money("NetLiquidation", m.net_liquidation)};
    if (tag == "TotalCashValue") return {money("TotalCashValue", m.cash)};
    if (tag == "SettledCash") return {money("SettledCash", m.cash)};
    if (tag == "AccruedCash") return {money("AccruedCash", 0.0)};
    if (tag == "BuyingPower") return {money("BuyingPower", m.buying_power)};
    if (tag == "EquityWithLoanValue") return {money("EquityWithLoanValue", m.equity)};
    // Takes the day's P&L back out of today's equity: 100,500 with a gain of 500 gives 100,000 for
    // the day before.
    if (tag == "PreviousEquityWithLoanValue") return {money("PreviousEquityWithLoanValue", m.equity - m.daily_pnl)};
    if (tag == "GrossPositionValue") return {money("GrossPositionValue", m.gross_position_value)};
    if (tag == "RegTEquity") return {money("RegTEquity", m.equity)};
    if (tag == "RegTMargin") return {money("RegTMargin", m.gross_position_value * 0.5)};
    if (tag == "SMA") return {money("SMA", m.available_funds)};
    // One block serves three families of tags. FullInitMarginReq fails under the empty prefix,
    // then loses "Full" and matches InitMarginReq. The row carries the full name as asked for, and
    // all three forms give the same figure.
    for (std::string_view prefix : {"", "Full", "LookAhead"}) {
        if (!tag.starts_with(prefix)) continue;
        auto rest = tag.substr(prefix.size());
        std::string name(tag);
        if (rest == "InitMarginReq") return {money(name, m.initial_margin)};
        if (rest == "MaintMarginReq") return {money(name, m.maintenance_margin)};
        if (rest == "AvailableFunds") return {money(name, m.available_funds)};
        if (rest == "ExcessLiquidity") return {money(name, m.excess_liquidity)};
    }
    if (tag == "Cushion") return {plain("Cushion", tw::format_fixed(cushion, 6))};
    if (tag == "LookAheadNextChange") return {plain("LookAheadNextChange", "0")};
    if (tag == "HighestSeverity") return {plain("HighestSeverity", "0")};
    if (tag == "DayTradesRemaining") return {plain("DayTradesRemaining", "-1")};
    if (tag == "Leverage") return {plain("Leverage", tw::format_fixed(leverage, 2))};
    if (tag.starts_with("$LEDGER")) {
        // The ledger by currency: a BASE block, then the account's currency.
        std::vector<SummaryRow> rows;
        // Both blocks hold the same amounts, as the account has one currency and the rate is 1.00.
        // The rows differ in their currency, so 14 rows come out for the tag.
        for (std::string currency : {std::string("BASE"), account.currency}) {
            auto row = [&](std::string name, std::string value) {
                rows.push_back({std::move(name), std::move(value), currency});
            };
            row("CashBalance", tw::format_money(m.cash));
            row("TotalCashBalance", tw::format_money(m.cash));
            row("StockMarketValue", tw::format_money(m.equity - m.cash));
            row("NetLiquidationByCurrency", tw::format_money(m.net_liquidation));
            row("UnrealizedPnL", tw::format_money(m.open_pnl));
            row("RealizedPnL", tw::format_money(m.day_realised_pnl));
            row("ExchangeRate", "1.00");
        }
        return rows;
    }
    return {};
}

}  // namespace

void Session::handle_account_summary(const std::vector<std::string>& fields) {
    auto request = tw::decode_account_summary_request(fields);
    if (!request) {
        error(-1, tw::code::kErrorReadingRequest, "Error reading request: " + request.error());
        return;
    }
    const auto id = request->req_id;
    {
        std::lock_guard lock(sub_mutex_);
        // The id stays taken after the answer is complete, until cancelAccountSummary frees it;
        // asking again under the same id before that is refused.
        if (summaries_.contains(id)) {
            error(id, tw::code::kErrorProcessingRequest,
                  "Error processing request.-'bd' : cause - Duplicate ticker id");
            return;
        }
        if (std::ssize(summaries_) >= kMaxAccountSummaries) {
            error(id, tw::code::kErrorProcessingRequest, "Maximum number of account summary requests exceeded");
            return;
        }
        summaries_.insert(id);
    }
    if (request->group != "All") {
        error(id, tw::code::kErrorValidatingRequest,
              tw::cat("Error validating request.-'bd' : cause - unknown group \"", request->group, "\""));
        std::lock_guard lock(sub_mutex_);
        // The id was entered above to claim its place; a refused request must give it back, or it
        // would count against the limit of two.
        summaries_.erase(id);
        return;
    }
    auto& market = gateway_.market();
    auto tags = split_list(request->tags);
    for (const auto& account_id : gateway_.accounts()) {
        auto account = market.account(account_id);
        auto metrics = market.metrics(account_id);
        if (!account || !metrics) continue;
        for (const auto& tag : tags)
            for (const auto& row : summary_rows(*account, *metrics, tag))
                send(tw::encode_account_summary(id, account_id, row.tag, row.value, row.currency));
    }
    send(tw::encode_account_summary_end(id));
}

bool Session::pnl_refused(std::int64_t id, const std::string& account) {
    if (gateway_.options().no_pnl) {
        error(id, tw::code::kErrorValidatingRequest,
              "Error validating request.-'cb' : cause - PnL requests are not allowed on this gateway");
        return true;
    }
    if (!gateway_.managed(account)) {
        error(id, tw::code::kErrorValidatingRequest,
              tw::cat("Error validating request.-'cb' : cause - unknown account \"", account, "\""));
        return true;
    }
    return false;
}

void Session::handle_pnl(const std::vector<std::string>& fields) {
    auto request = tw::decode_pnl_request(fields);
    if (!request) {
        error(-1, tw::code::kErrorReadingRequest, "Error reading request: " + request.error());
        return;
    }
    const auto id = request->req_id;
    if (pnl_refused(id, request->account)) return;
    std::lock_guard lock(sub_mutex_);
    // An id already in use keeps its old subscription, since try_emplace() changes nothing then.
    // The lock is held through the first message, so no update for this id can be sent ahead of
    // it.
    auto [it, inserted] = pnl_.try_emplace(id, PnlSubscription{request->account});
    if (!inserted) {
        error(id, tw::code::kErrorProcessingRequest, "Error processing request.-'cb' : cause - Duplicate ticker id");
        return;
    }
    send_pnl(id, it->second, true);
}

// Called with sub_mutex_ held.
void Session::send_pnl(std::int64_t req_id, PnlSubscription& sub, bool force) {
    auto metrics = gateway_.market().metrics(sub.account);
    if (!metrics) return;
    auto now = std::chrono::steady_clock::now();
    std::tuple values{metrics->daily_pnl, metrics->open_pnl, metrics->day_realised_pnl};
    // Without force, a message needs both new figures and a full interval since the last one.
    // Changes at 0, 400 and 1,000 ms send the first and the third. A forced message restarts the
    // interval too.
    if (!force && (sub.last_values == values || now - sub.last_sent < kPnlInterval)) return;
    sub.last_sent = now;
    sub.last_values = values;
    send(tw::encode_pnl(req_id, metrics->daily_pnl, metrics->open_pnl, metrics->day_realised_pnl));
}

// Covers both kinds of P&L subscription of the account under one lock, which the two send
// functions expect their caller to hold.
void Session::on_metrics(const std::string& account, bool fill) {
    std::lock_guard lock(sub_mutex_);
    for (auto& [id, sub] : pnl_)
        if (sub.account == account) send_pnl(id, sub, fill);
    for (auto& [id, sub] : pnl_single_)
        if (sub.account == account) send_pnl_single(id, sub, fill);
}

void Session::handle_pnl_single(const std::vector<std::string>& fields) {
    auto request = tw::decode_pnl_single_request(fields);
    if (!request) {
        error(-1, tw::code::kErrorReadingRequest, "Error reading request: " + request.error());
        return;
    }
    const auto id = request->req_id;
    if (pnl_refused(id, request->account)) return;
    // Looked up before the lock is taken; the symbol is then stored with the subscription, so
    // later updates need no search by contract id.
    const auto instrument = gateway_.market().instrument_by_con_id(request->con_id);
    if (!instrument) {
        error(id, tw::code::kErrorValidatingRequest,
              tw::cat("Error validating request.-'cb' : cause - no contract of id ", request->con_id));
        return;
    }
    std::lock_guard lock(sub_mutex_);
    auto [it, inserted] =
        pnl_single_.try_emplace(id, PnlSingleSubscription{request->account, request->con_id, instrument->symbol});
    if (!inserted) {
        error(id, tw::code::kErrorProcessingRequest, "Error processing request.-'cb' : cause - Duplicate ticker id");
        return;
    }
    send_pnl_single(id, it->second, true);
}

// Called with sub_mutex_ held. The figures of the position as the account holds it now: valued at
// the price it could close at (the bid of a long, the ask of a short, the last trade when that
// side has no price), against its average cost. Every position of the simulated market was opened
// today, so its day's P&L is its open P&L; its realised P&L of the day is not known (TWS's unset
// double), as TWS sends it for a position that did not trade today.
void Session::send_pnl_single(std::int64_t req_id, PnlSingleSubscription& sub, bool force) {
    auto& market = gateway_.market();
    const auto position = market.position(sub.account, sub.symbol);
    const auto quote = market.quote(sub.symbol);
    // Without a position the figures are all 0, so a subscription to a contract the account has
    // sold keeps answering instead of going silent.
    const double quantity = position ? position->quantity : 0.0;
    double value = 0.0;
    double unrealized = 0.0;
    if (position && quote && quantity != 0.0) {
        double mark = quantity > 0 ? quote->bid : quote->ask;
        if (!(mark > 0.0)) mark = quote->last;
        value = std::round(quantity * mark * 100.0) / 100.0;
        // A long of 100 at cost 50.00 with a bid of 50.40 gives a value of 5,040.00 and a gain of
        // 40.00. A short of 100 at the same cost and an ask of 50.40 gives -5,040.00 and -40.00:
        // the signed quantity turns the result round by itself.
        unrealized = std::round((mark - position->cost_basis) * quantity * 100.0) / 100.0;
    }
    auto now = std::chrono::steady_clock::now();
    std::tuple values{quantity, value, unrealized};
    if (!force && (sub.last_values == values || now - sub.last_sent < kPnlInterval)) return;
    sub.last_sent = now;
    sub.last_values = values;
    send(tw::encode_pnl_single(req_id, quantity, unrealized, unrealized, std::nullopt, value));
}

void Session::handle_matching_symbols(const std::vector<std::string>& fields) {
    auto request = tw::decode_matching_symbols(fields);
    if (!request) {
        error(-1, tw::code::kErrorReadingRequest, "Error reading request: " + request.error());
        return;
    }
    std::vector<tw::SymbolSample> samples;
    // An empty search text is answered with an empty list and does not reach the market's search.
    if (!request->second.empty()) {
        for (const auto& i : gateway_.market().search(request->second)) {
            if (samples.size() >= kMaxMatchingSymbols) break;
            tw::SymbolSample s;
            s.con_id = i.con_id;
            s.symbol = i.symbol;
            s.primary_exchange = i.primary_exchange;
            s.currency = i.currency;
            s.derivative_sec_types =
                i.type == "ETF" ? std::vector<std::string>{"OPT"} : std::vector<std::string>{"OPT", "WAR", "CFD"};
            s.description = upper(i.description);
            samples.push_back(std::move(s));
        }
    }
    send(tw::encode_symbol_samples(request->first, samples));
}

void Session::handle_contract_details(const std::vector<std::string>& fields) {
    auto request = tw::decode_contract_details_request(fields, version_);
    if (!request) {
        error(-1, tw::code::kErrorReadingRequest, "Error reading request: " + request.error());
        return;
    }
    const auto& c = request->contract;
    auto& market = gateway_.market();
    std::optional<Instrument> instrument;
    // A contract id decides before the symbol; with neither, nothing is found and the error
    // follows. The fields the client leaves empty are not compared, so a symbol alone is enough.
    if (c.con_id != 0)
        instrument = market.instrument_by_con_id(c.con_id);
    else if (!c.symbol.empty())
        instrument = market.instrument(upper(c.symbol));
    bool ok = instrument && (c.symbol.empty() || upper(c.symbol) == instrument->symbol) &&
              (c.sec_type.empty() || c.sec_type == "STK") &&
              (c.currency.empty() || c.currency == instrument->currency) &&
              (c.exchange.empty() || c.exchange == "SMART" || c.exchange == instrument->primary_exchange);
    if (!ok) {
        error(request->req_id, tw::code::kNoSecurityDefinition,
              "No security definition has been found for the request");
        return;
    }
    tw::ContractDetailsData d;
    d.contract = contract_of(*instrument);
    d.market_name = d.contract.trading_class;
    // What is stated here can differ from the tick orders are checked against, so a client's
    // handling of refused prices can be tried out.
    d.min_tick = gateway_.options().stated_min_tick.value_or(instrument->tick_size);
    d.size_increment = gateway_.options().size_increment;
    // TWS spells the stop-limit STPLMT in this list; the order type itself is "STP LMT".
    d.order_types = "ACTIVETIM,DAY,GTC,IOC,LMT,MKT,OCA,STP,STP LMT,STPLMT";
    d.valid_exchanges = "SMART,NASDAQ,NYSE,ARCA,BATS,IEX";
    d.long_name = upper(instrument->description);
    const bool etf = instrument->type == "ETF";
    d.industry = etf ? "" : "Technology";
    d.category = etf ? "" : "Computers";
    d.subcategory = etf ? "" : "Computers";
    auto now = Market::now_ms();
    d.trading_hours = trading_hours(now, false);
    d.liquid_hours = trading_hours(now, true);
    d.market_rule_ids = "26,26";
    d.stock_type = etf ? "ETF" : "COMMON";
    send(tw::encode_contract_data(version_, request->req_id, d));
    send(tw::encode_contract_data_end(request->req_id));
}

}  // namespace

void Session::handle_mkt_data(const std::vector<std::string>& fields) {
    auto request = tw::decode_mkt_data_request(fields);
    if (!request) {
        error(-1, tw::code::kErrorReadingRequest, "Error reading request: " + request.error());
        return;
    }
    const auto id = request->ticker_id;
    auto instrument = gateway_.market().instrument(request->contract.symbol);
    if (!instrument || request->contract.sec_type != "STK") {
        error(id, tw::code::kNoSecurityDefinition, "No security definition has been found for the request");
        return;
    }
    const auto& options = gateway_.options();
    bool delayed = false;
    {
        // The data type, the limit check and the new entry share one lock, and the answers are
        // queued after it is released. A refused request leaves no entry behind.
        std::lock_guard lock(sub_mutex_);
        delayed = options.delayed_market_data;
        const bool delayed_allowed = market_data_type_ == 3 || market_data_type_ == 4;
        if (options.no_market_data || (delayed && !delayed_allowed)) {
            error(id, tw::code::kMarketDataNotSubscribed,
                  "Requested market data is not subscribed. Check API status by selecting the Account menu then "
                  "under Management choose Market Data Subscription Manager and/or Market Data Subscriptions.");
            return;
        }
        const auto lines = static_cast<std::size_t>(options.market_data_lines);
        // An id that already runs takes no new line: with 100 of 100 in use it can still be
        // requested again, and the entry below then replaces its symbol.
        if (!tickers_.contains(id) && tickers_.size() >= lines) {
            error(id, tw::code::kTooManyMarketDataLines,
                  tw::cat("Max number of tickers has been reached (", lines, ")"));
            return;
        }
        tickers_[id] = Ticker{instrument->symbol, delayed};
    }
    send(tw::encode_tick_req_params(id, instrument->tick_size, "9c0001", 3));
    if (delayed)
        error(id, tw::code::kDelayedMarketData,
              "Requested market data is not subscribed. Displaying delayed market data.");
    send(tw::encode_market_data_type(id, delayed ? 3 : 1));
    if (auto quote = gateway_.market().quote(instrument->symbol)) {
        // The first quote includes the last trade and the volume even when nothing trades now;
        // later ones carry them only after a trade.
        send_quote(id, delayed, *quote, true);
        // The previous session's close comes once per request, after the first quote: it does not
        // move during the day.
        send(tw::encode_tick_price(id, delayed ? 75 : 9, quote->prev_close, 0, 0));
    }
}

void Session::handle_cancel_mkt_data(const std::vector<std::string>& fields) {
    auto id = tw::decode_request_id(fields, true);
    if (!id) {
        error(-1, tw::code::kErrorReadingRequest, "Error reading request: " + id.error());
        return;
    }
    std::size_t erased = 0;
    {
        std::lock_guard lock(sub_mutex_);
        // The count tells whether the id was running. The error for an unknown one is sent after
        // the lock is released.
        erased = tickers_.erase(*id);
    }
    if (erased == 0) error(*id, tw::code::kNoTickerId, tw::cat("Can't find EId with tickerId:", *id));
}

// Delayed data uses tick numbers of its own, so a client can tell it from live data by each
// message: 66, 67, 68 and 74 in place of 1, 2, 4 and 8.
void Session::send_quote(std::int64_t id, bool delayed, const Quote& q, bool with_last) {
    send(tw::encode_tick_price(id, delayed ? 66 : 1, q.bid, q.bid_size, 1));
    send(tw::encode_tick_price(id, delayed ? 67 : 2, q.ask, q.ask_size, 1));
    if (!with_last) return;
    send(tw::encode_tick_price(id, delayed ? 68 : 4, q.last, q.last_size, 0));
    send(tw::encode_tick_size(id, delayed ? 74 : 8, q.volume));
}

void Session::on_quote(const Quote& quote, bool traded) {
    // The market itself moves on while quotes are frozen; just the pushes stop, and a new market
    // data request still gets the current quote.
    if (gateway_.quotes_frozen()) return;
    std::vector<std::pair<std::int64_t, bool>> to;
    {
        std::lock_guard lock(sub_mutex_);
        for (const auto& [id, ticker] : tickers_)
            if (ticker.symbol == quote.symbol) to.emplace_back(id, ticker.delayed);
    }
    // Sent from a copy, without the lock, so the reader can go on changing its tickers. A ticker
    // cancelled in between can therefore still get this one quote.
    for (const auto& [id, delayed] : to) send_quote(id, delayed, quote, traded);
}

// Gives back a gateway that is already listening, or nullptr when it could not start, with the
// reason on the error output. The options are copied, but the market is held by reference and must
// outlive the gateway.
std::unique_ptr<TwsGateway> start_tws_gateway(Market& market, const TwsGatewayOptions& options, std::uint16_t port) {
    auto gateway = std::make_unique<Gateway>(market, options);
    if (!gateway->listen(port)) return nullptr;
    return gateway;
}

}  // namespace tessmoor::sim
