// Reading a 1,000-order ORDERS array into Order records, against a bare parse of the same text
// into a generic nlohmann::json in the same run. Prints orders per second for both and the ratio
// of their times (target: reading costs at most 3x the bare parse).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tessmoor/records.hpp"
#include "tessmoor/records_json.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// An order as the dxTrade stream sends it: every field the record knows, one leg, and an
// attached instrument object.
std::string orders_text(int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += ",";
        const std::string id = std::to_string(700000 + i);
        const std::string price = std::to_string(180 + (i % 50)) + "." + std::to_string(10 + i % 90);
        text += R"({"account":"default:DEMO123","orderId":)" + id + R"(,"orderCode":"OC-)" + id + R"(","version":)" +
                std::to_string(1 + i % 7) + R"(,"clientOrderId":"c-)" + id +
                R"(","actionCode":"NEW","legCount":1,"type":"LIMIT",)"
                R"("instrument":"AAPL","status":"WORKING","finalStatus":false,"side":"BUY","tif":"DAY",)"
                R"("legs":[{"instrument":"AAPL","positionEffect":"OPENING","price":)" +
                price +
                R"(,"legRatio":1,"quantity":100,"filledQuantity":0,"remainingQuantity":100,"averagePrice":0}],)"
                R"("issueTime":"2023-11-14T22:13:20.123Z","transactionTime":"2023-11-14T22:13:21.456Z",)"
                R"("orderChainId":)" +
                id + R"(,"quantity":100,"limitPrice":)" + price +
                R"(,"averagePrice":0,"filledQuantity":0,"remainingQuantity":100,"timeInForce":"DAY",)"
                R"("instruments":[{"symbol":"AAPL","type":"STOCK"}],"createdTime":1700000000123,)"
                R"("modifiedTime":1700000001456,"lastFillTime":null,"extraFlag":true})";
    }
    text += "]";
    return text;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    constexpr int kOrders = 1000;
    constexpr int kRounds = 41;
    const std::string text = orders_text(kOrders);

    // Sanity check outside the timing: the text reads, and into the expected number of orders.
    const auto check = tessmoor::read_orders(tessmoor::parse_json(text).value());
    if (!check || check->size() != kOrders) {
        std::fprintf(stderr, "orders did not read: %s\n", check ? "wrong count" : check.error().message().c_str());
        return 1;
    }

    std::vector<double> bare_seconds;
    std::vector<double> read_seconds;
    std::size_t sink = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Alternating the two keeps them under the same machine load.
        auto start = Clock::now();
        const auto generic = tessmoor::Json::parse(text);
        sink += generic.size();
        bare_seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());

        start = Clock::now();
        auto orders = tessmoor::read_orders(tessmoor::parse_json(text).value());
        sink += orders->size();
        read_seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    const double bare = median(bare_seconds);
    const double read = median(read_seconds);
    std::printf("orders in the array            %d (%zu bytes)\n", kOrders, text.size());
    std::printf("bare parse to nlohmann::json   %.0f orders/s (%.3f ms per array)\n", kOrders / bare, bare * 1e3);
    std::printf("parse_json + read_orders       %.0f orders/s (%.3f ms per array)\n", kOrders / read, read * 1e3);
    std::printf("ratio reading / bare parse     %.2f (target <= 3.00)\n", read / bare);
    return sink == 0 ? 1 : 0;
}
