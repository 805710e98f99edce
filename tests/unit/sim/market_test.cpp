// The simulator's market: matching, P&L arithmetic, repeatability, notifications.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "market.hpp"

namespace tessmoor::sim {
namespace {

// A market that never moves by itself: the quote stays put between operations.
MarketOptions still(std::uint64_t seed = 42) {
    MarketOptions o;
    o.seed = seed;
    // With a zero period, quotes change only when a test calls step() or set_quote(), so a quote
    // read once can serve as the expected fill price later.
    o.tick_period = std::chrono::milliseconds(0);
    return o;
}

// The base for the other two builders. Prices, OCA fields and the parent keep their defaults, so a
// test sets only what it is about.
OrderRequest market_order(std::string account, std::string symbol, Side side, double quantity) {
    OrderRequest r;
    r.account_id = std::move(account);
    r.symbol = std::move(symbol);
    r.side = side;
    r.type = OrderType::market;
    r.quantity = quantity;
    return r;
}

OrderRequest limit_order(std::string account, std::string symbol, Side side, double quantity, double price) {
    auto r = market_order(std::move(account), std::move(symbol), side, quantity);
    r.type = OrderType::limit;
    r.limit_price = price;
    return r;
}

// The stop price is optional so that a test can build a stop order without one and check that it
// is refused.
OrderRequest stop_order(std::string account, std::string symbol, Side side, double quantity,
                        std::optional<double> stop) {
    auto r = market_order(std::move(account), std::move(symbol), side, quantity);
    r.type = OrderType::stop;
    r.stop_price = stop;
    return r;
}

// DEMO1 holds nothing in QQQ at the start, so fills there start from a flat position.
constexpr const char* kAccount = "default:DEMO1";
constexpr const char* kFlat = "QQQ";

TEST(Market, EveryPaperAccountStartsWithAPositionAWorkingOrderAndRealisedPnl) {
    Market market(still());
    for (auto protocol : {Protocol::dxtrade, Protocol::tws}) {
        const auto accounts = market.accounts(protocol);
        ASSERT_EQ(accounts.size(), 3u);
        // Each protocol has two paper accounts and one live account; the ids checked at the end
        // show which are which.
        EXPECT_EQ(std::count_if(accounts.begin(), accounts.end(), [](const Account& a) { return a.paper; }), 2);
        for (const auto& a : accounts) {
            SCOPED_TRACE(a.id);
            EXPECT_FALSE(market.positions(a.id).empty());
            const auto orders = market.orders(a.id);
            EXPECT_TRUE(std::any_of(orders.begin(), orders.end(),
                                    [](const Order& o) { return o.status == OrderStatus::working; }));
            // Only a closing order can realise a profit or loss, so the seeded history needs at
            // least one with a nonzero result to go with the day's total checked below.
            EXPECT_TRUE(std::any_of(orders.begin(), orders.end(), [](const Order& o) {
                return o.position_effect == PositionEffect::closing && o.realised_pnl != 0;
            }));
            EXPECT_NE(market.metrics(a.id)->day_realised_pnl, 0.0);
        }
    }
    EXPECT_EQ(market.account("default:LIVE1")->paper, false);
    EXPECT_EQ(market.account("U1234567")->paper, false);
    EXPECT_EQ(market.account("DU1234567")->paper, true);
}

// The cases run in turn on one market and share the quote read at the start. That works because
// fills do not move a still quote, and the expected status and price depend on the quote, not on
// the position left by earlier cases.
TEST(Market, MatchingRules) {
    Market market(still());
    const auto q = *market.quote(kFlat);
    // The two resting cases depend on a real spread: if bid and ask were equal, a buy limit at the
    // bid would also be at the ask and fill.
    ASSERT_LT(q.bid, q.ask);

    struct Case {
        const char* name;
        OrderRequest request;
        OrderStatus status;
        double price;  // fill price when filled
    };
    // Buys are matched against the ask and sells against the bid. A limit that is already reached
    // fills at the quote, not at its own price: a buy limit one dollar above the ask still pays
    // only the ask.
    const Case cases[] = {
        {"market buy fills at the ask", market_order(kAccount, kFlat, Side::buy, 10), OrderStatus::filled, q.ask},
        {"market sell fills at the bid", market_order(kAccount, kFlat, Side::sell, 10), OrderStatus::filled, q.bid},
        {"buy limit above the ask fills at the ask", limit_order(kAccount, kFlat, Side::buy, 5, q.ask + 1.00),
         OrderStatus::filled, q.ask},
        {"buy limit at the ask fills", limit_order(kAccount, kFlat, Side::buy, 5, q.ask), OrderStatus::filled, q.ask},
        {"sell limit below the bid fills at the bid", limit_order(kAccount, kFlat, Side::sell, 5, q.bid - 1.00),
         OrderStatus::filled, q.bid},
        {"buy limit at the bid rests", limit_order(kAccount, kFlat, Side::buy, 5, q.bid), OrderStatus::working, 0},
        {"sell limit at the ask rests", limit_order(kAccount, kFlat, Side::sell, 5, q.ask), OrderStatus::working, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto placed = market.place(c.request);
        ASSERT_TRUE(placed) << placed.error();
        EXPECT_EQ(placed->status, c.status);
        if (c.status == OrderStatus::filled) {
            EXPECT_DOUBLE_EQ(placed->average_price, c.price);
            EXPECT_DOUBLE_EQ(placed->filled_quantity, c.request.quantity);
            EXPECT_GT(placed->last_fill_ms, 0);
            EXPECT_EQ(placed->version, 2);  // placed, then filled
        } else {
            EXPECT_EQ(placed->filled_quantity, 0);
            // A resting order has had a single change, its placing, so it is still at version 1.
            EXPECT_EQ(placed->version, 1);
        }
    }
}

TEST(Market, RestingLimitFillsAtItsPriceWhenTheMarketReachesIt) {
    Market market(still(7));
    const auto q = *market.quote("AAPL");
    // A buy limit at the bid is below the ask, so it rests and has to wait for the walk to bring
    // the ask down.
    auto placed = market.place(limit_order(kAccount, "AAPL", Side::buy, 10, q.bid));
    ASSERT_TRUE(placed);
    ASSERT_EQ(placed->status, OrderStatus::working);
    // The bound turns a walk that does not reach the price into a failure at the status check
    // after the loop instead of an endless test.
    for (int i = 0; i < 10'000 && market.order(placed->id)->status == OrderStatus::working; ++i) {
        market.step();
        const auto now = *market.quote("AAPL");
        if (market.order(placed->id)->status == OrderStatus::filled) {
            // The quote read after step() is the one that caused the fill, so its ask must have
            // come down to the limit. The small margin absorbs floating-point error.
            EXPECT_LE(now.ask, q.bid + 1e-9);
        }
    }
    const auto filled = *market.order(placed->id);
    ASSERT_EQ(filled.status, OrderStatus::filled);
    // An order that was already resting fills at its own limit even if the ask has dropped past
    // it, unlike a limit that can fill at once when placed, which gets the quote.
    EXPECT_DOUBLE_EQ(filled.average_price, q.bid);
}

// These requests make place() return an error and leave no order behind. That differs from an
// order the account cannot afford, which is recorded with a rejected status.
TEST(Market, RefusesRequestsThatCannotBeOrders) {
    Market market(still());
    // NaN compares false with every number, so a plain test for quantity <= 0 would let it
    // through; it has to be refused like zero and negative quantities.
    auto nan = market_order(kAccount, kFlat, Side::buy, std::nan(""));
    auto no_price = market_order(kAccount, kFlat, Side::buy, 1);
    no_price.type = OrderType::limit;
    const struct {
        OrderRequest request;
        const char* text;
    } cases[] = {
        {market_order("default:NOPE", kFlat, Side::buy, 1), "Unknown account default:NOPE"},
        {market_order(kAccount, "ZZZZ", Side::buy, 1), "Unknown symbol ZZZZ"},
        {market_order(kAccount, kFlat, Side::buy, 0), "Quantity must be above 0"},
        {market_order(kAccount, kFlat, Side::buy, -5), "Quantity must be above 0"},
        {nan, "Quantity must be above 0"},
        {no_price, "A limit order needs a limit price above 0"},
        {limit_order(kAccount, kFlat, Side::buy, 1, 0.0), "A limit order needs a limit price above 0"},
        {limit_order(kAccount, kFlat, Side::buy, 1, 100.005), "is not a multiple of the tick size 0.01"},
        {stop_order(kAccount, kFlat, Side::sell, 1, std::nullopt), "A stop order needs a stop price above 0"},
        {stop_order(kAccount, kFlat, Side::sell, 1, 100.005), "is not a multiple of the tick size 0.01"},
        {[] {
             // The stop price is valid here, so the missing limit price is the only reason left to
             // refuse the order.
             auto r = stop_order(kAccount, kFlat, Side::sell, 1, 100.0);
             r.type = OrderType::stop_limit;  // without its limit price
             return r;
         }(),
         "A limit order needs a limit price above 0"},
        {[] {
             auto r = limit_order(kAccount, kFlat, Side::sell, 1, 500.0);
             r.oca_type = 1;  // without a group
             return r;
         }(),
         "An OCA type is 1, 2 or 3, with a group"},
        {[] {
             auto r = limit_order(kAccount, kFlat, Side::sell, 1, 500.0);
             r.parent_id = 1;  // no such order
             return r;
         }(),
         "Parent order 1 not found"},
    };
    // Counted before the loop and compared after it, so that a refused request that still left a
    // record would be noticed.
    const auto before = market.orders(kAccount).size();
    for (const auto& c : cases) {
        auto placed = market.place(c.request);
        ASSERT_FALSE(placed) << c.text;
        // Only part of the message is matched, because some texts, such as the tick size one, are
        // checked without the words that come before them.
        EXPECT_NE(placed.error().find(c.text), std::string::npos) << placed.error();
    }
    EXPECT_EQ(market.orders(kAccount).size(), before);
}

TEST(Market, OrdersBeyondBuyingPowerAreRecordedAsRejected) {
    Market market(still());
    auto placed = market.place(market_order(kAccount, kFlat, Side::buy, 1'000'000));
    // The call itself succeeds: the order was accepted as a request and then rejected, so callers
    // must look at the status as well as at the result.
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->status, OrderStatus::rejected);
    EXPECT_NE(placed->reject_reason.find("Insufficient buying power"), std::string::npos);
    EXPECT_FALSE(market.position(kAccount, kFlat));
    // New orders go to the end of the account's list, and a rejected one is kept there like the
    // rest.
    EXPECT_EQ(market.orders(kAccount).back().id, placed->id);
}

TEST(Market, CancelOnlyWhileWorking) {
    Market market(still());
    const auto q = *market.quote(kFlat);
    // Five dollars under the bid is well below the ask, so the order rests and there is something
    // to cancel.
    auto working = market.place(limit_order(kAccount, kFlat, Side::buy, 1, q.bid - 5.00));
    auto filled = market.place(market_order(kAccount, kFlat, Side::buy, 1));
    ASSERT_TRUE(working && filled);

    auto cancelled = market.cancel(kAccount, working->id);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, OrderStatus::cancelled);
    // working is a copy taken when the order was placed, so it still holds the old version;
    // cancelling adds exactly one.
    EXPECT_EQ(cancelled->version, working->version + 1);

    // The first refusal depends on the successful cancel above. The third uses an order that
    // exists but belongs to another account, which is reported as not found in the account named.
    const struct {
        std::string account;
        std::int64_t id;
        const char* text;
    } refusals[] = {
        {kAccount, working->id, "cannot be cancelled: it is already canceled"},
        {kAccount, filled->id, "cannot be cancelled: it is already filled"},
        {"default:DEMO2", filled->id, "not found in account default:DEMO2"},
        {kAccount, 1, "not found"},
    };
    for (const auto& r : refusals) {
        auto result = market.cancel(r.account, r.id);
        ASSERT_FALSE(result) << r.text;
        EXPECT_NE(result.error().find(r.text), std::string::npos) << result.error();
    }
}

// Fills at a still quote: buys at the ask A, sells at the bid B.
TEST(Market, PositionsCostAndRealisedPnl) {
    struct Step {
        Side side;
        double quantity;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // Expected, as functions of the ask A and the bid B.
        double quantity;
        // The expected values are functions because each case makes its own market and the quote
        // is known only then. The lambdas capture nothing, so they convert to plain function
        // pointers.
        double (*basis)(double A, double B);
        double (*realised)(double A, double B);
        PositionEffect last_effect;
    };
    // Closing at a still quote costs the spread on the closed part: with a spread of 0.02, selling
    // 40 of 100 realises 40 * -0.02 = -0.80. Selling 150 against 100 closes 100 and opens a short
    // of 50 at B; the order still counts as closing.
    const Case cases[] = {
        {"open long",
         {{Side::buy, 100}},
         100,
         [](double A, double) { return A; },
         [](double, double) { return 0.0; },
         PositionEffect::opening},
        {"add to long keeps the average",
         {{Side::buy, 100}, {Side::buy, 50}},
         150,
         [](double A, double) { return A; },
         [](double, double) { return 0.0; },
         PositionEffect::opening},
        {"reduce long realises on the closed part",
         {{Side::buy, 100}, {Side::sell, 40}},
         60,
         [](double A, double) { return A; },
         [](double A, double B) { return 40 * (B - A); },
         PositionEffect::closing},
        {"through zero opens a short at the fill price",
         {{Side::buy, 100}, {Side::sell, 150}},
         -50,
         [](double, double B) { return B; },
         [](double A, double B) { return 100 * (B - A); },
         PositionEffect::closing},
        {"cover part of a short",
         {{Side::sell, 30}, {Side::buy, 10}},
         -20,
         [](double, double B) { return B; },
         [](double A, double B) { return 10 * (B - A); },
         PositionEffect::closing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh market for each case keeps the position of one from becoming the starting point
        // of the next.
        Market market(still());
        const auto q = *market.quote(kFlat);
        const double A = q.ask, B = q.bid;
        // The account already has realised profit and cash movements from its seeded history, so
        // the checks below compare against this snapshot, not against zero.
        const auto start = *market.metrics(kAccount);
        Order last;
        for (const auto& s : c.steps) {
            auto placed = market.place(market_order(kAccount, kFlat, s.side, s.quantity));
            ASSERT_TRUE(placed && placed->status == OrderStatus::filled);
            last = *placed;
        }
        const auto position = market.position(kAccount, kFlat);
        ASSERT_TRUE(position);
        EXPECT_DOUBLE_EQ(position->quantity, c.quantity);
        EXPECT_NEAR(position->cost_basis, c.basis(A, B), 1e-9);
        // Cost carries the sign of the position: a short of 50 opened at B has a cost of -50 * B.
        EXPECT_NEAR(position->cost, c.quantity * c.basis(A, B), 1e-6);
        EXPECT_EQ(last.position_effect, c.last_effect);
        const auto m = *market.metrics(kAccount);
        EXPECT_NEAR(m.day_realised_pnl - start.day_realised_pnl, c.realised(A, B), 1e-6);
        // The last order can be compared with the whole expected result because in these cases no
        // earlier step closes anything.
        EXPECT_NEAR(last.realised_pnl, c.steps.size() > 1 ? c.realised(A, B) : 0.0, 1e-6);
        // Equity is cash plus positions at mark; it moves only by the spread paid.
        double paid = 0;
        // Buys take cash and sells bring it in, hence -B: buying 100 and selling 40 pays 100 * A -
        // 40 * B.
        for (const auto& s : c.steps) paid += s.quantity * (s.side == Side::buy ? A : -B);
        EXPECT_NEAR(m.cash, start.cash - paid, 1e-6);
        double value = 0;
        // The sum runs over all positions of the account, the seeded ones included, since equity
        // covers them too.
        for (const auto& p : market.positions(kAccount)) value += p.quantity * market.quote(p.symbol)->mark();
        EXPECT_NEAR(m.equity, m.cash + value, 0.011);
        // Buying power is four times the available funds and stops at zero when those are
        // negative.
        EXPECT_NEAR(m.buying_power, std::max(0.0, m.available_funds) * 4, 0.011);
    }
}

TEST(Market, ClosingAPositionLeavesNothingOpen) {
    Market market(still());
    const auto before = market.position(kAccount, "AAPL");
    ASSERT_TRUE(before);
    auto closed = market.close_position(kAccount, "AAPL");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status, OrderStatus::filled);
    EXPECT_EQ(closed->position_effect, PositionEffect::closing);
    // The seeded position may be long or short, so the expected side is derived from its sign: a
    // long is sold, a short is bought back.
    EXPECT_EQ(closed->side, before->quantity > 0 ? Side::sell : Side::buy);
    // A position brought to zero disappears instead of staying with quantity 0, which is why the
    // second close below is an error.
    EXPECT_FALSE(market.position(kAccount, "AAPL"));
    auto again = market.close_position(kAccount, "AAPL");
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("No open position in AAPL"), std::string::npos);
}

TEST(Market, TheSameSeedRepeatsTheWalk) {
    // Two markets share a seed and the third differs. Without the third, a market that ignored its
    // seed would pass.
    Market a(still(1234)), b(still(1234)), c(still(99));
    bool differs = false;
    for (int i = 0; i < 200; ++i) {
        a.step();
        b.step();
        c.step();
        const auto qa = a.quotes(), qb = b.quotes(), qc = c.quotes();
        for (std::size_t k = 0; k < qa.size(); ++k) {
            // Exact equality is intended: the same seed must give the same doubles, not merely
            // close ones.
            ASSERT_EQ(qa[k].bid, qb[k].bid);
            ASSERT_EQ(qa[k].ask, qb[k].ask);
            ASSERT_EQ(qa[k].last, qb[k].last);
            ASSERT_LT(qa[k].bid, qa[k].ask);
            // The spread stays above zero and within four cents on every step; the margin covers
            // floating-point error in the subtraction.
            ASSERT_LE(qa[k].ask - qa[k].bid, 0.04 + 1e-9);
            differs = differs || qa[k].bid != qc[k].bid;
        }
    }
    EXPECT_TRUE(differs);
}

MarketOptions with_extra(int extra, std::uint64_t seed = 42) {
    auto o = still(seed);
    o.extra_symbols = extra;
    return o;
}

TEST(Market, GeneratedInstrumentsFollowTheBuiltInOnesOnlyWhenAsked) {
    struct Case {
        int asked;
        std::size_t generated;
    };
    const std::vector<std::string> built_in{"AAPL", "MSFT", "TSLA", "NVDA", "SPY", "QQQ"};
    // Requests outside the range are clamped, not refused: -3 gives none, and one above the
    // maximum gives the same 200 as the maximum.
    for (const auto c : {Case{0, 0}, Case{1, 1}, Case{50, 50}, Case{kMaxExtraSymbols, 200}, Case{-3, 0},
                         Case{kMaxExtraSymbols + 1, 200}}) {
        SCOPED_TRACE(c.asked);
        Market market(with_extra(c.asked));
        const auto all = market.instruments();
        ASSERT_EQ(all.size(), built_in.size() + c.generated);
        std::set<std::string> symbols;
        std::set<std::int64_t> ids, con_ids;
        for (std::size_t k = 0; k < all.size(); ++k) {
            const auto& i = all[k];
            symbols.insert(i.symbol);
            ids.insert(i.instrument_id);
            con_ids.insert(i.con_id);
            // The built-in instruments come first and in this fixed order, so the position in the
            // list tells which kind an entry is.
            if (k < built_in.size()) {
                EXPECT_EQ(i.symbol, built_in[k]);
                continue;
            }
            char expected[8];
            // Numbering starts at 1 after the six built-in entries: k = 6 gives WL001 and k = 205
            // gives WL200. Five characters and the terminator fit in the buffer.
            std::snprintf(expected, sizeof expected, "WL%03zu", k - built_in.size() + 1);
            EXPECT_EQ(i.symbol, expected);
            EXPECT_EQ(i.tick_size, 0.01);
            EXPECT_GE(i.start_price, 8.0);
            EXPECT_LT(i.start_price, 500.0);
            // Start prices must be whole cents to agree with the 0.01 tick; 100 times the price is
            // compared with its rounded value because most cent amounts are not exact in binary.
            EXPECT_NEAR(i.start_price * 100.0, std::round(i.start_price * 100.0), 1e-6) << i.symbol;
            EXPECT_EQ(market.instrument_by_id(i.instrument_id)->symbol, i.symbol);
            EXPECT_EQ(market.instrument_by_con_id(i.con_id)->symbol, i.symbol);
            const auto q = market.quote(i.symbol);
            ASSERT_TRUE(q) << i.symbol;
            EXPECT_LT(q->bid, q->ask);
            EXPECT_EQ(q->prev_close, i.start_price);
        }
        EXPECT_EQ(symbols.size(), all.size()) << "symbols are unique";
        EXPECT_EQ(ids.size(), all.size()) << "dxTrade instrument ids are unique";
        EXPECT_EQ(con_ids.size(), all.size()) << "TWS contract ids are unique";
        // The search ignores case, and the next one matches words that are not part of the
        // symbols. Both must find the generated instruments and none of the built-in ones.
        EXPECT_EQ(market.search("wl").size(), c.generated);
        EXPECT_EQ(market.search("Watchlist Sample").size(), c.generated);
        EXPECT_EQ(market.quotes().size(), all.size());
        EXPECT_EQ(market.instrument("WL001").has_value(), c.generated > 0);
    }
}

TEST(Market, GeneratedInstrumentsMoveTradeAndLeaveTheRestAsItWas) {
    // All three share a seed. plain against wide shows that extra instruments do not disturb the
    // built-in walk; again against wide shows that the generated walk repeats.
    Market plain(with_extra(0, 1234)), wide(with_extra(50, 1234)), again(with_extra(50, 1234));
    // The accounts are seeded from the built-in instruments alone.
    for (const auto& a : plain.accounts(Protocol::tws)) {
        SCOPED_TRACE(a.id);
        const auto p = plain.positions(a.id), w = wide.positions(a.id);
        ASSERT_EQ(p.size(), w.size());
        for (std::size_t k = 0; k < p.size(); ++k) {
            EXPECT_EQ(p[k].symbol, w[k].symbol);
            EXPECT_EQ(p[k].quantity, w[k].quantity);
        }
        EXPECT_EQ(plain.metrics(a.id)->equity, wide.metrics(a.id)->equity);
    }
    int updates = 0;
    // Registered before the first step, so the count covers exactly the 100 ticks below.
    wide.on_market([&](const MarketUpdate&) { ++updates; });
    const auto start = wide.quotes();
    std::set<std::string> moved;
    for (int t = 0; t < 100; ++t) {
        plain.step();
        wide.step();
        again.step();
        const auto p = plain.quotes(), w = wide.quotes(), a = again.quotes();
        // Six built-in instruments plus the 50 generated ones.
        ASSERT_EQ(w.size(), 56u);
        for (std::size_t k = 0; k < w.size(); ++k) {
            if (k < p.size()) {
                ASSERT_EQ(p[k].bid, w[k].bid) << "the built-in walk is the same with generated instruments";
                ASSERT_EQ(p[k].last, w[k].last);
            }
            ASSERT_EQ(a[k].bid, w[k].bid) << "the same seed repeats the generated walk";
            ASSERT_EQ(a[k].ask, w[k].ask);
            ASSERT_LT(w[k].bid, w[k].ask);
            // An instrument counts as moved once its bid has differed from the start on some tick,
            // even if it later returns there.
            if (w[k].bid != start[k].bid) moved.insert(w[k].symbol);
        }
    }
    EXPECT_EQ(updates, 100 * 56) << "every instrument is quoted on every tick";
    EXPECT_EQ(moved.size(), 56u);

    // Tradeable like the others.
    auto bought = wide.place(market_order(kAccount, "WL050", Side::buy, 10));
    ASSERT_TRUE(bought);
    EXPECT_EQ(bought->status, OrderStatus::filled);
    EXPECT_EQ(wide.position(kAccount, "WL050")->quantity, 10);
    const auto q = *wide.quote("WL007");
    auto resting = wide.place(limit_order(kAccount, "WL007", Side::buy, 5, q.bid));
    ASSERT_TRUE(resting);
    EXPECT_EQ(resting->status, OrderStatus::working);
    // The new ask equals the order's limit, which is enough to fill it. The status is read
    // straight afterwards, so matching must be finished when set_quote() returns.
    ASSERT_TRUE(wide.set_quote("WL007", q.bid - 0.02, q.bid));
    EXPECT_EQ(wide.order(resting->id)->status, OrderStatus::filled);
}

TEST(Market, ListenersHearChangesInOrderAndMayTradeFromACallback) {
    Market market(still());
    std::vector<std::string> heard;
    int quotes = 0;
    bool traded = false;
    // The returned handle is what remove_listener() needs later. The callbacks capture locals by
    // reference, so they must not be called once those are gone.
    const auto account_listener = market.on_account([&](const AccountChange& c) {
        // Account changes may concern another account or carry no order; both are skipped so that
        // heard lists only the order changes of this account.
        if (c.account_id != kAccount || !c.order) return;
        heard.push_back(std::string(to_string(c.order->status)) + (c.fill ? "+fill" : ""));
    });
    const auto market_listener = market.on_market([&](const MarketUpdate&) {
        ++quotes;
        // The callback runs once per instrument, so without the flag each update in the step would
        // place another order.
        if (!traded) {
            traded = true;  // placing from inside a notification must not deadlock
            ASSERT_TRUE(market.place(market_order(kAccount, kFlat, Side::buy, 1)));
        }
    });
    market.step();
    EXPECT_EQ(quotes, 6);  // one update per instrument
    // Even a market order that fills at once is announced twice, first as working and then as
    // filled with its fill. Both have arrived by the time step() returns.
    EXPECT_EQ(heard, (std::vector<std::string>{"WORKING", "FILLED+fill"}));

    market.remove_listener(account_listener);
    market.remove_listener(market_listener);
    // The market moves and trades again, yet both counters must keep their old values now that the
    // listeners are gone.
    market.step();
    ASSERT_TRUE(market.place(market_order(kAccount, kFlat, Side::buy, 1)));
    EXPECT_EQ(quotes, 6);
    EXPECT_EQ(heard.size(), 2u);
}

TEST(Market, TickThreadMovesTheMarketAndStops) {
    MarketOptions o = still(5);
    o.tick_period = std::chrono::milliseconds(1);
    Market market(o);
    std::mutex m;
    std::condition_variable cv;
    int ticks = 0;
    // This callback runs on the tick thread while the test waits on its own, so ticks is only
    // touched under the mutex.
    market.on_market([&](const MarketUpdate&) {
        std::lock_guard lock(m);
        ++ticks;
        cv.notify_all();
    });
    market.start();
    std::unique_lock lock(m);
    // At six updates a tick, 60 updates are ten ticks. The predicate also covers updates that came
    // before the wait began. EXPECT, not ASSERT, lets the unlock and stop() below run even after a
    // timeout.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ticks >= 60; }));
    // The tick thread may be blocked on this mutex inside the callback, so holding it while
    // stopping that thread could deadlock.
    lock.unlock();
    // The mutex, condition variable and counter are declared after the market and so are destroyed
    // before it; the ticking must end while they still exist.
    market.stop();
}

TEST(Market, GatewayCanReplaceItsAccounts) {
    Market market(still());
    // One id is already known, two are new, and the old DU7654321 is left out, so this covers
    // keeping, adding and removing in one call.
    market.set_accounts(Protocol::tws, {"DU1111111", "U2222222", "DU1234567"});
    std::vector<std::string> ids;
    for (const auto& a : market.accounts(Protocol::tws)) ids.push_back(a.id);
    // The account that was kept stays in front, and the new ones follow in the order given, so the
    // result is not simply the list passed in.
    EXPECT_EQ(ids, (std::vector<std::string>{"DU1234567", "DU1111111", "U2222222"}));
    // A new account's kind follows from its id: here DU1111111 is paper and U2222222 is live.
    EXPECT_TRUE(market.account("DU1111111")->paper);
    EXPECT_FALSE(market.account("U2222222")->paper);
    EXPECT_FALSE(market.account("DU7654321"));
    EXPECT_EQ(market.accounts(Protocol::dxtrade).size(), 3u);
    // A new account is seeded with positions like the original ones, while the dxTrade accounts
    // keep their number.
    EXPECT_FALSE(market.positions("DU1111111").empty());
}

TEST(Market, OcaGroupsBracketsAndQuotesATestSets) {
    Market market(still());
    auto q = market.set_quote(kFlat, 470.00, 470.02);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->bid, 470.00);
    EXPECT_EQ(q->ask, 470.02);
    // The refused pairs are, in turn, a bid above the ask, a bid equal to the ask, a bid off the
    // tick size and a bid of zero.
    for (auto [bid, ask] : {std::pair{470.02, 470.00}, {470.00, 470.00}, {470.005, 470.02}, {0.0, 0.01}}) {
        EXPECT_FALSE(market.set_quote(kFlat, bid, ask)) << bid << " / " << ask;
    }
    EXPECT_FALSE(market.set_quote("ZZZZ", 1.00, 1.01));
    EXPECT_EQ(market.quote(kFlat)->ask, 470.02) << "a refused quote changes nothing";

    // OCA type 2: a fill reduces the other members by what it filled; one left with nothing is cancelled.
    auto oca = [&](double quantity, double price, const char* group) {
        auto r = limit_order(kAccount, kFlat, Side::buy, quantity, price);
        r.oca_group = group;
        r.oca_type = 2;
        return *market.place(r);
    };
    // All four limits lie below the ask of 470.02, so they rest. The two groups have different
    // names, so a fill in one must not touch the other.
    auto big = oca(15, 460.00, "g");
    auto small = oca(5, 465.00, "g");
    auto same = oca(10, 464.00, "h");
    auto whole = oca(10, 463.00, "h");
    // An ask of 465.00 reaches only the order for 5 at that price. Its fill cuts the other member
    // of the group from 15 to 10, and that one goes on working.
    ASSERT_TRUE(market.set_quote(kFlat, 464.98, 465.00));
    EXPECT_EQ(market.order(small.id)->status, OrderStatus::filled);
    EXPECT_EQ(market.order(big.id)->status, OrderStatus::working);
    EXPECT_EQ(market.order(big.id)->quantity, 10);
    // Here the fill of 10 takes all 10 from the other member of the group, which leaves nothing to
    // trade, so it is cancelled.
    ASSERT_TRUE(market.set_quote(kFlat, 463.98, 464.00));
    EXPECT_EQ(market.order(same.id)->status, OrderStatus::filled);
    EXPECT_EQ(market.order(whole.id)->status, OrderStatus::cancelled);

    // A bracket whose parent the account cannot carry: its children are rejected with it.
    auto parent = limit_order(kAccount, kFlat, Side::buy, 1'000'000, 464.00);
    auto target = limit_order(kAccount, kFlat, Side::sell, 1'000'000, 470.00);
    auto stop = stop_order(kAccount, kFlat, Side::sell, 1'000'000, 460.00);
    auto rejected = market.place_bracket(parent, {target, stop});
    // As with a single order beyond buying power, the call succeeds and the rejection shows in the
    // statuses. The result holds the parent and both children.
    ASSERT_TRUE(rejected);
    ASSERT_EQ(rejected->size(), 3u);
    for (const auto& o : *rejected) EXPECT_EQ(o.status, OrderStatus::rejected) << o.id;
    // A child added to a filled parent works at once; to a cancelled one, it is refused.
    auto child = limit_order(kAccount, kFlat, Side::sell, 5, 480.00);
    // This parent was filled above, so the child need not be held back. Its sell limit of 480.00
    // is far above the bid, so it rests as working.
    child.parent_id = small.id;
    auto added = market.place(child);
    ASSERT_TRUE(added);
    EXPECT_FALSE(added->held);
    EXPECT_EQ(added->status, OrderStatus::working);
    // This parent was cancelled by its group, so the child can no longer become active; place()
    // returns an error instead of recording a rejected order.
    child.parent_id = whole.id;
    EXPECT_FALSE(market.place(child));
}

}  // namespace
}  // namespace tessmoor::sim
