// The trading core's diagnostic output on standard error ("[state] ...", "[ws] ...", ...), its
// value renderings, and the live-account guard.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessmoor/error.hpp"
#include "tessmoor/records.hpp"

namespace tessmoor {

// The core modules whose lines are gated by TESSMOOR_DEBUG.
enum class DiagModule { State, Rest, Stream };

// "TESSMOOR_DEBUG is present" (even empty; a value that is not valid UTF-8 counts as absent),
// computed once per module at its first use, safely under concurrent first use.
bool diag_enabled(DiagModule module);

// Writes `line` plus "\n" to standard error in one write, so concurrent lines never interleave.
// `line` is the whole line without its line feed, e.g. "[state] ACCOUNTS: ...". Failures ignored.
void diag_line(std::string_view line);

// Renderings used inside diagnostic messages.
// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool valid_utf8(std::string_view text);
// Whether `c` is an invisible format character (Unicode general category Cf): the bidirectional
// controls that reorder what follows them on screen, zero-width spaces and joiners, the byte order
// mark and the like. Text holding one does not read as what it is.
bool is_format_character(char32_t c);

std::string quoted(std::string_view text);  // "text" with \" \\ and control and format escapes
// For std::string arguments: without these, argument-dependent lookup prefers std::quoted.
inline std::string quoted(const std::string& text) {
    return quoted(std::string_view(text));
}
inline std::string quoted(std::string& text) {
    return quoted(std::string_view(text));
}
std::string render_opt(const std::optional<std::string>& value);  // None | Some("text")
std::string render_opt(const std::optional<double>& value);       // None | Some(1.5) | Some(2.0)
std::string render_opt(const std::optional<bool>& value);         // None | Some(true)
std::string render_list(const std::vector<std::string>& values);  // ["a", "b"]
std::string render_number(double value);                          // shortest round-trip, keeps ".0"

// Success when allow_live, or the current account's paperMoney is true; otherwise LiveAccountGuard
// (account "unknown" and no flag when there is no current account).
Result<void> check_live_guard(bool allow_live, const std::optional<DxTradeAccount>& current);

// The account switcher's rule: may `account` be made current?
bool switch_allowed(bool allow_live, const DxTradeAccount& account);

}  // namespace tessmoor
