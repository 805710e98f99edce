// The configuration file (TOML): records, defaults, the default hotkeys, loading and saving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessmoor/error.hpp"

namespace tessmoor {

enum class BrokerType { DxTrade, Ibkr };

inline constexpr std::uint32_t kDefaultRequestTimeoutS = 30;
inline constexpr std::uint32_t kMaxRequestTimeoutS = 300;

struct BrokerConfig {
    BrokerType broker_type = BrokerType::DxTrade;
    std::string base_url;
    std::optional<std::string> gateway_address;
    std::optional<std::int32_t> client_id;
    // Connect again by itself when the stream or the gateway connection is lost.
    bool auto_reconnect = false;
    // The overall deadline of every broker request, in whole seconds (1 to 300). Past it an order's
    // outcome is unknown and any other request has timed out; the texts name this value.
    std::uint32_t request_timeout_s = kDefaultRequestTimeoutS;
    // Where no credential store can be reached: the program and its arguments (run without a
    // shell), whose output's first line is the dxTrade user name and second the password.
    std::optional<std::vector<std::string>> login_command;
    // Read only to be moved into the credential store at start-up; never written.
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool operator==(const BrokerConfig&) const = default;
};

struct AccountConfig {
    std::optional<std::string> id;
    bool allow_live = false;
    bool operator==(const AccountConfig&) const = default;
};

struct TuiConfig {
    std::uint64_t refresh_ms = 100;
    std::optional<std::string> debug_log;
    // Hotkeys start disarmed: they show the order they would send until toggled.
    bool start_disarmed = false;
    bool operator==(const TuiConfig&) const = default;
};

struct HotkeyBinding {
    std::string key;
    std::string action;
    std::optional<double> quantity;
    std::optional<double> price_offset;
    // A limit_buy / limit_sell with stop_offset sends a bracket: the stop that far from the entry,
    // a take profit target_offset from it, and with `risk` instead of a quantity, as many units as
    // lose that sum at the stop.
    std::optional<double> stop_offset;
    std::optional<double> target_offset;
    std::optional<double> risk;
    bool operator==(const HotkeyBinding&) const = default;
};

// Client-side limits checked before every order the terminal sends; an absent limit is no limit.
// Every present value is positive and finite (checked when the file is read).
inline constexpr double kDefaultLimitThroughPct = 3.0;
struct RiskConfig {
    std::optional<double> max_order_quantity;
    std::optional<double> max_order_value;
    std::optional<double> max_position;
    std::optional<double> daily_loss_limit;
    std::optional<std::uint32_t> max_orders_per_minute;
    std::optional<std::uint32_t> max_quote_age_ms;
    std::optional<double> confirm_above_value;
    // A limit this many percent through the market (a buy above the ask, a sell below the bid)
    // asks y/n first: a price left over from another symbol or a typo trades at once. Absent:
    // kDefaultLimitThroughPct.
    std::optional<double> confirm_limit_through_pct;
    bool operator==(const RiskConfig&) const = default;
    bool any() const { return *this != RiskConfig{}; }
};

// The symbols the trader watches, quoted side by side in the watchlist panel, in this order. Empty:
// no panel. At most kMaxWatchlistSymbols, each kept once, none empty or longer than
// kMaxWatchlistSymbolLength (checked when the file is read).
inline constexpr std::size_t kMaxWatchlistSymbols = 50;
inline constexpr std::size_t kMaxWatchlistSymbolLength = 32;
// What keeps `symbol` out of the watchlist ("is empty", "holds whitespace", …), or nothing.
std::optional<std::string> watchlist_symbol_fault(std::string_view symbol);
struct WatchlistConfig {
    std::vector<std::string> symbols;
    bool operator==(const WatchlistConfig&) const = default;
};

// The bindings used when the file has no `hotkeys` key at all.
std::vector<HotkeyBinding> default_hotkeys();

struct Config {
    BrokerConfig broker;
    AccountConfig account;
    TuiConfig tui;
    std::vector<HotkeyBinding> hotkeys = default_hotkeys();
    RiskConfig risk;
    WatchlistConfig watchlist;
    std::optional<std::string> theme;
    bool operator==(const Config&) const = default;
};

// "dxtrade" / "ibkr".
const char* broker_type_name(BrokerType type);

// The default path: {config folder}/tessmoor/config.toml.
Result<std::filesystem::path> config_path();

Result<Config> load_config(const std::optional<std::filesystem::path>& path);

// The text of a configuration file read as load_config reads it; `shown` names the file in the
// error texts.
Result<Config> parse_config(std::string_view text, const std::string& shown);

// The file text save_config writes for `config` where there is no file yet.
Result<std::string> config_text(const Config& config);

// The file text save_config writes for `config` over a file that holds `previous`: the values that
// differ are rewritten in place, keys no longer set are removed with their line, new keys are added
// to the end of their table (a missing table is appended); comments, order and line endings stay.
// A file that cannot be edited so (it does not parse, the hotkeys changed, or the edit would not
// read back as `config`) is written whole as config_text does, with the file's line endings.
Result<std::string> config_text_over(std::string_view previous, const Config& config);

// How replace_file_text opens a file (`mode` as for fopen); tests replace it to make an open fail.
using FileOpener = std::function<std::FILE*(const std::filesystem::path& path, const char* mode)>;

// Replaces the content of `path` with `text` through a new file beside it and a rename; writes in
// place only when the folder refuses new files. The error text on failure, else nothing.
std::optional<std::string> replace_file_text(const std::filesystem::path& path, const std::string& text,
                                             const FileOpener& opener = {});

// Writes to `path` when present and not empty, else to config_path().
Result<void> save_config(const Config& config, const std::optional<std::filesystem::path>& path);

// Writing back only some keys, named as in the file ("broker.base_url", "watchlist.symbols",
// "theme"), over the file as it is now: every other line, the hotkeys included, stays as it is on
// disk, whoever wrote it. A key whose value in the file is neither the one `read` holds (what the
// program read or last wrote) nor the new one was changed by someone else since: it is not
// written but named in `conflicts`.
struct KeysWritten {
    std::string text;                    // the file's new text
    std::vector<std::string> conflicts;  // the keys left as the file has them
};

// The names of the keys whose values differ between `a` and `b` (the hotkeys and the login aside).
std::vector<std::string> changed_keys(const Config& a, const Config& b);

// The text for writing `keys` of `config` over a file whose text is `on_disk`; an empty `on_disk`
// gives a new file for the whole of `config`.
Result<KeysWritten> config_keys_over(std::string_view on_disk, const Config& read, const Config& config,
                                     const std::vector<std::string>& keys, const std::string& shown);

// "the file changed since it was read — not saved: watchlist.symbols, account.id".
std::string conflict_text(const std::vector<std::string>& conflicts);

// Re-reads the file at `path` (as save_config chooses it) and writes `keys` of `config` over it as
// config_keys_over does; the keys not written for a conflict. A file that no longer reads is left
// as it is and its fault returned.
Result<std::vector<std::string>> save_config_keys(const Config& read, const Config& config,
                                                  const std::vector<std::string>& keys,
                                                  const std::optional<std::filesystem::path>& path);

}  // namespace tessmoor
