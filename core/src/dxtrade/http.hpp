// The dxTrade connector's HTTP agent (libcurl): one per login, shared by every request after it.
// It sends exactly the headers it is given (plus Host and the browser User-Agent), decodes
// compressed bodies, follows at most 5 redirects, and never consults a proxy.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessmoor/broker.hpp"
#include "tessmoor/error.hpp"

namespace tessmoor::dxtrade {

// Header lines in sending order; an empty value is still sent ("Cookie:").
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    long status = 0;
    std::string url;                       // the final URL, after redirects
    std::vector<std::string> set_cookies;  // Set-Cookie values of the final response, in order
    std::string body;                      // decoded; invalid UTF-8 replaced by U+FFFD
};

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";

class HttpAgent {
public:
    // `deadline` bounds each request as a whole (connect, send, redirects, answer); a request that
    // runs past it fails with a CoreError of kind Timeout.
    explicit HttpAgent(std::chrono::milliseconds deadline = kRequestDeadline);
    ~HttpAgent();
    HttpAgent(const HttpAgent&) = delete;
    HttpAgent& operator=(const HttpAgent&) = delete;

    std::chrono::milliseconds deadline() const noexcept { return deadline_; }

    // One request. `method` is GET, POST, PUT or DELETE; `body` is sent as it is (POST and PUT
    // always send one, empty when absent). Only a transport failure is an error (HttpError with
    // libcurl's description, or Timeout "HTTP request timed out after {n} s"); any status is a
    // response. `deadline`, when given and shorter than the agent's, bounds this request instead.
    Result<HttpResponse> send(std::string_view method, const std::string& url, const HeaderList& headers,
                              const std::optional<std::string>& body = std::nullopt,
                              std::optional<std::chrono::milliseconds> deadline = std::nullopt) const;

private:
    struct Handle;
    std::unique_ptr<Handle> take() const;
    void give_back(std::unique_ptr<Handle> handle) const;

    std::chrono::milliseconds deadline_;
    // Idle easy handles, each with its own warm connections; a request borrows one.
    mutable std::mutex mutex_;
    mutable std::vector<std::unique_ptr<Handle>> idle_;
};

// HttpError "HTTP {status} from {url}: {body}" for a status of 400 or above; the response otherwise.
Result<HttpResponse> require_success(Result<HttpResponse> response);

// `error` as the trader should read it when it was a time-out of `operation`: "{operation} timed
// out after {n} s". Other errors pass unchanged.
CoreError name_timeout(CoreError error, std::string_view operation, std::chrono::milliseconds deadline);

// A query value made safe to insert into a URL: everything but RFC 3986's unreserved characters,
// ":" and "@" is percent-encoded (so ordinary ids like "default:DEMO123" pass unchanged).
std::string encode_query_value(std::string_view value);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// A header value with CR, LF and NUL removed, so that no value can add a header line.
std::string header_value(std::string_view value);

}  // namespace tessmoor::dxtrade
