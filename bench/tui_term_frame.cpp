// The drawing layer's share of one screen pass: building a 200×60 frame with two tables (500 and
// 10,000 rows, the selection at the end so the view scrolls), boxes and text lines, and handing it
// to the console, where an unchanged frame must cost no terminal output at all.
//
// Figures: BM_DrawTradingLikeScreen is the time to fill the frame; BM_ConsoleIdlePass is one idle
// draw on a pseudo-terminal and reports bytes_per_pass (target 0) and cells_per_pass;
// BM_ConsoleFullRedraw is the worst case, every cell changed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "term/console.hpp"
#include "term/widgets.hpp"

namespace term = tessmoor::tui::term;
using term::Color;
using term::fg;

namespace {

term::Table make_table(std::size_t rows, std::vector<int> widths) {
    term::Table t;
    for (std::size_t i = 0; i < widths.size(); ++i) t.header.push_back({{"Column " + std::to_string(i), {}}});
    t.header_style = fg(Color::Yellow).bolded();
    t.widths = std::move(widths);
    t.highlight_style = fg(Color::White).with_bg(Color::Blue).bolded();
    t.block = term::Block{{{" Table (" + std::to_string(rows) + ") — Tab:switch ", {}}}, fg(Color::Cyan)};
    for (std::size_t r = 0; r < rows; ++r) {
        term::Row row;
        for (std::size_t c = 0; c < t.widths.size(); ++c)
            row.cells.push_back({{"SYM" + std::to_string(r) + "." + std::to_string(c), fg(Color::White)}});
        row.style = r % 3 == 0 ? fg(Color::Gray) : term::Style{};
        t.rows.push_back(std::move(row));
    }
    return t;
}

struct Screen {
    term::Table positions = make_table(500, {28, 15, 20, 22, 15});
    term::Table orders = make_table(10000, {10, 7, 7, 7, 8, 8, 9, 12, 12, 10});
    term::TableState pos_state{499, 0};
    term::TableState ord_state{9999, 0};

    void draw(term::Frame& f) {
        using C = term::Constraint;
        const auto rows =
            term::layout_vertical(f.area(), {C::length(1), C::length(4), C::length(1), C::min(6), C::length(1)});
        term::render_paragraph(f, rows[0],
                               {{{" dxTrade ", fg(Color::Black).with_bg(Color::Cyan).bolded()},
                                 {"  U123  PAPER", fg(Color::White)},
                                 {"  ", {}},
                                 {" CONNECTED ", fg(Color::Black).with_bg(Color::Green).bolded()}}});
        term::Block{}.render(f, rows[1]);
        term::render_paragraph(f, term::Block::inner(rows[1]),
                               {{{"  Equity ", fg(Color::Gray)}, {"100000.00", fg(Color::White).bolded()}},
                                {{"  Day RPL ", fg(Color::Gray)}, {"-12.50", fg(Color::Red).bolded()}}});
        term::render_line(f, rows[2], {{"  AAPL", fg(Color::White).bolded()}, {"  Bid ", fg(Color::DarkGray)}});
        const auto tables = term::layout_vertical(rows[3], {C::percentage(40), C::percentage(60)});
        term::render_table(f, tables[0], positions, pos_state);
        term::render_table(f, tables[1], orders, ord_state);
        term::render_line(f, rows[4], {{" status ", fg(Color::White).with_bg(Color::DarkGray)}});
        term::render_line(f, rows[4], {{"v0.5.40 ", fg(Color::DarkGray)}}, term::Alignment::Right);
    }
};

void BM_DrawTradingLikeScreen(benchmark::State& state) {
    Screen screen;
    for (auto _ : state) {
        term::Frame f(200, 60);
        screen.draw(f);
        benchmark::DoNotOptimize(f);
    }
}
BENCHMARK(BM_DrawTradingLikeScreen)->Unit(benchmark::kMicrosecond);

// A pseudo-terminal whose far side is drained and counted on a thread.
struct CountingPty {
    int master = -1;
    int slave = -1;
    std::atomic<std::size_t> bytes{0};
    std::atomic<bool> stop{false};
    std::thread reader;

    bool open(int cols, int rows) {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
        slave = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) return false;
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(cols);
        ws.ws_row = static_cast<unsigned short>(rows);
        ioctl(master, TIOCSWINSZ, &ws);
        reader = std::thread([this] {
            char buf[65536];
            while (!stop) {
                pollfd p{master, POLLIN, 0};
                if (::poll(&p, 1, 10) <= 0) continue;
                const ssize_t n = ::read(master, buf, sizeof buf);
                if (n <= 0) continue;
                for (ssize_t i = 0; i < n; ++i)
                    if (buf[i] == kMark) ++marks_seen;
                bytes += static_cast<std::size_t>(n);
            }
        });
        return true;
    }
    // Bytes the terminal received so far, not counting our markers: everything written before a
    // marker byte has been counted once the marker comes through.
    // The console never sends a control byte like this one (its output is sanitised text and
    // escape sequences).
    static constexpr char kMark = 0x01;
    std::size_t settled_bytes() {
        if (::write(slave, &kMark, 1) == 1) {
            ++marks_sent;
            while (marks_seen.load() < marks_sent) std::this_thread::yield();
        }
        return bytes.load() - marks_sent;
    }
    std::size_t marks_sent = 0;
    std::atomic<std::size_t> marks_seen{0};
    ~CountingPty() {
        stop = true;
        if (reader.joinable()) reader.join();
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
};

void run_console(benchmark::State& state, bool change_everything) {
    CountingPty pty;
    if (!pty.open(200, 60)) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    term::ConsoleOptions options;
    options.input_fd = pty.slave;
    options.output_fd = pty.slave;
    options.term = "xterm-256color";
    auto console = term::Console::open(options);
    if (!console) {
        state.SkipWithError(console.error().c_str());
        return;
    }
    Screen screen;
    term::Frame frames[2] = {term::Frame(200, 60), term::Frame(200, 60)};
    screen.draw(frames[0]);
    screen.draw(frames[1]);
    for (int y = 0; y < 60; ++y) frames[1].patch_style(term::Rect{0, y, 200, 1}, term::bg(Color::Blue));
    (void)(*console)->draw(frames[0]);
    std::size_t cells = 0;
    std::int64_t passes = 0;
    const std::size_t start = pty.settled_bytes();
    for (auto _ : state) {
        const term::Frame& f = frames[change_everything ? (passes + 1) % 2 : 0];
        if (!(*console)->draw(f)) state.SkipWithError("draw failed");
        cells += (*console)->last_draw().cells;
        ++passes;
    }
    const std::size_t end = pty.settled_bytes();
    (*console)->close();
    const double n = static_cast<double>(std::max<std::int64_t>(passes, 1));
    state.counters["bytes_per_pass"] = benchmark::Counter(static_cast<double>(end - start) / n);
    state.counters["cells_per_pass"] = benchmark::Counter(static_cast<double>(cells) / n);
}

void BM_ConsoleIdlePass(benchmark::State& state) {
    run_console(state, false);
}
BENCHMARK(BM_ConsoleIdlePass)->Unit(benchmark::kMicrosecond);

void BM_ConsoleFullRedraw(benchmark::State& state) {
    run_console(state, true);
}
BENCHMARK(BM_ConsoleFullRedraw)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
