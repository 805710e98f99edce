// A gateway the test plays itself: a loopback listener on port 0 that speaks the API handshake
// and then answers each request from a script. For what tessmoor-sim never does on purpose: a
// positions answer that never ends, a gateway that answers nothing, or one that stops reading.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../unit/tws/samples.hpp"
#include "tws/wire.hpp"

namespace tessmoor::ibkr::testing {

// Writes all of `bytes` to a socket, or as much as the peer takes before it goes away.
inline void send_all(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// One incoming message as TWS writes it: its fields, the message id first.
inline std::string tws_frame(const std::vector<std::string>& fields) {
    return tws::encode_frame(tws::samples::to_payload(fields));
}

class FakeGateway {
public:
    // The frames to send in answer to one request (given as its fields, the message id first).
    using Script = std::function<std::vector<std::string>(const std::vector<std::string>& request)>;

    // `read_requests` false: after the handshake the gateway reads nothing more, so that what the
    // client sends piles up until the socket buffers are full.
    explicit FakeGateway(Script script, bool read_requests = true) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        thread_ = std::thread([this, script = std::move(script), read_requests] { serve(script, read_requests); });
    }

    ~FakeGateway() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
        }
        stopped_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    const std::string& address() const { return address_; }

private:
    void serve(const Script& script, bool read_requests) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        {
            std::lock_guard lock(mutex_);
            connection_ = fd;
            if (stopping_) ::shutdown(fd, SHUT_RDWR);
        }
        char api[4];
        std::vector<std::string> fields;
        if (read_exact(fd, api, 4) && read_request(fd, fields)) {  // "API\0" and the version range
            send_all(fd, tws_frame({"193", "20250102 09:30:00 UTC"}));
            if (read_request(fd, fields)) {  // startApi
                send_all(fd, tws_frame({"9", "1", "1"}));
                if (read_requests) {
                    while (read_request(fd, fields))
                        for (const auto& bytes : script(fields)) send_all(fd, bytes);
                } else {
                    std::unique_lock lock(mutex_);
                    stopped_.wait(lock, [&] { return stopping_; });
                }
            }
        }
        {
            std::lock_guard lock(mutex_);
            connection_ = -1;
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    static bool read_exact(int fd, char* out, std::size_t n) {
        while (n > 0) {
            ssize_t got = ::recv(fd, out, n, 0);
            if (got <= 0) return false;
            out += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    static bool read_request(int fd, std::vector<std::string>& fields) {
        unsigned char len[4];
        if (!read_exact(fd, reinterpret_cast<char*>(len), 4)) return false;
        std::size_t n = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) | len[3];
        std::string payload(n, '\0');
        if (!read_exact(fd, payload.data(), n)) return false;
        fields.clear();
        std::size_t start = 0;
        for (std::size_t end; (end = payload.find('\0', start)) != std::string::npos; start = end + 1)
            fields.push_back(payload.substr(start, end - start));
        return true;
    }

    int listener_ = -1;
    int connection_ = -1;  // guarded by mutex_
    std::string address_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tessmoor::ibkr::testing
