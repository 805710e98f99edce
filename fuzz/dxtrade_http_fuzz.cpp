// libFuzzer target for what the dxTrade platform answers over HTTP: the start page (session
// cookies, CSRF token), the login post's answer, and the REST answers as the connector reads them
// (symbol search, instrument, account switch, order, cancel and close replies).
//
// The REST operations run for real: a DxTradeBroker and its HttpAgent talk to a small HTTP server
// on 127.0.0.1 in this process, which answers every request with the response the input
// describes — a status, Set-Cookie headers, optionally first a redirect with cookies of its own,
// and the body. So the target reaches the response handling whatever its internals are (libcurl's
// header callback, the body's UTF-8 repair, the JSON reading) and checks what the trader relies on:
//   - the cookie jar holds exactly the final response's cookies, as capture_cookies reads them;
//   - a refused account switch (status 400 or above) fails and leaves the account as it was, an
//     accepted one makes it current;
//   - reply texts shown on the status line are valid UTF-8.
// Built and run by scripts/fuzz.
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dxtrade/auth.hpp"
#include "dxtrade/broker.hpp"
#include "dxtrade/http.hpp"

namespace {

using namespace tessmoor;
using namespace tessmoor::dxtrade;

void check(bool condition) {
    if (!condition) std::abort();
}

struct Reply {
    bool redirect = false;
    std::vector<std::string> redirect_cookies;
    int status = 200;
    std::vector<std::string> cookies;
    std::string body;
};

// The loopback server. Requests arrive one at a time (every broker call waits for its answer), but
// libcurl may open a new connection while an old one is still open, so every connection is
// watched.
class Server {
public:
    Server() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        check(listener_ >= 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        check(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        check(::listen(listener_, 16) == 0);
        socklen_t length = sizeof address;
        check(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        port_ = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void set_reply(Reply reply) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }

private:
    struct Connection {
        int fd;
        std::string in;
    };

    void serve() {
        std::vector<Connection> connections;
        for (;;) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (const Connection& c : connections) fds.push_back({c.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents & POLLIN) {
                int fd = ::accept(listener_, nullptr, nullptr);
                if (fd >= 0) connections.push_back({fd, {}});
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                Connection& c = connections[i - 1];
                char buffer[65536];
                ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    ::close(c.fd);
                    c.fd = -1;
                    continue;
                }
                c.in.append(buffer, static_cast<std::size_t>(n));
                while (answer_one(c)) {
                }
            }
            std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
        }
    }

    // Answers the first request waiting in `c.in` once it is complete; false when none is.
    bool answer_one(Connection& c) {
        const std::size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        const std::string head = c.in.substr(0, end);
        std::size_t body_length = 0;
        for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
            const std::string_view line = std::string_view(head).substr(at + 2);
            if (line.size() >= 15 && (line.starts_with("Content-Length:") || line.starts_with("content-length:")))
                body_length = std::stoul(std::string(line.substr(15, line.find("\r\n") - 15)));
        }
        if (c.in.size() < end + 4 + body_length) return false;
        // "METHOD /target HTTP/1.1"
        const std::size_t target_start = head.find(' ') + 1;
        const std::string target = head.substr(target_start, head.find(' ', target_start) - target_start);
        c.in.erase(0, end + 4 + body_length);

        Reply reply;
        {
            std::lock_guard lock(mutex_);
            reply = reply_;
        }
        const bool redirecting = reply.redirect && !target.starts_with("/moved");
        std::string out;
        if (redirecting) {
            out = "HTTP/1.1 302 Found\r\nLocation: /moved" + target + "\r\nContent-Length: 0\r\n";
            for (const std::string& cookie : reply.redirect_cookies) out += "Set-Cookie: " + cookie + "\r\n";
        } else {
            out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/json\r\n" +
                  "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
            for (const std::string& cookie : reply.cookies) out += "Set-Cookie: " + cookie + "\r\n";
        }
        out += "\r\n";
        if (!redirecting) out += reply.body;
        std::size_t sent = 0;
        while (sent < out.size()) {
            ssize_t n = ::send(c.fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                ::close(c.fd);
                c.fd = -1;
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    Reply reply_;
};

Server& server() {
    static Server* instance = new Server;
    return *instance;
}

const std::shared_ptr<HttpAgent>& agent() {
    static const auto* instance = new std::shared_ptr<HttpAgent>(std::make_shared<HttpAgent>());
    return *instance;
}

// A header value as a server can send it: one line, no NUL.
std::string header_text(FuzzedDataProvider& in) {
    std::string text = in.ConsumeRandomLengthString(120);
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    return text;
}

std::vector<std::string> cookies(FuzzedDataProvider& in) {
    std::vector<std::string> out(in.ConsumeIntegralInRange<std::size_t>(0, 4));
    for (std::string& cookie : out) cookie = header_text(in);
    return out;
}

bool valid_utf8_text(const std::string& text) {
    return valid_utf8(text) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    static constexpr int kStatuses[] = {200, 201, 202, 299, 400, 401, 403, 404, 409, 429, 500, 502, 503, 599};
    const int operation = in.ConsumeIntegralInRange(0, 6);
    Reply reply;
    reply.redirect = in.ConsumeBool();
    if (reply.redirect) reply.redirect_cookies = cookies(in);
    reply.status = in.PickValueInArray(kStatuses);
    reply.cookies = cookies(in);
    reply.body = in.ConsumeRemainingBytesAsString();

    // What the login does with the start page and the login answer, straight on the texts.
    CookieMap jar;
    capture_cookies(jar, reply.cookies);
    for (const auto& [name, value] : jar) {
        check(name.find(';') == std::string::npos && name.find('=') == std::string::npos);
        check(value.find(';') == std::string::npos);
    }
    (void)cookie_header(jar);
    (void)extract_csrf(reply.body);
    (void)check_login_answer(reply.body);

    // The same answer through the connector's HTTP session and REST operations.
    Server& peer = server();
    peer.set_reply(reply);
    auto cookie_jar = std::make_shared<CookieJar>();
    DxTradeBroker broker(peer.base_url(), "csrf", "0d6d7c1a-3c4e-4f1b-9a1e-6f0f4a1c2b3d", agent(), cookie_jar,
                         std::string("default:DEMO1"));
    const bool refused = reply.status >= 400;
    auto reply_text = [](const Result<std::string>& text) {
        if (text) check(valid_utf8_text(*text));
    };
    auto reply_ack = [](const Result<tessmoor::OrderAck>& ack) {
        if (ack) check(valid_utf8_text(ack->text) && valid_utf8_text(ack->order_id));
    };
    switch (operation) {
        case 0: {
            auto found = broker.search_symbols("AAPL");
            check(!found || !refused);
            break;
        }
        case 1: {
            auto instrument = broker.get_instrument("AAPL");
            check(!instrument || !refused);
            break;
        }
        case 2: {
            auto switched = broker.switch_account("default:DEMO2");
            check(switched.has_value() == !refused);
            check(broker.account_id() == (refused ? "default:DEMO1" : "default:DEMO2"));
            break;
        }
        case 3:
            reply_ack(broker.place_order(tessmoor::NewOrder{.symbol = "AAPL",
                                                            .side = tessmoor::OrderSide::Buy,
                                                            .type = tessmoor::OrderType::Limit,
                                                            .tif = tessmoor::TimeInForce::Gtc,
                                                            .quantity = 1,
                                                            .limit_price = 10.5,
                                                            .instrument_id = "1"}));
            break;
        case 4: reply_text(broker.cancel_order("default:DEMO1", "42")); break;
        case 5: reply_ack(broker.close_position("", "AAPL-1", "AAPL")); break;
        default: {
            // The raw session: the final response's cookies are the jar's, the redirect's are not.
            auto response = agent()->send("GET", peer.base_url() + "/", {});
            check(response.has_value());
            check(response->status == reply.status);
            check(valid_utf8_text(response->body));
            CookieMap seen;
            capture_cookies(seen, response->set_cookies);
            CookieMap expected;
            capture_cookies(expected, reply.cookies);
            check(seen == expected);
            break;
        }
    }
    // The switch keeps the session cookies its answer set, refused or not, for every later request;
    // a cookie set only on the way (by the redirect) is not the session's.
    if (operation == 2) {
        CookieMap expected;
        capture_cookies(expected, reply.cookies);
        std::lock_guard lock(cookie_jar->mutex);
        check(cookie_jar->cookies == expected);
    }
    return 0;
}
