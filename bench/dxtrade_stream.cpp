// Stream decoding throughput: pieces per second through split_frame + decode_envelope + to_events
// for a QUOTE-heavy mix of frames as the platform sends them, against a bare JSON parse of the same
// pieces in the same run. Target: the decoder keeps at least half the bare parse's rate.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dxtrade/stream.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The prefix counts bytes, not characters, and excludes itself and the bar: {"a":1} becomes
// 7|{"a":1}.
std::string framed(const std::string& message) {
    return std::to_string(message.size()) + "|" + message;
}

// 100 messages: 80 QUOTE, 15 TRADE, 3 ACCOUNT_METRICS, 1 ORDERS, 1 POSITIONS; one per frame.
std::vector<std::string> recorded_mix(std::vector<std::string>& pieces) {
    const char* symbols[] = {"AAPL", "MSFT", "SPY", "TSLA", "NVDA"};
    std::vector<std::string> frames;
    for (int i = 0; i < 100; ++i) {
        std::string s = symbols[i % 5];
        // Builds the price as text, so the fraction is not padded: i = 7 gives 107.7 and i = 42
        // gives 142.42.
        std::string price = std::to_string(100 + i) + "." + std::to_string(i % 100);
        std::string message;
        // The order of these tests decides the mix, as some indexes fit several. Index 0 is a
        // multiple of both 33 and 7 and becomes ACCOUNT_METRICS, as do 33, 66 and 99; TRADE gets
        // the 14 other multiples of 7, and the 80 indexes left over become QUOTE.
        if (i % 100 == 50) {
            message =
                R"({"type":"ORDERS","accountId":"default:DEMO1","body":[{"account":"default:DEMO1","orderId":)"
                R"(12345,"orderCode":"A1","version":3,"type":"LIMIT","instrument":"AAPL","status":"WORKING",)"
                R"("finalStatus":false,"side":"BUY","legs":[{"instrument":"AAPL","positionEffect":"OPENING",)"
                R"("price":189.5,"quantity":100}],"orderChainId":777,"quantity":100,"limitPrice":189.5,)"
                R"("filledQuantity":0,"remainingQuantity":100,"timeInForce":"DAY","createdTime":1700000000000}]})";
        } else if (i % 100 == 75) {
            message = R"({"type":"POSITIONS","accountId":"default:DEMO1","body":[{"uid":"p1","accountId":)"
                      R"("default:DEMO1","positionKey":{"instrumentId":42,"positionCode":"AAPL"},"quantity":10,)"
                      R"("cost":1895.0,"costBasis":1895.0,"openCost":1895.0,"marginRate":0.25,"time":1700000000000}]})";
        } else if (i % 33 == 0) {
            message = R"({"type":"ACCOUNT_METRICS","accountId":"default:DEMO1","body":{"allMetrics":{)"
                      R"("availableFunds":95000.5,"openPl":12.5,"equity":100012.5,"initialMargin":500.0,)"
                      R"("maintenanceMargin":250.0,"stockBuyingPower":190000.0,"dayClosedPl":3.25}}})";
        } else if (i % 7 == 0) {
            message = R"({"type":"TRADE","accountId":null,"body":[{"symbol":")" + s + R"(","last":)" + price +
                      R"(,"volume":1200,"quantity":100,"time":1700000000000,"lastDirection":1}]})";
        } else {
            // Appending a digit to the price text keeps bid below mark below ask: 107.7 yields a
            // bid of 107.7, a mark of 107.72 and an ask of 107.75.
            message = R"({"type":"QUOTE","accountId":null,"body":[{"symbol":")" + s + R"(","bid":)" + price +
                      R"(,"ask":)" + price + R"(5,"markPrice":)" + price + R"(2,"date":1700000000000}]})";
        }
        // The same text goes unframed into pieces and framed into frames, at the same index, so
        // both measurements work on identical JSON.
        pieces.push_back(message);
        frames.push_back(framed(message));
    }
    return frames;
}

}  // namespace

int main() {
    std::vector<std::string> pieces;
    std::vector<std::string> frames = recorded_mix(pieces);
    constexpr int kRounds = 2000;  // 200 000 pieces per measurement

    auto run_decoder = [&] {
        // Adding up the results and testing the sum after the loop keeps the decoding from being
        // optimised away, and also reveals a decoder that yields nothing.
        std::size_t events = 0;
        auto start = Clock::now();
        for (int r = 0; r < kRounds; ++r)
            for (const std::string& frame : frames) {
                // Each frame is split afresh in every round because the messages are moved out of
                // the result; a split kept between rounds would have nothing left to decode.
                auto split = tessmoor::dxtrade::split_frame(frame);
                for (auto& m : split.messages) events += tessmoor::dxtrade::to_events(std::move(m)).size();
            }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (events == 0) std::puts("no events?");
        // Each frame holds one message, so frames count as pieces: 100 frames times 2000 rounds in
        // 0.5 s make 400,000 pieces per second.
        return frames.size() * kRounds / seconds;
    };
    auto run_bare = [&] {
        std::size_t members = 0;
        auto start = Clock::now();
        // The parse builds the whole document before size() counts its top-level members. Each
        // message has three (type, accountId and body), so a run adds up to 600,000.
        for (int r = 0; r < kRounds; ++r)
            for (const std::string& piece : pieces) members += nlohmann::json::parse(piece).size();
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (members == 0) std::puts("no members?");
        return pieces.size() * kRounds / seconds;
    };

    // Best of five, alternating, so that a busy machine hurts both alike.
    double decoder = 0, bare = 0;
    for (int i = 0; i < 5; ++i) {
        // Interruptions can only lower a rate, so the highest of the runs is the one least
        // disturbed. Starting from 0 lets the first run always count.
        decoder = std::max(decoder, run_decoder());
        bare = std::max(bare, run_bare());
    }
    std::printf("stream decoding (split_frame + decode_envelope + to_events): %.0f pieces/s\n", decoder);
    std::printf("bare JSON parse of the same pieces:                          %.0f pieces/s\n", bare);
    // 300,000 against 500,000 pieces per second gives 0.60 and "met"; a miss changes the text but
    // not the exit status.
    std::printf("ratio: %.2f (target >= 0.50) %s\n", decoder / bare, decoder / bare >= 0.5 ? "met" : "NOT MET");
    return 0;
}
