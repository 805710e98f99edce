// The independent peer check of the simulated TWS gateway: @stoqey/ib, a TWS API client written by
// others, runs one session against tessmoor-sim (connect, managed accounts, positions, account
// summary, open orders, symbol search, contract details, market data, P&L, place and cancel, a stop,
// a stop-limit, an OCA member, a bracket and the replacements of its entry and its stop, the one
// sent without its parent refused). Every message it decodes must be the one the gateway sent (the
// gateway records what it sent with --tws-record), and its own complaints (under-run, left-over
// fields, unknown ids) must not appear. The bytes it sends for
// placeOrder, cancelOrder and the market-data requests are kept as vectors for comparing with our own
// encoder.
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "process.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using tessmoor::testing::ChildProcess;
namespace fs = std::filesystem;

namespace {

// The version in this string also appears in the names of the vector files and is stored in them
// as "peer". Changing it here alone makes the comparison with the kept vectors fail until they are
// written again.
constexpr const char* kPeerPackage = "@stoqey/ib@1.6.10";

// Installs the peer once per build tree; several test processes may ask at the same time.
std::optional<std::string> install_peer(std::string& why) {
    // Both tools come in as build-time paths, and an empty path is taken to mean the tool was not
    // found. The caller turns the reason into a skip, not a failure.
    if (std::string(TESSMOOR_NODE).empty() || std::string(TESSMOOR_NPM).empty()) {
        why = "node or npm is not installed; the independent TWS peer (@stoqey/ib) cannot run";
        return std::nullopt;
    }
    const fs::path prefix = TESSMOOR_PEER_PREFIX;
    std::error_code ec;
    fs::create_directories(prefix, ec);
    // The lock belongs to the open file, so it holds between processes. O_CLOEXEC keeps npm from
    // inheriting the descriptor, since a copy left open in a child would keep the lock held after
    // the close below.
    int lock = ::open((prefix / ".install.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    // Blocks until another process has finished its install. What is already there must therefore
    // be checked after this line: the process that waited then finds the finished package or the
    // failure note and does not run npm again. If the lock file cannot be opened, the install goes
    // ahead unlocked.
    if (lock >= 0) ::flock(lock, LOCK_EX);
    const auto installed = prefix / "node_modules" / "@stoqey" / "ib" / "package.json";
    // A failed install is remembered for a while, so that the other tests of the run skip at once
    // instead of each waiting for an unreachable registry.
    const auto failed = prefix / "install-failed.txt";
    // The note counts only while the package is absent and the note is younger than ten minutes.
    // One written 3 minutes ago ends the attempt here with its stored reason, one written 12
    // minutes ago lets npm try again.
    if (!fs::exists(installed) && fs::exists(failed) &&
        fs::file_time_type::clock::now() - fs::last_write_time(failed, ec) < 10min) {
        std::ifstream in(failed);
        std::getline(in, why);
    } else if (!fs::exists(installed)) {
        ChildProcess npm(TESSMOOR_NPM,
                         {"install", "--prefix", prefix.string(), "--no-audit", "--no-fund", "--loglevel=error",
                          "--no-save", "--fetch-retries=1", "--fetch-timeout=30000", kPeerPackage});
        // The awaited text is a control character that npm is not expected to print, so the call
        // is used only to drain the output, for at most 180 seconds.
        npm.wait_for_line("\x01", 180s);  // reads its output until it exits
        auto status = npm.wait_exit(10s);
        // An exit status of 0 is not enough: package.json must be there too, because that file is
        // what later runs take as proof of an install.
        if (!status || *status != 0 || !fs::exists(installed)) {
            why = std::string("could not install ") + kPeerPackage + " from the npm registry (npm " +
                  (status ? "exit status " + std::to_string(*status) : std::string("did not finish")) + ")";
            // The reason is kept on a single line because it is read back with one getline. The
            // temporary stream closes at the end of the statement, so the note is complete before
            // the lock is released.
            std::ofstream(failed) << why << '\n';
        }
    }
    // Closing the only descriptor releases the lock, so this has to come after the install and the
    // failure note.
    if (lock >= 0) ::close(lock);
    // A non-empty reason is the sign of failure on every path above, so the caller must pass in an
    // empty string.
    if (!why.empty()) return std::nullopt;
    return prefix.string();
}

// Keeps the lines that parse as JSON, in their order, and drops the others. Parsing is told not to
// throw, so ordinary text printed between the peer's events does no harm.
std::vector<json> read_json_lines(const std::vector<std::string>& lines) {
    std::vector<json> out;
    for (const auto& l : lines) {
        auto j = json::parse(l, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

// A file that cannot be opened gives an empty list and no error here; the test's own check for
// empty records reports it.
std::vector<json> read_record(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return read_json_lines(lines);
}

// An unset number is either empty text or the largest double as TWS writes it. The comparison is
// by text, so another spelling of the same value counts as a real number.
bool unset_text(const std::string& t) {
    return t.empty() || t == "1.7976931348623157E308";
}

// Reads without regard to the locale, so the decimal sign is always a point. Text that does not
// start with a number, or is empty, gives 0; use unset_text first where unset has to be told from
// zero.
double number(const std::string& t) {
    double v = 0;
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
}

// One field the gateway sent, seen through the peer's event.
struct Check {
    // The position within the message, where 0 is the message id. It is a function because some
    // fields move with the server version.
    std::function<std::size_t(int version)> index;
    std::string key;  // JSON pointer into the event
    // text compares the exact characters, num compares as doubles, and num_or_unset also demands
    // that the event has no value when the gateway sent an unset one.
    enum Kind { text, num, num_or_unset } kind;
};

// For a field that stands at the same place in each server version tested.
std::function<std::size_t(int)> at(std::size_t i) {
    return [i](int) { return i; };
}

// Pairs the messages by position: the first one sent with the first one decoded, and so on, so
// both lists must be in order of arrival. A failed ASSERT leaves only this function, and the test
// goes on to the next kind of message.
void compare(const std::string& what, const std::vector<json>& sent, const std::vector<json>& decoded, int version,
             const std::vector<Check>& checks) {
    // Has to be fatal, because the loop below indexes both lists by the size of the first.
    ASSERT_EQ(sent.size(), decoded.size()) << what << ": messages sent vs decoded by the peer";
    for (std::size_t m = 0; m < sent.size(); ++m) {
        const auto fields = sent[m]["fields"].get<std::vector<std::string>>();
        for (const auto& c : checks) {
            auto i = c.index(version);
            ASSERT_LT(i, fields.size()) << what;
            const auto& text = fields[i];
            const json::json_pointer ptr(c.key);
            // A JSON null counts as absent, the same as a missing key.
            const bool present = decoded[m].contains(ptr) && !decoded[m][ptr].is_null();
            SCOPED_TRACE(what + " #" + std::to_string(m) + " field " + std::to_string(i) + " -> " + c.key);
            switch (c.kind) {
                case Check::text:
                    ASSERT_TRUE(present);
                    // A value the peer decoded as a number or a boolean is compared by its JSON
                    // text, so a decoded 42 matches a sent "42".
                    EXPECT_EQ(decoded[m][ptr].is_string() ? decoded[m][ptr].get<std::string>() : decoded[m][ptr].dump(),
                              text);
                    break;
                case Check::num:
                    ASSERT_TRUE(present);
                    EXPECT_DOUBLE_EQ(decoded[m][ptr].get<double>(), number(text));
                    break;
                case Check::num_or_unset:
                    if (unset_text(text)) {
                        // A number here, even 0, would mean the peer took the unset marker for a
                        // real value.
                        EXPECT_FALSE(present) << "the gateway meant unset";
                    } else {
                        ASSERT_TRUE(present);
                        EXPECT_DOUBLE_EQ(decoded[m][ptr].get<double>(), number(text));
                    }
                    break;
            }
        }
    }
}

// Picks the messages of one direction and one id, keeping their order, which compare relies on.
// The direction matters because the ids are reused: "1" going out is a tickPrice, while "1" coming
// in is a market-data request.
std::vector<json> of_id(const std::vector<json>& records, const std::string& dir, const std::string& id) {
    std::vector<json> out;
    for (const auto& r : records)
        if (r.value("dir", "") == dir && r.contains("fields") && !r["fields"].empty() && r["fields"][0] == id)
            out.push_back(r);
    return out;
}

// The counterpart of of_id for what the peer printed, also in order.
std::vector<json> of_event(const std::vector<json>& events, const std::string& name) {
    std::vector<json> out;
    for (const auto& e : events)
        if (e.value("event", "") == name) out.push_back(e);
    return out;
}

// The parameter is the server version the simulated gateway is started with.
class TwsPeer : public ::testing::TestWithParam<int> {};

}  // namespace

// Runs the gateway and the peer as two processes, then works only on what they left behind: the
// gateway's record of messages and the peer's printed events. Each kind of message is compared
// between the two, the bracket is checked from the events, and last the peer's own messages are
// turned into vectors and held against the kept ones.
TEST_P(TwsPeer, DecodesWhatTheGatewayMeantAndRecordsItsOrderBytes) {
    const int version = GetParam();
    std::string why;
    auto prefix = install_peer(why);
    if (!prefix) GTEST_SKIP() << why;

    // Version and process id keep parallel runs apart. A process id can come round again, hence
    // the removal of an old directory of the same name before use.
    const fs::path work =
        fs::path(TESSMOOR_PEER_PREFIX) / ("run-v" + std::to_string(version) + "-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    const auto record = work / "record.jsonl";
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the real one is
    // read from the announced address below.
    ChildProcess sim(TESSMOOR_SIM_PATH, {"--tws-port", "0", "--seed", "7", "--tick-ms", "0", "--tws-server-version",
                                         std::to_string(version), "--tws-record", record.string()});
    auto listeners = tessmoor::testing::read_sim_listeners(sim, false, true);
    ASSERT_TRUE(listeners.tws_address) << "tessmoor-sim announced no TWS listener";
    const auto port = listeners.tws_address->substr(listeners.tws_address->rfind(':') + 1);

    ChildProcess node(TESSMOOR_NODE, {TESSMOOR_PEER_SCRIPT, *prefix, port, "7"});
    node.wait_for_line("\x01", 90s);  // everything it prints, until it exits
    auto status = node.wait_exit(10s);
    const auto events = read_json_lines(node.lines());
    // The "done" event is required before anything else is judged, because it also carries the
    // order ids used further down. Without it the peer's last line of output is the best hint at
    // what went wrong.
    ASSERT_FALSE(of_event(events, "done").empty())
        << "the peer's session did not finish; last output: " << (node.lines().empty() ? "" : node.lines().back());
    EXPECT_EQ(status, 0);
    // The gateway is stopped before its record is read, so that the file is not read in the middle
    // of the session.
    sim.terminate();

    auto all = read_record(record);
    std::vector<json> records;
    // Only the messages of connection 1 are kept; a record without a connection number counts as 0
    // and is dropped.
    for (const auto& r : all)
        if (r.value("conn", 0) == 1) records.push_back(r);
    ASSERT_FALSE(records.empty());

    // The peer negotiated the version asked for.
    auto server = of_event(events, "server");
    ASSERT_EQ(server.size(), 1u);
    EXPECT_EQ(server[0]["version"], version);

    // The peer's own complaints about what it decoded (under-run, fields left over, unknown ids)
    // would show as errors the gateway never sent: errors and notices must pair one to one.
    std::vector<json> sent_errors, sent_notices;
    // The gateway sends both kinds under one message id. Those with a request id of -1 belong to
    // no request and are expected as the peer's "info" events, the rest as "error" events.
    for (const auto& r : of_id(records, "out", "4")) (r["fields"][2] == "-1" ? sent_notices : sent_errors).push_back(r);
    auto decoded_errors = of_event(events, "error");
    std::size_t detached = 0;  // the bracket stop's replacement without its parent, refused
    for (const auto& e : decoded_errors) {
        if (e["code"] == 105) {
            ++detached;
            // The expected text is worked out from ids: the bracket's stop is numbered two above
            // its parent, so a refusal for order 12 must name "10" as the parent it had.
            EXPECT_EQ(e["message"], "Order being modified does not match original order: parentId \"\" was \"" +
                                        std::to_string(e["reqId"].get<int>() - 2) + "\"")
                << e.dump();
            continue;
        }
        // Passing here is not enough: compare below also requires each of these errors to match
        // one the gateway sent, in id, code and text.
        EXPECT_TRUE(e["code"] == 202 || e["code"] == 10148) << "unexpected error from the peer: " << e.dump();
    }
    EXPECT_EQ(detached, 1u);
    compare("error", sent_errors, decoded_errors, version,
            {{at(2), "/reqId", Check::num}, {at(3), "/code", Check::num}, {at(4), "/message", Check::text}});
    compare("notice", sent_notices, of_event(events, "info"), version,
            {{at(3), "/code", Check::num}, {at(4), "/message", Check::text}});

    compare("managedAccounts", of_id(records, "out", "15"), of_event(events, "managedAccounts"), version,
            {{at(2), "/accountsList", Check::text}});
    compare("nextValidId", of_id(records, "out", "9"), of_event(events, "nextValidId"), version,
            {{at(2), "/orderId", Check::num}});
    compare("position", of_id(records, "out", "61"), of_event(events, "position"), version,
            {{at(2), "/account", Check::text},
             {at(3), "/contract/conId", Check::num},
             {at(4), "/contract/symbol", Check::text},
             {at(11), "/contract/currency", Check::text},
             {at(13), "/contract/tradingClass", Check::text},
             {at(14), "/pos", Check::num},
             {at(15), "/avgCost", Check::num}});
    EXPECT_EQ(of_event(events, "positionEnd").size(), 1u);
    auto summary = of_id(records, "out", "63");
    EXPECT_GE(summary.size(), 3u * 29u) << "the 30 tags, for each of the three accounts";
    compare("accountSummary", summary, of_event(events, "accountSummary"), version,
            {{at(2), "/reqId", Check::num},
             {at(3), "/account", Check::text},
             {at(4), "/tag", Check::text},
             {at(5), "/value", Check::text},
             {at(6), "/currency", Check::text}});
    compare("pnl", of_id(records, "out", "94"), of_event(events, "pnl"), version,
            {{at(1), "/reqId", Check::num},
             {at(2), "/dailyPnL", Check::num},
             {at(3), "/unrealizedPnL", Check::num_or_unset},
             {at(4), "/realizedPnL", Check::num_or_unset}});
    // Fields after faGroup/faMethod/faPercentage sit one further on before 177 (faProfile).
    auto after_fa = [](std::size_t index) {
        // The index is captured by value, because the returned function outlives this call.
        return [index](int v) -> std::size_t { return v < 177 ? index + 1 : index; };
    };
    // Gives field 86 at version 176 and field 85 at 187 and 193.
    auto status_index = after_fa(85);
    auto open_orders = of_id(records, "out", "5");
    // Only a lower bound, 16 in all; that the peer decoded exactly as many as were sent is checked
    // by compare.
    EXPECT_GE(open_orders.size(), 3u + 6u + 7u)
        << "the seeded working orders, then the placed orders' sequences, the protective orders and the replacement";
    compare("openOrder", open_orders, of_event(events, "openOrder"), version,
            {{at(1), "/orderId", Check::num},
             {at(2), "/contract/conId", Check::num},
             {at(3), "/contract/symbol", Check::text},
             {at(13), "/action", Check::text},
             {at(14), "/totalQuantity", Check::num},
             {at(15), "/orderType", Check::text},
             {at(16), "/lmtPrice", Check::num_or_unset},
             {at(17), "/auxPrice", Check::num_or_unset},
             {at(18), "/tif", Check::text},
             {at(19), "/ocaGroup", Check::text},
             {at(20), "/account", Check::text},
             {at(24), "/clientId", Check::num},
             {at(25), "/permId", Check::num},
             {after_fa(53), "/ocaType", Check::num},
             {after_fa(57), "/parentId", Check::num},
             {status_index, "/status", Check::text}});
    compare("orderStatus", of_id(records, "out", "3"), of_event(events, "orderStatus"), version,
            {{at(1), "/orderId", Check::num},
             {at(2), "/status", Check::text},
             {at(3), "/filled", Check::num},
             {at(4), "/remaining", Check::num},
             {at(5), "/avgFillPrice", Check::num},
             {at(6), "/permId", Check::num},
             {at(7), "/parentId", Check::num},
             {at(8), "/lastFillPrice", Check::num},
             {at(9), "/clientId", Check::num}});
    EXPECT_EQ(of_event(events, "openOrderEnd").size(), 1u);
    compare("execDetails", of_id(records, "out", "11"), of_event(events, "execDetails"), version,
            {{at(2), "/orderId", Check::num},
             {at(4), "/symbol", Check::text},
             {at(14), "/execId", Check::text},
             {at(16), "/acctNumber", Check::text},
             {at(18), "/side", Check::text},
             {at(19), "/shares", Check::num},
             {at(20), "/price", Check::num},
             {at(24), "/cumQty", Check::num},
             {at(25), "/avgPrice", Check::num}});
    compare("commissionReport", of_id(records, "out", "59"), of_event(events, "commissionReport"), version,
            {{at(2), "/execId", Check::text},
             {at(3), "/commission", Check::num},
             {at(5), "/realizedPNL", Check::num_or_unset}});

    auto samples_sent = of_id(records, "out", "79");
    auto samples = of_event(events, "symbolSamples");
    ASSERT_EQ(samples_sent.size(), 1u);
    ASSERT_EQ(samples.size(), 1u);
    {
        // The samples are of varying length, so they cannot go through compare and its fixed
        // positions. This block walks the flat field list by hand.
        const auto f = samples_sent[0]["fields"].get<std::vector<std::string>>();
        const auto& list = samples[0]["samples"];
        ASSERT_EQ(list.size(), std::stoul(f[2]));
        ASSERT_GT(list.size(), 0u) << "\"AA\" matches at least AAPL";
        // The first sample starts after the message id, one more field and the number of samples
        // in f[2].
        std::size_t i = 3;
        for (const auto& s : list) {
            EXPECT_EQ(s["conId"].get<double>(), number(f[i]));
            EXPECT_EQ(s["symbol"], f[i + 1]);
            EXPECT_EQ(s["secType"], f[i + 2]);
            EXPECT_EQ(s["primaryExch"], f[i + 3]);
            EXPECT_EQ(s["currency"], f[i + 4]);
            // The number of derivative types, which decides where the rest of the sample lies.
            const auto n = std::stoul(f[i + 5]);
            EXPECT_EQ(s["derivativeSecTypes"].size(), n);
            EXPECT_EQ(s["description"], f[i + 6 + n]);
            // Five fixed fields and the count make 6, then the n types, then the description and
            // one field that is not compared. With i = 3 and n = 2 the description is f[11] and
            // the next sample starts at 13.
            i += 6 + n + 2;
        }
        // A wrong step anywhere in the walk would leave the index short of the end or past it.
        EXPECT_EQ(i, f.size()) << "every sample accounted for";
    }
    // From version 182 on the fields compared below, from the currency onwards, sit one place
    // further: the currency is field 8 at version 176 and field 9 at 187 and 193.
    auto last_trade = [](int v) -> std::size_t { return v >= 182 ? 1 : 0; };
    compare("contractData", of_id(records, "out", "10"), of_event(events, "contractDetails"), version,
            {{at(1), "/reqId", Check::num},
             {at(2), "/contract/symbol", Check::text},
             {[&](int v) { return 8 + last_trade(v); }, "/contract/currency", Check::text},
             {[&](int v) { return 12 + last_trade(v); }, "/contract/conId", Check::num},
             {[&](int v) { return 13 + last_trade(v); }, "/minTick", Check::num},
             {[&](int v) { return 19 + last_trade(v); }, "/longName", Check::text},
             {[&](int v) { return 26 + last_trade(v); }, "/tradingHours", Check::text},
             {[&](int v) { return 36 + last_trade(v); }, "/stockType", Check::text}});
    EXPECT_EQ(of_event(events, "contractDetailsEnd").size(), 1u);

    // Market data: the snapshot of the ticker (bid, ask, last, volume, then the previous close)
    // and what TWS sends first.
    auto ticks_sent = of_id(records, "out", "1");
    EXPECT_EQ(ticks_sent.size(), 4u) << "bid, ask, last and the previous close";
    compare("tickPrice", ticks_sent, of_event(events, "tickPrice"), version,
            {{at(2), "/tickerId", Check::num}, {at(3), "/field", Check::num}, {at(4), "/value", Check::num}});
    // The peer turns every tickPrice with a size into a tickSize of its own; the gateway's volume
    // tick is the one whose field is 8.
    std::vector<json> volume;
    // Unfiltered, the peer's own size ticks would make this list longer than what the gateway
    // sent, and compare would stop at the count.
    for (const auto& e : of_event(events, "tickSize"))
        if (e["field"] == 8) volume.push_back(e);
    compare("tickSize", of_id(records, "out", "2"), volume, version,
            {{at(2), "/tickerId", Check::num}, {at(3), "/field", Check::num}, {at(4), "/value", Check::num}});
    compare("marketDataType", of_id(records, "out", "58"), of_event(events, "marketDataType"), version,
            {{at(2), "/reqId", Check::num}, {at(3), "/marketDataType", Check::num}});
    // minTick is not compared: this peer reads it with its integer reader (0.01 becomes 0), where
    // the official clients read a double. The field count and the fields after it still must match.
    compare("tickReqParams", of_id(records, "out", "81"), of_event(events, "tickReqParams"), version,
            {{at(1), "/tickerId", Check::num},
             {at(3), "/bboExchange", Check::text},
             {at(4), "/snapshotPermissions", Check::num}});

    // The bracket: all three orders announced, the entry working, the children waiting for it,
    // linked to it; then the entry replaced under its id with its new price, and the stop moved
    // (refused once sent without its parent).
    const auto done = of_event(events, "done").front()["orders"];
    {
        const auto parent = done["parent"].get<int>();
        // The statuses of each order in order of arrival, so the checks below cover the sequence
        // as well as the values.
        std::map<int, std::vector<std::string>> statuses;
        std::map<int, int> announced;
        for (const auto& e : of_event(events, "orderStatus")) {
            statuses[e["orderId"].get<int>()].push_back(e["status"]);
            if (e["orderId"] != parent) {
                // The two children must name the entry as their parent in every status, and the
                // orders outside the bracket must name 0.
                EXPECT_EQ(e["parentId"], e["orderId"] == done["target"] || e["orderId"] == done["protect"] ? parent : 0)
                    << e.dump();
            }
        }
        std::vector<double> entry_prices;
        for (const auto& e : of_event(events, "openOrder")) {
            ++announced[e["orderId"].get<int>()];
            if (e["orderId"] == parent) entry_prices.push_back(e["lmtPrice"].get<double>());
        }
        // One status for the placement and one for the replacement, which keeps the same id.
        EXPECT_EQ(statuses[parent], (std::vector<std::string>{"Submitted", "Submitted"}));
        // The first price is the one placed, the second the one after the replacement, so the new
        // price must arrive and must arrive second.
        EXPECT_EQ(entry_prices, (std::vector<double>{186.3, 186.31}));
        EXPECT_EQ(statuses[done["target"].get<int>()], (std::vector<std::string>{"PreSubmitted"}));
        EXPECT_EQ(announced[done["target"].get<int>()], 1);
        // The stop, replaced with its parent, is announced again and still waits for the entry.
        EXPECT_EQ(statuses[done["protect"].get<int>()], (std::vector<std::string>{"PreSubmitted", "PreSubmitted"}));
        // Two, not three: the stop was sent three times, but the refused replacement without its
        // parent must not be announced.
        EXPECT_EQ(announced[done["protect"].get<int>()], 2);
        for (const char* order : {"stop", "stopLimit", "ocaMember"})
            EXPECT_EQ(statuses[done[order].get<int>()], (std::vector<std::string>{"Submitted"})) << order;
    }

    // The bytes the peer sent for its orders and their cancels, named by shape.
    std::map<std::string, std::string> names = {{std::to_string(done["limitDay"].get<int>()), "LMT DAY"},
                                                {std::to_string(done["limitGtc"].get<int>()), "LMT GTC"},
                                                {std::to_string(done["marketDay"].get<int>()), "MKT DAY"},
                                                {std::to_string(done["marketGtc"].get<int>()), "MKT GTC"},
                                                {std::to_string(done["stop"].get<int>()), "STP"},
                                                {std::to_string(done["stopLimit"].get<int>()), "STP LMT"},
                                                {std::to_string(done["ocaMember"].get<int>()), "OCA member"},
                                                {std::to_string(done["parent"].get<int>()), "bracket parent"},
                                                {std::to_string(done["target"].get<int>()), "bracket target"},
                                                {std::to_string(done["protect"].get<int>()), "bracket stop"}};
    // The ids already seen in a placeOrder, needed to tell a replacement from a first placement.
    std::set<std::string> placed;
    json vectors{{"peer", kPeerPackage}, {"server_version", version}, {"messages", json::array()}};
    for (const auto& r : records) {
        // From here on it is the other direction: what the gateway received, which is what the
        // peer sent.
        if (r.value("dir", "") != "in" || !r.contains("fields")) continue;
        const auto f = r["fields"].get<std::vector<std::string>>();
        if (f.size() < 2) continue;
        if (f[0] == "59" || f[0] == "1" || f[0] == "2") {
            const char* name = f[0] == "59" ? "reqMarketDataType" : f[0] == "1" ? "reqMktData" : "cancelMktData";
            vectors["messages"].push_back({{"name", name}, {"fields", f}});
            continue;
        }
        if (f[0] != "3" && f[0] != "4") continue;
        // The order id of a cancelOrder is field 1 from version 192 on and field 2 before that; a
        // placeOrder has it in field 1 throughout.
        const auto id = f[0] == "3" ? f[1] : (version >= 192 ? f[1] : f[2]);
        // A second placeOrder under one id replaces the first.
        const bool replacement = f[0] == "3" && !placed.insert(id).second;
        vectors["messages"].push_back(
            {{"name", (f[0] == "3" ? (replacement ? "placeOrder replacement of " : "placeOrder ") : "cancelOrder ") +
                          names[id]},
             {"fields", f}});
    }
    // Ten orders are placed, the entry is replaced once and the stop twice, counting the refused
    // attempt: 13 placeOrder messages. With 3 cancels and 3 market-data requests that makes 19,
    // the number the encoder test expects as well.
    ASSERT_EQ(vectors["messages"].size(), 19u)
        << "four plain and nine protective or replacing placeOrder messages, three cancelOrder messages, and "
           "the three market-data requests";
    // The encoder test builds the same name when it loads the vectors, so the two must change
    // together.
    const auto file = "stoqey-ib-1.6.10-v" + std::to_string(version) + ".json";
    // Written on every run, whether or not it matches, so that after a mismatch the new bytes can
    // be compared with the kept file.
    std::ofstream(fs::path(TESSMOOR_PEER_PREFIX) / file) << vectors.dump(1) << '\n';
    const fs::path kept = fs::path(TESSMOOR_PEER_VECTORS) / file;
    // The variable only has to exist; its value is not looked at. The stream closes at the end of
    // the statement, so the read below sees the complete new file and the comparison then holds.
    if (std::getenv("TESSMOOR_UPDATE_TWS_VECTORS")) std::ofstream(kept) << vectors.dump(1) << '\n';
    std::ifstream in(kept);
    ASSERT_TRUE(in.good()) << "no kept vectors " << kept << " (set TESSMOOR_UPDATE_TWS_VECTORS=1 to write them)";
    // Both sides are compared as parsed JSON, so the layout of the kept file does not matter, but
    // the order of the messages and of their fields does.
    EXPECT_EQ(json::parse(in), vectors) << "the peer's order bytes differ from the kept vectors";
    // Reached only if no ASSERT in the test body has ended the test, so such a failure leaves the
    // gateway's record in place to look at.
    fs::remove_all(work);
}

// The three versions fall on different sides of the layout changes at 177, 182 and 192: 176 is
// before all of them, 187 lies between the last two and 193 is after all. A new version also needs
// its own kept vector file.
INSTANTIATE_TEST_SUITE_P(ServerVersions, TwsPeer, ::testing::Values(176, 187, 193),
                         [](const auto& info) { return "v" + std::to_string(info.param); });
