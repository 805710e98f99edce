// The configuration file: what loads, what fails and with which text, and what is written back.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "env.hpp"
#include "temp_dir.hpp"

#include "tessmoor/config.hpp"

namespace fs = std::filesystem;
using tessmoor::BrokerType;
using tessmoor::Config;
using tessmoor::HotkeyBinding;
using tessmoor::RiskConfig;

namespace {

using ConfigFiles = tessmoor::testing::TempDirTest;

using tessmoor::testing::EnvOverride;

// Repeats a whole string, where std::string(n, c) can repeat only a single char. The symbol length
// case needs this: "é" is two bytes in UTF-8, so times("é", 32) gives 32 characters in 64 bytes.
// With n of 0 the result is empty.
std::string times(const std::string& text, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += text;
    return out;
}

// "[watchlist]\nsymbols = [...]\n" with `count` different symbols S1, S2, ….
std::string watched(std::size_t count, const std::string& before = {}) {
    // `before` is pasted in front of the generated entries as it stands, so it must bring its own
    // quotes and its trailing comma and space. For example, watched(2, "\"S7\", ") gives symbols =
    // ["S7", "S1", "S2"]. The names S1 to S`count` all differ from each other, so a repeat can
    // come only from `before`.
    std::string list;
    for (std::size_t i = 1; i <= count; ++i) list += (i > 1 ? ", \"S" : "\"S") + std::to_string(i) + "\"";
    return "[watchlist]\nsymbols = [" + before + list + "]\n";
}

// One file to load and what must come of it. Either `error` is set and the load has to fail, or
// `error` is nullopt and `check` looks at the loaded configuration. The test loop reads just one
// of the two, so a case fills in the one it needs.
struct LoadCase {
    // Shown by SCOPED_TRACE beside a failed expectation. All cases share one loop, so without it a
    // failure would not tell which file it came from.
    const char* name;
    // The complete text of the file, written byte for byte. It may hold bytes that are not valid
    // UTF-8, as the "\xff\xfe" case does.
    std::string text;
    // When set, loading must fail and the message must contain this (after the path prefix).
    std::optional<std::string> error;
    // Has to be set when `error` is nullopt, since the loop then calls it and calling an empty
    // std::function throws. Failing cases leave it as {}.
    std::function<void(const Config&)> check;
};

// Runs a table of small files through load_config. Each case is written to disk, loaded, and then
// either its message or its loaded values are compared. A new rule for a key needs a row for a
// value that is accepted and one for a value that is refused, best at the edges: refresh_ms has 1
// and 60000 on one side, 0 and 60001 on the other.
TEST_F(ConfigFiles, LoadsOrRejectsEachShapeOfFile) {
    const std::string broker = "[broker]\nbase_url = \"https://dx.example\"\n";
    const std::vector<LoadCase> cases = {
        {"only broker and base_url gives every default", broker, std::nullopt,
         [](const Config& c) {
             // The file does not name a broker_type, so this value comes from the defaults. The
             // expectations below do the same for the other keys left out; base_url is the one
             // value here that the file gives.
             EXPECT_EQ(c.broker.broker_type, BrokerType::DxTrade);
             EXPECT_EQ(c.broker.base_url, "https://dx.example");
             EXPECT_FALSE(c.broker.gateway_address);
             EXPECT_FALSE(c.broker.client_id);
             EXPECT_FALSE(c.account.id);
             EXPECT_FALSE(c.account.allow_live);
             // The same 100 is written out as "refresh_ms = 100" when a minimal configuration is
             // saved, so a changed default has to be changed in those expected texts too.
             EXPECT_EQ(c.tui.refresh_ms, 100u);
             EXPECT_FALSE(c.tui.debug_log);
             EXPECT_FALSE(c.theme);
             EXPECT_EQ(c.broker.request_timeout_s, 30u);
             // A file without a hotkeys key gets the default bindings. That differs from an empty
             // hotkeys array, which a later case loads as no bindings at all.
             EXPECT_EQ(c.hotkeys, tessmoor::default_hotkeys());
             EXPECT_TRUE(c.watchlist.symbols.empty());
         }},
        {"every key set",
         "theme = \"dark\"\n[broker]\nbroker_type = \"ibkr\"\nbase_url = \"u\"\n"
         "gateway_address = \"127.0.0.1:4001\"\nclient_id = -2147483648\n"
         "username = \"alice\"\npassword = \"pw\"\n"
         "[account]\nid = \"U1\"\nallow_live = true\n[tui]\nrefresh_ms = 250\ndebug_log = \"~/d.log\"\n"
         "[[hotkeys]]\nkey = \"Alt+9\"\naction = \"limit_sell\"\nquantity = 3\nprice_offset = -0.05\n",
         std::nullopt,
         [](const Config& c) {
             EXPECT_EQ(c.theme, "dark");
             EXPECT_EQ(c.broker.broker_type, BrokerType::Ibkr);
             EXPECT_EQ(c.broker.gateway_address, "127.0.0.1:4001");
             // Written as a subtraction because 2147483648 does not fit a 32-bit int: the minus
             // sign would be applied to a literal of a wider type. This is the lowest 32-bit
             // value, and a later case loads the highest, 2147483647.
             EXPECT_EQ(c.broker.client_id, -2147483647 - 1);
             EXPECT_EQ(c.broker.username, "alice");
             EXPECT_EQ(c.broker.password, "pw");
             EXPECT_EQ(c.account.id, "U1");
             EXPECT_TRUE(c.account.allow_live);
             EXPECT_EQ(c.tui.refresh_ms, 250u);
             EXPECT_EQ(c.tui.debug_log, "~/d.log");
             // An integer quantity is read as a number.
             EXPECT_EQ(c.hotkeys, (std::vector<HotkeyBinding>{{"Alt+9", "limit_sell", 3.0, -0.05}}));
         }},
        {"empty hotkeys array means no hotkeys", "hotkeys = []\n" + broker, std::nullopt,
         [](const Config& c) { EXPECT_TRUE(c.hotkeys.empty()); }},
        {"unknown keys and tables are ignored",
         "colour = 1\n[broker]\nbase_url = \"u\"\nextra = true\n[elsewhere]\nx = [1, 2]\n"
         "[[hotkeys]]\nkey = \"x\"\naction = \"close_half\"\nnote = \"n\"\n",
         std::nullopt, [](const Config& c) { EXPECT_EQ(c.hotkeys.size(), 1u); }},
        {"request_timeout_s at both ends", broker + "request_timeout_s = 1\n", std::nullopt,
         [](const Config& c) { EXPECT_EQ(c.broker.request_timeout_s, 1u); }},
        {"request_timeout_s of 300", broker + "request_timeout_s = 300\n", std::nullopt,
         [](const Config& c) { EXPECT_EQ(c.broker.request_timeout_s, 300u); }},
        {"login command as the program and its arguments",
         broker + "login_command = [\"pass\", \"show\", \"dx trade/demo\"]\n", std::nullopt,
         [](const Config& c) {
             // The third element keeps its space. The arguments are taken as the array separates
             // them and are not split again, so "dx trade/demo" stays one argument.
             EXPECT_EQ(c.broker.login_command, (std::vector<std::string>{"pass", "show", "dx trade/demo"}));
         }},
        // A command line in one string would need a shell (or guessing) to split it.
        {"login command as one string",
         broker + "login_command = \"pass show dx\"\n",
         "invalid type for `broker.login_command`: expected an array of strings",
         {}},
        {"login command without a program",
         broker + "login_command = []\n",
         "invalid value for `broker.login_command`: expected the program and its arguments, found an empty array",
         {}},
        {"login command with a number",
         broker + "login_command = [\"pass\", 1]\n",
         "invalid type for `broker.login_command[1]`: expected a string, found an integer",
         {}},
        // The watchlist: the symbols in the file's order, each once; no table, no key or an empty
        // list is no panel.
        {"a watchlist table without symbols, with a key the program does not know",
         broker + "[watchlist]\ncolumns = 3\n", std::nullopt,
         [](const Config& c) { EXPECT_TRUE(c.watchlist.symbols.empty()); }},
        {"an empty watchlist", broker + "[watchlist]\nsymbols = []\n", std::nullopt,
         [](const Config& c) { EXPECT_TRUE(c.watchlist.symbols.empty()); }},
        {"watched symbols in their order, a repeated one kept where it first stands",
         broker +
             "[watchlist]\nsymbols = [\n  \"EURUSD\",  # majors\n  \"AAPL\", \"EURUSD\", 'BRK.B',\n  \"AAPL\",\n]\n",
         std::nullopt,
         [](const Config& c) {
             // Five entries become three: the second EURUSD and the second AAPL are dropped, and
             // the others keep their order. The list in the file also has a comment between
             // entries, a symbol in single quotes and a comma after the last entry, none of which
             // may disturb the result.
             EXPECT_EQ(c.watchlist.symbols, (std::vector<std::string>{"EURUSD", "AAPL", "BRK.B"}));
         }},
        // The length is counted in characters, not bytes; quotes and backslashes are not refused.
        {"symbols of 32 characters, quotes and backslashes",
         broker + "[watchlist]\nsymbols = [\"" + std::string(32, 'X') + "\", \"" + times("\u00e9", 32) +
             "\", \"A\\\"B\\\\C\"]\n",
         std::nullopt,
         [](const Config& c) {
             // Fatal on a wrong size, because the lines below index the list and would read past
             // its end.
             ASSERT_EQ(c.watchlist.symbols.size(), 3u);
             EXPECT_EQ(c.watchlist.symbols[0], std::string(32, 'X'));
             // 32 times "é" is 64 bytes. A limit counted in bytes would refuse this symbol, so its
             // being loaded shows that the limit of 32 counts characters.
             EXPECT_EQ(c.watchlist.symbols[1].size(), 64u);
             // The file spells this symbol with TOML escapes; what is loaded is the five
             // characters A, quote, B, backslash, C.
             EXPECT_EQ(c.watchlist.symbols[2], "A\"B\\C");
         }},
        {"50 symbols and a repeated one", broker + watched(50, "\"S7\", "), std::nullopt,
         [](const Config& c) {
             // The file holds 51 entries: S7 in front, then S1 to S50. The later S7 is dropped
             // before the limit applies, which leaves exactly the 50 that are allowed.
             ASSERT_EQ(c.watchlist.symbols.size(), 50u);
             // The first S7 is the one kept, so it leads the list, ahead of S1.
             EXPECT_EQ(c.watchlist.symbols.front(), "S7");
             EXPECT_EQ(c.watchlist.symbols.back(), "S50");
         }},
        {"symbols as one text",
         broker + "[watchlist]\nsymbols = \"EURUSD AAPL\"\n",
         "invalid value for `watchlist.symbols`: expected an array of symbols (e.g. [\"EURUSD\", \"AAPL\"]), found a "
         "string at line 4, column 11",
         {}},
        {"a symbol that is a number",
         broker + "[watchlist]\nsymbols = [\"AAPL\", 7203]\n",
         "invalid value for `watchlist.symbols`: entry 2 is an integer, expected a symbol in quotes at line 4, column "
         "20",
         {}},
        {"an empty symbol",
         broker + "[watchlist]\nsymbols = [\"AAPL\", \"\"]\n",
         "invalid value for `watchlist.symbols`: entry 2, \"\", is empty at line 4",
         {}},
        {"a symbol of 33 characters",
         broker + "[watchlist]\nsymbols = [\"" + std::string(33, 'X') + "\"]\n",
         "invalid value for `watchlist.symbols`: entry 1, \"" + std::string(33, 'X') +
             "\", is longer than 32 characters",
         {}},
        {"a symbol with a space",
         broker + "[watchlist]\nsymbols = [\"EURUSD\", \"BRK B\"]\n",
         "invalid value for `watchlist.symbols`: entry 2, \"BRK B\", holds whitespace",
         {}},
        {"a symbol with a tab",
         broker + "[watchlist]\nsymbols = [\"A\\tB\"]\n",
         "invalid value for `watchlist.symbols`: entry 1, \"A\\tB\", holds whitespace",
         {}},
        {"a symbol ending in a no-break space",
         broker + "[watchlist]\nsymbols = [\"AAPL\\u00A0\"]\n",
         "invalid value for `watchlist.symbols`: entry 1, \"AAPL\u00a0\", holds whitespace",
         {}},
        // Shown escaped: the message reaches the trader's terminal.
        {"a symbol with an escape character",
         broker + "[watchlist]\nsymbols = [\"A\\u001B[2JB\"]\n",
         "invalid value for `watchlist.symbols`: entry 1, \"A\\u{1b}[2JB\", holds a control character",
         {}},
        {"a symbol with DEL",
         broker + "[watchlist]\nsymbols = [\"AB\\u007F\"]\n",
         "invalid value for `watchlist.symbols`: entry 1, \"AB\\u{7f}\", holds a control character",
         {}},
        // Repeats do not count, and the one past 50 is named where it stands.
        {"51 different symbols",
         broker + watched(51, "\"S1\", "),
         "invalid value for `watchlist.symbols`: entry 52, \"S51\", is symbol 51: a watchlist holds at most 50 "
         "different symbols at line 4",
         {}},
        {"a watchlist that is not a table", "watchlist = [\"AAPL\"]\n" + broker, "invalid type for `watchlist`", {}},
        {"largest 32-bit client_id", broker + "client_id = 2147483647\n", std::nullopt,
         [](const Config& c) { EXPECT_EQ(c.broker.client_id, 2147483647); }},
        {"risk limits and a disarmed start",
         broker + "[tui]\nstart_disarmed = true\n[risk]\nmax_order_quantity = 100\nmax_order_value = 2.5e4\n"
                  "max_position = 0.5\ndaily_loss_limit = 750\nmax_orders_per_minute = 12\nmax_quote_age_ms = 1500\n"
                  "confirm_above_value = 5000\nconfirm_limit_through_pct = 1.5\n",
         std::nullopt,
         [](const Config& c) {
             EXPECT_TRUE(c.tui.start_disarmed);
             // The braces fill the limits by position, in the order the file above gives them.
             // Whole numbers are accepted for the limits that are floating point, so 100 becomes
             // 100.0, and 2.5e4 becomes 25000.0. The two counts, 12 and 1500, are unsigned
             // integers.
             EXPECT_EQ(c.risk, (RiskConfig{100.0, 25000.0, 0.5, 750.0, 12u, 1500u, 5000.0, 1.5}));
         }},
        {"no risk table means no limits", broker, std::nullopt,
         [](const Config& c) {
             // With no [risk] table no limit is set at all. The two switches checked next are off
             // as well, so a file with just a broker gets neither automatic reconnecting nor a
             // disarmed start.
             EXPECT_FALSE(c.risk.any());
             EXPECT_FALSE(c.broker.auto_reconnect);
             EXPECT_FALSE(c.tui.start_disarmed);
             // The account-wide actions follow the six order hotkeys in the default list.
             ASSERT_EQ(c.hotkeys.size(), 9u);
             // The index follows from the six order bindings, which take places 0 to 5. The two {}
             // are empty optionals for quantity and price offset, which is not the same as a value
             // of zero. Adding a binding to the default list before these three moves the indexes.
             EXPECT_EQ(c.hotkeys[6], (HotkeyBinding{"F9", "cancel_all", {}, {}}));
             EXPECT_EQ(c.hotkeys[7], (HotkeyBinding{"F12", "flatten", {}, {}}));
             EXPECT_EQ(c.hotkeys[8], (HotkeyBinding{"F2", "toggle_arm", {}, {}}));
         }},
        // A limit of zero or below would refuse every order, or none, without saying why.
        {"zero limit",
         broker + "[risk]\nmax_order_quantity = 0\n",
         "invalid value for `risk.max_order_quantity`: 0.0 is not a limit above zero",
         {}},
        {"negative limit",
         broker + "[risk]\ndaily_loss_limit = -500\n",
         "invalid value for `risk.daily_loss_limit`: -500.0 is not a limit above zero",
         {}},
        {"nan limit",
         broker + "[risk]\nmax_order_value = nan\n",
         "invalid value for `risk.max_order_value`: nan is not a finite number",
         {}},
        {"text limit", broker + "[risk]\nmax_position = \"100\"\n", "invalid type for `risk.max_position`", {}},
        {"zero per-minute brake",
         broker + "[risk]\nmax_orders_per_minute = 0\n",
         "invalid value for `risk.max_orders_per_minute`",
         {}},
        {"fractional quote age",
         broker + "[risk]\nmax_quote_age_ms = 1.5\n",
         "invalid type for `risk.max_quote_age_ms`",
         {}},
        // A broker deadline is whole seconds from 1 to 300; anything else stops the start.
        {"request_timeout_s of 0",
         broker + "request_timeout_s = 0\n",
         "invalid value for `broker.request_timeout_s`: expected a whole number of seconds from 1 to 300, found 0 at "
         "line 3, column 21",
         {}},
        {"negative request_timeout_s",
         broker + "request_timeout_s = -5\n",
         "invalid value for `broker.request_timeout_s`: expected a whole number of seconds from 1 to 300, found -5",
         {}},
        {"fractional request_timeout_s",
         broker + "request_timeout_s = 2.5\n",
         "invalid value for `broker.request_timeout_s`: expected a whole number of seconds from 1 to 300, found 2.5",
         {}},
        {"request_timeout_s as text",
         broker + "request_timeout_s = \"10\"\n",
         "invalid value for `broker.request_timeout_s`: expected a whole number of seconds from 1 to 300, found a "
         "string",
         {}},
        {"request_timeout_s past 300",
         broker + "request_timeout_s = 301\n",
         "invalid value for `broker.request_timeout_s`: expected a whole number of seconds from 1 to 300, found 301",
         {}},
        {"risk that is not a table", "risk = 5\n" + broker, "invalid type for `risk`", {}},
        {"missing broker table", "[tui]\nrefresh_ms = 5\n", "missing table `[broker]`", {}},
        {"missing base_url", "[broker]\nbroker_type = \"ibkr\"\n", "missing key `broker.base_url`", {}},
        {"broker_type in capitals", broker + "broker_type = \"IBKR\"\n", "`broker.broker_type` \"IBKR\"", {}},
        {"client_id beyond 32 bits", broker + "client_id = 3000000000\n", "invalid value for `broker.client_id`", {}},
        {"negative refresh_ms", broker + "[tui]\nrefresh_ms = -1\n", "invalid value for `tui.refresh_ms`", {}},
        // 0 spins the loop; a period past a minute is a screen that never redraws.
        {"refresh_ms of 0", broker + "[tui]\nrefresh_ms = 0\n", "invalid value for `tui.refresh_ms`", {}},
        {"refresh_ms of 2^63-1",
         broker + "[tui]\nrefresh_ms = 9223372036854775807\n",
         "invalid value for `tui.refresh_ms`",
         {}},
        {"refresh_ms just past a minute",
         broker + "[tui]\nrefresh_ms = 60001\n",
         "invalid value for `tui.refresh_ms`",
         {}},
        {"refresh_ms at both ends", broker + "[tui]\nrefresh_ms = 1\n", std::nullopt,
         [](const Config& c) { EXPECT_EQ(c.tui.refresh_ms, 1u); }},
        {"refresh_ms of a minute", broker + "[tui]\nrefresh_ms = 60000\n", std::nullopt,
         [](const Config& c) { EXPECT_EQ(c.tui.refresh_ms, 60000u); }},
        // A quantity or price offset that is not a finite number would reach the broker as null.
        {"quantity nan",
         broker + "[[hotkeys]]\nkey = \"x\"\naction = \"limit_buy\"\nquantity = nan\n",
         "invalid value for `hotkeys[0].quantity`: nan is not a finite number",
         {}},
        {"price_offset inf",
         broker + "[[hotkeys]]\nkey = \"x\"\naction = \"limit_buy\"\nprice_offset = inf\n",
         "invalid value for `hotkeys[0].price_offset`: inf is not a finite number",
         {}},
        {"price_offset -inf",
         broker + "[[hotkeys]]\nkey = \"x\"\naction = \"limit_buy\"\nprice_offset = -inf\n",
         "invalid value for `hotkeys[0].price_offset`: -inf is not a finite number",
         {}},
        // A bracket binding sizes and places its orders unambiguously, or the program does not start.
        {"bracket binding sized by risk",
         broker + "[[hotkeys]]\nkey = \"Shift+B\"\naction = \"limit_buy\"\nrisk = 50\nstop_offset = 0.2\n"
                  "target_offset = 0.4\n",
         std::nullopt,
         [](const Config& c) {
             // One binding in the file gives a list of one: bindings in a file replace the
             // defaults and are not added to them. The check is fatal because the lines below read
             // element 0.
             ASSERT_EQ(c.hotkeys.size(), 1u);
             EXPECT_EQ(c.hotkeys[0].risk, 50.0);
             EXPECT_EQ(c.hotkeys[0].stop_offset, 0.2);
             EXPECT_EQ(c.hotkeys[0].target_offset, 0.4);
             // The quantity stays unset when risk sizes the order. A binding with both is refused,
             // as the case "risk and quantity both" shows, so a loaded binding with a risk has no
             // quantity.
             EXPECT_FALSE(c.hotkeys[0].quantity);
         }},
        {"risk without stop_offset",
         broker + "[[hotkeys]]\nkey = \"B\"\naction = \"limit_buy\"\nrisk = 50\n",
         "invalid value for `hotkeys[0].risk`: needs stop_offset, the stop's distance from the entry",
         {}},
        {"zero stop_offset",
         broker + "[[hotkeys]]\nkey = \"B\"\naction = \"limit_sell\"\nstop_offset = 0\n",
         "invalid value for `hotkeys[0].stop_offset`: 0.0 is not above zero",
         {}},
        {"negative target_offset",
         broker + "[[hotkeys]]\nkey = \"B\"\naction = \"limit_buy\"\nstop_offset = 0.2\ntarget_offset = -1\n",
         "invalid value for `hotkeys[0].target_offset`: -1.0 is not above zero",
         {}},
        {"a bracket of quantity 0",
         broker + "[[hotkeys]]\nkey = \"B\"\naction = \"limit_buy\"\nstop_offset = 0.2\nquantity = 0\n",
         "invalid value for `hotkeys[0].quantity`: 0.0 is not above zero",
         {}},
        {"risk and quantity both",
         broker + "[[hotkeys]]\nkey = \"B\"\naction = \"limit_buy\"\nstop_offset = 0.2\nrisk = 5\nquantity = 1\n",
         "invalid value for `hotkeys[0].risk`: give quantity or risk, not both",
         {}},
        {"a stop offset on another action",
         broker + "[[hotkeys]]\nkey = \"x\"\naction = \"close_half\"\nstop_offset = 0.2\n",
         "invalid value for `hotkeys[0].stop_offset`: only limit_buy and limit_sell bindings take stop_offset, "
         "target_offset and risk (action is close_half)",
         {}},
        {"wrong type for a boolean",
         broker + "[account]\nallow_live = \"yes\"\n",
         "invalid type for `account.allow_live`: expected a boolean, found a string at line 4",
         {}},
        {"wrong type for a float",
         broker + "[[hotkeys]]\nkey = \"x\"\naction = \"limit_buy\"\nquantity = \"1\"\n",
         "invalid type for `hotkeys[0].quantity`",
         {}},
        {"broker that is not a table", "broker = \"dx\"\n", "invalid type for `broker`", {}},
        {"hotkeys that are not tables", "hotkeys = [1]\n" + broker, "invalid type for `hotkeys[0]`", {}},
        {"hotkey without action", broker + "[[hotkeys]]\nkey = \"x\"\n", "missing key `hotkeys[0].action`", {}},
        {"theme that is not text", "theme = 5\n" + broker, "invalid type for `theme`", {}},
        {"key given twice", "[broker]\nbase_url = \"a\"\nbase_url = \"b\"\n", "line 3", {}},
        {"table given twice", broker + "[broker]\nbroker_type = \"ibkr\"\n", "line 3", {}},
        {"not TOML at all", "this is = = not toml", "line 1", {}},
        {"bytes that are not UTF-8", "[broker]\nbase_url = \"\xff\xfe\"\n", "line 2", {}},
    };

    // The cases do not depend on each other. Each one overwrites the same file and loads it
    // afresh, so rows can be added or moved freely.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Writing truncates what the case before left under this name. The path is also part of
        // each expected message, so it is kept for the comparison below.
        const fs::path path = write("case.toml", c.text);
        const auto loaded = tessmoor::load_config(path);
        if (c.error) {
            // Fatal, because the next line takes the error out of the result. An ASSERT here
            // leaves the whole test function, so the cases after a failed one are not run.
            ASSERT_FALSE(loaded.has_value());
            const std::string msg = loaded.error().message();
            const std::string prefix = "config error: Failed to parse " + path.string() + ": ";
            // rfind with position 0 can match only at the start of the message, so this asks
            // whether the message begins with the prefix. The prefix has to name the file's full
            // path.
            EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
            EXPECT_NE(msg.find(*c.error), std::string::npos) << msg;
        } else {
            ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
            // An ASSERT inside a check returns from that lambda alone. The loop then goes on to
            // the next case, unlike with the ASSERTs written in this loop.
            c.check(*loaded);
        }
    }
}

TEST_F(ConfigFiles, MissingOrUnreadableFileNamesThePath) {
    // Neither the file nor its folder "nope" exists. The message must be the one for a file not
    // found, with the path in it twice: as the place searched and as the place to copy the example
    // to.
    const fs::path missing = dir_ / "nope" / "config.toml";
    auto r = tessmoor::load_config(missing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "config error: Config file not found: " + missing.string() +
                                       ". Copy config.example.toml to " + missing.string());

    // The path exists but is a folder, so the message has to say that reading failed, with the
    // system's reason, and not that the file is missing.
    r = tessmoor::load_config(dir_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "config error: Failed to read " + dir_.string() + ": Is a directory");
}

// A configuration whose values are hard to write correctly: quotes, a backslash, a tab, letters
// beyond ASCII, a negative client_id and a very small number. Username and password are left unset
// on purpose, because saving does not write them and a comparison after loading would then fail.
// The exact text expected by the fixed-order test is built from these values, so changing one here
// means changing it there.
Config full_config() {
    Config c;
    c.theme = "dark \"night\"";
    c.broker.broker_type = BrokerType::Ibkr;
    c.broker.base_url = "https://dx.example:8443";
    c.broker.gateway_address = "127.0.0.1:4001";
    c.broker.client_id = -7;
    c.broker.auto_reconnect = true;
    c.broker.request_timeout_s = 7;
    // The third argument holds both a space and quotes, so the written array must escape the
    // quotes and still load as three elements.
    c.broker.login_command = {"pass", "show", "dx \"demo\""};
    c.account.id = "U1234567";
    c.account.allow_live = true;
    c.tui.refresh_ms = 250;
    c.tui.debug_log = "~/logs/tui\tdebug.log";
    c.tui.start_disarmed = true;
    // Seven values are given and the last member keeps its default. The expected file text
    // therefore ends the [risk] table at confirm_above_value and has no line for
    // confirm_limit_through_pct.
    c.risk = RiskConfig{100.0, 25000.5, 500.0, 1000.0, 30u, 2000u, 10000.0};
    c.watchlist.symbols = {"EURUSD", "A\"B\\C", "Zo\u00eb"};
    // The bindings cover both optional numbers being set, both absent, and a price offset without
    // a quantity. An absent number has to be left out of the file, not written as zero. The last
    // offset, 1e-7, is written as 1e-07.
    c.hotkeys = {
        {"Shift+\"", "limit_buy", 2.7, 0.1},
        {"Ctrl+\\", "limit_sell", 100.0, -0.05},
        {"Alt+é", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, 1e-7},
    };
    return c;
}

// Saves configurations and loads them again, comparing whole Config objects. A field added to
// Config but forgotten when writing or reading shows up here as soon as full_config() gives it a
// value other than its default and the comparison of Config covers it.
TEST_F(ConfigFiles, SaveThenLoadKeepsEveryField) {
    // Taken by value, since the line below changes the copy. One configuration has nearly
    // everything set, the other has only defaults.
    for (Config original : {full_config(), Config{}}) {
        // A default Config has an empty base_url, so it gets "u" here. full_config() keeps its own
        // address.
        original.broker.base_url = original.broker.base_url.empty() ? "u" : original.broker.base_url;
        // Both rounds use the same name. The second save therefore goes over the file of the
        // first, and nothing from the full configuration may survive in what is loaded after it.
        const fs::path path = dir_ / "round.toml";
        ASSERT_TRUE(tessmoor::save_config(original, path).has_value());
        const auto loaded = tessmoor::load_config(path);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
        EXPECT_EQ(*loaded, original);
    }

    // A bracket binding is written back with its offsets and risk.
    Config bracket = full_config();
    // The values after the action are positional. Quantity is nullopt because the binding is sized
    // by risk, and a file with both would be refused when it is loaded again. The 0.01 is the
    // price offset.
    bracket.hotkeys.push_back(HotkeyBinding{"Shift+B", "limit_buy", std::nullopt, 0.01, 0.2, 0.4, 50.0});
    const fs::path bracket_path = dir_ / "bracket.toml";
    ASSERT_TRUE(tessmoor::save_config(bracket, bracket_path).has_value());
    const auto bracket_loaded = tessmoor::load_config(bracket_path);
    ASSERT_TRUE(bracket_loaded.has_value()) << bracket_loaded.error().message();
    EXPECT_EQ(*bracket_loaded, bracket);

    // Removing every hotkey survives a restart instead of bringing the defaults back.
    Config none = full_config();
    // An empty list has to be written as "hotkeys = []". Were the key just left out, the next load
    // would find none and bring back the default bindings.
    none.hotkeys.clear();
    const fs::path path = dir_ / "none.toml";
    ASSERT_TRUE(tessmoor::save_config(none, path).has_value());
    const auto loaded = tessmoor::load_config(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_TRUE(loaded->hotkeys.empty());
    EXPECT_EQ(*loaded, none);
}

// Compares the complete file text, so the order of tables and keys, the blank lines and the
// spelling of each value are all fixed here. Any change to how a new file is written has to be
// made in this text too.
TEST_F(ConfigFiles, WritesKeysInTheFixedOrderAndNeverTheLogin) {
    Config c = full_config();
    // The login is set only to prove that it is not written: neither the keys username and
    // password nor their values occur in the expected text below.
    c.broker.username = "alice";
    c.broker.password = "hunter2";
    const fs::path path = dir_ / "order.toml";
    ASSERT_TRUE(tessmoor::save_config(c, path).has_value());
    // The tables come as broker, account, tui, risk, watchlist and hotkeys, with theme above them
    // as a top-level key. Floating-point values keep a decimal point even when whole, so 100 is
    // written as 100.0, while integers such as max_orders_per_minute stay bare. Quotes,
    // backslashes and tabs are escaped; letters beyond ASCII are written as they are.
    EXPECT_EQ(read(path),
              "theme = \"dark \\\"night\\\"\"\n"
              "\n"
              "[broker]\n"
              "broker_type = \"ibkr\"\n"
              "base_url = \"https://dx.example:8443\"\n"
              "gateway_address = \"127.0.0.1:4001\"\n"
              "client_id = -7\n"
              "auto_reconnect = true\n"
              "request_timeout_s = 7\n"
              "login_command = [\"pass\", \"show\", \"dx \\\"demo\\\"\"]\n"
              "\n"
              "[account]\n"
              "id = \"U1234567\"\n"
              "allow_live = true\n"
              "\n"
              "[tui]\n"
              "refresh_ms = 250\n"
              "debug_log = \"~/logs/tui\\tdebug.log\"\n"
              "start_disarmed = true\n"
              "\n"
              "[risk]\n"
              "max_order_quantity = 100.0\n"
              "max_order_value = 25000.5\n"
              "max_position = 500.0\n"
              "daily_loss_limit = 1000.0\n"
              "max_orders_per_minute = 30\n"
              "max_quote_age_ms = 2000\n"
              "confirm_above_value = 10000.0\n"
              "\n"
              "[watchlist]\n"
              "symbols = [\"EURUSD\", \"A\\\"B\\\\C\", \"Zo\u00eb\"]\n"
              "\n"
              "[[hotkeys]]\n"
              "key = \"Shift+\\\"\"\n"
              "action = \"limit_buy\"\n"
              "quantity = 2.7\n"
              "price_offset = 0.1\n"
              "\n"
              "[[hotkeys]]\n"
              "key = \"Ctrl+\\\\\"\n"
              "action = \"limit_sell\"\n"
              "quantity = 100.0\n"
              "price_offset = -0.05\n"
              "\n"
              "[[hotkeys]]\n"
              "key = \"Alt+é\"\n"
              "action = \"close_half\"\n"
              "\n"
              "[[hotkeys]]\n"
              "key = \"Shift+X\"\n"
              "action = \"close_position\"\n"
              "price_offset = 1e-07\n");

    // Absent optional keys are left out; allow_live and refresh_ms are always written.
    Config minimal;
    minimal.broker.base_url = "u";
    // Without this the default bindings would be written out as [[hotkeys]] tables.
    minimal.hotkeys.clear();
    const fs::path fresh = dir_ / "minimal.toml";
    ASSERT_TRUE(tessmoor::save_config(minimal, fresh).has_value());
    // "hotkeys = []" stands on the first line because a plain key below a table header would
    // belong to that table. broker_type is written here although it has its default value, whereas
    // the default request_timeout_s gets no line.
    EXPECT_EQ(read(fresh),
              "hotkeys = []\n\n[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"u\"\n\n[account]\nallow_live = false\n"
              "\n[tui]\nrefresh_ms = 100\n");
}

// Saving over the trader's own file changes only what changed: comments (the commented examples
// included), the order of keys and tables, how unchanged values are spelled and the line endings
// all stay.
TEST_F(ConfigFiles, SavingOverAFileKeepsItsCommentsOrderAndLineEndings) {
    // One save over an existing file: the file is loaded, `change` alters the loaded
    // configuration, and the save must turn `before` into exactly `after`.
    struct Case {
        const char* name;
        std::string before;
        // Works on the configuration as loaded and touches just the fields the case is about. All
        // other fields still match the file, so a difference in the rest of the text comes from
        // the save.
        std::function<void(Config&)> change;
        std::string after;
    };
    // The [risk] table here is only a comment. A save must neither take it for a real table nor
    // remove it, also when a new table is added below it.
    const std::string commented =
        "# my setup\n[tui]\nrefresh_ms = 50 # fast\n\n[broker]\n# the demo platform\nbase_url = \"https://a\"  # old\n"
        "\n# [risk]\n# max_position = 5\n";
    // The watchlist stands between two other tables, has a comment after its list and spells one
    // symbol in single quotes. This shows that a rewritten list keeps its place and its trailing
    // comment, while the quotes become double ones.
    const std::string watching =
        "# my setup\n[broker]\nbase_url = \"https://a\"\n\n# what I watch\n[watchlist]\n"
        "symbols = [\"EURUSD\", 'AAPL']  # majors first\n\n[tui]\nrefresh_ms = 50\n";
    // The file ends inside a [[hotkeys]] table. A key added there without a header of its own
    // would become part of that binding, so a watchlist has to bring its own table header.
    const std::string with_hotkeys =
        "[broker]\nbase_url = \"a\"\n\n# [watchlist]\n# symbols = [\"AAPL\"]\n\n[[hotkeys]]\nkey = \"F9\"\n"
        "action = \"cancel_all\"  # panic\n";
    // Turns each LF into CR LF. The input must have plain LF ends, since a CR already there would
    // be doubled. It is applied to both `before` and `after`, so a single line written with the
    // wrong ending fails the comparison.
    const auto crlf = [](std::string text) {
        std::string out;
        // Both branches are made strings so that the conditional has one type; a single character
        // and a two-character text would not fit together.
        for (const char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    const std::vector<Case> cases = {
        {"one value changed", commented, [](Config& c) { c.broker.base_url = "https://b"; },
         "# my setup\n[tui]\nrefresh_ms = 50 # fast\n\n[broker]\n# the demo platform\nbase_url = \"https://b\"  # old\n"
         "\n# [risk]\n# max_position = 5\n"},
        {"nothing changed", commented, [](Config&) {}, commented},
        {"CR LF line ends and a value changed", crlf(commented), [](Config& c) { c.tui.refresh_ms = 75; },
         crlf("# my setup\n[tui]\nrefresh_ms = 75 # fast\n\n[broker]\n# the demo platform\nbase_url = \"https://a\"  # "
              "old\n\n# [risk]\n# max_position = 5\n")},
        {"keys added to their tables, a missing table appended", crlf(commented),
         [](Config& c) {
             // Each new key goes below the keys its table already has, so debug_log follows
             // refresh_ms. The file has no [account] table, so one is appended at the very end,
             // after the commented lines. It holds only the id: over an existing file allow_live
             // is not added while it has its default value, although a file written whole does get
             // that line.
             c.broker.broker_type = BrokerType::Ibkr;
             c.broker.gateway_address = "127.0.0.1:4002";
             c.tui.debug_log = "d.log";
             c.account.id = "U1";
         },
         crlf("# my setup\n[tui]\nrefresh_ms = 50 # fast\ndebug_log = \"d.log\"\n\n[broker]\n# the demo platform\n"
              "base_url = \"https://a\"  # old\nbroker_type = \"ibkr\"\ngateway_address = \"127.0.0.1:4002\"\n\n"
              "# [risk]\n# max_position = 5\n\n[account]\nid = \"U1\"\n")},
        {"keys no longer set go with their line, comments stay",
         "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\n# the gateway\ngateway_address = \"h:1\" # mine\n"
         "username = \"u\"\npassword = \"p\"\nclient_id = 9\n[account]\nid = \"U1\"\nallow_live = false\n",
         [](Config& c) {
             // Removing a value takes its line with the comment on that line, here "# mine", but
             // leaves the comment line above it. The username and password lines disappear as
             // well, though this change does not touch them, because a save does not keep a login
             // in the file. The [account] header stays since allow_live is still below it.
             c.broker.gateway_address.reset();
             c.account.id.reset();
         },
         "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\n# the gateway\nclient_id = 9\n[account]\n"
         "allow_live = false\n"},
        {"unchanged values keep their spelling",
         "[broker]\nbase_url = 'literal'\nrequest_timeout_s = 0x1E\n[tui]\nrefresh_ms = 1_000\n[risk]\n"
         "max_position = 500\nmax_order_value = 1e4\n",
         [](Config& c) { c.account.allow_live = true; },
         "[broker]\nbase_url = 'literal'\nrequest_timeout_s = 0x1E\n[tui]\nrefresh_ms = 1_000\n[risk]\n"
         "max_position = 500\nmax_order_value = 1e4\n\n[account]\nallow_live = true\n"},
        {"a top-level key goes above the first table and its comments", "# broker\n[broker]\nbase_url = \"a\"",
         [](Config& c) {
             // The theme must go above the [broker] header or it would be read as a key of that
             // table; here it goes above the comment that belongs to the header too. The file also
             // has no line end after its last line, so one is needed before the timeout can be
             // added below.
             c.theme = "dark";
             c.broker.request_timeout_s = 5;
         },
         "theme = \"dark\"\n# broker\n[broker]\nbase_url = \"a\"\nrequest_timeout_s = 5\n"},
        {"a command replaced where it stands",
         "[broker]\nbase_url = \"a\"\nlogin_command = [\"old\"] # mine\nauto_reconnect = true\n",
         [](Config& c) {
             // Only the array is replaced. The comment behind it and the key on the next line must
             // come through unchanged.
             c.broker.login_command = std::vector<std::string>{"pass", "show", "dx"};
         },
         "[broker]\nbase_url = \"a\"\nlogin_command = [\"pass\", \"show\", \"dx\"] # mine\nauto_reconnect = true\n"},
        // The terminal saves after every symbol added or removed: only the list changes, written whole
        // in basic strings.
        {"a symbol added to the watchlist, CR LF line ends", crlf(watching),
         [](Config& c) { c.watchlist.symbols.push_back("BRK.B"); },
         crlf("# my setup\n[broker]\nbase_url = \"https://a\"\n\n# what I watch\n[watchlist]\n"
              "symbols = [\"EURUSD\", \"AAPL\", \"BRK.B\"]  # majors first\n\n[tui]\nrefresh_ms = 50\n")},
        {"a symbol removed from the watchlist, CR LF line ends", crlf(watching),
         [](Config& c) { c.watchlist.symbols = {"AAPL"}; },
         crlf("# my setup\n[broker]\nbase_url = \"https://a\"\n\n# what I watch\n[watchlist]\n"
              "symbols = [\"AAPL\"]  # majors first\n\n[tui]\nrefresh_ms = 50\n")},
        {"the watchlist emptied keeps its line, CR LF line ends", crlf(watching),
         [](Config& c) { c.watchlist.symbols.clear(); },
         crlf("# my setup\n[broker]\nbase_url = \"https://a\"\n\n# what I watch\n[watchlist]\n"
              "symbols = []  # majors first\n\n[tui]\nrefresh_ms = 50\n")},
        {"a symbol added to an emptied watchlist", "[broker]\nbase_url = \"a\"\n[watchlist]\nsymbols = [] # mine\n",
         [](Config& c) { c.watchlist.symbols = {"EURUSD"}; },
         "[broker]\nbase_url = \"a\"\n[watchlist]\nsymbols = [\"EURUSD\"] # mine\n"},
        {"a symbol added under a watchlist header without symbols",
         "[watchlist]\n# soon\n\n[broker]\nbase_url = \"a\"\n", [](Config& c) { c.watchlist.symbols = {"AAPL"}; },
         "[watchlist]\nsymbols = [\"AAPL\"]\n# soon\n\n[broker]\nbase_url = \"a\"\n"},
        // A list over several lines becomes one line; the comments inside it go, the one after it stays.
        {"a watchlist over several lines rewritten on one",
         "[broker]\nbase_url = \"a\"\n[watchlist]\nsymbols = [\n  \"EURUSD\", # fx\n  \"AAPL\",\n] # end\nrows = 9\n",
         [](Config& c) { c.watchlist.symbols = {"EURUSD"}; },
         "[broker]\nbase_url = \"a\"\n[watchlist]\nsymbols = [\"EURUSD\"] # end\nrows = 9\n"},
        // A repeat in the file is read once: saving something else leaves the list as written.
        {"a watchlist with a repeat left as written",
         "[broker]\nbase_url = \"a\"\n[watchlist]\nsymbols = [\"A\", \"B\", \"A\"]\n",
         [](Config& c) { c.broker.base_url = "b"; },
         "[broker]\nbase_url = \"b\"\n[watchlist]\nsymbols = [\"A\", \"B\", \"A\"]\n"},
        {"a file without a watchlist gains one after its hotkeys", crlf(with_hotkeys),
         [](Config& c) {
             // The second symbol needs escapes for its quote and its backslash. The new table
             // comes after the binding, separated by a blank line, and the commented example of a
             // watchlist higher up is left as it is.
             c.watchlist.symbols = {"EURUSD", "A\"B\\C"};
         },
         crlf(with_hotkeys + "\n[watchlist]\nsymbols = [\"EURUSD\", \"A\\\"B\\\\C\"]\n")},
        {"changed hotkeys write the file whole, with its line ends", crlf("# gone\n[broker]\nbase_url = \"a\"\n"),
         [](Config& c) { c.hotkeys.clear(); },
         crlf("hotkeys = []\n\n[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"a\"\n\n[account]\nallow_live = "
              "false\n\n[tui]\nrefresh_ms = 100\n")},
        {"a layout that cannot be edited in place is written whole", "hotkeys = []\nbroker = { base_url = \"a\" }\n",
         [](Config& c) { c.broker.base_url = "b"; },
         "hotkeys = []\n\n[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"b\"\n\n[account]\nallow_live = "
         "false\n\n[tui]\n"
         "refresh_ms = 100\n"},
    };
    // Checks two things for each case: the exact text after the save, and that this text loads to
    // the configuration that was saved. The first alone would accept an edit that looks right but
    // is read differently.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the starting text in place and with it overwrites the result of the case before.
        const fs::path path = write("config.toml", c.before);
        auto config = tessmoor::load_config(path);
        ASSERT_TRUE(config.has_value()) << config.error().message();
        c.change(*config);
        ASSERT_TRUE(tessmoor::save_config(*config, path).has_value());
        EXPECT_EQ(read(path), c.after);
        auto reread = tessmoor::load_config(path);
        ASSERT_TRUE(reread.has_value()) << reread.error().message();
        // The loaded configuration may hold a login, as in the case with a username and a
        // password, and the save has just dropped it from the file. It is cleared here so that the
        // comparison covers the fields that are meant to come back.
        config->broker.username.reset();
        config->broker.password.reset();
        EXPECT_EQ(*reread, *config);
    }
}

// Walks through the ways a save can go: folders that have to be made, a folder that cannot be
// made, a target that cannot be written, and a value that cannot be put into the file.
TEST_F(ConfigFiles, SaveCreatesFoldersAndReportsWhatFailed) {
    Config c;
    c.broker.base_url = "u";

    // Neither "a" nor "a/b" exists yet, so the save has to create two levels of folders before it
    // can write.
    const fs::path nested = dir_ / "a" / "b" / "config.toml";
    ASSERT_TRUE(tessmoor::save_config(c, nested).has_value());
    EXPECT_TRUE(tessmoor::load_config(nested).has_value());
    // Nothing is left behind beside the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(nested.parent_path()), fs::directory_iterator()), 1);

    // An ordinary file where a folder is needed. The next save asks for a path inside it, so
    // creating the folder must fail, and the message has to name this path and not the
    // configuration file.
    const fs::path blocker = write("file", "x");
    auto r = tessmoor::save_config(c, blocker / "config.toml");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(
        r.error().message().rfind("config error: Failed to create config directory " + blocker.string() + ": ", 0), 0u)
        << r.error().message();

    // The target is an existing folder. Its parent exists, so this gets past the creation of
    // folders and fails at the writing. Only the start of the message is compared, as the reason
    // after the colon is the system's.
    r = tessmoor::save_config(c, dir_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().rfind("config error: Failed to write " + dir_.string() + ": ", 0), 0u)
        << r.error().message();

    // Text that could not be read back is refused, and the file on disk stays as it was.
    Config broken = c;
    // The byte 0xFF cannot occur in valid UTF-8, and a TOML file must be UTF-8. The message names
    // the key concerned.
    broken.account.id = std::string("U\xff");
    r = tessmoor::save_config(broken, nested);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "config error: Failed to serialize config: `account.id` is not valid UTF-8");
    // `nested` still holds what the first save wrote. That it loads shows that the refused save
    // did not leave a damaged or empty file there.
    EXPECT_TRUE(tessmoor::load_config(nested).has_value());
}

// A list the next start would refuse, or read differently, is not written: the program would not
// start again, or the trader's list would silently change.
TEST_F(ConfigFiles, AWatchlistTheNextStartCouldNotReadIsNotWritten) {
    // A list built in memory and the fault it must be refused for. `error` is the end of the
    // message; the test puts the shared beginning in front of it.
    struct Case {
        std::vector<std::string> symbols;
        std::string error;
    };
    // 51 different names, one more than a list may hold. They have to differ, or the case would be
    // refused for a repeated symbol instead of for the count.
    std::vector<std::string> too_many;
    for (int i = 1; i <= 51; ++i) too_many.push_back("S" + std::to_string(i));
    const std::vector<Case> cases = {
        {{"EURUSD", "BRK B"}, "entry 2, \"BRK B\", holds whitespace"},
        {{""}, "entry 1, \"\", is empty"},
        {{std::string(33, 'X')}, "entry 1, \"" + std::string(33, 'X') + "\", is longer than 32 characters"},
        {{"A\x1b[2J"}, "entry 1, \"A\\u{1b}[2J\", holds a control character"},
        {{"A\xff"}, "entry 1, \"A\\xff\", is not valid UTF-8"},
        {{"AAPL", "EURUSD", "AAPL"}, "entry 3, \"AAPL\", is given twice"},
        {too_many, "51 symbols, more than the 50 a watchlist holds"},
    };
    // A file that loads without fault, with a comment in it. Comparing it byte for byte after the
    // refused save shows that it was neither rewritten nor tidied.
    const std::string before = "# mine\n[broker]\nbase_url = \"u\"\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Config config;
        config.broker.base_url = "u";
        config.watchlist.symbols = c.symbols;
        const std::string expected = "Failed to serialize config: invalid value for `watchlist.symbols`: " + c.error;
        // The same check has to stand in both ways out: config_text, which makes the text without
        // a file, and save_config, which goes over an existing one. Both must give the same
        // message.
        const auto fresh = tessmoor::config_text(config);
        ASSERT_FALSE(fresh.has_value());
        EXPECT_EQ(fresh.error().message(), "config error: " + expected);
        const fs::path path = write("config.toml", before);
        const auto saved = tessmoor::save_config(config, path);
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().message(), "config error: " + expected);
        EXPECT_EQ(read(path), before);
    }
}

// When the file beside the configuration cannot be created, only a folder that refuses new files
// (permission denied) is a reason to write in place; on a full disk, a read-only disk, too many open files
// or an I/O error the in-place write would empty the file before failing the same way.
TEST_F(ConfigFiles, AFailedTemporaryFileLeavesTheConfigurationUntouchedUnlessTheFolderRefusesNewFiles) {
    // The errno with which creating the file beside the configuration fails, and whether the
    // configuration may then be overwritten in place.
    struct Case {
        int create_error;
        bool written_in_place;
    };
    const std::vector<Case> cases = {
        {ENOSPC, false}, {EROFS, false}, {EMFILE, false}, {EIO, false}, {EACCES, true}, {EPERM, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::error_code(c.create_error, std::generic_category()).message());
        const fs::path path = write("config.toml", "old = 1\n");
        // Counts how often the configuration itself is opened. It is declared inside the loop, so
        // each case starts from zero.
        int opened_in_place = 0;
        // Takes the place of the real opening of files, so that a full disk or a refused folder
        // can be tested without making one. A path other than the configuration's must be the
        // temporary file, and opening it fails with the errno of the case.
        const auto opener = [&](const fs::path& p, const char* mode) -> std::FILE* {
            if (p != path) {
                // errno has to be set before the null pointer is returned, since the reason for a
                // failed open is taken from it. The expected message below is the text of this
                // same number.
                errno = c.create_error;
                return nullptr;
            }
            ++opened_in_place;
            // Really opens the file, in the mode asked for, so that the cases written in place can
            // be checked by reading the file back.
            return std::fopen(p.string().c_str(), mode);
        };
        // Returns the text of an error, or nothing when the new text was written.
        const auto err = tessmoor::replace_file_text(path, "new = 2\n", opener);
        if (c.written_in_place) {
            EXPECT_FALSE(err) << *err;
            EXPECT_EQ(read(path), "new = 2\n");
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(*err, std::error_code(c.create_error, std::generic_category()).message());
            // The content check alone would not tell the whole story. Opening a file for writing
            // normally empties it at once, so on a full disk the old settings would be gone before
            // the first byte was written. The file must not be opened at all in these cases.
            EXPECT_EQ(opened_in_place, 0) << "the file was opened for writing in place";
            EXPECT_EQ(read(path), "old = 1\n");
        }
    }
}

// A configuration may be a link to a file kept elsewhere. Renaming a finished temporary file onto
// the link would put an ordinary file in its place and leave the real one with the old text. The
// save therefore has to reach the file the link points to.
TEST_F(ConfigFiles, SavingThroughALinkKeepsTheLink) {
    Config c;
    c.broker.base_url = "first";
    const fs::path real = dir_ / "real.toml";
    const fs::path link = dir_ / "link.toml";
    ASSERT_TRUE(tessmoor::save_config(c, real).has_value());
    fs::create_symlink(real, link);
    c.broker.base_url = "second";
    ASSERT_TRUE(tessmoor::save_config(c, link).has_value());
    EXPECT_TRUE(fs::is_symlink(link));
    // Loaded through the real path, not through the link. Together with the check above, this
    // shows that the new text arrived in the file pointed to and that the link was not replaced.
    EXPECT_EQ(tessmoor::load_config(real)->broker.base_url, "second");
}

// Fixes the order in which the environment decides where the configuration is kept: APPDATA, then
// XDG_CONFIG_HOME, then HOME. The same order holds on each platform the test runs on, since it
// sets the variables itself.
TEST(ConfigPath, FollowsAppDataThenXdgThenHome) {
    struct Case {
        // A nullopt removes the variable for the length of the case; it does not mean that the
        // value found on the machine is kept.
        std::optional<std::string> appdata, xdg, home;
        std::optional<std::string> expected;  // nullopt: no folder can be found
    };
    // An empty APPDATA counts as absent, so the second and third rows give the same path. An
    // XDG_CONFIG_HOME that is not an absolute path is passed over in favour of HOME. The first two
    // folders get tessmoor/config.toml directly, while HOME has .config put in between.
    const std::vector<Case> cases = {
        {"/a", "/x", "/h", "/a/tessmoor/config.toml"},
        {std::nullopt, "/x", "/h", "/x/tessmoor/config.toml"},
        {"", "/x", "/h", "/x/tessmoor/config.toml"},
        {std::nullopt, std::nullopt, "/h", "/h/.config/tessmoor/config.toml"},
        {std::nullopt, "relative", "/h", "/h/.config/tessmoor/config.toml"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // All three variables are set in each round, or a value from the machine running the test
        // could decide the result. The objects live until the end of the round and then put the
        // old values back, so the next case does not start from the values of this one.
        EnvOverride a("APPDATA", c.appdata), x("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
        const auto p = tessmoor::config_path();
        if (c.expected) {
            ASSERT_TRUE(p.has_value());
            EXPECT_EQ(p->string(), *c.expected);
        } else {
            ASSERT_FALSE(p.has_value());
            // The message speaks of APPDATA even though here none of the three variables is set.
            EXPECT_EQ(p.error().message(), "config error: Cannot determine APPDATA directory");
            // Loading and saving without a path pass the same failure on.
            EXPECT_EQ(tessmoor::load_config(std::nullopt).error(), p.error());
            EXPECT_EQ(tessmoor::save_config(Config{}, std::nullopt).error(), p.error());
        }
    }
}

// Saves and loads without naming a file and expects both to meet in the same place. If the two
// sides worked out the place differently, a saved configuration would not be found at the next
// start.
TEST_F(ConfigFiles, WithoutAPathBothSidesUseTheDefaultLocation) {
    // Setting APPDATA is enough, because it is asked before the other two. It also keeps the test
    // inside its own folder and away from the real configuration of whoever runs it.
    EnvOverride a("APPDATA", dir_.string());
    Config c;
    c.broker.base_url = "default-place";
    // An empty path has to mean the same as no path. The load below passes nullopt instead, so
    // both spellings are covered. The tessmoor folder does not exist yet and is made by this save.
    ASSERT_TRUE(tessmoor::save_config(c, fs::path()).has_value());
    EXPECT_TRUE(fs::exists(dir_ / "tessmoor" / "config.toml"));
    const auto loaded = tessmoor::load_config(std::nullopt);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->broker.base_url, "default-place");
}

}  // namespace

#ifdef TESSMOOR_SOURCE_DIR
// The committed example is what a trader copies: it must load, and show exactly the defaults.
TEST(ConfigExample, LoadsWithEveryDefault) {
    // By the comment in build_paths.hpp, the macro is defined as a call to source_dir(), so the
    // path of the source tree is not part of this test's object file.
    const auto loaded = tessmoor::load_config(fs::path(TESSMOOR_SOURCE_DIR) / "config.example.toml");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    Config expected;
    // The address is the one setting copied from the example, as a default Config has none.
    // Everything else must equal the defaults, so a default changed in the program but not in the
    // example makes this test fail, and the other way round.
    expected.broker.base_url = loaded->broker.base_url;
    EXPECT_EQ(*loaded, expected);
}

// Saving the example back unchanged leaves every byte, its commented [risk] and [watchlist] examples
// included; a changed deadline is the one line added.
TEST(ConfigExample, SavedBackKeepsEveryCommentAndChangesOnlyWhatChanged) {
    // The committed example is only read here. All edits are made on text in memory, so the test
    // leaves the source tree unchanged.
    const fs::path example = fs::path(TESSMOOR_SOURCE_DIR) / "config.example.toml";
    // Opened as binary because the comparison is byte for byte. In text mode Windows would turn CR
    // LF into LF, and the line ends could not be checked.
    std::ifstream in(example, std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them C++ reads this line
    // as the declaration of a function.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto loaded = tessmoor::load_config(example);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    auto same = tessmoor::config_text_over(text, *loaded);
    ASSERT_TRUE(same.has_value()) << same.error().message();
    EXPECT_EQ(*same, text);

    // The one change made before the second text. It is worked out over the same original `text`,
    // not over the result above.
    loaded->broker.request_timeout_s = 5;
    auto changed = tessmoor::config_text_over(text, *loaded);
    ASSERT_TRUE(changed.has_value()) << changed.error().message();
    // The line ends are the file's (a checkout may have made them CR LF).
    const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    // Includes the line end, so that adding its length to the position found leads to the start of
    // the next line.
    const std::string base_url = "base_url = \"https://dxtrade.example.com\"" + eol;
    std::string expected = text;
    // Stops the test if the address in the example has changed. Without it, npos plus the length
    // below would wrap round to a small number, and the line would be inserted in the middle of
    // some other text.
    ASSERT_NE(expected.find(base_url), std::string::npos);
    // The new key is expected directly below base_url, inside [broker], with the line end the file
    // already uses.
    expected.insert(expected.find(base_url) + base_url.size(), "request_timeout_s = 5" + eol);
    EXPECT_EQ(*changed, expected);

    // The first symbol watched adds the table at the end, after the hotkeys; the commented example
    // stays as it is.
    loaded->broker.request_timeout_s = tessmoor::kDefaultRequestTimeoutS;
    // The timeout was put back to its default just before, and the text is again worked out over
    // the original. The watchlist is therefore the only difference left, and no timeout line may
    // appear.
    loaded->watchlist.symbols = {"EURUSD"};
    auto watching = tessmoor::config_text_over(text, *loaded);
    ASSERT_TRUE(watching.has_value()) << watching.error().message();
    // A blank line, the header and the list are added behind the last line, all with the file's
    // own line ends. The text before them must be the original, unchanged.
    EXPECT_EQ(*watching, text + eol + "[watchlist]" + eol + "symbols = [\"EURUSD\"]" + eol);
}
#endif

namespace {

// Writing back some keys over a file another program changed since it was read: only the owned
// keys change, and an owned key the other program changed too is left as the file has it.
TEST(ConfigKeysWriteBack, WritesOnlyItsOwnKeysOverTheFileAsItIsNow) {
    // The file as it was when the program read it. It is the common starting point for two sets of
    // changes: those made to the file from outside and those made in the program. It has a comment
    // behind some values, so that a rewritten value can be seen to keep it.
    const std::string read_text =
        "# my settings\n"
        "[broker]\n"
        "base_url = \"https://dxtrade.example.com\"\n"
        "gateway_address = \"127.0.0.1:4002\"   # kept for when I use IBKR\n"
        "client_id = 7\n"
        "\n"
        "[account]\n"
        "id = \"ACC-1\"\n"
        "\n"
        "[tui]\n"
        "debug_log = \"/tmp/t.log\"\n"
        "\n"
        "[risk]\n"
        "max_order_quantity = 100.0\n"
        "\n"
        "[watchlist]\n"
        "symbols = [\"EURUSD\"]  # majors\n"
        "\n"
        "[[hotkeys]]\n"
        "key = \"F5\"\n"
        "action = \"limit_buy\"\n"
        "quantity = 1.0\n";
    // The second argument is the name used for the file in error messages; no file of that name is
    // opened here.
    const auto read = tessmoor::parse_config(read_text, "c.toml");
    ASSERT_TRUE(read.has_value()) << read.error().message();
    // Makes a variant of a text by replacing the first place where each `from` occurs, one pair
    // after the other, each working on the result of the one before. It reports a text that is not
    // found, since a mistyped edit would otherwise leave the text as it was and let a case pass
    // without testing its change. ADD_FAILURE is used because ASSERT cannot stand in a function
    // that returns a value.
    const auto replaced = [](std::string text, const std::vector<std::pair<std::string, std::string>>& edits) {
        for (const auto& [from, to] : edits) {
            const auto at = text.find(from);
            if (at == std::string::npos) ADD_FAILURE() << "no " << from;
            if (at != std::string::npos) text.replace(at, from.size(), to);
        }
        return text;
    };
    // What another program did to the file meanwhile: a tighter limit, a hotkey, a comment, a key.
    const std::string edited = replaced(read_text, {{"max_order_quantity = 100.0", "max_order_quantity = 10"},
                                                    {"quantity = 1.0", "quantity = 3.0"},
                                                    {"client_id = 7\n", "client_id = 7\nauto_reconnect = true\n"},
                                                    {"# my settings", "# my settings, edited"}});
    // The three configurations below are copies of what was read, each with the program's own
    // changes: a symbol added, two values replaced, and one value removed.
    Config watching = *read;
    watching.watchlist.symbols.push_back("AAPL");
    Config moved = *read;
    moved.broker.base_url = "https://new.example";
    moved.account.id = "ACC-2";
    Config no_log = *read;
    no_log.tui.debug_log.reset();

    // A write-back compares three states: what was read, what is on disk now, and what the program
    // wants to store. What was read is the same for all cases, so only the other two are given
    // here, with the keys the program may write.
    struct Case {
        const char* name;
        std::string on_disk;
        Config config;
        // The keys the program owns for this write, named as table and key. A difference in any
        // other key is ignored, even when `config` holds another value for it.
        std::vector<std::string> keys;
        std::string expected;
        // The owned keys that were left as the file has them. This is part of a successful result,
        // not an error, because the other owned keys are still written.
        std::vector<std::string> conflicts;
    };
    const std::string with_aapl = "symbols = [\"EURUSD\", \"AAPL\"]  # majors";
    // For an owned key the rule can be followed with the watchlist, read as [EURUSD] and wanted as
    // [EURUSD, AAPL]. If the disk still has [EURUSD], the new list is written. If it has [GBPUSD],
    // the file keeps that and the key is a conflict. If it already has [EURUSD, AAPL], there is
    // nothing to write and no conflict. Removing a key follows the same three ways.
    const std::vector<Case> cases = {
        {"watchlist over outside edits",
         edited,
         watching,
         {"watchlist.symbols"},
         replaced(edited, {{"symbols = [\"EURUSD\"]  # majors", with_aapl}}),
         {}},
        {"watchlist changed outside too",
         replaced(edited, {{"[\"EURUSD\"]", "[\"GBPUSD\"]"}}),
         watching,
         {"watchlist.symbols"},
         replaced(edited, {{"[\"EURUSD\"]", "[\"GBPUSD\"]"}}),
         {"watchlist.symbols"}},
        {"watchlist changed outside to the same",
         replaced(edited, {{"[\"EURUSD\"]", "[\"EURUSD\", \"AAPL\"]"}}),
         watching,
         {"watchlist.symbols"},
         replaced(edited, {{"[\"EURUSD\"]", "[\"EURUSD\", \"AAPL\"]"}}),
         {}},
        {"a key not owned is never written",
         edited,
         moved,
         {"broker.base_url"},
         replaced(edited, {{"https://dxtrade.example.com", "https://new.example"}}),
         {}},
        {"one owned key conflicts, the other is written",
         replaced(edited, {{"ACC-1", "ACC-9"}}),
         moved,
         {"broker.base_url", "account.id"},
         replaced(edited, {{"https://dxtrade.example.com", "https://new.example"}, {"ACC-1", "ACC-9"}}),
         {"account.id"}},
        {"an owned key removed",
         edited,
         no_log,
         {"tui.debug_log"},
         replaced(edited, {{"debug_log = \"/tmp/t.log\"\n", ""}}),
         {}},
        {"an owned key removed outside and here",
         replaced(edited, {{"debug_log = \"/tmp/t.log\"\n", ""}}),
         no_log,
         {"tui.debug_log"},
         replaced(edited, {{"debug_log = \"/tmp/t.log\"\n", ""}}),
         {}},
        {"an owned key removed here, changed outside",
         replaced(edited, {{"/tmp/t.log", "/tmp/other.log"}}),
         no_log,
         {"tui.debug_log"},
         replaced(edited, {{"/tmp/t.log", "/tmp/other.log"}}),
         {"tui.debug_log"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The text now on disk comes first, then the configuration read earlier, then the wanted
        // one. Exchanging the last two would make the program's changes look like the old state.
        const auto written = tessmoor::config_keys_over(c.on_disk, *read, c.config, c.keys, "c.toml");
        ASSERT_TRUE(written.has_value()) << written.error().message();
        // Compares the whole text, so the outside edits (the tighter limit, the hotkey's quantity,
        // auto_reconnect and the comment) must all still be there beside the written key.
        EXPECT_EQ(written->text, c.expected);
        EXPECT_EQ(written->conflicts, c.conflicts);
    }

    // A file that no longer reads is not written over; its fault is the error.
    const auto broken = tessmoor::config_keys_over("[broker\n", *read, watching, {"watchlist.symbols"}, "c.toml");
    // Without a readable file there is nothing to compare the owned keys with. The call has to
    // fail as a whole instead of returning a text made from the configuration alone.
    ASSERT_FALSE(broken.has_value());
    EXPECT_NE(broken.error().message().find("Failed to parse c.toml"), std::string::npos);
}

// Checks the two small helpers around a write-back: the list of keys in which two configurations
// differ, and the sentence that reports the keys not saved.
TEST(ConfigKeysWriteBack, ChangedKeysNameWhatDiffers) {
    Config a;
    a.broker.base_url = "u";
    Config b = a;
    // Two equal configurations give an empty list, so there would be nothing to write back.
    EXPECT_EQ(tessmoor::changed_keys(a, b), std::vector<std::string>{});
    b.broker.gateway_address = "h:1";
    b.account.allow_live = true;
    b.watchlist.symbols = {"X"};
    b.hotkeys.clear();  // never a key of its own
    // Three names for four differences: the cleared hotkeys are not listed. The names have the
    // same form as the owned keys given to a write-back.
    EXPECT_EQ(tessmoor::changed_keys(a, b),
              (std::vector<std::string>{"broker.gateway_address", "account.allow_live", "watchlist.symbols"}));
    // The keys are joined with a comma and a space in the order they are given, here with the
    // watchlist before the account.
    EXPECT_EQ(tessmoor::conflict_text({"watchlist.symbols", "account.id"}),
              "the file changed since it was read — not saved: watchlist.symbols, account.id");
}

using ConfigKeysWriteBackFiles = tessmoor::testing::TempDirTest;

// Follows one file through three saves: while it does not exist, after it was edited from outside,
// and after it was damaged. Each save has to go by what is on disk at that moment, not by what the
// program remembers.
TEST_F(ConfigKeysWriteBackFiles, SaveReReadsTheFileAndLeavesABrokenOneAlone) {
    const fs::path path = dir_ / "c.toml";
    Config read;
    read.broker.base_url = "https://dx.example";
    Config config = read;
    config.watchlist.symbols = {"EURUSD"};
    // No file yet: the whole configuration is written.
    auto saved = tessmoor::save_config_keys(read, config, {"watchlist.symbols"}, path);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    // The result holds the keys in conflict. It is empty here, as there was no file that could
    // disagree.
    EXPECT_TRUE(saved->empty());
    auto loaded = tessmoor::load_config(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    // The whole configuration arrives in the new file, including the base_url that is not among
    // the owned keys. Writing just the watchlist would leave a file without a base_url, which
    // cannot be loaded.
    EXPECT_EQ(*loaded, config);

    // Edited outside, then written back: the edit stays.
    { std::ofstream(path, std::ios::app) << "[risk]\nmax_order_quantity = 10 # tight\n"; }
    // Built from `config`, which is what the first save wrote. It knows nothing of the [risk]
    // table that has just been added to the file.
    Config more = config;
    more.watchlist.symbols.push_back("AAPL");
    // `config` is passed as the state last read, so the list on disk still matches it and the new
    // symbol can be written without a conflict.
    saved = tessmoor::save_config_keys(config, more, {"watchlist.symbols"}, path);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    std::ifstream in(path);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    // The limit is found with its spelling and its comment, so the added table was kept as text.
    // Writing `more` out whole would have lost it, since no limit is set there.
    EXPECT_NE(text.find("max_order_quantity = 10 # tight"), std::string::npos) << text;
    EXPECT_NE(text.find("[\"EURUSD\", \"AAPL\"]"), std::string::npos) << text;

    { std::ofstream(path) << "[broker\n"; }
    // The file now holds a table header without its closing bracket, so it cannot be read and the
    // save must fail.
    EXPECT_FALSE(tessmoor::save_config_keys(more, config, {"watchlist.symbols"}, path).has_value());
    std::ifstream again(path);
    // The damaged file keeps its content. Whoever was editing it can finish the work, where
    // writing over it would have thrown that work away.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "[broker\n");
}

// An invisible format character in a symbol would make the watchlist, the file and every message
// show a symbol other than the one asked of the broker: U+202E turns the rest of the line around.
// Such a symbol is refused where it is read, where it is written, and named escaped.
TEST_F(ConfigFiles, AWatchlistSymbolWithAFormatCharacterIsRefused) {
    struct Case {
        const char* toml_escape;  // as written in the file
        const char* utf8;         // the same character as a stored symbol holds it
        const char* shown;        // how the message names it
    };
    const std::vector<Case> refused = {
        {"\\u200E", "\u200E", "\\u{200e}"},          {"\\u200F", "\u200F", "\\u{200f}"},
        {"\\u202A", "\u202A", "\\u{202a}"},          {"\\u202D", "\u202D", "\\u{202d}"},
        {"\\u202E", "\u202E", "\\u{202e}"},          {"\\u2066", "\u2066", "\\u{2066}"},
        {"\\u2069", "\u2069", "\\u{2069}"},          {"\\u200B", "\u200B", "\\u{200b}"},
        {"\\u200D", "\u200D", "\\u{200d}"},          {"\\u2060", "\u2060", "\\u{2060}"},
        {"\\uFEFF", "\uFEFF", "\\u{feff}"},          {"\\u00AD", "\u00AD", "\\u{ad}"},
        {"\\U000E0041", "\U000E0041", "\\u{e0041}"},
    };
    const std::string broker = "[broker]\nbase_url = \"https://dx.example\"\n";
    for (const Case& c : refused) {
        SCOPED_TRACE(c.toml_escape);
        // The character stands between two letters, so it has to be found inside a symbol and not
        // just at its ends.
        const std::string shown = "entry 1, \"A" + std::string(c.shown) + "B\", holds an invisible format character";
        const fs::path path =
            write("case.toml", broker + "[watchlist]\nsymbols = [\"A" + std::string(c.toml_escape) + "B\"]\n");
        const auto loaded = tessmoor::load_config(path);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_NE(loaded.error().message().find("invalid value for `watchlist.symbols`: " + shown), std::string::npos)
            << loaded.error().message();

        Config config;
        config.broker.base_url = "u";
        // The same character as a symbol already in memory, for instance one that did not come
        // from a file. It is put second here, so the message has to say entry 2 where the load
        // above says entry 1.
        config.watchlist.symbols = {"AAPL", "A" + std::string(c.utf8) + "B"};
        const auto fresh = tessmoor::config_text(config);
        ASSERT_FALSE(fresh.has_value());
        EXPECT_NE(fresh.error().message().find("entry 2, \"A" + std::string(c.shown) + "B\", holds an invisible"),
                  std::string::npos)
            << fresh.error().message();
        // The check of a single symbol gives just the reason. The entry number and the quoted
        // symbol are added by the callers that know the list.
        EXPECT_EQ(tessmoor::watchlist_symbol_fault("A" + std::string(c.utf8) + "B"),
                  "holds an invisible format character");
    }
    // Their visible neighbours and letters beyond ASCII stay symbols.
    for (const char* kept : {"A\u2010B", "A\u2011B", "A\u2070B", "\u00C4PFEL", "\u30C8\u30E8\u30BF", "A\U0001F600"}) {
        SCOPED_TRACE(kept);
        // No value means no fault. Several of these lie close to the refused characters: U+2010
        // comes right after U+200F, and U+2070 shortly after U+2069. A refused range drawn one
        // step too wide at U+200F would therefore fail here, and so would a rule that refused
        // everything beyond ASCII.
        EXPECT_EQ(tessmoor::watchlist_symbol_fault(kept), std::nullopt);
    }
}

}  // namespace
