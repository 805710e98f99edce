// dxTrade login: the cookie jar, the three browser header sets, CSRF scraping, the account-switch
// request and the login sequence that ends in a BrokerConnection.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dxtrade/http.hpp"
#include "dxtrade/stream.hpp"
#include "tessmoor/broker.hpp"
#include "tessmoor/config.hpp"

namespace tessmoor::dxtrade {

// Cookie name -> value; attributes are not kept and a cookie is never removed.
using CookieMap = std::map<std::string, std::string>;

struct CookieJar {
    mutable std::mutex mutex;
    CookieMap cookies;
};

inline constexpr std::string_view kChromeBrands =
    R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
inline constexpr std::string_view kLinuxPlatform = R"("Linux")";

// Stores every Set-Cookie value's "name=value" (the part before the first ";", split at the first
// "=", both trimmed); a value without "=" is ignored.
void capture_cookies(CookieMap& jar, const std::vector<std::string>& set_cookies);

// "name=value; name=value" in the jar's order; empty for an empty jar.
std::string cookie_header(const CookieMap& jar);

// The content of the first `name="csrf"` element's `content="..."`, or empty.
std::string extract_csrf(std::string_view page);

// The configured base URL without its trailing "/" characters.
std::string trim_base_url(std::string_view base_url);

// The browser's navigation headers for the start page.
HeaderList start_page_headers();
// The XHR headers of the login post (`csrf_token` absent) and of the account switch.
HeaderList xhr_headers(const std::string& base_url, const std::optional<std::string>& csrf_token,
                       const std::string& cookie);
// The 16 headers of every REST operation.
HeaderList rest_headers(const std::string& base_url, const std::string& csrf_token, const std::string& tracking_id,
                        const std::string& cookie);

// The answer to an account switch; the cookies it set are already in the jar.
struct SwitchReply {
    long status = 0;
    std::string url;
    std::string body;
};

// POST {base}/api/accounts/switch?accountId={id}. The caller holds the jar's lock for the whole
// call. A status of 400 or above is written as an "[auth]" line and returned, not failed; only a
// transport failure is an error.
Result<SwitchReply> switch_account(const HttpAgent& agent, const std::string& base_url, const std::string& csrf_token,
                                   const std::string& account_id, CookieMap& jar);

// The platform's answer to the login post: accepted only when it reads as JSON with
// `loginInfoTO.successful` true; otherwise LoginFailed with the answer, or an IoError.
Result<void> check_login_answer(std::string_view body);

// The waits of the login; the defaults are the platform's.
struct LoginTimings {
    StreamTimings stream;
    // Each HTTP request of the login, and every REST request of the session after it.
    std::chrono::milliseconds request_deadline = kRequestDeadline;
    std::chrono::milliseconds switch_wait{2'000};
};

// login() with other waits (tests shorten the ones they do not examine).
Result<BrokerConnection> login_with(const Config& config, const LoginTimings& timings);

}  // namespace tessmoor::dxtrade
