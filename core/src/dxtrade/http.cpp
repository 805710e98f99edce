// libcurl behind the dxTrade connector. The platform accepts only what its browser front end
// sends, so nothing is added to the caller's header list except Host (first, as browsers send it)
// and User-Agent (second); libcurl's own Accept, Accept-Encoding and Expect are suppressed.
// Content-Length is added to requests that carry a body, as the protocol requires.
#include "dxtrade/http.hpp"
#include "dxtrade/decode.hpp"
#include "dxtrade/trust.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace tessmoor::dxtrade {

namespace {

// A body bigger than this is refused rather than exhausting memory.
constexpr std::size_t kMaxBody = 64u * 1024 * 1024;

// Shared by every agent in the process, because libcurl's global setup belongs to the process and
// not to one agent.
std::once_flag curl_init_once;

// What the two callbacks gather during one curl_easy_perform. It lives on the stack of send, and
// libcurl hands its address back as the callbacks' `user`.
struct Transfer {
    std::string body;
    std::vector<std::string> set_cookies;
    // Kept apart from libcurl's result code, which reports a callback's abort as a plain write
    // error and would hide the reason.
    bool too_big = false;
};

// Called for each chunk of body. libcurl decodes compressed content first, so the limit counts
// decoded bytes: a small compressed answer that unpacks beyond 64 MiB is refused too.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (transfer->body.size() + n > kMaxBody) {
        transfer->too_big = true;
        return 0;  // aborts the transfer
    }
    transfer->body.append(data, n);
    return n;
}

// Folds ASCII letters of `text` alone, so `prefix` must be given in lower case: "Set-Cookie:"
// matches "set-cookie:", but nothing would match a prefix containing capitals.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != prefix[i]) return false;
    }
    return true;
}

// libcurl passes one complete header line per call, line ending included and without a terminating
// zero. Returning anything but n would abort the transfer, so lines of no interest return it as
// well.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    // Each response (a redirect, an interim 100) starts with its status line: only the final
    // response's cookies count.
    if (line.starts_with("HTTP/")) {
        transfer->set_cookies.clear();
    } else if (starts_with_nocase(line, "set-cookie:")) {
        // 11 is the length of "set-cookie:". The line "Set-Cookie: a=1; Path=/" is stored as "a=1;
        // Path=/", attributes kept, with the line ending and leading blanks trimmed off.
        std::string_view value = line.substr(11);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        transfer->set_cookies.emplace_back(value);
    }
    return n;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// A libcurl handle together with the error buffer it writes into, so that the buffer lives as long
// as the handle that points to it.
struct HttpAgent::Handle {
    CURL* curl = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    Handle() : curl(curl_easy_init()) {}
    ~Handle() {
        if (curl) curl_easy_cleanup(curl);
    }
};

HttpAgent::HttpAgent(std::chrono::milliseconds deadline) : deadline_(deadline) {
    std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Defined here because Handle is complete in this file, and destroying the pooled handles needs
// its destructor.
HttpAgent::~HttpAgent() = default;

// Gives the caller a handle of its own, since libcurl forbids using one from two threads at once.
// The handle returned last goes out first, and a new one is made, outside the lock, when none is
// idle.
std::unique_ptr<HttpAgent::Handle> HttpAgent::take() const {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto handle = std::move(idle_.back());
            idle_.pop_back();
            return handle;
        }
    }
    return std::make_unique<Handle>();
}

void HttpAgent::give_back(std::unique_ptr<Handle> handle) const {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(handle));
}

// Blocks until the answer is complete or the limit has passed. An answer with any HTTP status
// counts as a success here; require_success is what turns 400 and above into an error.
Result<HttpResponse> HttpAgent::send(std::string_view method, const std::string& url, const HeaderList& headers,
                                     const std::optional<std::string>& body,
                                     std::optional<std::chrono::milliseconds> deadline) const {
    // A caller can shorten the agent's deadline but not extend it: with an agent deadline of 30 s,
    // a request for 5 s gives 5 s and one for 60 s gives 30 s.
    const std::chrono::milliseconds limit = deadline ? std::min(*deadline, deadline_) : deadline_;
    auto handle = take();
    CURL* curl = handle->curl;
    // The empty handle is destroyed here instead of pooled, so a later call tries to create one
    // again.
    if (!curl) return fail(CoreError::http("cannot create an HTTP handle"));
    // Reset drops the previous request's options but keeps the handle's warm connections.
    curl_easy_reset(curl);
    // libcurl may fail without writing to the buffer; text left from an earlier request would then
    // be appended to this one's error.
    handle->error[0] = '\0';

    std::unique_ptr<curl_slist, SlistDeleter> list;
    // Appending to a non-empty list returns the same head. Ownership is therefore released before
    // the reset, which would otherwise free the list it is about to hold. A null result leaves the
    // list as it was.
    auto append = [&list](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next) {
            list.release();
            list.reset(next);
        }
    };
    for (const auto& [name, value] : headers) {
        std::string clean = header_value(value);
        // "Name;" is libcurl's way of sending a header with an empty value.
        append(clean.empty() ? name + ";" : name + ": " + clean);
    }
    // A name with a colon and no value removes libcurl's own header, while the "Name;" form above
    // sends an empty one.
    append("Expect:");

    Transfer transfer;
    std::string method_text(method);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // libcurl keeps the pointer and does not copy the list, so `list` must outlive the transfer.
    // String options such as the user agent are copied, which is why a temporary will do there.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // A server that accepts and never answers must not freeze the terminal: the whole request,
    // redirects included, is bounded.
    const long deadline_ms = static_cast<long>(std::max<std::int64_t>(1, limit.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(30'000L, deadline_ms));
    // The limit is at least 1 ms because libcurl reads 0 as no time limit at all.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, deadline_ms);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 100L);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    // An empty proxy string also makes libcurl ignore the proxy environment variables; a null
    // pointer would let them apply.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    trust_system_roots(curl);
    // Decode every encoding libcurl knows; the caller's own Accept-Encoding header replaces the
    // list libcurl would otherwise advertise, so nothing is added to the request.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    // Keeps libcurl from using signals for its timeouts, which does not work in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle->error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

    static const std::string empty;
    // libcurl does not copy POSTFIELDS, so the payload is bound by reference to something that
    // outlives the transfer. A missing body becomes an empty one; with no fields set, libcurl
    // would try to read the body from its read callback.
    const std::string& payload = body ? *body : empty;
    if (method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (method == "POST" || method == "PUT") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
        // A PUT is set up as a POST with the method name replaced, so both send their body from
        // memory in the same way.
        if (method == "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    } else {
        // Other methods, such as DELETE, go out as a GET under another name; a `body` passed with
        // them is not sent.
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    }

    CURLcode code = curl_easy_perform(curl);
    HttpResponse response;
    if (code == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
        char* effective = nullptr;
        // The URL after redirects. The string belongs to the handle, so it is copied before the
        // handle returns to the pool.
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
        response.url = effective ? effective : url;
    }
    // Built before give_back: afterwards another thread may take the handle and overwrite its
    // error buffer.
    std::string description = curl_easy_strerror(code);
    if (handle->error[0] != '\0') description += std::string(": ") + handle->error;
    // Forget the pointers into this call's locals before the handle goes back to the pool.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    give_back(std::move(handle));

    // Tested before the result code, because the abort in on_body also makes that code a failure,
    // with a less telling text.
    if (transfer.too_big) return fail(CoreError::http("response body larger than 64 MiB from " + url));
    if (code == CURLE_OPERATION_TIMEDOUT) return fail(CoreError::timed_out("HTTP request", limit));
    if (code != CURLE_OK) return fail(CoreError::http(description));
    response.set_cookies = std::move(transfer.set_cookies);
    response.body = valid_utf8(transfer.body);
    return response;
}

namespace {

// The path of a URL, without its scheme, host and query: what names the call on one line.
std::string_view url_path(std::string_view url) {
    // The search starts after "://" so that its slashes are not taken for the path. A path and
    // query of "/api/orders?id=7" give "/api/orders"; a URL with no slash after the host is
    // returned whole.
    const auto scheme = url.find("://");
    const auto start = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    if (start == std::string_view::npos) return url;
    const auto end = url.find_first_of("?#", start);
    return url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace

// Passes transport errors and statuses below 400 through unchanged. The error for the rest carries
// two texts: a full one with URL and body, and a brief one such as "HTTP 409 from /api/orders:
// Market closed".
Result<HttpResponse> require_success(Result<HttpResponse> response) {
    if (!response) return response;
    if (response->status >= 400) {
        const std::string status = "HTTP " + std::to_string(response->status);
        std::string brief = status + " from " + std::string(url_path(response->url));
        if (const auto reason = broker_reason(response->body)) brief += ": " + *reason;
        return fail(CoreError::http(status + " from " + response->url + ": " + response->body, std::move(brief)));
    }
    return response;
}

// Replaces the general "HTTP request" of a timeout from send with the caller's own operation and
// deadline; other errors pass unchanged.
CoreError name_timeout(CoreError error, std::string_view operation, std::chrono::milliseconds deadline) {
    if (!error.is_timeout()) return error;
    return CoreError::timed_out(operation, deadline);
}

// Works on bytes, not characters: a space becomes %20, "+" becomes %2B, and "é" in UTF-8 becomes
// %C3%A9.
std::string encode_query_value(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // Unsigned, because a negative char would give a negative index into kHex.
        auto b = static_cast<unsigned char>(c);
        bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                    b == '.' || b == '_' || b == '~' || b == ':' || b == '@';
        if (keep) {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
    return out;
}

// Copies well-formed sequences unchanged and puts U+FFFD in place of malformed ones. That mark
// takes three bytes, so the result can be longer than the input.
std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        unsigned min = 0;
        unsigned cp = 0;
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            // `min` is the smallest code point that needs this length; a smaller one was encoded
            // too long. C0 and C1 could start nothing else, so they match no branch and leave
            // `len` at 0.
            len = 2, cp = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3, cp = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4, cp = b & 0x07, min = 0x10000;
        }
        // Counts the lead byte and the continuation bytes accepted so far, which is also how far a
        // malformed sequence is skipped. For E2 82 41 it stops at 2: one mark replaces E2 82, and
        // 41 is read afresh as "A".
        std::size_t n = 1;
        bool ok = len != 0;
        for (; ok && n < len; ++n) {
            if (i + n >= text.size() || (static_cast<unsigned char>(text[i + n]) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            // Each continuation byte adds six bits: C3 A9 starts with 3 and gives 3 * 64 + 41 =
            // 233, U+00E9.
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + n]) & 0x3F);
        }
        // E0 80 80 decodes to 0, below its minimum of 0x800, and ED A0 80 to the surrogate D800.
        // Both have the right shape and are rejected here, each replaced as a whole by one mark.
        if (ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += std::max<std::size_t>(n, 1);
        }
    }
    return out;
}

// The characters are dropped, not replaced by a space, so a value stays on its one header line:
// "a", a line break and "b" become "ab".
std::string header_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value)
        if (c != '\r' && c != '\n' && c != '\0') out += c;
    return out;
}

}  // namespace tessmoor::dxtrade
