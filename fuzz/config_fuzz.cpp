// libFuzzer target for the configuration file: any text read as start-up reads it, the decision to
// move a login found in the file into the credential store, and the hotkey key texts. For every
// file that reads, the text the program would write back must read back to the same file text,
// without the login: the configuration screen and the login migration both rewrite the file, and
// a file the program cannot read again stops it at the next start.
//
// Only text goes in and out: no file, home folder or credential store is touched.
// Built and run by scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hotkeys.hpp"
#include "startup.hpp"
#include "tessmoor/config.hpp"

namespace {

using namespace tessmoor;

void check(bool condition) {
    if (!condition) std::abort();
}

// A binding's own chord matches the press it names.
void check_key_text(std::string_view key) {
    const tui::KeyChord chord = tui::parse_key_chord(key);
    if (!chord.code) return;
    const tui::term::KeyEvent press{*chord.code, chord.code == tui::term::KeyCode::Char ? chord.ch : 0, chord.mods};
    check(tui::chord_matches(chord, press));
}

// The configuration with every NaN number replaced by one marker value, so that == can compare
// two readings of a file that holds one.
Config without_nan(Config config) {
    auto mark = [](std::optional<double>& value) {
        if (value && *value != *value) value = -12345.678;
    };
    for (HotkeyBinding& binding : config.hotkeys) {
        mark(binding.quantity);
        mark(binding.price_offset);
    }
    return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_key_text(text);

    auto config = parse_config(text, "config.toml");
    if (!config) {
        check(!config.error().message().empty());
        return 0;
    }
    for (const HotkeyBinding& binding : config->hotkeys) {
        check_key_text(binding.key);
        (void)tui::hotkey_hint(binding.key, binding.action, binding.quantity);
    }

    const bool complete_login = config->broker.username && config->broker.password &&
                                !config->broker.username->empty() && !config->broker.password->empty();
    const auto login = tui::take_file_login(*config);
    check(login.has_value() == complete_login);
    check(!config->broker.username && !config->broker.password);

    // Whatever read must write: the file text came through the TOML reader, so every string in it
    // is valid UTF-8 and every integer fits.
    const auto written = config_text(*config);
    check(written.has_value());
    const auto reread = parse_config(*written, "config.toml");
    check(reread.has_value());
    check(without_nan(*reread) == without_nan(*config));
    const auto rewritten = config_text(*reread);
    check(rewritten.has_value() && *rewritten == *written);
    return 0;
}
