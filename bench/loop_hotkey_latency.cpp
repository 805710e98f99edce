// Hotkey latency end to end: the real tessmoor-tui in a pseudo-terminal, connected to tessmoor-sim's
// dxTrade platform on a free loopback port, armed, with a limit_buy hotkey on "!" and a position's
// symbol active. Each measured key is written to the pty master; its latency is the time from just
// before that write to the arrival of the order request (POST /api/orders/single) at the platform,
// as the platform's request record times it on this machine's steady clock (CLOCK_MONOTONIC, shared
// by both processes). The terminal's pre-check request comes before the order and is part of it.
//
//   (a) nothing else in flight: 200 keys, one after the other once the previous order has been
//       answered;
//   (b) one order request hung: the platform takes the first order and never answers it, then up
//       to 200 keys follow while it is in flight. A terminal that sends on its screen thread is
//       stuck behind the hung request: every key waits at most 2 s, and after 3 keys in a row
//       without an order (b) stops and says so;
//   and, for scale, the same order request sent 200 times by the bench over its own keep-alive
//   socket;
//   (c) a quote to the frame: a second terminal, with refresh_ms = 1000, shows the active symbol;
//       200 times the bench puts that symbol's market at a new bid (the simulator's market_quote
//       control) and times from just before the control's request to the arrival on the pty of
//       the frame that shows the new bid. A loop that takes messages in only at its refresh shows
//       it up to a second later.
//
// Prints one line per case with the median and the 99th percentile. Takes well under a minute.
// usage: bench_loop_hotkey_latency [tessmoor-sim [tessmoor-tui]]   (default: the build tree's)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kKeyDeadline = 2s;
constexpr int kKeys = 200;
constexpr int kGiveUpAfter = 3;  // (b): keys in a row without an order
constexpr auto kBetweenKeys = 50ms;
constexpr const char* kOrderPath = "/api/orders/single";
constexpr const char* kHotkey = "!";

std::int64_t ns_of(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Why the run cannot go on; main says so after the children have been ended.
struct Failure {
    std::string why;
};
[[noreturn]] void fail(const std::string& why) {
    throw Failure{why};
}

// Ends a child of ours: SIGTERM, a moment to go, then SIGKILL; reaps it.
void end_child(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto until = Clock::now() + 2s;
    while (Clock::now() < until) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// ---- HTTP/1.1 on loopback, keep-alive ----------------------------------------------------------

struct Reply {
    int status = 0;
    std::string head;
    std::string body;
};

class HttpConnection {
public:
    explicit HttpConnection(int port) : port_(port) {}
    ~HttpConnection() { drop(); }
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // One exchange; `written` is set just before the request's first byte is written.
    std::optional<Reply> send(const std::string& method, const std::string& path, const std::string& body = "",
                              const std::string& headers = "", Clock::time_point* written = nullptr) {
        if (fd_ < 0 && !open()) return std::nullopt;
        const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                    "\r\nContent-Type: application/json\r\n" + headers +
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (written) *written = Clock::now();
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return drop();
            sent += static_cast<std::size_t>(n);
        }
        auto reply = read_reply();
        if (!reply) return drop();
        return reply;
    }

private:
    bool open() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            drop();
            return false;
        }
        buffer_.clear();
        return true;
    }
    std::nullopt_t drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return std::nullopt;
    }
    bool fill(Clock::time_point until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char chunk[16384];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    std::optional<Reply> read_reply() {
        const auto until = Clock::now() + 10s;
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(until)) return std::nullopt;
        Reply r;
        r.head = buffer_.substr(0, end + 2);
        if (r.head.size() > 12) r.status = std::atoi(r.head.c_str() + 9);
        std::size_t length = 0;
        std::string lower = r.head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
            length = static_cast<std::size_t>(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
        while (buffer_.size() < end + 4 + length)
            if (!fill(until)) return std::nullopt;
        r.body = buffer_.substr(end + 4, length);
        buffer_.erase(0, end + 4 + length);
        return r;
    }

    int port_;
    int fd_ = -1;
    std::string buffer_;
};

// ---- the simulator -----------------------------------------------------------------------------

struct Sim {
    pid_t pid = -1;
    int port = 0;
};

Sim start_sim(const std::string& program, const fs::path& dir) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        const std::string err = (dir / "sim.err").string();
        if (int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); fd >= 0) ::dup2(fd, STDERR_FILENO);
        ::execl(program.c_str(), program.c_str(), "--dxtrade-port", "0", "--tws-port", "0", "--seed", "7", "--tick-ms",
                "100", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    Sim sim{pid, 0};
    std::string text;
    const auto until = Clock::now() + 20s;
    while (sim.port == 0 && Clock::now() < until) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char chunk[512];
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        const std::string prefix = "dxtrade http://127.0.0.1:";
        if (auto at = text.find(prefix); at != std::string::npos && text.find('\n', at) != std::string::npos)
            sim.port = std::atoi(text.c_str() + at + prefix.size());
    }
    ::close(out[0]);
    if (sim.port == 0) {
        end_child(pid);
        fail("the simulator announced no dxTrade port (see its errors in " + (dir / "sim.err").string() + ")");
    }
    return sim;
}

// ---- the terminal in a pseudo-terminal ---------------------------------------------------------

class Terminal {
public:
    Terminal(const std::string& program, const fs::path& dir, const fs::path& config) {
        winsize size{};
        size.ws_col = 140;
        size.ws_row = 45;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ < 0) fail("forkpty");
        if (pid_ == 0) {
            // A private home: the journal, the debug log and any configuration stay in `dir`.
            const std::string home = (dir / "home").string();
            ::setenv("HOME", home.c_str(), 1);
            for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
                ::setenv(name, (home + "/" + name).c_str(), 1);
            ::unsetenv("APPDATA");
            ::setenv("TERM", "xterm-256color", 1);
            ::setenv("LANG", "C.UTF-8", 1);
            const std::string err = (dir / "tui.err").string();
            if (int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); fd >= 0) ::dup2(fd, STDERR_FILENO);
            ::execl(program.c_str(), program.c_str(), "-c", config.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The screen's output is drained all along: a full pty would stop the terminal drawing.
        reader_ = std::thread([this] {
            char chunk[65536];
            for (;;) {
                const ssize_t n = ::read(master_, chunk, sizeof chunk);
                if (n <= 0) return;
                std::lock_guard lock(mutex_);
                output_.append(chunk, static_cast<std::size_t>(n));
                total_ += static_cast<std::size_t>(n);
                if (output_.size() > (4u << 20)) output_.erase(0, output_.size() - (1u << 20));
            }
        });
    }
    ~Terminal() {
        end_child(pid_);
        ::close(master_);
        if (reader_.joinable()) reader_.join();
    }

    // Writes key bytes to the terminal; the time just before the write.
    Clock::time_point key(const std::string& bytes) {
        const auto at = Clock::now();
        if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fail("pty write");
        return at;
    }
    bool shows(const std::string& text) {
        std::lock_guard lock(mutex_);
        return output_.find(text) != std::string::npos;
    }
    bool running() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    // How much the terminal has written so far, to look only at what it writes after.
    std::size_t written() {
        std::lock_guard lock(mutex_);
        return total_;
    }
    // Whether what the terminal wrote after `mark` holds `text`.
    bool shows_since(std::size_t mark, const std::string& text) {
        std::lock_guard lock(mutex_);
        const std::size_t kept_from = total_ - output_.size();
        const std::size_t from = mark > kept_from ? mark - kept_from : 0;
        return output_.find(text, from) != std::string::npos;
    }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
    std::size_t total_ = 0;
};

// ---- the platform's request record -------------------------------------------------------------

class Record {
public:
    explicit Record(int port) : hooks_(port) {}

    void clear() {
        if (!hooks_.send("DELETE", "/__sim/requests")) fail("the simulator's request record cannot be cleared");
    }
    void control(const json& knobs) {
        auto r = hooks_.send("POST", "/__sim/control", knobs.dump());
        if (!r || r->status != 200) fail("the simulator refused the control " + knobs.dump());
    }
    // The first order request recorded since the last clear, or null.
    json order() {
        auto r = hooks_.send("GET", "/__sim/requests");
        if (!r || r->status != 200) return nullptr;
        for (const auto& entry : json::parse(r->body, nullptr, false))
            if (entry.value("method", "") == "POST" && entry.value("target", "").starts_with(kOrderPath)) return entry;
        return nullptr;
    }
    // Waits for an order request until `deadline`; the request, or null.
    json wait_order(Clock::time_point deadline) {
        for (;;) {
            if (auto o = order(); !o.is_null()) return o;
            if (Clock::now() >= deadline) return nullptr;
            std::this_thread::sleep_for(1ms);
        }
    }
    // Any request whose target starts with `prefix` since the last clear.
    bool saw(const std::string& prefix) {
        auto r = hooks_.send("GET", "/__sim/requests");
        if (!r || r->status != 200) return false;
        for (const auto& entry : json::parse(r->body, nullptr, false))
            if (entry.value("target", "").starts_with(prefix)) return true;
        return false;
    }

private:
    HttpConnection hooks_;
};

// ---- measuring ---------------------------------------------------------------------------------

struct Samples {
    std::vector<double> ms;
    int timed_out = 0;
    bool gave_up = false;
};

std::string summary(const std::string& name, Samples s, const std::string& unit) {
    char line[512];
    const int tried = static_cast<int>(s.ms.size()) + s.timed_out;
    std::string timeouts;
    if (s.timed_out > 0) {
        timeouts = "; " + std::to_string(s.timed_out) + " timed out after " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kKeyDeadline).count()) + " s";
        if (s.gave_up) timeouts += ", stopped after " + std::to_string(kGiveUpAfter) + " in a row";
    }
    if (s.ms.empty()) {
        std::snprintf(line, sizeof line, "%s: no %s reached the platform (%d %s%s)", name.c_str(),
                      unit == "keys" ? "order" : "request", tried, unit.c_str(), timeouts.c_str());
        return line;
    }
    std::sort(s.ms.begin(), s.ms.end());
    const auto n = s.ms.size();
    const double median = n % 2 ? s.ms[n / 2] : (s.ms[n / 2 - 1] + s.ms[n / 2]) / 2;
    const double p99 = s.ms[static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n))) - 1];
    std::snprintf(line, sizeof line, "%s: median %.2f ms, p99 %.2f ms (%d %s%s)", name.c_str(), median, p99, tried,
                  unit.c_str(), timeouts.c_str());
    return line;
}

// Connects a terminal: c on the start screen, until it has opened the platform's stream (seen as
// a new stream request in the record).
void connect(Terminal& tui, Record& record, const fs::path& dir) {
    const auto start = Clock::now();
    while (!tui.shows("press c to connect") && Clock::now() - start < 10s) std::this_thread::sleep_for(20ms);
    bool connected = false;
    for (int attempt = 0; attempt < 3 && !connected; ++attempt) {
        record.clear();
        tui.key("c");
        const auto until = Clock::now() + 15s;
        while (!(connected = record.saw("/client/connector")) && Clock::now() < until)
            std::this_thread::sleep_for(50ms);
    }
    if (!connected) fail("the terminal never connected (see " + (dir / "tui.err").string() + ")");
}

// (c): `count` quotes. The screen is written as the cells that changed, and a character written
// several times over may go out as one with a repeat count, so each quote's dollars are four
// digits counting up ("3456.01") that differ, cell by cell, from the last quote's ("2345.01"): all
// four cells change and are written together, and the walk of the market's cents never writes them.
Samples quotes(Terminal& tui, Record& record, const std::string& symbol, int count) {
    Samples s;
    for (int i = 0; i < count; ++i) {
        std::string shown;
        for (int d = 0; d < 4; ++d) shown += static_cast<char>('1' + (i + d) % 9);
        const int dollars = std::stoi(shown);
        const auto mark = tui.written();
        const auto written = Clock::now();
        record.control(
            {{"market_quote",
              {{"symbol", symbol}, {"bid", dollars + 0.01}, {"ask", dollars + 0.03}, {"last", dollars + 0.02}}}});
        bool seen = false;
        while (!(seen = tui.shows_since(mark, shown)) && Clock::now() - written < kKeyDeadline)
            std::this_thread::yield();
        if (!seen) {
            ++s.timed_out;
            if (s.timed_out >= kGiveUpAfter && s.ms.empty()) {
                s.gave_up = true;
                break;
            }
            continue;
        }
        s.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - written).count());
        std::this_thread::sleep_for(kBetweenKeys);
    }
    return s;
}

// Presses the hotkey `count` times, each once the previous order is in and answered; a key whose
// order does not arrive within kKeyDeadline counts as timed out.
Samples press(Terminal& tui, Record& record, int count, bool give_up) {
    Samples s;
    int in_a_row = 0;
    for (int i = 0; i < count; ++i) {
        record.clear();
        const auto written = tui.key(kHotkey);
        const auto order = record.wait_order(written + kKeyDeadline);
        if (order.is_null()) {
            ++s.timed_out;
            if (give_up && ++in_a_row >= kGiveUpAfter) {
                s.gave_up = true;
                break;
            }
            continue;
        }
        in_a_row = 0;
        s.ms.push_back(static_cast<double>(order["arrival_steady_ns"].get<std::int64_t>() - ns_of(written)) / 1e6);
        // The answer travels back and the terminal takes it in before the next key.
        std::this_thread::sleep_for(kBetweenKeys);
    }
    return s;
}

fs::path make_dir() {
    std::random_device rd;
    fs::path dir = fs::temp_directory_path() /
                   ("tessmoor-hotkey-latency-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000));
    fs::create_directories(dir / "home");
    return dir;
}

}  // namespace

int run(int argc, char** argv) {
#ifdef TESSMOOR_SIM_PATH
    std::string sim_program = TESSMOOR_SIM_PATH;
#else
    std::string sim_program;
#endif
#ifdef TESSMOOR_TUI_PATH
    std::string tui_program = TESSMOOR_TUI_PATH;
#else
    std::string tui_program;
#endif
    if (argc > 1) sim_program = argv[1];
    if (argc > 2) tui_program = argv[2];
    if (sim_program.empty() || tui_program.empty())
        fail("usage: bench_loop_hotkey_latency [tessmoor-sim [tessmoor-tui]]");

    const fs::path dir = make_dir();
    struct Cleanup {
        pid_t sim = -1;
        fs::path dir;
        ~Cleanup() {
            end_child(sim);
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{-1, dir};
    const Sim sim = start_sim(sim_program, dir);
    cleanup.sim = sim.pid;

    // Connected, armed (the default), risk limits that let every measured order through, a
    // limit_buy far below the market so that nothing fills, and a request deadline that keeps the
    // hung order of (b) in flight for the whole case.
    const fs::path config = dir / "config.toml";
    std::ofstream(config) << "[broker]\n"
                          << "broker_type = \"dxtrade\"\n"
                          << "base_url = \"http://127.0.0.1:" << sim.port << "\"\n"
                          << "login_command = [\"printf\", \"demo\\\\ndemo\\\\n\"]\n"
                          << "request_timeout_s = 60\n"
                          << "[tui]\nrefresh_ms = 100\n"
                          << "debug_log = \"" << (dir / "debug.log").string() << "\"\n"
                          << "[risk]\nmax_orders_per_minute = 100000\n"
                          << "[[hotkeys]]\nkey = \"Shift+!\"\naction = \"limit_buy\"\nquantity = 1.0\n"
                          << "price_offset = -50.0\n";

    Record record(sim.port);
    record.clear();
    Terminal tui(tui_program, dir, config);

    connect(tui, record, dir);

    // An active symbol with a quote: j selects the first position; the hotkey works once its
    // order reaches the platform.
    json warm;
    for (int attempt = 0; attempt < 20 && warm.is_null(); ++attempt) {
        if (!tui.running()) fail("the terminal ended (see " + (dir / "tui.err").string() + ")");
        tui.key("j");
        std::this_thread::sleep_for(300ms);
        record.clear();
        warm = record.wait_order(tui.key(kHotkey) + kKeyDeadline);
    }
    if (warm.is_null()) fail("the hotkey never sent an order (see " + (dir / "debug.log").string() + ")");
    std::this_thread::sleep_for(300ms);
    record.clear();

    // (a) Nothing else in flight.
    const Samples a = press(tui, record, kKeys, false);

    // The bench's own order request, on the socket of a login of its own, with the body the
    // terminal sent.
    Samples bare;
    {
        HttpConnection platform(sim.port);
        auto login = platform.send("POST", "/api/auth/login", R"({"username":"demo","password":"demo"})");
        if (!login || login->status != 200) fail("the bench's own login failed");
        std::string cookie;
        for (std::size_t at = 0; (at = login->head.find("Set-Cookie: ", at)) != std::string::npos;) {
            at += 12;
            const auto end = login->head.find_first_of(";\r", at);
            cookie += (cookie.empty() ? "" : "; ") + login->head.substr(at, end - at);
        }
        const std::string body = warm.value("body", "");
        for (int i = 0; i < kKeys; ++i) {
            record.clear();
            Clock::time_point written;
            auto r = platform.send("POST", kOrderPath, body, "Cookie: " + cookie + "\r\n", &written);
            const auto order = r ? record.order() : json(nullptr);
            if (order.is_null()) {
                ++bare.timed_out;
                continue;
            }
            bare.ms.push_back(static_cast<double>(order["arrival_steady_ns"].get<std::int64_t>() - ns_of(written)) /
                              1e6);
        }
    }

    // (b) One order request hung: the platform takes it and never answers.
    record.control({{"answers", {{kOrderPath, {{"hang", true}}}}}});
    record.clear();
    const bool hung = !record.wait_order(tui.key(kHotkey) + kKeyDeadline).is_null();
    record.control({{"answers", {{kOrderPath, nullptr}}}});
    Samples b;
    if (hung) b = press(tui, record, kKeys, true);

    // (c) A second terminal that redraws by itself once a second; the first one's screen output is
    // of no concern here. The first position's symbol is the active one (the seeded book's AAPL).
    const fs::path quiet_dir = dir / "quiet";
    fs::create_directories(quiet_dir / "home");
    const fs::path quiet_config = quiet_dir / "config.toml";
    std::ofstream(quiet_config) << "[broker]\n"
                                << "broker_type = \"dxtrade\"\n"
                                << "base_url = \"http://127.0.0.1:" << sim.port << "\"\n"
                                << "login_command = [\"printf\", \"demo\\\\ndemo\\\\n\"]\n"
                                << "[tui]\nrefresh_ms = 1000\n";
    Samples c;
    {
        Terminal quiet(tui_program, quiet_dir, quiet_config);
        connect(quiet, record, quiet_dir);
        // The first position, AAPL, becomes active once the positions are in, and its quote line
        // follows its market.
        const auto until = Clock::now() + 20s;
        while (!quiet.shows("Positions (2)") && Clock::now() < until) std::this_thread::sleep_for(20ms);
        quiet.key("j");
        std::this_thread::sleep_for(1500ms);
        c = quotes(quiet, record, "AAPL", kKeys);
    }

    std::printf("%s\n", summary("hotkey (a) nothing in flight", a, "keys").c_str());
    if (hung)
        std::printf("%s\n", summary("hotkey (b) one order request hung", b, "keys").c_str());
    else
        std::printf("hotkey (b) one order request hung: the order to hang never reached the platform\n");
    std::printf("%s\n", summary("bare POST /api/orders/single from the bench", bare, "requests").c_str());
    std::printf("%s\n", summary("quote (c) to the frame at refresh_ms = 1000", c, "quotes").c_str());
    return 0;
}

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Failure& f) {
        std::fprintf(stderr, "bench_loop_hotkey_latency: %s\n", f.why.c_str());
        return 1;
    }
}
