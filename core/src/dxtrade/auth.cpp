// dxTrade login, done as the platform's own browser front end does it: start page (cookies and
// CSRF token), login post, push stream, account switch, live-account guard. No password, cookie or
// token ever reaches a diagnostic line or an error text.
#include "dxtrade/auth.hpp"

#include <thread>
#include <utility>

#include "dxtrade/broker.hpp"
#include "tessmoor/connectors.hpp"
#include "tessmoor/credentials.hpp"
#include "tessmoor/diag.hpp"
#include "tessmoor/records_json.hpp"

namespace tessmoor::dxtrade {

namespace {

// The result is a view into `text` and lives no longer than it; text of nothing but white space
// gives an empty view.
std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// The XHR rows shared by the login post, the switch and the REST set, in their order.
HeaderList xhr_rows(const std::string& base_url, const std::optional<std::string>& csrf_token,
                    const std::optional<std::string>& tracking_id, const std::string& cookie) {
    // The optional rows go between the five here and the nine below: 14 headers with neither, 15
    // with the CSRF token, 16 with the tracking id too.
    HeaderList headers = {
        {"Content-Type", "application/json; charset=UTF-8"},
        {"Accept", "*/*"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"X-Requested-With", "XMLHttpRequest"},
    };
    if (csrf_token) headers.emplace_back("X-CSRF-Token", *csrf_token);
    if (tracking_id) headers.emplace_back("X-Atmosphere-tracking-id", *tracking_id);
    headers.insert(headers.end(), {
                                      {"Sec-CH-UA", std::string(kChromeBrands)},
                                      {"Sec-CH-UA-Mobile", "?0"},
                                      {"Sec-CH-UA-Platform", std::string(kLinuxPlatform)},
                                      {"Sec-Fetch-Dest", "empty"},
                                      {"Sec-Fetch-Mode", "cors"},
                                      {"Sec-Fetch-Site", "same-origin"},
                                      {"Origin", base_url},
                                      {"Referer", base_url + "/"},
                                      {"Cookie", cookie},
                                  });
    return headers;
}

// Copies the cookies into a string under the lock, so the lock is free again before the request
// goes out. Calling it with the jar already locked would deadlock, as the mutex is not recursive.
std::string lock_and_build_cookie(const CookieJar& jar) {
    std::lock_guard lock(jar.mutex);
    return cookie_header(jar.cookies);
}

}  // namespace

void capture_cookies(CookieMap& jar, const std::vector<std::string>& set_cookies) {
    for (const std::string& header : set_cookies) {
        // Without a ";" find gives npos and the whole header is taken. `SID=a=b; Path=/` stores
        // `a=b` under `SID`, as only the first "=" splits.
        std::string_view first = std::string_view(header).substr(0, header.find(';'));
        auto eq = first.find('=');
        if (eq == std::string_view::npos) continue;
        // Assignment replaces an earlier value of the same name, so the latest answer wins.
        jar[std::string(trim(first.substr(0, eq)))] = std::string(trim(first.substr(eq + 1)));
    }
}

// The map is sorted by name, so the order does not depend on the order in which the server set the
// cookies.
std::string cookie_header(const CookieMap& jar) {
    std::string out;
    for (const auto& [name, value] : jar) {
        if (!out.empty()) out += "; ";
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

// The search for `content` starts at the name, so the attribute has to follow it: `name="csrf"
// content="abc"` gives `abc`. The 9 added below is the length of `content="`.
std::string extract_csrf(std::string_view page) {
    auto name = page.find(R"(name="csrf")");
    if (name == std::string_view::npos) return {};
    auto content = page.find(R"(content=")", name);
    if (content == std::string_view::npos) return {};
    auto start = content + 9;
    auto end = page.find('"', start);
    if (end == std::string_view::npos) return {};
    return std::string(page.substr(start, end - start));
}

// Paths are appended with their own leading "/", so `host//` must become `host` first. The Origin
// header also needs the form without the slash.
std::string trim_base_url(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    return std::string(base_url);
}

// These describe a page opened directly by the user, hence the site value "none" and no Origin,
// Referer or Cookie row.
HeaderList start_page_headers() {
    return {
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"Sec-CH-UA", std::string(kChromeBrands)},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", std::string(kLinuxPlatform)},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-User", "?1"},
        {"Upgrade-Insecure-Requests", "1"},
    };
}

// Leaves out the tracking id, which is known only once a stream is connected.
HeaderList xhr_headers(const std::string& base_url, const std::optional<std::string>& csrf_token,
                       const std::string& cookie) {
    return xhr_rows(base_url, csrf_token, std::nullopt, cookie);
}

HeaderList rest_headers(const std::string& base_url, const std::string& csrf_token, const std::string& tracking_id,
                        const std::string& cookie) {
    return xhr_rows(base_url, csrf_token, tracking_id, cookie);
}

// Takes the bare map, not the CookieJar, because the caller already holds the lock. It builds its
// header with cookie_header for the same reason: lock_and_build_cookie would lock a second time.
Result<SwitchReply> switch_account(const HttpAgent& agent, const std::string& base_url, const std::string& csrf_token,
                                   const std::string& account_id, CookieMap& jar) {
    std::string url = base_url + "/api/accounts/switch?accountId=" + encode_query_value(account_id);
    auto response = agent.send("POST", url, xhr_headers(base_url, csrf_token, cookie_header(jar)), std::string());
    if (!response) return fail(response.error());
    // Done before the status is looked at, so the cookies of a refused switch are kept as well.
    capture_cookies(jar, response->set_cookies);
    if (response->status >= 400)
        diag_line("[auth] switch_account got " + std::to_string(response->status) + " for account " + account_id +
                  ": " + response->body);
    return SwitchReply{response->status, response->url, std::move(response->body)};
}

Result<void> check_login_answer(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return fail(CoreError::io("Failed to read JSON: " + parsed.error().detail()));
    // `successful` will point into this object, so it has to stay alive and unchanged until the
    // last test.
    const Json answer = std::move(*parsed);
    const Json* successful = nullptr;
    if (answer.is_object()) {
        if (auto info = answer.find("loginInfoTO"); info != answer.end() && info->is_object()) {
            if (auto flag = info->find("successful"); flag != info->end()) successful = &*flag;
        }
    }
    // The type is tested before get<bool>, which throws on anything else; a 1 or the string "true"
    // therefore counts as a refusal. The replace handler keeps dump from throwing on invalid UTF-8
    // in the answer.
    if (!successful || !successful->is_boolean() || !successful->get<bool>())
        return fail(
            CoreError::login_failed("Login failed: " + answer.dump(2, ' ', false, Json::error_handler_t::replace)));
    return {};
}

Result<BrokerConnection> login_with(const Config& config, const LoginTimings& timings) {
    auto agent = std::make_shared<HttpAgent>(timings.request_deadline);
    const std::string base_url = trim_base_url(config.broker.base_url);
    const std::optional<std::string>& configured_account = config.account.id;
    const bool allow_live = config.account.allow_live;
    auto jar = std::make_shared<CookieJar>();

    auto credentials = load_login(config);
    if (!credentials) return fail(credentials.error());

    // The start page: session cookies and the CSRF token.
    auto page = require_success(agent->send("GET", base_url, start_page_headers()));
    if (!page) return fail(name_timeout(page.error(), "Login (start page)", agent->deadline()));
    std::string csrf_token;
    {
        std::lock_guard lock(jar->mutex);
        capture_cookies(jar->cookies, page->set_cookies);
    }
    csrf_token = extract_csrf(page->body);

    // The login post, as the front end's XHR sends it (without the CSRF token).
    std::string body = Json{{"password", credentials->password}, {"username", credentials->username}}.dump(
        -1, ' ', false, Json::error_handler_t::replace);
    auto posted = require_success(agent->send("POST", base_url + "/api/auth/login",
                                              xhr_headers(base_url, std::nullopt, lock_and_build_cookie(*jar)), body));
    if (!posted) return fail(name_timeout(posted.error(), "Login", agent->deadline()));
    {
        std::lock_guard lock(jar->mutex);
        capture_cookies(jar->cookies, posted->set_cookies);
    }
    if (auto accepted = check_login_answer(posted->body); !accepted) return fail(accepted.error());

    // The push stream, and the account the session should trade on.
    auto stream = connect_stream(base_url, lock_and_build_cookie(*jar), timings.stream);
    if (!stream) return fail(stream.error());
    // The configured account as the screen names it (accountCode) or by its id; one this login
    // does not have, or one the platform refuses to make current, leaves the session where it is
    // and says so.
    std::optional<AccountNote> note;
    const auto screen_name = [&stream]() {
        const auto& current = stream->state.current_account();
        return current ? current->accountCode.value_or(current->id) : std::string("no account");
    };
    std::optional<std::string> target = stream->state.current_account_id();
    if (configured_account) {
        if (const DxTradeAccount* wanted = find_account(stream->state.accounts(), *configured_account))
            target = wanted->id;
        else
            note = AccountNote{*configured_account, screen_name(), AccountNote::Reason::NotOfLogin};
    }
    if (target && !note) {
        bool different = stream->state.current_account_id() != target;
        bool refused = false;
        {
            std::lock_guard lock(jar->mutex);
            auto switched = switch_account(*agent, base_url, csrf_token, *target, jar->cookies);
            if (!switched) return fail(name_timeout(switched.error(), "Login (account switch)", agent->deadline()));
            refused = switched->status >= 400;
        }
        if (refused) {
            if (configured_account)
                note = AccountNote{*configured_account, screen_name(), AccountNote::Reason::Refused};
            target = stream->state.current_account_id();
        } else {
            std::this_thread::sleep_for(timings.switch_wait);
            if (different) {
                // The platform announces the new account's data on a fresh stream.
                stream->socket->close(timings.stream.close);
                auto reopened = connect_stream(base_url, lock_and_build_cookie(*jar), timings.stream);
                if (!reopened) return fail(reopened.error());
                stream = std::move(reopened);
            }
        }
    }

    if (!allow_live) {
        if (auto guard = check_live_guard(false, stream->state.current_account()); !guard) return fail(guard.error());
    }

    std::optional<std::string> account_id = target ? target : stream->state.current_account_id();
    auto broker = std::make_shared<DxTradeBroker>(base_url, std::move(csrf_token), std::move(stream->tracking_id),
                                                  std::move(agent), std::move(jar), std::move(account_id));
    auto following = std::make_shared<OrderFollowing>(config, timings);
    if (const auto current = stream->state.current_account_id()) following->stream_on(*current);
    broker->follow_orders_with(following);
    BrokerConnection connection;
    connection.state = std::move(stream->state);
    connection.broker = std::move(broker);
    connection.stream_starter =
        std::make_unique<DxTradeStreamStarter>(std::move(stream->socket), timings.stream, std::move(following));
    connection.account_note = std::move(note);
    return connection;
}

Result<BrokerConnection> login(const Config& config) {
    // The trader's deadline bounds every request of the session, the stream's handshake included.
    LoginTimings timings;
    // Seconds widen to milliseconds without loss: 15 becomes 15000. The handshake copies this
    // value, so it has to be set afterwards; the other waits keep their defaults.
    timings.request_deadline = std::chrono::seconds(config.broker.request_timeout_s);
    timings.stream.handshake = timings.request_deadline;
    return login_with(config, timings);
}

}  // namespace tessmoor::dxtrade
