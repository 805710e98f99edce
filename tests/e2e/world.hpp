// One end-to-end world: tessmoor-sim on free ports, a temporary home and configuration, and the real
// tessmoor-tui in a tmux pane against it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "process.hpp"
#include "tmux.hpp"

namespace tessmoor::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path make_temp_dir(const std::string& tag) {
    std::random_device rd;
    fs::path dir = fs::temp_directory_path() /
                   ("tessmoor-e2e-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(rd() % 1000000));
    fs::create_directories(dir);
    return dir;
}

// One plain HTTP/1.1 request to the simulator's test hooks, on loopback; the whole response, or
// "" when the simulator cannot be reached.
inline std::string sim_hook(const std::string& base_url, const std::string& method, const std::string& path,
                            const std::string& json_body = "") {
    auto colon = base_url.rfind(':');
    if (colon == std::string::npos) return "";
    int port = std::stoi(base_url.substr(colon + 1));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string resp;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string req = method + " " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: " +
                                std::to_string(json_body.size()) + "\r\nConnection: close\r\n\r\n" + json_body;
        std::size_t sent = 0;
        while (sent < req.size()) {
            const ssize_t n = write(fd, req.data() + sent, req.size() - sent);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        if (sent == req.size()) {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) resp.append(buf, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return resp;
}

// A POST to the simulator's control hook; true when it was accepted.
inline bool sim_control(const std::string& base_url, const std::string& json_body) {
    return sim_hook(base_url, "POST", "/__sim/control", json_body).rfind("HTTP/1.1 200", 0) == 0;
}

struct WorldOptions {
    std::string broker = "dxtrade";  // or "ibkr"
    std::vector<std::string> sim_args;
    int tick_ms = 100;                           // 0: the market stays where the test puts it
    bool tls = false;                            // the dxTrade listener speaks HTTPS with a self-signed certificate
    std::string password = "demo";               // the platform's, written into the configuration for the first start
    std::map<std::string, std::string> tui_env;  // e.g. TESSMOOR_DEBUG
    bool debug_log_option = false;               // pass --debug-log (over the configuration's tui.debug_log)
    // Appended to the configuration right after the [tui] table's keys: more [tui] keys first,
    // then tables of its own ("[risk]\n...").
    std::string extra_config;
    int refresh_ms = 50;  // the [tui] table's refresh_ms
    // Appended to the [broker] table's keys ("auto_reconnect = true\n").
    std::string broker_config;
    // The terminal program, and the words that run it (empty: run it directly; the Windows build
    // runs under Wine).
    std::string tui_program = TESSMOOR_TUI_PATH;
    std::vector<std::string> tui_launcher;
};

// `text` as a TOML basic string.
inline std::string toml_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

class World {
public:
    explicit World(const std::string& tag, WorldOptions options = {}) : options_(std::move(options)) {
        dir_ = make_temp_dir(tag);
        home_ = dir_ / "home";
        fs::create_directories(home_);
        std::vector<std::string> args = {"--dxtrade-port", "0", "--tws-port", "0",
                                         "--seed",         "7", "--tick-ms",  std::to_string(options_.tick_ms)};
        if (options_.tls) {
            const auto cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
            const std::string cmd =
                "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                key + " -out " + cert + " >/dev/null 2>&1";
            if (std::system(cmd.c_str()) == 0) {
                args.insert(args.end(), {"--tls-cert", cert, "--tls-key", key});
            }
        }
        args.insert(args.end(), {"--password", options_.password});
        args.insert(args.end(), options_.sim_args.begin(), options_.sim_args.end());
        sim_args_ = args;
        sim_ = std::make_unique<testing::ChildProcess>(TESSMOOR_SIM_PATH, args);
        auto listeners = testing::read_sim_listeners(*sim_, true, true);
        if (listeners.dxtrade_url) dxtrade_url_ = *listeners.dxtrade_url;
        if (listeners.tws_address) tws_address_ = *listeners.tws_address;

        config_ = dir_ / "config.toml";
        std::ofstream out(config_);
        out << "[broker]\n";
        if (options_.broker == "ibkr") {
            out << "broker_type = \"ibkr\"\nbase_url = \"\"\ngateway_address = \"" << tws_address_ << "\"\n";
        } else {
            out << "broker_type = \"dxtrade\"\nbase_url = \"" << dxtrade_url_
                << "\"\nusername = \"demo\"\npassword = " << toml_string(options_.password) << "\n";
        }
        out << options_.broker_config;
        out << "[tui]\nrefresh_ms = " << options_.refresh_ms << "\ndebug_log = \"" << (dir_ / "debug.log").string()
            << "\"\n";
        out << options_.extra_config;
    }

    ~World() {
        tui_.reset();
        sim_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    bool sim_ready() const { return !dxtrade_url_.empty() && !tws_address_.empty(); }
    const std::string& dxtrade_url() const { return dxtrade_url_; }
    testing::ChildProcess& sim() { return *sim_; }
    void kill_sim() { sim_.reset(); }
    // Starts the simulator again, on the ports it had, after kill_sim: a broker that comes back.
    // True once it listens there.
    bool restart_sim() {
        sim_.reset();
        std::vector<std::string> args = sim_args_;
        const auto port_of = [](const std::string& address) { return address.substr(address.rfind(':') + 1); };
        args[1] = port_of(dxtrade_url_);
        args[3] = port_of(tws_address_);
        sim_ = std::make_unique<testing::ChildProcess>(TESSMOOR_SIM_PATH, args);
        auto listeners = testing::read_sim_listeners(*sim_, true, true);
        return listeners.tws_address == tws_address_;
    }

    TmuxSession& start_tui(int width = 140, int height = 45) {
        const std::string socket = "tessmoor-e2e-" + std::to_string(getpid()) + "-" + std::to_string(++sessions_);
        std::string env;
        for (const auto& [name, value] : options_.tui_env) env += " " + name + "=" + shell_quote(value);
        // The terminal says when it is idle, for wait_idle(). Not under Wine: its console host
        // draws the program's output on the pane later, on its own thread, so the file would come
        // before the screen it vouches for; tests there wait on the screen alone.
        std::optional<fs::path> idle_file;
        if (options_.tui_launcher.empty() && !options_.tui_env.contains("TESSMOOR_IDLE_FILE")) {
            idle_file = dir_ / ("idle-" + std::to_string(sessions_));
            env += " TESSMOOR_IDLE_FILE=" + shell_quote(idle_file->string());
        }
        std::string launcher;
        for (const auto& word : options_.tui_launcher) launcher += " " + shell_quote(word);
        std::string args = " -c " + shell_quote(config_.string());
        if (options_.debug_log_option) args += " --debug-log " + shell_quote(debug_log_option_path().string());
        // The shell writes its own process id, then becomes the terminal (exec), so the id is the
        // terminal's: a test can kill it as a crash would.
        const std::string cmd = "cd " + shell_quote(dir_.string()) + " && HOME=" + shell_quote(home_.string()) +
                                " TERM=xterm-256color" + env + " sh -c 'echo $$ >tui.pid && exec \"$0\" \"$@\"'" +
                                launcher + " " + shell_quote(options_.tui_program) + args + " 2>" +
                                shell_quote((dir_ / "stderr.log").string());
        std::error_code ec;
        fs::remove(dir_ / "tui.pid", ec);
        tui_ = std::make_unique<TmuxSession>(socket, cmd, width, height, idle_file);
        return *tui_;
    }

    // The running terminal's process id, or 0 when it has not written it yet.
    pid_t tui_pid() const {
        std::ifstream in(dir_ / "tui.pid");
        long pid = 0;
        in >> pid;
        return static_cast<pid_t>(pid);
    }
    // Ends the terminal the way a crash or a power cut of the process does: no clean-up runs.
    bool kill_tui() {
        pid_t pid = 0;
        testing::wait_until([&] { return (pid = tui_pid()) > 0; }, std::chrono::seconds(5));
        return pid > 0 && ::kill(pid, SIGKILL) == 0;
    }

    fs::path journal_path() const { return home_ / ".local" / "share" / "tessmoor" / "orders.db"; }
    // The world's own folder (configuration, logs, the simulator's certificate).
    const fs::path& dir() const { return dir_; }
    const fs::path& config_path() const { return config_; }
    fs::path debug_log_option_path() const { return dir_ / "debug-option.log"; }
    const std::string& tws_address() const { return tws_address_; }
    std::string stderr_text() const {
        std::ifstream in(dir_ / "stderr.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string debug_log() const {
        std::ifstream in(dir_ / "debug.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Dispatches a control object to the simulator (the dxTrade platform and the TWS gateway).
    bool control(const std::string& json_body) const { return sim_control(dxtrade_url_, json_body); }

private:
    WorldOptions options_;
    fs::path dir_, home_, config_;
    std::unique_ptr<testing::ChildProcess> sim_;
    std::vector<std::string> sim_args_;  // "--dxtrade-port", port, "--tws-port", port, ...
    std::unique_ptr<TmuxSession> tui_;
    std::string dxtrade_url_, tws_address_;
    int sessions_ = 0;
};

// Whether the screen shows what keys just sent do on the terminal alone (a popup, the focus, the
// selection), read once the terminal has taken them in and is idle. Where it cannot say (under
// Wine), or stays busy on an answer that does not come, the screen is polled for it instead.
inline bool shows_after_keys(TmuxSession& tui, const std::function<bool(const std::string&)>& shows,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (tui.wait_idle(std::chrono::seconds(5))) return shows(tui.screen());
    return tui.wait_for(shows, timeout);
}

// Closes the open popup with Esc and waits until it is gone. A key sent right behind Esc would reach
// the terminal as one Alt+key sequence (that is how a terminal encodes Alt), so the next key waits.
inline bool close_popup(TmuxSession& tui, const std::string& title) {
    tui.key("Escape");
    return shows_after_keys(tui, [&](const std::string& s) { return s.find(title) == std::string::npos; });
}

// Order form helpers, typed as a trader would.
// Clears the price field of the order form and types a new price.
inline void type_price(TmuxSession& tui, const std::string& price) {
    for (int i = 0; i < 12; ++i) tui.key("BSpace");
    tui.type(price);
}

// One order sent from the form on the active symbol: `b` or `s`, the quantity, then a typed limit
// price or MARKET (with neither, the prefilled limit price stays). The form is closed afterwards.
struct FormOrder {
    std::string side_key = "b";
    std::string quantity = "1";
    std::optional<std::string> price;
    bool market = false;
};

inline bool send_from_form(TmuxSession& tui, const FormOrder& order) {
    tui.key(order.side_key);
    if (!shows_after_keys(tui, [](const std::string& s) { return s.find(" Order Entry ") != std::string::npos; }))
        return false;
    tui.type(order.quantity);
    if (order.price) {
        tui.key("Tab");  // Price
        type_price(tui, *order.price);
    }
    if (order.market) {
        // Back from Qty: the fields before it wrap round to the choices, the same on both brokers
        // (forward, IBKR's bracket prices lie between the price and the choices).
        tui.key("BTab");   // Symbol
        tui.key("BTab");   // Tif
        tui.key("BTab");   // Type
        tui.key("Space");  // MARKET
    }
    tui.key("Enter");
    if (!tui.wait_for_text("Sent: ")) return false;
    return close_popup(tui, " Order Entry ");
}

// A limit buy of one at 1.00, far below the market: it stays working.
inline bool place_far_limit_buy(TmuxSession& tui) {
    return send_from_form(tui, {.price = "1.00"});
}

// Rows of one SQL query as text (NULL as "NULL").
inline std::vector<std::vector<std::string>> query(const fs::path& db_path, const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const unsigned char* text = sqlite3_column_text(stmt, i);
                row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            rows.push_back(std::move(row));
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// The number in "Title (N)" on the screen, or -1.
inline int count_in_title(const std::string& screen, const std::string& title) {
    std::smatch m;
    std::regex re(title + " \\((\\d+)\\)");
    if (std::regex_search(screen, m, re)) return std::stoi(m[1]);
    return -1;
}

}  // namespace tessmoor::e2e
