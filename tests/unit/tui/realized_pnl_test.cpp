// Realised P&L: closing fills matched first-in first-out against opening fills per symbol.
#include <gtest/gtest.h>

#include "fake_broker.hpp"
#include "render.hpp"
#include "tessmoor/trading_rules.hpp"

namespace tessmoor::tui {
namespace {

// Builds one order with a single leg carrying the opening or closing effect. The key goes into
// orderChainId, under which realised_pnl files its result. Quantity and price may be empty, and
// the status can be overridden, to make orders that must not count. Times are plain text here:
// both the full timestamps and the short "t1" style sort in time order as strings.
Order fill(std::string key, std::string symbol, std::string effect, std::string side, std::optional<double> qty,
           std::optional<double> price, std::string time, std::string status = "FILLED") {
    Order o;
    o.orderChainId = std::move(key);
    o.instrument = std::move(symbol);
    o.side = std::move(side);
    o.status = std::move(status);
    o.filledQuantity = qty;
    o.averagePrice = price;
    o.transactionTime = std::move(time);
    o.legs = std::vector<OrderLeg>{OrderLeg{.positionEffect = std::move(effect)}};
    return o;
}

std::unordered_map<std::string, double> pnl_of(const std::vector<Order>& orders) {
    std::vector<const Order*> pointers;
    // The loop variable has to be a reference: pointers to copies would dangle before realised_pnl
    // reads them. The pointers refer to the caller's vector, which outlives the call.
    for (const Order& o : orders) pointers.push_back(&o);
    return realised_pnl(pointers);
}

TEST(RealizedPnl, FifoAcrossLotsAndUnmatchedRemainder) {
    // Given newest first, as the orders table holds them.
    const std::vector<Order> orders = {
        fill("c2", "AAPL", "CLOSING", "SELL", 10, 90, "2024-05-01T10:04:00Z"),
        fill("c1", "AAPL", "CLOSING", "SELL", 15, 120, "2024-05-01T10:03:00Z"),
        fill("o2", "AAPL", "OPENING", "BUY", 10, 110, "2024-05-01T10:02:00Z"),
        fill("o1", "AAPL", "OPENING", "BUY", 10, 100, "2024-05-01T10:01:00Z"),
    };
    const auto pnl = pnl_of(orders);
    EXPECT_DOUBLE_EQ(pnl.at("c1"), 250.0);   // 10 x 20 + 5 x 10
    EXPECT_DOUBLE_EQ(pnl.at("c2"), -100.0);  // 5 x (90 - 110); five units unmatched
    // Opening orders get no entry of their own, not even a zero; only closing orders are keys in
    // the result.
    EXPECT_EQ(pnl.count("o1"), 0u);
    EXPECT_EQ(pnl.size(), 2u);
}

TEST(RealizedPnl, EdgeCases) {
    struct Case {
        const char* name;
        std::vector<Order> orders;
        std::map<std::string, double> expected;
    };
    // A symbol whose lots are used up gives 0.0, while one never opened has no entry. The short
    // uses negative quantities on both sides, yet gains 4 x (200 - 190) = 40, so only their size
    // counts. Among the unfilled and price-less orders only o4 is a lot: 2 x (110 - 100) = 20. In
    // the last case the early lot at 50 closes first, giving 50; list order would give 10.
    const std::vector<Case> cases = {
        {"lots used up give zero; a symbol never opened gives nothing",
         {fill("o1", "AAPL", "OPENING", "BUY", 5, 100, "t1"), fill("c1", "AAPL", "CLOSING", "SELL", 5, 101, "t2"),
          fill("c2", "AAPL", "CLOSING", "SELL", 5, 102, "t3"), fill("c3", "MSFT", "CLOSING", "SELL", 5, 102, "t4")},
         {{"c1", 5.0}, {"c2", 0.0}}},
        {"buying back a short gains when the price fell",
         {fill("o1", "TSLA", "OPENING", "SELL", -4, 200, "t1"), fill("c1", "TSLA", "CLOSING", "BUY", -4, 190, "t2")},
         {{"c1", 40.0}}},
        {"no opening lots at all: empty", {fill("c1", "AAPL", "CLOSING", "SELL", 5, 101, "t2")}, {}},
        {"unfilled or price-less orders do not count",
         {fill("o1", "AAPL", "OPENING", "BUY", 5, 100, "t1", "WORKING"),
          fill("o2", "AAPL", "OPENING", "BUY", 5, {}, "t1"), fill("o3", "AAPL", "OPENING", "BUY", 0, 100, "t1"),
          fill("o4", "AAPL", "OPENING", "BUY", 2, 100, "t1"), fill("c1", "AAPL", "CLOSING", "SELL", 5, 110, "t2"),
          fill("c2", "AAPL", "CLOSING", "SELL", {}, 110, "t3")},
         {{"c1", 20.0}}},
        {"a closing order without a key is skipped",
         {fill("o1", "AAPL", "OPENING", "BUY", 5, 100, "t1"), fill("", "AAPL", "CLOSING", "SELL", 5, 110, "t2")},
         {}},
        {"time order, not list order, decides which lot closes first",
         {fill("c1", "AAPL", "CLOSING", "SELL", 1, 100, "t3"), fill("late", "AAPL", "OPENING", "BUY", 1, 90, "t2"),
          fill("early", "AAPL", "OPENING", "BUY", 1, 50, "t1")},
         {{"c1", 50.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pnl = pnl_of(c.orders);
        // Copied into an ordered map because the expected values are one, and the two map types
        // cannot be compared directly. The doubles are compared exactly, which suits the whole
        // numbers used here.
        std::map<std::string, double> got(pnl.begin(), pnl.end());
        EXPECT_EQ(got, c.expected);
    }
}

TEST(RealizedPnl, OrdersWithoutLegsAreNeitherOpeningNorClosing) {
    Order plain = fill("o1", "AAPL", "OPENING", "BUY", 5, 100, "t1");
    // Without legs there is no effect to read, so the buy opens no lot and c1 has nothing to
    // match.
    plain.legs.reset();
    EXPECT_TRUE(pnl_of({plain, fill("c1", "AAPL", "CLOSING", "SELL", 5, 110, "t2")}).empty());
}

// On IBKR the orders table judges P&L from the position: a long carried over from an earlier day,
// sold and bought back today, shows no figure on the buy (it would read as closing the short the
// sale opened), and the figures follow when the positions report moves.
TEST(RealizedPnl, TheTableJudgesIbkrFillsFromThePositionHeldNow) {
    using namespace fakes;
    App app = make_app();
    auto broker = std::make_shared<RecordingBroker>();
    broker->name = "ibkr";
    connect(app, broker);
    const auto ibkr = [](std::string id, std::string side, double price, std::string time) {
        Order o = order(std::move(id), "AAPL", "FILLED", std::move(time));
        o.side = std::move(side);
        o.quantity = 100;
        o.filledQuantity = 100;
        o.averagePrice = price;
        return o;
    };
    // Holding 100 now, after selling 100 and buying 100, means 100 were held before. The sale
    // closed that older lot, whose cost is not among these orders, and the buy opened a new one,
    // so neither has a figure.
    set_positions(app, {position("AAPL", 100, "DU1-265598")});
    set_orders(app, {ibkr("1", "SELL", 11.0, "2026-12-15T14:31:00Z"), ibkr("2", "BUY", 10.0, "2026-12-15T14:32:00Z")});
    EXPECT_TRUE(derived_orders(app).pnl.empty());
    // Flat now: nothing was carried, and the buy closed the short the sale opened.
    set_positions(app, {position("AAPL", 0, "DU1-265598")});
    // The orders are the same as before and only the position has changed, so the figures must be
    // worked out again and not reused. The short opened at 11 and closed at 10 earns 100 x 1 =
    // 100, filed under the buy.
    const auto& flat = derived_orders(app).pnl;
    ASSERT_EQ(flat.size(), 1u);
    EXPECT_DOUBLE_EQ(flat.at("2"), 100.0);
}

}  // namespace
}  // namespace tessmoor::tui
