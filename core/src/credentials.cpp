// The broker login: the operating system's credential store, or the trader's login command.
// There is deliberately no fallback to a file or the environment: when the store cannot be
// reached, the operation fails saying what is missing.
#include "tessmoor/credentials.hpp"

#include <algorithm>
#include <string_view>

#include "credential_store.hpp"
#include "credentials_command.hpp"

namespace tessmoor {

using credential_store::Lookup;
using credential_store::read_entry;
using credential_store::write_entry;

namespace {

// "No credential store: …" stands alone; any other failure says which entry it was about.
std::string store_error(const char* what, const std::string& error) {
    if (error.starts_with(credential_store::kUnreachable)) return error;
    return what + error;
}

void wipe(std::string& text) {
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
}

}  // namespace

// The user name is read first, and a failure there returns without asking for the password. Both
// values are moved out of their lookups.
Result<Credentials> load_credentials() {
    Lookup user = read_entry("username");
    if (!user.value) return fail(CoreError::config(store_error("Failed to load username from keyring: ", user.error)));
    Lookup pass = read_entry("password");
    if (!pass.value) return fail(CoreError::config(store_error("Failed to load password from keyring: ", pass.error)));
    return Credentials{*std::move(user.value), *std::move(pass.value)};
}

Result<void> save_credentials(const std::string& username, const std::string& password) {
    // A returned string means failure, so the password is written only once the user name has been
    // stored.
    if (auto err = write_entry("username", username)) {
        return fail(CoreError::config(store_error("Failed to save username to keyring: ", *err)));
    }
    if (auto err = write_entry("password", password)) {
        return fail(CoreError::config(store_error("Failed to save password to keyring: ", *err)));
    }
    return {};
}

Result<Credentials> run_login_command(const std::vector<std::string>& command, std::chrono::milliseconds deadline) {
    if (command.empty() || command.front().empty())
        return fail(
            CoreError::config("Login command is empty: set [broker] login_command to the program and its "
                              "arguments"));
    // Only the program's name is shown: the arguments may name the entry the password is kept under.
    const std::string name = "Login command `" + command.front() + "`";
    // The outcome is checked in order: not started, timed out, ended by a signal, then exit
    // status. Output is parsed only after a zero exit status.
    credentials_command::Outcome ran = credentials_command::run(command, deadline);
    if (ran.not_started) return fail(CoreError::config(name + " could not be started: " + *ran.not_started));
    if (ran.timed_out)
        return fail(CoreError::config(name + " did not finish within " + CoreError::seconds_text(deadline) + " s"));
    std::string& out = ran.output;
    if (ran.signal) {
        wipe(out);
        return fail(CoreError::config(name + " was ended by signal " + std::to_string(*ran.signal)));
    }
    // A missing exit status counts as a failure and is reported as -1.
    if (ran.exit_status.value_or(-1) != 0) {
        wipe(out);
        return fail(
            CoreError::config(name + " failed with exit status " + std::to_string(ran.exit_status.value_or(-1))));
    }

    // Returns the line starting at an offset as a view into out, without its newline and without
    // one trailing carriage return; other whitespace stays. An offset at the very end means there
    // is no line, whereas an empty line before a newline is returned as empty.
    const auto line_at = [&out](std::size_t from) -> std::optional<std::string_view> {
        if (from > out.size()) return std::nullopt;
        const std::size_t end = out.find('\n', from);
        if (end == std::string::npos && from == out.size()) return std::nullopt;
        std::string_view line(out.data() + from, (end == std::string::npos ? out.size() : end) - from);
        if (line.ends_with('\r')) line.remove_suffix(1);
        return line;
    };
    const std::optional<std::string_view> user = line_at(0);
    const std::size_t first_end = out.find('\n');
    // With "ann\r\npw\n" the first newline is at 4, so the password is read from 5 and the result
    // is "ann" and "pw". With "ann\n" the offset 4 equals the size, so there is no second line.
    // Anything after the second line is ignored.
    const std::optional<std::string_view> pass = first_end == std::string::npos ? std::nullopt : line_at(first_end + 1);
    // An empty password line is refused like a missing one, while an empty user name gets its own
    // message below.
    if (!user || !pass || pass->empty()) {
        wipe(out);
        return fail(CoreError::config(name +
                                      " printed fewer than two lines: the first must be the user name, the second "
                                      "the password"));
    }
    if (user->empty()) {
        wipe(out);
        return fail(CoreError::config(name + " printed an empty first line: it must be the user name"));
    }
    // Both values are copied before the wipe because user and pass are views into out.
    Credentials credentials{std::string(*user), std::string(*pass)};
    wipe(out);
    return credentials;
}

Result<Credentials> load_login(const Config& config) {
    // A configured command replaces the store entirely: if it fails, its error is returned and the
    // store is not tried. The broker's request timeout, in seconds, is also the command's
    // deadline.
    if (config.broker.login_command)
        return run_login_command(*config.broker.login_command, std::chrono::seconds(config.broker.request_timeout_s));
    return load_credentials();
}

}  // namespace tessmoor
