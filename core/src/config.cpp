// The configuration file: reading it strictly (a wrong type or a duplicate key fails the whole
// file, unknown keys are ignored), writing it back in a fixed key order, and its default location.
#include "tessmoor/config.hpp"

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

std::string float_text(double v);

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
    constexpr std::int64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
    if (auto n = optional_integer(*t, "max_orders_per_minute", "risk", 1, kMaxCount, "a whole number above zero"))
        r.max_orders_per_minute = static_cast<std::uint32_t>(*n);
    if (auto ms = optional_integer(*t, "max_quote_age_ms", "risk", 1, kMaxCount, "a whole number of ms above zero"))
        r.max_quote_age_ms = static_cast<std::uint32_t>(*ms);
    return r;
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
        out.push_back(std::move(h));
    }
    return out;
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

std::string to_toml(const Config& c) {
    std::string out;
    auto line = [&out](std::string_view key, const std::string& value) {
        out += key;
        out += " = ";
        out += value;
        out += '\n';
    };

    if (c.theme) line("theme", quoted("theme", *c.theme));
    // An empty list must stay an explicit empty array: with no `hotkeys` key at all the next start
    // would bring back the six defaults the trader removed. A top-level key has to precede the tables.
    if (c.hotkeys.empty()) line("hotkeys", "[]");
    if (!out.empty()) out += '\n';

    out += "[broker]\n";
    line("broker_type", quoted("broker.broker_type", broker_type_name(c.broker.broker_type)));
    line("base_url", quoted("broker.base_url", c.broker.base_url));
    if (c.broker.gateway_address) line("gateway_address", quoted("broker.gateway_address", *c.broker.gateway_address));
    if (c.broker.client_id) line("client_id", std::to_string(*c.broker.client_id));
    if (c.broker.auto_reconnect) line("auto_reconnect", "true");

    out += "\n[account]\n";
    if (c.account.id) line("id", quoted("account.id", *c.account.id));
    line("allow_live", c.account.allow_live ? "true" : "false");

    out += "\n[tui]\n";
    if (c.tui.refresh_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw SchemaError{fill("`tui.refresh_ms` {} does not fit a TOML integer", c.tui.refresh_ms)};
    }
    line("refresh_ms", std::to_string(c.tui.refresh_ms));
    if (c.tui.debug_log) line("debug_log", quoted("tui.debug_log", *c.tui.debug_log));
    if (c.tui.start_disarmed) line("start_disarmed", "true");

    if (c.risk.any()) {
        out += "\n[risk]\n";
        const auto number = [&line](std::string_view key, const std::optional<double>& v) {
            if (v) line(key, float_text(*v));
        };
        const auto count = [&line](std::string_view key, const std::optional<std::uint32_t>& v) {
            if (v) line(key, std::to_string(*v));
        };
        number("max_order_quantity", c.risk.max_order_quantity);
        number("max_order_value", c.risk.max_order_value);
        number("max_position", c.risk.max_position);
        number("daily_loss_limit", c.risk.daily_loss_limit);
        count("max_orders_per_minute", c.risk.max_orders_per_minute);
        count("max_quote_age_ms", c.risk.max_quote_age_ms);
        number("confirm_above_value", c.risk.confirm_above_value);
    }

    for (std::size_t i = 0; i < c.hotkeys.size(); ++i) {
        const auto& h = c.hotkeys[i];
        const std::string prefix = fill("hotkeys[{}]", i);
        out += "\n[[hotkeys]]\n";
        line("key", quoted(prefix + ".key", h.key));
        line("action", quoted(prefix + ".action", h.action));
        if (h.quantity) line("quantity", float_text(*h.quantity));
        if (h.price_offset) line("price_offset", float_text(*h.price_offset));
    }
    return out;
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
            return fail(
                CoreError::config(fill("Failed to create config directory {}: {}", platform::path_to_utf8(folder), ec.message())));
        }
    }

    auto text = config_text(config);
    if (!text) return fail(text.error());

    if (auto err = replace_file_text(path, *text)) {
        return fail(CoreError::config(fill("Failed to write {}: {}", platform::path_to_utf8(path), *err)));
    }
    return {};
}

}  // namespace tessmoor
