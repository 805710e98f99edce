// The configuration file: reading it strictly (a wrong type or a duplicate key fails the whole
// file, unknown keys are ignored), writing it (a new file in a fixed key order; over an existing
// file only the values that changed), and its default location.
#include "tessmoor/config.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <toml++/toml.h>

#include "tessmoor/diag.hpp"
#include "tessmoor/platform.hpp"

namespace tessmoor {

namespace fs = std::filesystem;

std::vector<HotkeyBinding> default_hotkeys() {
    return {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},
        {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},
        {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
        {"F9", "cancel_all", std::nullopt, std::nullopt},
        {"F12", "flatten", std::nullopt, std::nullopt},
        {"F2", "toggle_arm", std::nullopt, std::nullopt},
    };
}

const char* broker_type_name(BrokerType type) {
    switch (type) {
        case BrokerType::DxTrade: return "dxtrade";
        case BrokerType::Ibkr: return "ibkr";
    }
    return "dxtrade";
}

namespace {

std::string env_value(const char* name) {
    return platform::env(name).value_or(std::string());
}

std::string text_of(std::string_view s) {
    return std::string(s);
}
template <typename T>
requires std::is_arithmetic_v<T> std::string text_of(T v) {
    return std::to_string(v);
}

// Fills each "{}" of `pattern` with the next argument, in order.
template <typename... Args>
std::string fill(std::string_view pattern, const Args&... args) {
    const std::string parts[] = {text_of(args)...};
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next < sizeof...(Args)) {
            out += parts[next++];
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

std::string hex(unsigned long value, int width) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out(static_cast<std::size_t>(width), '0');
    for (int i = width - 1; i >= 0 && value; --i, value >>= 4) out[static_cast<std::size_t>(i)] = digits[value & 0xF];
    return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

// A mismatch between the file and the records; carries the text that follows "Failed to parse {path}: ".
struct SchemaError {
    std::string text;
};

std::string where(const toml::node& node) {
    const auto& src = node.source();
    if (src.begin.line == 0) return {};
    return " at line " + std::to_string(src.begin.line) + ", column " + std::to_string(src.begin.column);
}

const char* type_word(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a float";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date-time";
        case toml::node_type::none: break;
    }
    return "nothing";
}

[[noreturn]] void wrong_type(const std::string& key, const toml::node& node, std::string_view expected) {
    throw SchemaError{
        fill("invalid type for `{}`: expected {}, found {}{}", key, expected, type_word(node), where(node))};
}

std::string in_table(const toml::node& table) {
    const auto& src = table.source();
    if (src.begin.line == 0) return {};
    return " in the table at line " + std::to_string(src.begin.line);
}

std::string join_key(const std::string& table, std::string_view key) {
    return table.empty() ? std::string(key) : table + "." + std::string(key);
}

const toml::table* optional_table(const toml::table& parent, std::string_view key, const std::string& prefix) {
    const toml::node* node = parent.get(key);
    if (!node) return nullptr;
    if (const auto* t = node->as_table()) return t;
    wrong_type(join_key(prefix, key), *node, "a table");
}

std::optional<std::string> optional_string(const toml::table& t, std::string_view key, const std::string& prefix) {
    const toml::node* node = t.get(key);
    if (!node) return std::nullopt;
    if (const auto* s = node->as_string()) return s->get();
    wrong_type(join_key(prefix, key), *node, "a string");
}

std::string required_string(const toml::table& t, std::string_view key, const std::string& prefix,
                            const toml::node& owner) {
    auto value = optional_string(t, key, prefix);
    if (!value) throw SchemaError{fill("missing key `{}`{}", join_key(prefix, key), in_table(owner))};
    return *std::move(value);
}

std::optional<bool> optional_bool(const toml::table& t, std::string_view key, const std::string& prefix) {
    const toml::node* node = t.get(key);
    if (!node) return std::nullopt;
    if (const auto* b = node->as_boolean()) return b->get();
    wrong_type(join_key(prefix, key), *node, "a boolean");
}

// An integer within [lo, hi]; values outside are rejected rather than cut down to size.
std::optional<std::int64_t> optional_integer(const toml::table& t, std::string_view key, const std::string& prefix,
                                             std::int64_t lo, std::int64_t hi, std::string_view expected) {
    const toml::node* node = t.get(key);
    if (!node) return std::nullopt;
    const auto* i = node->as_integer();
    if (!i) wrong_type(join_key(prefix, key), *node, expected);
    const std::int64_t v = i->get();
    if (v < lo || v > hi) {
        throw SchemaError{fill("invalid value for `{}`: {} is out of range for {}{}", join_key(prefix, key), v,
                               expected, where(*node))};
    }
    return v;
}

// A float; an integer in the file is accepted ("quantity = 1").
std::optional<double> optional_number(const toml::table& t, std::string_view key, const std::string& prefix) {
    const toml::node* node = t.get(key);
    if (!node) return std::nullopt;
    if (const auto* f = node->as_floating_point()) {
        // TOML allows nan and inf; a quantity or price offset of either would reach the broker as
        // null.
        if (!std::isfinite(f->get()))
            throw SchemaError{fill("invalid value for `{}`: {} is not a finite number{}", join_key(prefix, key),
                                   f->get() != f->get() ? "nan" : (f->get() > 0 ? "inf" : "-inf"), where(*node))};
        return f->get();
    }
    if (const auto* i = node->as_integer()) return static_cast<double>(i->get());
    wrong_type(join_key(prefix, key), *node, "a number");
}

std::string float_text(double v);

// Whole seconds from 1 to 300. A fraction or a text is refused as a value, not only as a type, so
// that the message says what is wanted: 0 would fail every request at once, and a deadline of
// many minutes would leave the trader looking at an order nobody can account for.
std::optional<std::uint32_t> request_timeout(const toml::table& t) {
    const toml::node* node = t.get("request_timeout_s");
    if (!node) return std::nullopt;
    std::string found;
    if (const auto* i = node->as_integer()) {
        if (i->get() >= 1 && i->get() <= kMaxRequestTimeoutS) return static_cast<std::uint32_t>(i->get());
        found = std::to_string(i->get());
    } else if (const auto* f = node->as_floating_point()) {
        found = float_text(f->get());
    } else {
        found = type_word(*node);
    }
    throw SchemaError{
        fill("invalid value for `broker.request_timeout_s`: expected a whole number of seconds from 1 "
             "to {}, found {}{}",
             kMaxRequestTimeoutS, found, where(*node))};
}

// The program and its arguments, each a string; the program's name not empty.
std::optional<std::vector<std::string>> login_command(const toml::table& t) {
    const toml::node* node = t.get("login_command");
    if (!node) return std::nullopt;
    const auto* words = node->as_array();
    if (!words)
        wrong_type("broker.login_command", *node,
                   "an array of strings, the program and its arguments (e.g. [\"pass\", \"show\", \"dxtrade\"])");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < words->size(); ++i) {
        const toml::node& word = *words->get(i);
        const auto* s = word.as_string();
        if (!s) wrong_type(fill("broker.login_command[{}]", i), word, "a string");
        out.push_back(s->get());
    }
    if (out.empty() || out.front().empty())
        throw SchemaError{
            fill("invalid value for `broker.login_command`: expected the program and its arguments, "
                 "found {}{}",
                 std::string_view(out.empty() ? "an empty array" : "an empty program name"), where(*node))};
    return out;
}

BrokerConfig read_broker(const toml::table& root) {
    const toml::table* t = optional_table(root, "broker", "");
    if (!t) throw SchemaError{"missing table `[broker]`"};
    BrokerConfig b;
    if (auto type = optional_string(*t, "broker_type", "broker")) {
        if (*type == "dxtrade") {
            b.broker_type = BrokerType::DxTrade;
        } else if (*type == "ibkr") {
            b.broker_type = BrokerType::Ibkr;
        } else {
            throw SchemaError{fill("unknown `broker.broker_type` \"{}\"{}: expected \"dxtrade\" or \"ibkr\"", *type,
                                   where(*t->get("broker_type")))};
        }
    }
    b.base_url = required_string(*t, "base_url", "broker", *t);
    b.gateway_address = optional_string(*t, "gateway_address", "broker");
    if (auto id = optional_integer(*t, "client_id", "broker", std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int32_t>::max(), "a 32-bit signed integer")) {
        b.client_id = static_cast<std::int32_t>(*id);
    }
    if (auto again = optional_bool(*t, "auto_reconnect", "broker")) b.auto_reconnect = *again;
    if (auto timeout = request_timeout(*t)) b.request_timeout_s = *timeout;
    b.login_command = login_command(*t);
    b.username = optional_string(*t, "username", "broker");
    b.password = optional_string(*t, "password", "broker");
    return b;
}

AccountConfig read_account(const toml::table& root) {
    AccountConfig a;
    const toml::table* t = optional_table(root, "account", "");
    if (!t) return a;
    a.id = optional_string(*t, "id", "account");
    if (auto live = optional_bool(*t, "allow_live", "account")) a.allow_live = *live;
    return a;
}

TuiConfig read_tui(const toml::table& root) {
    TuiConfig c;
    const toml::table* t = optional_table(root, "tui", "");
    if (!t) return c;
    // 0 would spin the loop without waiting for keys; past a minute the screen would look frozen.
    if (auto ms = optional_integer(*t, "refresh_ms", "tui", 1, 60'000, "a refresh period of 1 to 60000 ms")) {
        c.refresh_ms = static_cast<std::uint64_t>(*ms);
    }
    c.debug_log = optional_string(*t, "debug_log", "tui");
    if (auto disarmed = optional_bool(*t, "start_disarmed", "tui")) c.start_disarmed = *disarmed;
    return c;
}

// A limit: a finite number above zero. Zero or a negative limit would refuse every order (or none)
// without saying why, so the file is refused instead.
std::optional<double> positive_number(const toml::table& t, std::string_view key, const std::string& prefix) {
    auto value = optional_number(t, key, prefix);
    if (value && !(*value > 0)) {
        throw SchemaError{fill("invalid value for `{}`: {} is not a limit above zero{}", join_key(prefix, key),
                               float_text(*value), where(*t.get(key)))};
    }
    return value;
}

RiskConfig read_risk(const toml::table& root) {
    RiskConfig r;
    const toml::table* t = optional_table(root, "risk", "");
    if (!t) return r;
    r.max_order_quantity = positive_number(*t, "max_order_quantity", "risk");
    r.max_order_value = positive_number(*t, "max_order_value", "risk");
    r.max_position = positive_number(*t, "max_position", "risk");
    r.daily_loss_limit = positive_number(*t, "daily_loss_limit", "risk");
    r.confirm_above_value = positive_number(*t, "confirm_above_value", "risk");
    r.confirm_limit_through_pct = positive_number(*t, "confirm_limit_through_pct", "risk");
    constexpr std::int64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
    if (auto n = optional_integer(*t, "max_orders_per_minute", "risk", 1, kMaxCount, "a whole number above zero"))
        r.max_orders_per_minute = static_cast<std::uint32_t>(*n);
    if (auto ms = optional_integer(*t, "max_quote_age_ms", "risk", 1, kMaxCount, "a whole number of ms above zero"))
        r.max_quote_age_ms = static_cast<std::uint32_t>(*ms);
    return r;
}

// A bracket binding must size and place its orders unambiguously: a stop at a distance above zero,
// and either a quantity above zero or a sum at risk (which needs the stop's distance to size by).
void check_bracket_binding(const HotkeyBinding& h, const std::string& prefix) {
    const bool bracket = h.stop_offset || h.target_offset || h.risk;
    if (!bracket) return;
    const auto refuse = [&](std::string_view key, const std::string& why) {
        throw SchemaError{"invalid value for `" + join_key(prefix, key) + "`: " + why};
    };
    const std::string_view first = h.risk ? "risk" : h.stop_offset ? "stop_offset" : "target_offset";
    if (h.action != "limit_buy" && h.action != "limit_sell")
        refuse(first, "only limit_buy and limit_sell bindings take stop_offset, target_offset and risk (action is " +
                          h.action + ")");
    const auto positive = [&](std::string_view key, const std::optional<double>& v) {
        if (v && !(*v > 0.0)) refuse(key, float_text(*v) + " is not above zero");
    };
    positive("stop_offset", h.stop_offset);
    positive("target_offset", h.target_offset);
    positive("risk", h.risk);
    positive("quantity", h.quantity);
    if (!h.stop_offset) refuse(first, "needs stop_offset, the stop's distance from the entry");
    if (h.risk && h.quantity) refuse("risk", "give quantity or risk, not both");
}

std::vector<HotkeyBinding> read_hotkeys(const toml::table& root) {
    const toml::node* node = root.get("hotkeys");
    // No key at all means the defaults; an empty array means no hotkeys.
    if (!node) return default_hotkeys();
    const auto* arr = node->as_array();
    if (!arr) wrong_type("hotkeys", *node, "an array of tables");
    std::vector<HotkeyBinding> out;
    out.reserve(arr->size());
    for (std::size_t i = 0; i < arr->size(); ++i) {
        const std::string prefix = fill("hotkeys[{}]", i);
        const toml::node& item = *arr->get(i);
        const auto* t = item.as_table();
        if (!t) wrong_type(prefix, item, "a table");
        HotkeyBinding h;
        h.key = required_string(*t, "key", prefix, item);
        h.action = required_string(*t, "action", prefix, item);
        h.quantity = optional_number(*t, "quantity", prefix);
        h.price_offset = optional_number(*t, "price_offset", prefix);
        h.stop_offset = optional_number(*t, "stop_offset", prefix);
        h.target_offset = optional_number(*t, "target_offset", prefix);
        h.risk = optional_number(*t, "risk", prefix);
        check_bracket_binding(h, prefix);
        out.push_back(std::move(h));
    }
    return out;
}

// The code points of `text`, which is valid UTF-8.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t value = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(value);
        i += length;
    }
    return out;
}

bool is_whitespace(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// What keeps `symbol` out of the watchlist, or nothing. A symbol is asked of the broker as it is
// written: a space or an invisible character in it would only ever show "no quote", and the
// panel has room for kMaxWatchlistSymbolLength characters.
std::optional<std::string> symbol_fault(std::string_view symbol) {
    if (!valid_utf8(symbol)) return "is not valid UTF-8";
    if (symbol.empty()) return "is empty";
    const std::vector<char32_t> chars = code_points(symbol);
    if (chars.size() > kMaxWatchlistSymbolLength)
        return fill("is longer than {} characters", kMaxWatchlistSymbolLength);
    if (std::any_of(chars.begin(), chars.end(), is_whitespace)) return "holds whitespace";
    if (std::any_of(chars.begin(), chars.end(), is_control)) return "holds a control character";
    if (std::any_of(chars.begin(), chars.end(), is_format_character)) return "holds an invisible format character";
    return std::nullopt;
}

// "entry 2, \"AA PL\"": the entry by its place in the list (from 1) and its text, escaped so that
// no control character reaches the screen.
std::string symbol_entry(std::size_t index, std::string_view symbol) {
    return fill("entry {}, {},", index + 1, tessmoor::quoted(symbol));
}

[[noreturn]] void invalid_symbols(const std::string& why, std::string_view place = {}) {
    throw SchemaError{fill("invalid value for `watchlist.symbols`: {}{}", why, place)};
}

// The watched symbols in the file's order, each kept once where it first stands.
WatchlistConfig read_watchlist(const toml::table& root) {
    WatchlistConfig w;
    const toml::table* t = optional_table(root, "watchlist", "");
    if (!t) return w;
    const toml::node* node = t->get("symbols");
    if (!node) return w;
    const auto* list = node->as_array();
    if (!list)
        invalid_symbols(fill("expected an array of symbols (e.g. [\"EURUSD\", \"AAPL\"]), found {}", type_word(*node)),
                        where(*node));
    for (std::size_t i = 0; i < list->size(); ++i) {
        const toml::node& item = *list->get(i);
        const auto* s = item.as_string();
        if (!s)
            invalid_symbols(fill("entry {} is {}, expected a symbol in quotes", i + 1, type_word(item)), where(item));
        if (auto fault = symbol_fault(s->get())) invalid_symbols(symbol_entry(i, s->get()) + " " + *fault, where(item));
        if (std::find(w.symbols.begin(), w.symbols.end(), s->get()) != w.symbols.end()) continue;
        if (w.symbols.size() == kMaxWatchlistSymbols)
            invalid_symbols(fill("{} is symbol {}: a watchlist holds at most {} different symbols",
                                 symbol_entry(i, s->get()), kMaxWatchlistSymbols + 1, kMaxWatchlistSymbols),
                            where(item));
        w.symbols.push_back(s->get());
    }
    return w;
}

Config read_config(const toml::table& root) {
    Config c;
    if (const toml::node* theme = root.get("theme")) {
        const auto* s = theme->as_string();
        if (!s) wrong_type("theme", *theme, "a string");
        c.theme = s->get();
    }
    c.broker = read_broker(root);
    c.account = read_account(root);
    c.tui = read_tui(root);
    c.hotkeys = read_hotkeys(root);
    c.risk = read_risk(root);
    c.watchlist = read_watchlist(root);
    return c;
}

std::string parse_error_text(const toml::parse_error& e) {
    const auto& pos = e.source().begin;
    if (pos.line == 0) return std::string(e.description());
    return fill("{} at line {}, column {}", e.description(), pos.line, pos.column);
}

// Reads the whole file; the OS error's description on failure.
std::optional<std::string> read_file(const fs::path& path, std::string& text) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return std::make_error_code(std::errc::is_a_directory).message();
    errno = 0;
    std::FILE* f = platform::open_file(path, "rb");
    if (!f) return std::error_code(errno ? errno : EIO, std::generic_category()).message();
    char buf[8192];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed) return std::error_code(err ? err : EIO, std::generic_category()).message();
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Writing

// A TOML basic string. Control characters are escaped, so any text survives the round trip.
std::string quoted(const std::string& key, const std::string& value) {
    // A file with broken UTF-8 cannot be read back, and the program would then refuse to start.
    if (!valid_utf8(value)) throw SchemaError{fill("`{}` is not valid UTF-8", key)};
    std::string out = "\"";
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u" + hex(c, 4);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// The shortest text that reads back as the same double, always in float form ("1.0", not "1").
std::string float_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, res.ptr);
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

// A value as the file holds it.
using Value = std::variant<bool, std::int64_t, double, std::string, std::vector<std::string>>;

// One key of the file as a Config has it.
struct Wanted {
    std::string_view table;  // "" for the top level
    std::string_view key;
    std::optional<Value> value;  // nullopt: the key must not be in the file
    bool is_default = false;     // what the program assumes when the key is absent
    bool in_new_file = false;    // written into a new file even when it is the default
    bool kept_once = false;      // a list read with each text kept once, where it first stands
};

std::string full_key(std::string_view table, std::string_view key) {
    return table.empty() ? std::string(key) : std::string(table) + "." + std::string(key);
}

std::string value_text(const Wanted& w) {
    const Value& v = *w.value;
    if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v)) return float_text(*d);
    if (const auto* words = std::get_if<std::vector<std::string>>(&v)) {
        std::string out = "[";
        for (std::size_t i = 0; i < words->size(); ++i)
            out += (i ? ", " : "") + quoted(fill("{}[{}]", full_key(w.table, w.key), i), (*words)[i]);
        return out + "]";
    }
    return quoted(full_key(w.table, w.key), std::get<std::string>(v));
}

// The tables in the order a new file has them.
constexpr std::string_view kTables[] = {"broker", "account", "tui", "risk", "watchlist"};

// Only a list the next start reads back exactly is written: a symbol the reader refuses would stop
// the program, and one given twice would come back once.
void check_watchlist(const WatchlistConfig& w) {
    for (std::size_t i = 0; i < w.symbols.size(); ++i) {
        const std::string& symbol = w.symbols[i];
        if (auto fault = symbol_fault(symbol)) invalid_symbols(symbol_entry(i, symbol) + " " + *fault);
        if (std::find(w.symbols.begin(), w.symbols.begin() + static_cast<std::ptrdiff_t>(i), symbol) !=
            w.symbols.begin() + static_cast<std::ptrdiff_t>(i))
            invalid_symbols(symbol_entry(i, symbol) + " is given twice");
    }
    if (w.symbols.size() > kMaxWatchlistSymbols)
        invalid_symbols(fill("{} symbols, more than the {} a watchlist holds", w.symbols.size(), kMaxWatchlistSymbols));
}

// Every key the program reads, except the hotkeys, in the order a new file has them.
std::vector<Wanted> wanted_keys(const Config& c) {
    if (c.tui.refresh_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw SchemaError{fill("`tui.refresh_ms` {} does not fit a TOML integer", c.tui.refresh_ms)};
    }
    check_watchlist(c.watchlist);
    const auto text = [](const std::optional<std::string>& s) -> std::optional<Value> {
        if (!s) return std::nullopt;
        return Value(*s);
    };
    const auto number = [](const std::optional<double>& d) -> std::optional<Value> {
        if (!d) return std::nullopt;
        return Value(*d);
    };
    const auto count = [](const auto& n) -> std::optional<Value> {
        if (!n) return std::nullopt;
        return Value(static_cast<std::int64_t>(*n));
    };
    const BrokerConfig& b = c.broker;
    return {
        {"", "theme", text(c.theme)},
        {"broker", "broker_type", Value(std::string(broker_type_name(b.broker_type))),
         b.broker_type == BrokerType::DxTrade, true},
        {"broker", "base_url", Value(b.base_url), false, true},
        {"broker", "gateway_address", text(b.gateway_address)},
        {"broker", "client_id", count(b.client_id)},
        {"broker", "auto_reconnect", Value(b.auto_reconnect), !b.auto_reconnect},
        {"broker", "request_timeout_s", Value(static_cast<std::int64_t>(b.request_timeout_s)),
         b.request_timeout_s == kDefaultRequestTimeoutS},
        {"broker", "login_command", b.login_command ? std::optional<Value>(*b.login_command) : std::nullopt},
        // The login lives in the credential store; a file that still has it loses it here.
        {"broker", "username", std::nullopt},
        {"broker", "password", std::nullopt},
        {"account", "id", text(c.account.id)},
        {"account", "allow_live", Value(c.account.allow_live), !c.account.allow_live, true},
        {"tui", "refresh_ms", Value(static_cast<std::int64_t>(c.tui.refresh_ms)),
         c.tui.refresh_ms == TuiConfig{}.refresh_ms, true},
        {"tui", "debug_log", text(c.tui.debug_log)},
        {"tui", "start_disarmed", Value(c.tui.start_disarmed), !c.tui.start_disarmed},
        {"risk", "max_order_quantity", number(c.risk.max_order_quantity)},
        {"risk", "max_order_value", number(c.risk.max_order_value)},
        {"risk", "max_position", number(c.risk.max_position)},
        {"risk", "daily_loss_limit", number(c.risk.daily_loss_limit)},
        {"risk", "max_orders_per_minute", count(c.risk.max_orders_per_minute)},
        {"risk", "max_quote_age_ms", count(c.risk.max_quote_age_ms)},
        {"risk", "confirm_above_value", number(c.risk.confirm_above_value)},
        {"risk", "confirm_limit_through_pct", number(c.risk.confirm_limit_through_pct)},
        // Emptied, a list the file holds is written as `symbols = []` where it stands, keeping the
        // trader's comment beside it for the next symbol added; a new file gets no table at all.
        {"watchlist", "symbols", Value(c.watchlist.symbols), c.watchlist.symbols.empty(), false, true},
    };
}

std::string key_line(const Wanted& w, std::string_view eol) {
    return std::string(w.key) + " = " + value_text(w) + std::string(eol);
}

// A new file: the keys in a fixed order, defaults mostly left out.
std::string to_toml(const Config& c) {
    const std::vector<Wanted> wanted = wanted_keys(c);
    const auto written = [](const Wanted& w) { return w.value && (w.in_new_file || !w.is_default); };
    std::string out;
    for (const Wanted& w : wanted)
        if (w.table.empty() && written(w)) out += key_line(w, "\n");
    // An empty list must stay an explicit empty array: with no `hotkeys` key at all the next start
    // would bring back the defaults the trader removed. A top-level key has to precede the tables.
    if (c.hotkeys.empty()) out += "hotkeys = []\n";

    for (const std::string_view table : kTables) {
        std::string keys;
        for (const Wanted& w : wanted)
            if (w.table == table && written(w)) keys += key_line(w, "\n");
        if (keys.empty()) continue;
        if (!out.empty()) out += '\n';
        out += "[" + std::string(table) + "]\n" + keys;
    }

    for (std::size_t i = 0; i < c.hotkeys.size(); ++i) {
        const auto& h = c.hotkeys[i];
        const std::string prefix = fill("hotkeys[{}]", i);
        out += "\n[[hotkeys]]\n";
        out += "key = " + quoted(prefix + ".key", h.key) + "\n";
        out += "action = " + quoted(prefix + ".action", h.action) + "\n";
        if (h.quantity) out += "quantity = " + float_text(*h.quantity) + "\n";
        if (h.price_offset) out += "price_offset = " + float_text(*h.price_offset) + "\n";
        if (h.stop_offset) out += "stop_offset = " + float_text(*h.stop_offset) + "\n";
        if (h.target_offset) out += "target_offset = " + float_text(*h.target_offset) + "\n";
        if (h.risk) out += "risk = " + float_text(*h.risk) + "\n";
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Writing over an existing file

// Whether the file's value already says `want`; a whole number in the file equals the same float,
// and a list read with each text kept once equals that list however often the file repeats one.
bool same_value(const toml::node& node, const Value& want, bool kept_once) {
    if (const auto* b = std::get_if<bool>(&want)) return node.is_boolean() && node.as_boolean()->get() == *b;
    if (const auto* i = std::get_if<std::int64_t>(&want)) return node.is_integer() && node.as_integer()->get() == *i;
    if (const auto* d = std::get_if<double>(&want)) {
        if (const auto* f = node.as_floating_point()) return f->get() == *d;
        if (const auto* n = node.as_integer()) return static_cast<double>(n->get()) == *d;
        return false;
    }
    if (const auto* words = std::get_if<std::vector<std::string>>(&want)) {
        const auto* array = node.as_array();
        if (!array) return false;
        std::vector<std::string> found;
        for (const toml::node& item : *array) {
            const auto* s = item.as_string();
            if (!s) return false;
            if (!kept_once || std::find(found.begin(), found.end(), s->get()) == found.end()) found.push_back(s->get());
        }
        return found == *words;
    }
    return node.is_string() && node.as_string()->get() == std::get<std::string>(want);
}

// The file's text by lines, to turn the parser's positions (1-based lines, columns in code points)
// into byte offsets.
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {
        starts_.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') starts_.push_back(i + 1);
    }
    std::size_t count() const { return starts_.size(); }
    std::size_t start(std::size_t line) const { return starts_[std::min(line, count()) - 1]; }
    // Just past the line's end of line (the next line's start), or the end of the text.
    std::size_t after(std::size_t line) const { return line < count() ? starts_[line] : text_.size(); }
    std::size_t offset(const toml::source_position& pos) const {
        std::size_t at = start(pos.line);
        for (std::size_t col = 1; col < pos.column && at < text_.size() && text_[at] != '\n'; ++col) {
            ++at;
            while (at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80) ++at;
        }
        return at;
    }
    std::string_view line(std::size_t line) const { return text_.substr(start(line), after(line) - start(line)); }

private:
    std::string_view text_;
    std::vector<std::size_t> starts_;
};

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// A value written as `key = value` on lines of its own (not a table under a header of its own).
bool is_key_value(const toml::node& node) {
    if (const auto* t = node.as_table()) return t->is_inline();
    if (const auto* a = node.as_array())
        return !a->is_array_of_tables() || a->empty() || a->get(0)->as_table()->is_inline();
    return true;
}

struct Edit {
    std::size_t at;
    std::size_t end;  // == at for an insertion
    std::string text;
};

struct CannotEdit {};

// Whether the file ends its lines with CR LF (as its first line does).
bool uses_crlf(std::string_view text) {
    const auto lf = text.find('\n');
    return lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r';
}

// `config` written over `old`, the text of the file it replaces: values that changed are rewritten
// where they stand, keys the configuration no longer has are taken out with their line, keys it
// gained are added at the end of their table (or in a table appended to the file). Comments,
// order, blank lines and the file's line endings stay as they are. Throws CannotEdit for a file
// this cannot be done to (one it cannot read, hotkeys that changed, a layout the result would not
// read back from), SchemaError for a value that cannot be written at all.
std::string edit_toml(std::string_view old, const Config& config) {
    toml::table root;
    try {
        root = toml::parse(old);
    } catch (const toml::parse_error&) {
        throw CannotEdit{};
    }
    // The configuration screen changes no hotkeys; a change to them is written out whole.
    try {
        if (read_hotkeys(root) != config.hotkeys) throw CannotEdit{};
    } catch (const SchemaError&) {
        throw CannotEdit{};
    }

    const std::string eol = uses_crlf(old) ? "\r\n" : "\n";
    const Lines lines(old);
    std::vector<Edit> edits;
    std::vector<std::pair<std::string_view, std::string>> new_tables;

    // Where a new key of `table` goes: after its last key, or after its header when it has none.
    const auto insertion_point = [&](const toml::table& table, bool top) -> std::size_t {
        std::size_t last = top ? 0 : table.source().begin.line;
        for (auto&& [key, value] : table)
            if (is_key_value(value)) last = std::max<std::size_t>(last, value.source().end.line);
        if (last > 0) return lines.after(last);
        if (!top) throw CannotEdit{};
        // A top-level key with none before it: above the first header and the comments right above it.
        std::size_t first = lines.count() + 1;
        for (auto&& [key, value] : table) {
            if (is_key_value(value)) continue;
            const toml::node* header = value.as_array() ? value.as_array()->get(0) : &value;
            if (header && header->source().begin.line > 0)
                first = std::min<std::size_t>(first, header->source().begin.line);
        }
        if (first > lines.count()) return old.size();
        while (first > 1 && trimmed(lines.line(first - 1)).starts_with('#')) --first;
        return lines.start(first);
    };

    for (const Wanted& w : wanted_keys(config)) {
        const toml::table* table = &root;
        if (!w.table.empty()) {
            const toml::node* node = root.get(w.table);
            table = node ? node->as_table() : nullptr;
            if (node && (!table || table->is_inline())) throw CannotEdit{};
        }
        const toml::key* key = nullptr;
        const toml::node* value = nullptr;
        if (table) {
            for (auto&& [k, v] : *table) {
                if (k.str() == w.key) {
                    key = &k;
                    value = &v;
                }
            }
        }
        if (value) {
            if (!w.value) {
                // The key's lines go, its trailing comment with them; a dotted key or a key that
                // shares its line with another cannot be taken out this way.
                const std::size_t line = key->source().begin.line;
                if (line == 0 ||
                    !trimmed(old.substr(lines.start(line), lines.offset(key->source().begin) - lines.start(line)))
                         .empty())
                    throw CannotEdit{};
                edits.push_back({lines.start(line), lines.after(value->source().end.line), {}});
            } else if (!same_value(*value, *w.value, w.kept_once)) {
                edits.push_back(
                    {lines.offset(value->source().begin), lines.offset(value->source().end), value_text(w)});
            }
            continue;
        }
        if (!w.value || w.is_default) continue;
        if (!table) {
            auto found =
                std::find_if(new_tables.begin(), new_tables.end(), [&](const auto& t) { return t.first == w.table; });
            if (found == new_tables.end()) found = new_tables.insert(new_tables.end(), {w.table, {}});
            found->second += key_line(w, eol);
            continue;
        }
        const std::size_t at = insertion_point(*table, w.table.empty());
        // A last line without an end of line gets one first.
        const bool needs_eol = at == old.size() && !old.empty() && old.back() != '\n';
        edits.push_back({at, at, (needs_eol ? eol : std::string()) + key_line(w, eol)});
    }

    // Insertions before replacements at the same place, in the order they were made.
    std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
        if (a.at != b.at) return a.at < b.at;
        return a.end == a.at && b.end != b.at;
    });
    std::string out;
    std::size_t cursor = 0;
    for (const Edit& e : edits) {
        if (e.at < cursor) throw CannotEdit{};
        out.append(old.substr(cursor, e.at - cursor));
        out += e.text;
        cursor = e.end;
    }
    out.append(old.substr(cursor));
    for (const auto& [table, keys] : new_tables) {
        if (!out.empty() && out.back() != '\n') out += eol;
        out += eol + "[" + std::string(table) + "]" + eol + keys;
    }

    // Whatever the layout, the file must read back as exactly the configuration saved.
    Config expected = config;
    expected.broker.username.reset();
    expected.broker.password.reset();
    try {
        if (read_config(toml::parse(out)) != expected) throw CannotEdit{};
    } catch (const toml::parse_error&) {
        throw CannotEdit{};
    } catch (const SchemaError&) {
        throw CannotEdit{};
    }
    return out;
}

// The line ends of a new text made like those of the file it replaces.
std::string with_line_ends_of(std::string_view old, std::string text) {
    if (!uses_crlf(old)) return text;
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Each key a write-back can own, with how its value moves from one configuration to another.
struct KeyCopy {
    std::string_view name;
    void (*copy)(Config& to, const Config& from);
};
constexpr KeyCopy kKeyCopies[] = {
    {"theme", [](Config& t, const Config& f) { t.theme = f.theme; }},
    {"broker.broker_type", [](Config& t, const Config& f) { t.broker.broker_type = f.broker.broker_type; }},
    {"broker.base_url", [](Config& t, const Config& f) { t.broker.base_url = f.broker.base_url; }},
    {"broker.gateway_address", [](Config& t, const Config& f) { t.broker.gateway_address = f.broker.gateway_address; }},
    {"broker.client_id", [](Config& t, const Config& f) { t.broker.client_id = f.broker.client_id; }},
    {"broker.auto_reconnect", [](Config& t, const Config& f) { t.broker.auto_reconnect = f.broker.auto_reconnect; }},
    {"broker.request_timeout_s",
     [](Config& t, const Config& f) { t.broker.request_timeout_s = f.broker.request_timeout_s; }},
    {"broker.login_command", [](Config& t, const Config& f) { t.broker.login_command = f.broker.login_command; }},
    {"account.id", [](Config& t, const Config& f) { t.account.id = f.account.id; }},
    {"account.allow_live", [](Config& t, const Config& f) { t.account.allow_live = f.account.allow_live; }},
    {"tui.refresh_ms", [](Config& t, const Config& f) { t.tui.refresh_ms = f.tui.refresh_ms; }},
    {"tui.debug_log", [](Config& t, const Config& f) { t.tui.debug_log = f.tui.debug_log; }},
    {"tui.start_disarmed", [](Config& t, const Config& f) { t.tui.start_disarmed = f.tui.start_disarmed; }},
    {"risk.max_order_quantity",
     [](Config& t, const Config& f) { t.risk.max_order_quantity = f.risk.max_order_quantity; }},
    {"risk.max_order_value", [](Config& t, const Config& f) { t.risk.max_order_value = f.risk.max_order_value; }},
    {"risk.max_position", [](Config& t, const Config& f) { t.risk.max_position = f.risk.max_position; }},
    {"risk.daily_loss_limit", [](Config& t, const Config& f) { t.risk.daily_loss_limit = f.risk.daily_loss_limit; }},
    {"risk.max_orders_per_minute",
     [](Config& t, const Config& f) { t.risk.max_orders_per_minute = f.risk.max_orders_per_minute; }},
    {"risk.max_quote_age_ms", [](Config& t, const Config& f) { t.risk.max_quote_age_ms = f.risk.max_quote_age_ms; }},
    {"risk.confirm_above_value",
     [](Config& t, const Config& f) { t.risk.confirm_above_value = f.risk.confirm_above_value; }},
    {"risk.confirm_limit_through_pct",
     [](Config& t, const Config& f) { t.risk.confirm_limit_through_pct = f.risk.confirm_limit_through_pct; }},
    {"watchlist.symbols", [](Config& t, const Config& f) { t.watchlist = f.watchlist; }},
};

// Each key's value as the file would say it, by the key's full name; a key absent is nullopt.
std::vector<std::pair<std::string, std::optional<Value>>> key_values(const Config& c) {
    std::vector<std::pair<std::string, std::optional<Value>>> out;
    for (Wanted& w : wanted_keys(c)) out.emplace_back(full_key(w.table, w.key), std::move(w.value));
    return out;
}

std::optional<Value> value_named(const std::vector<std::pair<std::string, std::optional<Value>>>& values,
                                 std::string_view name) {
    for (const auto& [key, value] : values)
        if (key == name) return value;
    return std::nullopt;
}

std::string os_error(int err) {
    return std::error_code(err ? err : EIO, std::generic_category()).message();
}

}  // namespace

std::optional<std::string> replace_file_text(const fs::path& path, const std::string& text, const FileOpener& opener) {
    const auto open = [&opener](const fs::path& p, const char* mode) -> std::FILE* {
        return opener ? opener(p, mode) : platform::open_file(p, mode);
    };
    auto write_all = [&text](std::FILE* f) -> std::optional<std::string> {
        errno = 0;
        if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0) return os_error(errno);
        if (const int err = platform::sync_file(f); err != 0) return os_error(err);
        return std::nullopt;
    };

    // A symbolic link stays a link: its target gets the new content.
    fs::path target = path;
    std::error_code ec;
    if (fs::is_symlink(target, ec)) {
        auto resolved = fs::canonical(target, ec);
        if (!ec) target = resolved;
    }

    // Write beside the file and rename over it, so that a crash or a full disk midway leaves the
    // previous configuration whole instead of a truncated file the program cannot start from.
    std::random_device rd;
    fs::path temp = target;
    temp += "." + hex(rd(), 8) + ".tmp";
    errno = 0;
    std::FILE* f = open(temp, "wbx");
    const int create_error = errno;
    if (f) {
        auto err = write_all(f);
        if (std::fclose(f) != 0 && !err) err = os_error(errno);
        if (!err) {
            const auto st = fs::status(target, ec);
            if (!ec && fs::is_regular_file(st)) fs::permissions(temp, st.permissions(), ec);
            fs::rename(temp, target, ec);
            if (!ec) return std::nullopt;
            err = ec.message();
        }
        fs::remove(temp, ec);
        return err;
    }

    // Only a folder that refuses new files (a writable file in a read-only folder) is a reason to
    // replace the content in place. Any other failure — no space, a quota, too many open files,
    // an I/O error — would most likely strike the in-place write too, after it had already
    // emptied the file: the existing configuration is left as it is and the error reported.
    if (create_error != EACCES && create_error != EPERM) return os_error(create_error);
    errno = 0;
    f = open(target, "wb");
    if (!f) return os_error(errno);
    auto err = write_all(f);
    if (std::fclose(f) != 0 && !err) err = os_error(errno);
    return err;
}

Result<fs::path> config_path() {
    // APPDATA wherever it is set (on Windows it always is); Linux has none by default, so there
    // the XDG configuration folder follows.
    if (auto appdata = env_value("APPDATA"); !appdata.empty())
        return platform::path_from_utf8(appdata) / "tessmoor" / "config.toml";
    if (auto folder = platform::user_config_folder()) return *folder / "tessmoor" / "config.toml";
    return fail(CoreError::config("Cannot determine APPDATA directory"));
}

Result<Config> load_config(const std::optional<fs::path>& given) {
    fs::path path;
    if (given) {
        path = *given;
    } else {
        auto def = config_path();
        if (!def) return fail(def.error());
        path = *def;
    }
    const std::string shown = platform::path_to_utf8(path);

    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) {
        return fail(CoreError::config(fill("Config file not found: {}. Copy config.example.toml to {}", shown, shown)));
    }

    std::string text;
    if (auto err = read_file(path, text)) return fail(CoreError::config(fill("Failed to read {}: {}", shown, *err)));
    return parse_config(text, shown);
}

Result<Config> parse_config(std::string_view text, const std::string& shown) {
    try {
        const toml::table root = toml::parse(text, shown);
        return read_config(root);
    } catch (const toml::parse_error& e) {
        return fail(CoreError::config(fill("Failed to parse {}: {}", shown, parse_error_text(e))));
    } catch (const SchemaError& e) {
        return fail(CoreError::config(fill("Failed to parse {}: {}", shown, e.text)));
    }
}

Result<std::string> config_text(const Config& config) {
    try {
        return to_toml(config);
    } catch (const SchemaError& e) {
        return fail(CoreError::config(fill("Failed to serialize config: {}", e.text)));
    }
}

Result<std::string> config_text_over(std::string_view previous, const Config& config) {
    try {
        try {
            return edit_toml(previous, config);
        } catch (const CannotEdit&) {
            return with_line_ends_of(previous, to_toml(config));
        }
    } catch (const SchemaError& e) {
        return fail(CoreError::config(fill("Failed to serialize config: {}", e.text)));
    }
}

Result<void> save_config(const Config& config, const std::optional<fs::path>& given) {
    fs::path path;
    if (given && !given->empty()) {
        path = *given;
    } else {
        auto def = config_path();
        if (!def) return fail(def.error());
        path = *def;
    }

    if (const fs::path folder = path.parent_path(); !folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) {
            return fail(CoreError::config(
                fill("Failed to create config directory {}: {}", platform::path_to_utf8(folder), ec.message())));
        }
    }

    // Over an existing file only what changed is written, so the trader's comments and layout stay.
    std::string previous;
    std::error_code ec;
    const bool exists = fs::is_regular_file(path, ec);
    auto text = exists && !read_file(path, previous) ? config_text_over(previous, config) : config_text(config);
    if (!text) return fail(text.error());

    if (auto err = replace_file_text(path, *text)) {
        return fail(CoreError::config(fill("Failed to write {}: {}", platform::path_to_utf8(path), *err)));
    }
    return {};
}

std::vector<std::string> changed_keys(const Config& a, const Config& b) {
    std::vector<std::string> out;
    try {
        const auto before = key_values(a);
        const auto after = key_values(b);
        for (const KeyCopy& k : kKeyCopies)
            if (value_named(before, k.name) != value_named(after, k.name)) out.emplace_back(k.name);
    } catch (const SchemaError&) {
        // A value that cannot be written at all: every key is owned, and the write reports it.
        for (const KeyCopy& k : kKeyCopies) out.emplace_back(k.name);
    }
    return out;
}

std::string conflict_text(const std::vector<std::string>& conflicts) {
    std::string names;
    for (const auto& name : conflicts) names += (names.empty() ? "" : ", ") + name;
    return "the file changed since it was read — not saved: " + names;
}

Result<KeysWritten> config_keys_over(std::string_view on_disk, const Config& read, const Config& config,
                                     const std::vector<std::string>& keys, const std::string& shown) {
    KeysWritten out;
    if (on_disk.empty()) {
        auto text = config_text(config);
        if (!text) return fail(text.error());
        out.text = *std::move(text);
        return out;
    }
    auto disk = parse_config(on_disk, shown);
    if (!disk) return fail(disk.error());
    // The file's own configuration, with only the owned keys taken from `config`.
    Config merged = *disk;
    try {
        const auto disk_values = key_values(*disk);
        const auto read_values = key_values(read);
        const auto new_values = key_values(config);
        for (const KeyCopy& k : kKeyCopies) {
            if (std::find(keys.begin(), keys.end(), k.name) == keys.end()) continue;
            const auto now = value_named(disk_values, k.name);
            if (now != value_named(read_values, k.name) && now != value_named(new_values, k.name)) {
                out.conflicts.emplace_back(k.name);
                continue;
            }
            k.copy(merged, config);
        }
    } catch (const SchemaError& e) {
        return fail(CoreError::config(fill("Failed to serialize config: {}", e.text)));
    }
    auto text = config_text_over(on_disk, merged);
    if (!text) return fail(text.error());
    out.text = *std::move(text);
    return out;
}

Result<std::vector<std::string>> save_config_keys(const Config& read, const Config& config,
                                                  const std::vector<std::string>& keys,
                                                  const std::optional<fs::path>& given) {
    fs::path path;
    if (given && !given->empty()) {
        path = *given;
    } else {
        auto def = config_path();
        if (!def) return fail(def.error());
        path = *def;
    }
    const std::string shown = platform::path_to_utf8(path);
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        if (auto saved = save_config(config, path); !saved) return fail(saved.error());
        return std::vector<std::string>{};
    }
    // Read again now: another program (an editor, a second terminal) may have changed it since.
    std::string on_disk;
    if (auto err = read_file(path, on_disk)) return fail(CoreError::config(fill("Failed to read {}: {}", shown, *err)));
    auto written = config_keys_over(on_disk, read, config, keys, shown);
    if (!written) return fail(written.error());
    if (written->text != on_disk) {
        if (auto err = replace_file_text(path, written->text))
            return fail(CoreError::config(fill("Failed to write {}: {}", shown, *err)));
    }
    return std::move(written->conflicts);
}

std::optional<std::string> watchlist_symbol_fault(std::string_view symbol) {
    return symbol_fault(symbol);
}

}  // namespace tessmoor
