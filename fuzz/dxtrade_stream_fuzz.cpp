// libFuzzer target for the dxTrade stream decoding: one WebSocket text message through
// split_frame (length prefixes, tracking id), decode_envelope and to_events. Nothing the platform
// sends may crash, hang or leak.
//
// Build and run with clang 16 (scripts/install-deps installs it with its libFuzzer runtime). Clang
// 16 compiles libstdc++ 12's <expected> but does not announce the concepts level that header asks
// for, hence the -D. From the repository root, after configuring any build folder B:
//   clang++-16 -std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -O1 -g \
//     -fsanitize=fuzzer,address,undefined -Icore/include -Icore/src -I$B/generated \
//     fuzz/dxtrade_stream_fuzz.cpp core/src/dxtrade/stream.cpp core/src/dxtrade/decode.cpp \
//     core/src/records.cpp core/src/diag.cpp core/src/state.cpp core/src/error.cpp \
//     -lssl -lcrypto -lpthread -o $B/dxtrade_stream_fuzz
//   mkdir -p /tmp/dx-corpus && $B/dxtrade_stream_fuzz -max_total_time=300 -max_len=4096 \
//     /tmp/dx-corpus fuzz/corpus/dxtrade_stream
// (new inputs go to the first folder; the committed seed corpus stays small)
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dxtrade/stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view frame(reinterpret_cast<const char*>(data), size);
    auto split = tessmoor::dxtrade::split_frame(frame);
    for (auto& message : split.messages) (void)tessmoor::dxtrade::to_events(std::move(message));
    return 0;
}
