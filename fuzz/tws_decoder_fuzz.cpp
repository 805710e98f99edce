// Fuzz target for the TWS message decoder and the framing in front of it: whatever bytes TWS
// sends, decoding ends in a message or an error value, never a crash, hang or over-read.
//
// Built and run by scripts/fuzz.
//
// Without libFuzzer, define TESSMOOR_FUZZ_MAIN to get a main that runs the files named on the
// command line through the same entry point, or — with no files — a few hundred thousand random
// mutations of built-in seed messages, which works with any compiler and sanitizer:
//   g++ -std=c++23 -g -O1 -fsanitize=address,undefined -DTESSMOOR_FUZZ_MAIN -I core/src ...
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tws/messages.hpp"
#include "tws/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    using namespace tessmoor::tws;
    // The first byte picks the negotiated server version; the layouts differ across the range.
    const int version = MIN_SERVER_VERSION + data[0] % (MAX_SERVER_VERSION - MIN_SERVER_VERSION + 1);
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    // As one payload.
    (void)decode_message(rest, version);
    (void)decode_server_hello(rest);

    // As a byte stream cut into frames, fed in two uneven parts.
    FrameDecoder frames;
    std::size_t half = rest.size() / 3;
    frames.feed(rest.data(), half);
    for (int pass = 0; pass < 2; ++pass) {
        for (;;) {
            auto frame = frames.next();
            if (!frame || !*frame) break;
            (void)decode_message(**frame, version);
        }
        if (pass == 0) frames.feed(rest.data() + half, rest.size() - half);
    }
    return 0;
}

#ifdef TESSMOOR_FUZZ_MAIN
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

std::string fields(std::initializer_list<std::string_view> list) {
    std::string out;
    for (auto f : list) {
        out.append(f);
        out.push_back('\0');
    }
    return out;
}

std::vector<std::string> seeds() {
    const std::string max = "1.7976931348623157E308";
    std::string open_order =
        fields({"5",    "1",    "265598", "AAPL", "STK", "",       "0", "",    "",   "SMART",     "USD",
                "AAPL", "AAPL", "BUY",    "100",  "LMT", "150.25", "",  "DAY", "",   "DU1234567", "",
                "0",    "",     "7",      "1001", "0",   "0",      "0", "",    "",   "",          "",
                "",     "",     "",       "",     max,   "",       "0", "",    "-1", "0"});
    for (int i = 0; i < 40; ++i) open_order += fields({"1"});
    return {
        fields({"3", "1", "Submitted", "0", "100", "0", "1001", "0", "0", "7", "", max}),
        open_order,
        fields({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""}),
        fields({"61", "3", "DU1234567", "265598", "AAPL", "STK", "", "0", "", "", "NASDAQ", "USD", "AAPL", "NMS", "100",
                "150.5"}),
        fields({"79", "9003", "1", "265598", "AAPL", "STK", "NASDAQ", "USD", "2", "OPT", "WAR", "APPLE INC", ""}),
        fields({"10",     "9004",  "AAPL", "STK",   "",       "",           "0",
                "",       "SMART", "USD",  "AAPL",  "NMS",    "NMS",        "265598",
                "0.01",   "",      "LMT",  "SMART", "1",      "0",          "APPLE \\u00e9",
                "NASDAQ", "",      "",     "",      "",       "US/Eastern", "a;b",
                "c",      "",      "",     "1",     "ISIN",   "X",          "1",
                "",       "",      "",     "",      "COMMON", "1",          "1",
                "1",      "0"}),
        fields({"94", "9002", "12.5", "-3.25", max}),
        fields({"15", "1", "DU1,DU2"}),
    };
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    if (argc > 1) return 0;
    std::mt19937 rng(12345);
    auto pool = seeds();
    for (int iteration = 0; iteration < 300000; ++iteration) {
        std::string input(1, static_cast<char>(rng()));
        std::string body = pool[rng() % pool.size()];
        int edits = 1 + static_cast<int>(rng() % 6);
        for (int e = 0; e < edits && !body.empty(); ++e) {
            std::size_t at = rng() % body.size();
            switch (rng() % 5) {
                case 0: body[at] = static_cast<char>(rng()); break;
                case 1: body[at] = '\0'; break;
                case 2: body.resize(at); break;
                case 3: body.insert(at, body.substr(at, rng() % 32)); break;
                default: body.insert(at, 1, "0123456789-.E,;\\u"[rng() % 18]); break;
            }
        }
        // Half the inputs go through the framing as a length-prefixed stream.
        if (rng() % 2) {
            std::uint32_t n =
                rng() % 4 == 0 ? static_cast<std::uint32_t>(rng()) : static_cast<std::uint32_t>(body.size());
            input += std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                                 static_cast<char>(n)};
        }
        input += body;
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
        if (rng() % 50 == 0) pool.push_back(body);
        if (pool.size() > 200) pool.resize(8);
    }
    return 0;
}
#endif
