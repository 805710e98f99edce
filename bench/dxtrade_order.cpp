// Order path latency: DxTradeBroker::place_order (pre-check + order) against tessmoor-sim on a warm
// connection, compared in the same run with two bare libcurl POSTs of the same body and headers on
// a warm connection. Target: place_order within 1.3x the bare pair.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dxtrade/auth.hpp"
#include "dxtrade/broker.hpp"
#include "dxtrade/http.hpp"

#ifndef TESSMOOR_SIM_PATH
// Built in place of the benchmark when the build defines no simulator path; it exits with 0, so a
// build without the simulator does not count as a failed run.
int main() {
    std::puts("tessmoor-sim is not built; nothing to measure");
    return 0;
}
#else

namespace {

using Clock = std::chrono::steady_clock;
using namespace tessmoor::dxtrade;

// tessmoor-sim on a free port; its first output line names the URL.
struct SimProcess {
    // Stays -1 when the pipe cannot be made and becomes -1 when the fork fails; the destructor
    // relies on that to know there is no child.
    pid_t pid = -1;
    std::string url;

    // Blocks until the child has printed one full line or closed its output. On failure nothing is
    // thrown: url stays empty, which main takes as "did not start".
    SimProcess() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
            close(fds[0]);
            execl(TESSMOOR_SIM_PATH, TESSMOOR_SIM_PATH, "--dxtrade-port", "0", "--tick-ms", "0", "--seed", "1",
                  static_cast<char*>(nullptr));
            // Reached only when execl fails. The child then leaves at once, without running the
            // parent's exit handlers, and the parent reads end of file instead of a URL.
            _exit(127);
        }
        // The parent must give up its own write end: while it is open, the read below would never
        // see end of file if the child died before printing a newline.
        close(fds[1]);
        std::string line;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        close(fds[0]);
        if (line.rfind("dxtrade ", 0) == 0) url = line.substr(8);
    }
    ~SimProcess() {
        // The check matters because kill with -1 would signal every process this user may signal.
        // The wait afterwards reaps the child, so no zombie remains.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// libcurl treats a smaller return value than it handed over as a write error and aborts the
// transfer, so the full byte count is reported. Without a callback the replies would be printed to
// stdout.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

}  // namespace

int main() {
    SimProcess sim;
    if (sim.url.empty()) {
        std::puts("tessmoor-sim did not start");
        return 1;
    }
    const std::string base = sim.url;

    // Log in as the front end does, without the credential store.
    auto agent = std::make_shared<HttpAgent>();
    auto jar = std::make_shared<CookieJar>();
    // This request has to come first: its cookies are sent with the login, and the token for the
    // later order headers is taken from its body.
    auto page = agent->send("GET", base, start_page_headers());
    if (!page) return 1;
    capture_cookies(jar->cookies, page->set_cookies);
    std::string csrf = extract_csrf(page->body);
    auto posted =
        agent->send("POST", base + "/api/auth/login", xhr_headers(base, std::nullopt, cookie_header(jar->cookies)),
                    std::string(R"({"password":"demo","username":"demo"})"));
    if (!posted || posted->status != 200) return 1;
    // The login's cookies join those of the start page in the jar that the broker shares, and the
    // bare headers below are built from the same jar.
    capture_cookies(jar->cookies, posted->set_cookies);
    const std::string tracking = "8a9c2a4e-1111-2222-3333-444455556666";
    DxTradeBroker broker(base, csrf, tracking, agent, jar, std::string("default:DEMO1"));

    // The bare pair: the same URLs, headers and body on one warm libcurl handle.
    OrderBodyInput input{"default:DEMO1",     "AAPL", "BUY", "LIMIT", 1, 1.0, "DAY", std::nullopt, std::nullopt,
                         request_id(tracking)};
    const std::string body = order_body(input);
    curl_slist* headers = nullptr;
    // In a libcurl header list "Name:" with nothing after it removes the header, while "Name;"
    // sends it with an empty value, hence the two spellings.
    for (const auto& [name, value] : rest_headers(base, csrf, tracking, cookie_header(jar->cookies)))
        headers = curl_slist_append(headers, (value.empty() ? name + ";" : name + ": " + value).c_str());
    // An empty Expect stops libcurl from adding "Expect: 100-continue", which could make a POST
    // wait for an interim answer.
    headers = curl_slist_append(headers, "Expect:");
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    // libcurl keeps only the pointer here and does not copy the body, so the string has to outlive
    // every transfer on this handle.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    const std::string precheck_url = base + "/api/prospectiveMetrics/orders/single";
    const std::string order_url = base + "/api/orders/single";
    // Only the URL changes between the two transfers; all other options stay set on the handle,
    // and using one handle is what lets libcurl reuse its connection.
    auto bare_pair = [&] {
        curl_easy_setopt(curl, CURLOPT_URL, precheck_url.c_str());
        curl_easy_perform(curl);
        curl_easy_setopt(curl, CURLOPT_URL, order_url.c_str());
        curl_easy_perform(curl);
    };
    const tessmoor::NewOrder order{.symbol = "AAPL", .quantity = 1, .limit_price = 1.0};
    auto place = [&] { (void)broker.place_order(order); };

    // "[order]" lines are part of the path; they go to /dev/null here.
    int saved_stderr = dup(STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);

    place();  // warm both connections
    bare_pair();
    constexpr int kRounds = 10, kPerRound = 50;
    std::vector<double> ours, bare;
    // The two sides take turns within each round, so a slow spell of the machine tends to touch
    // both. Each round stores one mean per side, in microseconds per call.
    for (int r = 0; r < kRounds; ++r) {
        auto start = Clock::now();
        for (int i = 0; i < kPerRound; ++i) place();
        ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kPerRound);
        start = Clock::now();
        for (int i = 0; i < kPerRound; ++i) bare_pair();
        bare.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kPerRound);
    }
    dup2(saved_stderr, STDERR_FILENO);
    // The handle still refers to the header list, so the list is freed only after the handle.
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);

    // Works on a copy, so the caller's order is kept, and needs at least one value. With an even
    // count it takes the upper of the middle two: for ten rounds, index 5, the sixth smallest.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    double o = median(ours), b = median(bare);
    std::printf("place_order (pre-check + order), warm: %.1f us (median of %d rounds of %d)\n", o, kRounds, kPerRound);
    std::printf("two bare libcurl POSTs, warm:          %.1f us\n", b);
    // 250 us against 200 us gives 1.25 and "met". The verdict is only printed; the exit status is
    // 0 either way.
    std::printf("ratio: %.2f (target <= 1.30) %s\n", o / b, o / b <= 1.3 ? "met" : "NOT MET");
    return 0;
}

#endif
