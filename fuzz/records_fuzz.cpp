// libFuzzer target for the record readers: any bytes through parse_json, then read as a list of
// orders (and, when that fails, as each other record kind), and every order that reads written
// back and read again. Nothing a peer sends may crash, hang or leak, and a written order must
// read back.
//
// Built and run by scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tessmoor/records.hpp"
#include "tessmoor/records_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessmoor;
    auto parsed = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    const Json& value = *parsed;
    if (auto orders = read_orders(value)) {
        for (const auto& order : *orders) {
            const auto again = parse_json(order_to_json_text(order));
            if (!again || !read_order(*again)) std::abort();  // what we write must read back
        }
        return 0;
    }
    (void)read_order(value);
    (void)read_positions(value);
    (void)read_position(value);
    (void)read_instruments(value);
    (void)read_instrument(value);
    (void)read_account_metrics(value);
    (void)read_accounts(value);
    (void)read_account(value);
    (void)read_suggests(value);
    (void)read_suggest(value);
    for (std::int64_t millis : {std::int64_t{0}, static_cast<std::int64_t>(size) * 1000003})
        (void)millis_to_text(millis);
    return 0;
}
