// libFuzzer target for the dxTrade stream's addresses: the configured base URL turned into the
// stream URL and its Host header, the stream URL taken apart for the connection, and a redirect's
// Location resolved against it. The input is the base URL, then a newline, then the Location.
//
// A URL that parses names a host and a port that a connection can use and a request target that
// starts with "/", and no piece of it can carry a space or a control character into the upgrade
// request; a redirect resolves only to a ws:// or wss:// URL.
// Built and run by scripts/fuzz.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dxtrade/stream.hpp"

namespace {

using namespace tessmoor::dxtrade;

void check(bool condition) {
    if (!condition) std::abort();
}

bool printable(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b > 0x20 && b < 0x7F;
    });
}

void check_parsed(std::string_view url, const StreamUrl& parsed) {
    check(parsed.tls == url.starts_with("wss://"));
    check(!parsed.host.empty() && printable(parsed.host));
    check(!parsed.port.empty() && parsed.port.size() <= 5 &&
          std::all_of(parsed.port.begin(), parsed.port.end(), [](char c) { return c >= '0' && c <= '9'; }));
    check(std::stoul(parsed.port) <= 65535);
    check(!parsed.authority.empty() && printable(parsed.authority));
    check(!parsed.target.empty() && parsed.target.front() == '/' && printable(parsed.target));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string_view base_url = input.substr(0, newline);
    const std::string_view location =
        newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

    (void)url_authority(base_url);
    const std::string url = stream_url(base_url);
    for (const std::string_view candidate : {std::string_view(url), base_url}) {
        auto parsed = parse_ws_url(candidate);
        if (!parsed) {
            check(!parsed.error().message().empty());
            continue;
        }
        check_parsed(candidate, *parsed);
        if (auto next = redirect_target(*parsed, location)) {
            check(next->starts_with("ws://") || next->starts_with("wss://"));
            if (auto followed = parse_ws_url(*next)) check_parsed(*next, *followed);
        }
    }
    return 0;
}
