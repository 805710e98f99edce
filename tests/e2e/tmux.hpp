// Drives the real tessmoor-tui in a tmux pane, as a trader would: type keys, read the screen.
// Each session runs on a private tmux server (its own socket), so tests never meet each other.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"

namespace tessmoor::e2e {

using testing::run_capture;
using testing::shell_quote;

// The mark at the start of a selected row, right after its box's left border.
inline const std::string kSelectionMark = "›";

// What the terminal wrote to its idle file (TESSMOOR_IDLE_FILE) when it last became idle.
struct IdleMark {
    long long keys = -1;        // keys handled since it started
    long long generation = -1;  // times it has become idle
};

class TmuxSession {
public:
    // Starts `command` (a shell command line) in a detached session of width x height; when it
    // ends, "__EXITED__ <status>" starts a line of its own, also after a terminal killed in raw
    // mode (where a line feed does not go back to the first column). With
    // `idle_file` (the TESSMOOR_IDLE_FILE the command's terminal writes), wait_idle() can tell
    // when the terminal has handled the keys this session sent and has nothing left to do.
    TmuxSession(std::string socket, const std::string& command, int width = 120, int height = 40,
                std::optional<std::filesystem::path> idle_file = std::nullopt)
        : socket_(std::move(socket)), idle_file_(std::move(idle_file)) {
        std::string cmd =
            "tmux -L " + socket_ + " -f /dev/null new-session -d -s main -x " + std::to_string(width) + " -y " +
            std::to_string(height) + " " +
            shell_quote(command + "; exited=$?; printf '\\r\\n__EXITED__ %s\\r\\n' \"$exited\"; sleep 600");
        started_ = std::system(cmd.c_str()) == 0;
    }
    ~TmuxSession() { std::system(("tmux -L " + socket_ + " kill-server >/dev/null 2>&1").c_str()); }
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    bool started() const { return started_; }

    // Named tmux keys: "Down", "Tab", "Escape", "Enter", "BSpace", "M-1", "C-c", ... Each is one
    // key press for the terminal (an Esc with a key right behind it is one Alt+key: see close_popup).
    void key(const std::string& name) {
        ++keys_sent_;
        std::system(("tmux -L " + socket_ + " send-keys -t main " + shell_quote(name)).c_str());
    }
    // Literal text, one key per character.
    void type(const std::string& text) {
        for (const char c : text)
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++keys_sent_;
        std::system(("tmux -L " + socket_ + " send-keys -t main -l " + shell_quote(text)).c_str());
    }

    // Whether this session's terminal writes an idle file (not under Wine: see World::start_tui).
    bool tells_idle() const { return idle_file_.has_value(); }
    // The terminal's last idle line, or nullopt before its first (or without an idle file).
    std::optional<IdleMark> idle_mark() const {
        if (!idle_file_) return std::nullopt;
        std::ifstream in(*idle_file_);
        std::string keys_word, idle_word;
        IdleMark mark;
        if (!(in >> keys_word >> mark.keys >> idle_word >> mark.generation) || keys_word != "keys" ||
            idle_word != "idle")
            return std::nullopt;
        return mark;
    }
    // Waits until the terminal has handled every key this session sent and has since become idle:
    // no key waiting, nothing from the broker or a worker left to take in, no answer it waits for,
    // and its screen drawn (the terminal writes the file once the frame's output is in the pane's
    // terminal, which tmux takes in before it answers a capture started after that). False at the
    // deadline, or at once without an idle file. What the broker sends later on its own, a quote
    // or a fill, is still waited for on the screen.
    bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        if (!idle_file_) return false;
        return testing::wait_until(
            [&] {
                const auto mark = idle_mark();
                return mark && mark->keys >= keys_sent_;
            },
            timeout, std::chrono::milliseconds(5));
    }
    // Keys sent so far (what wait_idle waits to see handled).
    long long keys_sent() const { return keys_sent_; }

    // The terminal window takes this size, as when the trader drags its corner.
    void resize(int width, int height) {
        std::system(("tmux -L " + socket_ + " resize-window -t main -x " + std::to_string(width) + " -y " +
                     std::to_string(height))
                        .c_str());
    }

    std::string screen() const { return run_capture("tmux -L " + socket_ + " capture-pane -p -t main"); }
    // The screen with its colours and attributes as escape sequences.
    std::string styled_screen() const { return run_capture("tmux -L " + socket_ + " capture-pane -e -p -t main"); }
    // The title the program in the pane has set (tmux's default is the host name).
    std::string pane_title() const {
        std::string title = run_capture("tmux -L " + socket_ + " display-message -p -t main '#{pane_title}'");
        while (!title.empty() && title.back() == '\n') title.pop_back();
        return title;
    }

    bool wait_for(const std::function<bool(const std::string&)>& condition,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return testing::wait_until([&] { return condition(screen()); }, timeout, std::chrono::milliseconds(50));
    }
    bool wait_for_text(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; }, timeout);
    }

    // The screen lines that hold a selected row: one whose box's left border is followed by the
    // selection mark, as drawn with colours and without. Each table keeps its own selection, so
    // there is one such row per table that has a selected row (a line holds two where the
    // watchlist stands beside a table: it is listed once).
    std::vector<std::string> selected_rows() const { return marked_rows(screen()); }
    static std::vector<std::string> marked_rows(const std::string& screen) {
        std::vector<std::string> rows;
        std::size_t start = 0;
        while (start < screen.size()) {
            std::size_t end = screen.find('\n', start);
            if (end == std::string::npos) end = screen.size();
            std::string line = screen.substr(start, end - start);
            if (line.find("│" + kSelectionMark) != std::string::npos) rows.push_back(std::move(line));
            start = end + 1;
        }
        return rows;
    }

    // The program has ended (the pane's shell printed the exit marker).
    bool exited() const { return screen().find("__EXITED__") != std::string::npos; }

private:
    std::string socket_;
    bool started_ = false;
    std::optional<std::filesystem::path> idle_file_;
    long long keys_sent_ = 0;
};

// Lines of the screen that contain `text`.
inline std::vector<std::string> lines_with(const std::string& screen, const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < screen.size()) {
        std::size_t end = screen.find('\n', start);
        if (end == std::string::npos) end = screen.size();
        std::string line = screen.substr(start, end - start);
        if (line.find(text) != std::string::npos) out.push_back(line);
        start = end + 1;
    }
    return out;
}

}  // namespace tessmoor::e2e
