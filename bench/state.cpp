// TradingState::apply throughput: a stream of PriceUpdate events over a few symbols, and
// 1,000-order Orders snapshots for the current account.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tessmoor/state.hpp"

namespace {

using namespace tessmoor;

// Both benchmarks start from this state. The account id has to stay the same text as the one in
// the Orders event and on each order below, so that the snapshot is for the account announced
// here.
TradingState connected_state() {
    TradingState s;
    DxTradeAccount a;
    a.id = "default:DEMO1";
    a.paperMoney = true;
    s.apply(event::Accounts{a, {a}});
    return s;
}

void BM_ApplyPriceUpdates(benchmark::State& bench) {
    TradingState s = connected_state();
    const std::vector<std::string> symbols = {"AAPL", "MSFT", "TSLA", "NVDA", "SPY", "QQQ", "AMZN", "META"};
    std::size_t i = 0;
    for (auto _ : bench) {
        // The price climbs a cent per event and wraps after 100: at i = 250 it is 100.50, for
        // symbol 250 % 8 = 2, TSLA.
        double p = 100.0 + static_cast<double>(i % 100) * 0.01;
        s.apply(event::PriceUpdate{symbols[i % symbols.size()], p, p + 0.02,
                                   (i % 3 == 0) ? std::optional(p) : std::nullopt});
        ++i;
    }
    bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations()));
}
BENCHMARK(BM_ApplyPriceUpdates);

void BM_ApplyOrdersSnapshot1000(benchmark::State& bench) {
    TradingState s = connected_state();
    std::vector<Order> orders(1000);
    for (std::size_t i = 0; i < orders.size(); ++i) {
        orders[i].orderId = std::to_string(100000 + i);
        // Ids run from 100000 to 100999 without repeats, and each order is its own chain.
        orders[i].orderChainId = orders[i].orderId;
        orders[i].account = "default:DEMO1";
        orders[i].instrument = "AAPL";
        orders[i].status = "WORKING";
        orders[i].side = "BUY";
        orders[i].quantity = 10;
        orders[i].limitPrice = 187.3;
        orders[i].legs = std::vector<OrderLeg>{OrderLeg{"AAPL", "OPENING"}};
    }
    // Copying the 1,000 orders into the event falls inside the timed loop, so the figure includes
    // it.
    for (auto _ : bench) {
        // The event owns its copy, as it does when it arrives from a connector.
        s.apply(BrokerEvent(event::Orders{"default:DEMO1", orders}));
    }
    // One item is a whole snapshot; multiply by 1,000 for orders per second.
    bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations()));
}
BENCHMARK(BM_ApplyOrdersSnapshot1000);

}  // namespace

BENCHMARK_MAIN();
