// One pass of the terminal loop without input — take in events, merge the orders table, clamp
// the selections, follow the active symbol, draw the whole screen into a 200x60 frame, and hand
// it to the console — timed with a large account (10,000 orders, 500 positions) and with an empty
// one; and the bytes the console writes on an idle pass when nothing changed.
//
// Prints per-pass time and its share of the default 100 ms refresh period. Targets: at most 1/20
// of the period with the large account, 1/100 with the empty one, and 0 bytes per idle pass.
#include <pty.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "app.hpp"
#include "loop.hpp"
#include "term/console.hpp"

namespace {

using namespace tessmoor;
using namespace tessmoor::tui;

class QuietBroker final : public Broker {
public:
    Result<OrderAck> place_order(const NewOrder&) const override { return OrderAck{.order_id = "1", .text = "ok"}; }
    Result<std::string> cancel_order(const std::string&, const std::string&) const override { return std::string(); }
    Result<OrderAck> close_position(const std::string&, const std::string&, const std::string&) const override {
        return OrderAck{};
    }
    Result<std::vector<DxTradeSuggest>> search_symbols(const std::string&) const override { return {}; }
    Result<Instrument> get_instrument(const std::string&) const override { return Instrument{}; }
    Result<void> switch_account(const std::string&) const override { return {}; }
    Result<void> subscribe_quotes(const std::vector<std::string>&) const override { return {}; }
    Result<std::vector<Position>> fetch_positions() const override { return {}; }
    Result<std::vector<Order>> fetch_orders() const override { return {}; }
    std::string broker_name() const override { return "dxtrade"; }
    Result<void> request_order_history(std::int64_t, std::int64_t) const override { return {}; }
    void disconnect() const override {}
};

App make_app(std::size_t orders, std::size_t positions, Sender<BrokerEvent>& keep_stream_open) {
    Connectors none;
    CredentialStore no_store{[]() -> Result<Credentials> { return fail(CoreError::config("none")); },
                             [](const std::string&, const std::string&) -> Result<void> { return {}; }};
    Config config;
    config.broker.base_url = "https://dx.example";
    App app(config, none, no_store);
    if (orders == 0 && positions == 0) return app;

    app.session.attach(std::make_shared<QuietBroker>(), "dxtrade");
    auto [tx, rx] = make_channel<BrokerEvent>();
    keep_stream_open = std::move(tx);
    app.session.listen(std::move(rx));

    event::Accounts accounts;
    DxTradeAccount account;
    account.id = "ACC";
    account.paperMoney = true;
    accounts.current = account;
    accounts.available = {account};
    app.session.state.apply(BrokerEvent(accounts));
    AccountMetrics metrics;
    metrics.equity = 250000;
    metrics.stockBuyingPower = 1000000;
    metrics.openPl = 1234.5;
    metrics.dayClosedPl = -321.25;
    metrics.initialMargin = 50000;
    app.session.state.apply(BrokerEvent(event::AccountMetrics{metrics, "ACC"}));

    std::vector<Position> position_list;
    for (std::size_t i = 0; i < positions; ++i) {
        Position p;
        p.uid = "P" + std::to_string(i);
        p.symbol = "SYM" + std::to_string(i);
        p.quantity = static_cast<double>(i % 7) - 3;
        p.cost = 100.0 + static_cast<double>(i);
        p.costBasis = 99.5 + static_cast<double>(i);
        position_list.push_back(std::move(p));
        app.session.state.apply(BrokerEvent(event::PriceUpdate{"SYM" + std::to_string(i), 10.0, 10.1, 10.05}));
    }
    app.session.state.apply(BrokerEvent(event::Positions{"ACC", std::move(position_list)}));

    std::vector<Order> order_list;
    for (std::size_t i = 0; i < orders; ++i) {
        Order o;
        o.orderId = "O" + std::to_string(i);
        o.orderChainId = "C" + std::to_string(i);
        o.instrument = "SYM" + std::to_string(i % (positions == 0 ? 1 : positions));
        o.side = i % 2 == 0 ? "BUY" : "SELL";
        o.type = "LIMIT";
        o.status = i % 3 == 0 ? "WORKING" : "FILLED";
        o.quantity = 10;
        o.filledQuantity = 10;
        o.averagePrice = 100.0 + static_cast<double>(i % 50);
        o.limitPrice = 100.0;
        char time[40];
        std::snprintf(time, sizeof time, "2024-05-01T%02zu:%02zu:%02zu.%03zuZ", (i / 3600000) % 24, (i / 60000) % 60,
                      (i / 1000) % 60, i % 1000);
        o.transactionTime = time;
        o.legs = std::vector<OrderLeg>{OrderLeg{.positionEffect = (i / 2) % 2 == 0 ? "OPENING" : "CLOSING"}};
        order_list.push_back(std::move(o));
    }
    app.session.state.apply(BrokerEvent(event::Orders{"ACC", std::move(order_list)}));
    app.view.focus = Focus::OrdersTable;
    app.view.orders_view.selected = 25;
    return app;
}

struct Figures {
    double micros_per_pass = 0;       // wall clock
    double cpu_micros_per_pass = 0;   // this thread's processor time: what the idle program costs
    double bytes_per_idle_pass = -1;  // -1: no pseudo-terminal to measure on
};

// Opens the real console on a pseudo-terminal so that the bytes it writes can be counted.
struct PtyConsole {
    int master = -1;
    int slave = -1;
    std::unique_ptr<term::Console> console;

    bool open() {
        winsize size{};
        size.ws_col = 200;
        size.ws_row = 60;
        if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return false;
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        term::ConsoleOptions options;
        options.input_fd = slave;
        options.output_fd = slave;
        options.term = "xterm-256color";
        auto opened = term::Console::open(options);
        if (!opened) {
            std::fprintf(stderr, "console on a pseudo-terminal: %s\n", opened.error().c_str());
            return false;
        }
        console = std::move(*opened);
        return true;
    }
    std::size_t drain() {
        std::size_t total = 0;
        char buffer[65536];
        while (true) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) return total;
            total += static_cast<std::size_t>(n);
        }
    }
    ~PtyConsole() {
        console.reset();
        drain();
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
};

// `before_pass` runs ahead of every pass (e.g. a connector sending an event).
template <typename BeforePass>
Figures measure(App& app, term::Terminal& terminal, PtyConsole* pty, int passes, BeforePass before_pass) {
    term::Frame frame;
    const term::Size size{200, 60};
    const auto pass = [&] {
        before_pass();
        update_before_draw(app);
        draw_pass(app, frame, size);
        (void)terminal.draw(frame);
    };
    for (int i = 0; i < 5; ++i) pass();  // warm up; the first draw writes the whole screen
    if (pty != nullptr) pty->drain();

    const auto cpu_now = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
    };
    const double cpu_start = cpu_now();
    const auto start = std::chrono::steady_clock::now();
    std::size_t bytes = 0;
    for (int i = 0; i < passes; ++i) {
        pass();
        if (pty != nullptr) bytes += pty->drain();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    Figures figures;
    figures.micros_per_pass = std::chrono::duration<double, std::micro>(elapsed).count() / passes;
    figures.cpu_micros_per_pass = (cpu_now() - cpu_start) / passes;
    if (pty != nullptr) figures.bytes_per_idle_pass = static_cast<double>(bytes) / passes;
    return figures;
}

void report(const char* name, const Figures& figures, double target_share) {
    const double share = figures.cpu_micros_per_pass / 100'000.0;
    std::printf("%-36s %9.1f us/pass processor time (%.1f us wall)  %6.3f%% of 100 ms (target <= %.0f%%)  %s\n", name,
                figures.cpu_micros_per_pass, figures.micros_per_pass, share * 100, target_share * 100,
                share <= target_share ? "ok" : "OVER");
    if (figures.bytes_per_idle_pass >= 0) {
        std::printf("%-36s %9.1f bytes written per pass (target 0 when idle)  %s\n", "", figures.bytes_per_idle_pass,
                    figures.bytes_per_idle_pass == 0 ? "ok" : "OVER");
    }
}

}  // namespace

int main() {
    PtyConsole pty;
    const bool have_pty = pty.open();
    term::HeadlessConsole headless(200, 60);
    term::Terminal& terminal = have_pty ? static_cast<term::Terminal&>(*pty.console) : headless;
    if (!have_pty) std::printf("(no pseudo-terminal: drawing to a headless console, bytes not measured)\n");

    PtyConsole* counted = have_pty ? &pty : nullptr;
    const auto nothing = [] {};

    Sender<BrokerEvent> stream_large;
    App large = make_app(10'000, 500, stream_large);
    const Figures idle_figures = measure(large, terminal, counted, 500, nothing);

    // A connector reporting one changed order before every pass (as the IBKR order stream does):
    // the table's rows and realised P&L are rebuilt from all 10,000 orders each time.
    int tick = 0;
    const auto one_update = [&] {
        Order changed = *large.session.known_orders.find("C7");
        changed.filledQuantity = static_cast<double>(++tick % 10);
        (void)stream_large.send(BrokerEvent(event::Orders{"ACC", {changed}}));
    };
    const Figures busy_figures = measure(large, terminal, counted, 100, one_update);

    Sender<BrokerEvent> stream_empty;
    App empty = make_app(0, 0, stream_empty);
    // The empty state's first pass redraws everything; measure() drains it before timing.
    const Figures empty_figures = measure(empty, terminal, counted, 2000, nothing);

    report("10,000 orders, 500 positions, idle", idle_figures, 0.05);
    report("  ... one order update per pass", busy_figures, 0.05);
    report("empty state", empty_figures, 0.01);
    return 0;
}
