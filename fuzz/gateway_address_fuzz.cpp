// libFuzzer target for the TWS / IB Gateway address of the configuration ("host:port",
// "[::1]:4002"): whatever the file holds, it splits into a host and a usable port or fails with a
// text, and a split address written back the same way splits the same again.
// Built and run by scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tws/wire.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view address(reinterpret_cast<const char*>(data), size);
    auto split = tessmoor::tws::split_address(address);
    if (!split) {
        check(!split.error().text.empty());
        return 0;
    }
    const auto& [host, port] = *split;
    check(!host.empty());
    check(port != 0);
    check(address.find(host) != std::string_view::npos);
    // Hosts with brackets of their own have no written form to come back from.
    if (host.find_first_of("[]") == std::string::npos) {
        const std::string again =
            (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" + std::to_string(port);
        auto resplit = tessmoor::tws::split_address(again);
        check(resplit && *resplit == *split);
    }
    return 0;
}
