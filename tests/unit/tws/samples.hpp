// Incoming TWS messages laid out field by field as TWS writes them, for the decoder's tests, its
// fuzz seeds and its benchmark.
#pragma once

#include <string>
#include <vector>

#include "tws/messages.hpp"

namespace tessmoor::tws::samples {

// The largest double written as text, which TWS sends for a price or figure that is not set. Code
// here compares against this exact spelling, so another way of writing the same number would not
// match.
inline const std::string MAX = "1.7976931348623157E308";
// The largest 32-bit signed int, the same idea for whole-number fields.
inline const std::string IMAX = "2147483647";

// The contract most tests trade: AAPL on SMART in dollars.
inline Contract aapl() {
    Contract c;
    c.symbol = "AAPL";
    c.sec_type = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

// Every field ends in a NUL, the last one included, so {"95", ""} becomes four bytes: 9, 5, NUL,
// NUL. An empty field still holds its place. A NUL inside a field would read as two fields and
// shift all that follow.
inline std::string to_payload(const std::vector<std::string>& fields) {
    std::string out;
    for (const auto& f : fields) {
        out += f;
        out.push_back('\0');
    }
    return out;
}

// The optional groups of an openOrder whose presence depends on values earlier in the message.
struct OpenOrderShape {
    // With the defaults, none of the optional groups is written.
    int order_id = 1;
    std::string symbol = "AAPL";
    std::string action = "BUY";
    std::string quantity = "100";
    std::string order_type = "LMT";
    std::string limit_price = "150.25";
    std::string tif = "DAY";
    std::string account = "DU1234567";
    std::string status = "Submitted";
    bool delta_neutral = false;  // deltaNeutralOrderType set: eight more fields
    // Drives two groups: eight fields per leg, then one price per leg, each group behind its own
    // count.
    int combo_legs = 0;
    std::string scale_increment = MAX;  // > 0 adds seven scale fields
    std::string hedge_type;             // non-empty adds hedgeParam
    // Separate from delta_neutral: this one adds three fields after a "1" flag, much later in the
    // message.
    bool delta_neutral_contract = false;
    int algo_params = -1;  // >= 0: algoStrategy set with that many tag/value pairs
};

// The full openOrder at server version `sv` (176..193), as the gateway sends it.
inline std::vector<std::string> open_order_fields(int sv, const OpenOrderShape& s = {}) {
    // Fields are told apart by position alone, so the order of every append below matters. The
    // symbol fills three places, while the contract id stays 265598 whatever the symbol.
    std::vector<std::string> f = {"5",
                                  std::to_string(s.order_id),
                                  "265598",
                                  s.symbol,
                                  "STK",
                                  "",
                                  "0",
                                  "",
                                  "",
                                  "SMART",
                                  "USD",
                                  s.symbol,
                                  s.symbol,
                                  s.action,
                                  s.quantity,
                                  s.order_type,
                                  s.limit_price,
                                  "",
                                  s.tif,
                                  "",
                                  s.account,
                                  "",
                                  "0",
                                  "",
                                  "7",
                                  "1001",
                                  "0",
                                  "0",
                                  "0",
                                  "",
                                  "",
                                  "",
                                  "",
                                  ""};
    if (sv < 177) f.push_back("");  // faProfile
    auto add = [&](std::initializer_list<std::string> more) { f.insert(f.end(), more); };
    add({"",   "",  "",  MAX, "",   "0", "",  "-1", "0", MAX, MAX, MAX, MAX, MAX,
         IMAX, "0", "0", "0", IMAX, "0", "0", "0",  MAX, "0", "0", MAX, "0"});
    add({s.delta_neutral ? "LMT" : "", MAX});
    if (s.delta_neutral) add({"0", "", "", "", "", "0", "0", ""});
    add({"0", "0", MAX, MAX, MAX, IMAX, ""});
    // The count is written even when it is 0. Two legs give "2", sixteen leg fields, "2" again and
    // two prices, 20 fields in all.
    f.push_back(std::to_string(s.combo_legs));
    for (int i = 0; i < s.combo_legs; ++i) add({"1", "1", "BUY", "SMART", "0", "0", "", "-1"});
    f.push_back(std::to_string(s.combo_legs));
    for (int i = 0; i < s.combo_legs; ++i) f.push_back(MAX);
    add({"0", IMAX, IMAX, s.scale_increment});
    // MAX is ruled out first because it would parse as a number above 0, and "" because std::stod
    // throws on it. So "0.05" adds the seven fields, and "0" adds none.
    if (s.scale_increment != MAX && s.scale_increment != "" && std::stod(s.scale_increment) > 0)
        add({MAX, "0", MAX, "0", "0", "0", "0"});
    f.push_back(s.hedge_type);
    if (!s.hedge_type.empty()) f.push_back("1");
    add({"0", "", "", "0"});
    f.push_back(s.delta_neutral_contract ? "1" : "0");
    if (s.delta_neutral_contract) add({"12345", "0.5", "100"});
    // With -1 a single empty field is written and no count follows. With 0 the strategy is
    // followed by the count "0", and with 2 by "2" and four strings.
    f.push_back(s.algo_params >= 0 ? "Adaptive" : "");
    if (s.algo_params >= 0) {
        f.push_back(std::to_string(s.algo_params));
        for (int i = 0; i < s.algo_params; ++i) add({"adaptivePriority", "Normal"});
    }
    add({"0", "0", s.status});
    add({"",  "",  "",  "",  "", "", "", "",  "",  MAX, MAX, MAX, "",   "",   "0", "0",  "0",  "",  MAX, MAX, MAX,
         MAX, MAX, MAX, "0", "", "", "", MAX, "0", "0", "0", "0", IMAX, IMAX, "0", IMAX, IMAX, MAX, MAX, MAX});
    // These tail fields add up with the version: 176 gets none, 187 gets three and 193 gets all
    // six.
    if (sv >= 183) f.push_back("");
    if (sv >= 184) f.push_back("0");
    if (sv >= 185) f.push_back("");
    if (sv >= 189) f.push_back("0");
    if (sv >= 193) add({"", IMAX});
    return f;
}

inline std::vector<std::string> order_status_fields(int order_id, const std::string& status, const std::string& filled,
                                                    const std::string& remaining, const std::string& avg_price) {
    // The average price fills two places, the sixth and the ninth. "1001" and "7" match the values
    // in open_order_fields, so both messages can describe the same order.
    return {"3", std::to_string(order_id), status, filled, remaining, avg_price, "1001", "0", avg_price, "7", "", MAX};
}

}  // namespace tessmoor::tws::samples
