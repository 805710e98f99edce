// The one App value of the program and the terminal loop that drives it: connection attempts on a
// worker thread, the broker's event stream into the TradingState, the orders table, the active
// symbol, the order journal, and the tear-down on disconnect and quit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessmoor/broker.hpp"
#include "tessmoor/channel.hpp"
#include "tessmoor/config.hpp"
#include "tessmoor/journal.hpp"
#include "tessmoor/state.hpp"

#include "config_screen.hpp"
#include "order_form.hpp"

namespace tessmoor::tui {

enum class Focus { PositionsTable, OrdersTable };
enum class Mode { Main, OrderEntry, AccountSwitcher, Configuration };

// Selection and scroll position of one table. The offset is where drawing last scrolled to, so
// that the selection moves inside the visible rows before the table scrolls; drawing updates it.
struct TableView {
    std::optional<std::size_t> selected;
    mutable std::size_t offset = 0;
};

using ConnectFn = std::function<Result<BrokerConnection>(const Config&)>;
using ConnectionResult = Result<BrokerConnection>;

// The two connect functions, by broker type; injected so that tests can use fakes.
struct Connectors {
    ConnectFn dxtrade;
    ConnectFn ibkr;
};

struct App {
    App(Config config, Connectors connectors, CredentialStore credentials,
        std::optional<std::filesystem::path> config_file = std::nullopt);
    App(App&&) = default;
    App& operator=(App&&) = default;

    Config config;
    // The file the configuration was loaded from; the editor saves there.
    std::optional<std::filesystem::path> config_file;
    std::uint64_t refresh_ms = 100;
    TradingState state;
    BrokerHandle broker;
    std::string broker_label;
    bool connecting = false;
    std::optional<Receiver<ConnectionResult>> connection;
    std::optional<Receiver<BrokerEvent>> events;
    std::optional<OrderJournal> journal;
    std::unordered_map<std::string, Order> known_orders;
    TableView positions_view;
    TableView orders_view;
    Focus focus = Focus::PositionsTable;
    std::optional<std::string> active_symbol;
    std::string status;
    Mode mode = Mode::Main;
    OrderForm order_form;
    ConfigForm config_form;
    std::size_t switcher_index = 0;
    // The event stream ended (every sender gone) while connected; reported once.
    bool stream_closed = false;

    Connectors connectors;
    CredentialStore credentials;
};

// "dxTrade" or "IBKR".
const char* broker_display_name(BrokerType type);

void start_connect(App& app);
void drop_connection(App& app);
void merge_known_orders(App& app);
// The orders table's rows, newest first; pointers into app.known_orders, valid until it changes.
std::vector<const Order*> visible_orders(const App& app);
// The time text orders are sorted by: transactionTime, else issueTime, else empty.
const std::string& order_time_text(const Order& order);

// Steps of one loop pass before drawing: the connection result, the events, the orders table,
// the selections and the active symbol.
void take_connection_result(App& app);
void drain_events(App& app);
void clamp_selections(App& app);
void follow_active_symbol(App& app);
void update_before_draw(App& app);

// Starts a new order journal at $HOME/.local/share/tessmoor/orders.db; on failure keeps the old one.
void start_journal(App& app);
std::filesystem::path journal_path();

// The terminal loop: returns when the trader quits, or with the first console error.
std::expected<void, std::string> run(App& app);

}  // namespace tessmoor::tui
