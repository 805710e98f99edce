// Decoding speed of the TWS client: a stream of 100,000 openOrder / orderStatus messages, and one
// of 100,000 ticks (tickPrice bid / ask / last and tickSize, as a moving quote sends them), at
// server version 193, cut into frames and decoded as the reader thread does. When node and @stoqey/ib are
// at hand (installed by the independent-peer tests under <build>/node_peer, or at
// $TESSMOOR_PEER_PREFIX), the same bytes are decoded by that client for the ratio.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/unit/tws/samples.hpp"
#include "tws/messages.hpp"
#include "tws/wire.hpp"

namespace {

using namespace tessmoor::tws;
constexpr int kServerVersion = 193;
// Keep this even: recorded_stream() writes kMessages / 2 pairs, and measure() fails unless exactly
// kMessages are decoded.
constexpr int kMessages = 100000;

std::string recorded_stream() {
    static const char* const statuses[] = {"PreSubmitted", "Submitted", "Filled", "Cancelled"};
    std::string stream;
    // Each pass adds two frames that share an order id and a status. For i = 5 that is order 1005,
    // SELL 6 AAPL at 105.25, Submitted, followed by a status with the quantities 5 and 45.
    for (int i = 0; i < kMessages / 2; ++i) {
        samples::OpenOrderShape shape;
        shape.order_id = 1000 + i;
        shape.symbol = i % 3 == 0 ? "MSFT" : "AAPL";
        shape.action = i % 2 == 0 ? "BUY" : "SELL";
        shape.quantity = std::to_string(1 + i % 500);
        shape.limit_price = std::to_string(100 + i % 97) + ".25";
        shape.status = statuses[i % 4];
        stream += encode_frame(samples::to_payload(samples::open_order_fields(kServerVersion, shape)));
        stream += encode_frame(samples::to_payload(samples::order_status_fields(
            1000 + i, statuses[i % 4], std::to_string(i % 50), std::to_string(50 - i % 50), "101.5")));
    }
    return stream;
}

std::string tick_stream() {
    static const char* const price_types[] = {"1", "2", "4"};
    std::string stream;
    for (int i = 0; i < kMessages; ++i) {
        const std::string ticker = std::to_string(1073741824 + i % 3);
        // The second part stays between 10 and 98, so there are always two decimals: i = 5 gives
        // 185.15.
        const std::string price = std::to_string(180 + i % 13) + "." + std::to_string(10 + i % 89);
        // Every fourth message is a size and the other three are prices, so 25,000 of the 100,000
        // are sizes.
        if (i % 4 == 3)
            stream += encode_frame(samples::to_payload({"2", "6", ticker, "8", std::to_string(100000 + i)}));
        else
            stream += encode_frame(
                samples::to_payload({"1", "6", ticker, price_types[i % 3], price, std::to_string(100 * (1 + i % 7)), "1"}));
    }
    return stream;
}

// Decodes the whole stream; returns the number of messages decoded.
int decode_all(const std::string& stream) {
    FrameDecoder frames;
    int decoded = 0;
    // Chunks ignore frame boundaries, so a frame may begin in one chunk and end in a later one.
    // The decoder therefore has to live across the whole loop.
    constexpr std::size_t chunk = 64 * 1024;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        frames.feed(stream.data() + at, std::min(chunk, stream.size() - at));
        for (;;) {
            auto frame = frames.next();
            // An error and "no complete frame yet" both end the inner loop and lead to the next
            // chunk. Messages lost this way show up as a short count, which measure() checks.
            if (!frame || !*frame) break;
            if (decode_message(**frame, kServerVersion)) ++decoded;
        }
    }
    return decoded;
}

std::filesystem::path peer_prefix() {
    // The environment variable wins over the path derived from the executable.
    if (const char* env = std::getenv("TESSMOOR_PEER_PREFIX")) return env;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    // Drops the file name and one directory, so <build>/bench/program leads to <build>/node_peer.
    return exe.parent_path().parent_path() / "node_peer";
}

// Runs a shell command and returns its standard output. The exit status is dropped, so callers can
// judge success only by the text; a pipe that cannot be opened gives an empty string.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), buf.size(), pipe)) out += buf.data();
    ::pclose(pipe);
    return out;
}

double json_number(const std::string& json, const std::string& key) {
    auto at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    // This is a text search, not a JSON parser. The 3 covers the two quotes and the colon, so for
    // "errors" the number is read 9 characters after the match. A missing key gives -1.
    return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

}  // namespace

// Our rate and, where the peer is at hand, its rate on the same bytes and the ratio.
int measure(const char* what, const char* unit, const std::string& stream) {
    std::printf("stream: %d %s, %.1f MiB\n", kMessages, what, static_cast<double>(stream.size()) / (1024.0 * 1024.0));
    double best = 1e9;
    for (int run_no = 0; run_no < 5; ++run_no) {
        auto start = std::chrono::steady_clock::now();
        int decoded = decode_all(stream);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A fast run that skipped messages would be meaningless, so a wrong count ends the
        // benchmark with a failing exit code.
        if (decoded != kMessages) {
            std::printf("error: decoded %d of %d messages\n", decoded, kMessages);
            return 1;
        }
        // The shortest time is kept because other load on the machine can only lengthen a run.
        best = std::min(best, seconds);
    }
    const double ours = kMessages / best;
    std::printf("tessmoor tws decoder: %.0f %s/s (best of 5: %.1f ms)\n", ours, unit, best * 1000);

    const auto prefix = peer_prefix();
    const auto script = std::filesystem::path(TESSMOOR_SOURCE_DIR) / "bench" / "tws_peer_decode.mjs";
    // The cheap checks come first, and the shell is started only if they pass. A missing peer
    // returns 0: it costs the ratio, not the benchmark.
    if (prefix.empty() || !std::filesystem::exists(prefix / "node_modules" / "@stoqey" / "ib") ||
        !std::filesystem::exists(script) || run("command -v node").empty()) {
        std::printf("@stoqey/ib under node: not available (looked in %s); no ratio\n", prefix.c_str());
        return 0;
    }
    // The process id keeps simultaneous runs from sharing a file.
    auto file = std::filesystem::temp_directory_path() / ("tessmoor-tws-stream-" + std::to_string(::getpid()));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before node opens it.
    std::ofstream(file, std::ios::binary).write(stream.data(), static_cast<std::streamsize>(stream.size()));
    std::string best_json;
    double theirs = 0;
    for (int run_no = 0; run_no < 3; ++run_no) {  // node warms up: keep its best run too
        std::string json = run("node '" + script.string() + "' '" + prefix.string() + "' '" + file.string() + "' " +
                               std::to_string(kServerVersion) + " 2>&1");
        double rate = json_number(json, "messages_per_second");
        // A run without a figure yields -1 and can never replace the best, so theirs stays 0 if
        // all three fail.
        if (rate > theirs) {
            theirs = rate;
            best_json = json;
        }
    }
    std::filesystem::remove(file);
    if (theirs <= 0) {
        std::printf("@stoqey/ib under node: no figure (%s)\n", best_json.c_str());
        return 0;
    }
    std::printf("@stoqey/ib decoder under node: %.0f %s/s (decode errors: %.0f)\n", theirs, unit,
                json_number(best_json, "errors"));
    // Both rates count messages per second over the same bytes, so above 1 means this decoder is
    // faster.
    std::printf("ratio: %.1fx (target: at least 5x)\n", ours / theirs);
    return 0;
}

int main() {
    const std::string orders = recorded_stream();
    const std::string label = "messages (openOrder + orderStatus, server version " + std::to_string(kServerVersion) + ")";
    // A decoding failure here ends the program before the tick stream is built.
    if (int failed = measure(label.c_str(), "messages", orders)) return failed;
    const std::string ticks_label = "ticks (tickPrice + tickSize, server version " + std::to_string(kServerVersion) + ")";
    return measure(ticks_label.c_str(), "ticks", tick_stream());
}
