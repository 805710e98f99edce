// The TWS client against a scripted loopback peer that sends what a real gateway never should:
// unknown ids, malformed messages, a gigabyte length prefix, a socket closed mid-message.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "../../unit/tws/samples.hpp"
#include "fake_gateway.hpp"
#include "tws/client.hpp"
#include "tws/wire.hpp"

namespace tessmoor::tws {
namespace {

using tessmoor::ibkr::testing::send_all;

using samples::to_payload;

// recv may hand over fewer bytes than asked for, so the loop advances until n is used up. A close
// or an error before that returns false, with out only partly filled.
bool read_exact(int fd, char* out, std::size_t n) {
    while (n > 0) {
        ssize_t got = ::recv(fd, out, n, 0);
        if (got <= 0) return false;
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool read_frame(int fd, std::string& payload) {
    unsigned char len[4];
    if (!read_exact(fd, reinterpret_cast<char*>(len), 4)) return false;
    // The length is big-endian: bytes 00 00 01 02 give 256 + 2 = 258. Widening to size_t before
    // shifting keeps a first byte of 0x80 or more from overflowing int.
    std::size_t n = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) | len[3];
    payload.assign(n, '\0');
    return read_exact(fd, payload.data(), n);
}

// Plays a gateway: handshake, session start, then — after the client's first request — the
// scripted bytes, and closes the socket.
class ScriptedPeer {
public:
    // Binding and listening finish before the thread starts, so a client may connect as soon as
    // the constructor returns; the backlog holds the connection until accept runs.
    ScriptedPeer(std::string version, std::vector<std::string> script) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // The port stays 0 from the zeroed struct, so the kernel picks a free one and getsockname
        // reads it back for address_.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        // The arguments are moved into the lambda because the thread outlives the constructor's
        // parameters.
        thread_ = std::thread([this, version = std::move(version), script = std::move(script)] {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            // The client's first four bytes carry no length prefix, so they are read raw, ahead of
            // the first frame; their content is not checked.
            char api[4];
            std::string frame;
            if (read_exact(fd, api, 4) && read_frame(fd, frame)) {
                send_all(fd, encode_frame(to_payload({version, "20250102 09:30:00 UTC"})));
                if (read_frame(fd, frame)) {  // startApi
                    // The last field is the first order id; next_order_id is expected to count up
                    // from this 100.
                    send_all(fd, encode_frame(to_payload({"9", "1", "100"})));
                    if (read_frame(fd, frame)) {  // the client's first request
                        for (const auto& bytes : script) send_all(fd, bytes);
                    }
                }
            }
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        });
    }
    // Shutting the listener down wakes an accept still waiting on Linux, so join can return. A
    // thread already in read_frame ends only when the client sends or closes, so tests declare the
    // client after the peer and it is destroyed first.
    ~ScriptedPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    const std::string& address() const { return address_; }

private:
    int listener_ = -1;
    std::string address_;
    std::thread thread_;
};

std::string frame(const std::vector<std::string>& fields) {
    return encode_frame(to_payload(fields));
}

// The diagnostics callback appends under the mutex, and a test takes the same mutex before it
// looks at lines.
struct Notes {
    std::mutex mutex;
    std::vector<std::string> lines;
};

// The callback keeps a reference to notes, which must therefore outlive the client; each test
// declares it first.
ClientOptions options_with(Notes& notes) {
    ClientOptions o;
    o.request_timeout = std::chrono::milliseconds(5000);
    o.diagnostics = [&notes](std::string_view line) {
        std::lock_guard lock(notes.mutex);
        notes.lines.emplace_back(line);
    };
    return o;
}

// Reads the order stream until it ends; the messages and how it ended.
std::pair<std::vector<Message>, std::optional<Error>> drain(Subscription& s) {
    std::vector<Message> got;
    for (;;) {
        auto m = s.next(std::chrono::seconds(10));
        if (!m) return {got, m.error()};
        // A stream that ends without an error gives nullopt as its end, which the caller can tell
        // apart from a failure.
        if (!*m) return {got, std::nullopt};
        got.push_back(std::move(**m));
    }
}

TEST(TwsClient, SkipsUnknownAndMalformedMessagesAndGoesOn) {
    // "lots" stands where the valid status below has the number "100", so this message has enough
    // fields but one cannot be parsed.
    auto bad_status = samples::order_status_fields(5, "Submitted", "lots", "100", "0");
    ScriptedPeer peer(
        "193", {frame({"999", "1", "whatever"}), frame({"3", "5"}), frame(bad_status),
                frame(samples::order_status_fields(5, "Filled", "100", "0", "10.5")), frame({"15", "1", "DU1"})});
    Notes notes;
    auto client = Client::connect(peer.address(), 1, options_with(notes));
    ASSERT_TRUE(client) << client.error().text;
    EXPECT_EQ((*client)->server_version(), 193);
    EXPECT_EQ((*client)->next_order_id(), 100);
    EXPECT_EQ((*client)->next_order_id(), 101);
    // Subscribed before the accounts are requested, because the script sends the statuses ahead of
    // the account list.
    auto updates = (*client)->order_updates();
    ASSERT_TRUE(updates);
    auto accounts = (*client)->managed_accounts();
    ASSERT_TRUE(accounts) << accounts.error().text;
    EXPECT_EQ(*accounts, std::vector<std::string>{"DU1"});

    auto [got, end] = drain(*updates);
    std::vector<std::string> statuses;
    for (const auto& m : got)
        if (const auto* st = std::get_if<OrderStatus>(&m)) statuses.push_back(st->status);
    EXPECT_EQ(statuses, std::vector<std::string>{"Filled"});
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, ErrorKind::ConnectionReset);
    std::lock_guard lock(notes.mutex);
    // Three messages are bad but only two are noted: the unknown id 999 is skipped without a line.
    ASSERT_EQ(notes.lines.size(), 2u);  // the short and the non-numeric orderStatus
    EXPECT_NE(notes.lines[1].find("malformed orderStatus"), std::string::npos) << notes.lines[1];
}

TEST(TwsClient, GigabyteLengthPrefixClosesTheConnection) {
    // The prefix 0x40000000 announces 1,073,741,824 bytes. The explicit length 4 keeps its zero
    // bytes, which a plain C string would cut off after the first character. Only four bytes of
    // body follow, so the refusal has to come from the prefix alone.
    ScriptedPeer peer("193", {std::string("\x40\x00\x00\x00", 4) + "xxxx"});
    Notes notes;
    auto client = Client::connect(peer.address(), 1, options_with(notes));
    ASSERT_TRUE(client);
    auto accounts = (*client)->managed_accounts();
    ASSERT_FALSE(accounts);
    EXPECT_EQ(accounts.error().kind, ErrorKind::Protocol);
    EXPECT_NE(accounts.error().text.find("over the 16 MiB limit"), std::string::npos) << accounts.error().text;
    EXPECT_FALSE((*client)->is_connected());
    // The connection does not recover from the protocol error: a later request fails too.
    auto later = (*client)->req_positions();
    ASSERT_FALSE(later);
}

TEST(TwsClient, SocketClosedMidMessageIsAConnectionReset) {
    std::string whole = frame(samples::open_order_fields(193));
    // The prefix still announces the full payload, but half the frame is missing when the peer
    // closes.
    ScriptedPeer peer("193", {whole.substr(0, whole.size() / 2)});
    Notes notes;
    auto client = Client::connect(peer.address(), 1, options_with(notes));
    ASSERT_TRUE(client);
    auto accounts = (*client)->managed_accounts();
    ASSERT_FALSE(accounts);
    EXPECT_EQ(accounts.error().kind, ErrorKind::ConnectionReset);
    EXPECT_NE(accounts.error().text.find("in the middle of a message"), std::string::npos) << accounts.error().text;
}

// Both errors carry id -1, tied to no request. The 2104 notice comes first and must not fail the
// waiting call; 1100 must, and its code has to reach the caller.
TEST(TwsClient, Error1100OnManagedAccountsIsAConnectionReset) {
    ScriptedPeer peer(
        "193", {frame({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""}),
                frame({"4", "2", "-1", "1100", "Connectivity between IB and Trader Workstation has been lost.", ""})});
    Notes notes;
    auto client = Client::connect(peer.address(), 1, options_with(notes));
    ASSERT_TRUE(client);
    auto accounts = (*client)->managed_accounts();
    ASSERT_FALSE(accounts);
    EXPECT_EQ(accounts.error().kind, ErrorKind::ConnectionReset);
    EXPECT_EQ(accounts.error().code, 1100);
}

TEST(TwsClient, ServerVersionAboveTheRangeIsRefused) {
    // The script is empty because connect fails on the version reply, before any request could
    // start it.
    ScriptedPeer peer("200", {});
    Notes notes;
    auto client = Client::connect(peer.address(), 1, options_with(notes));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, ErrorKind::Handshake);
    EXPECT_NE(client.error().text.find("server version 200"), std::string::npos);
}

}  // namespace
}  // namespace tessmoor::tws
