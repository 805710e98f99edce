// libFuzzer target for the dxTrade stream decoding: one WebSocket text message through
// split_frame (length prefixes, tracking id), decode_envelope and to_events. Nothing the platform
// sends may crash, hang or leak.
//
// Built and run by scripts/fuzz.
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
