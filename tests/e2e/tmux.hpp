// Drives the real tessmoor-tui in a tmux pane, as a trader would: type keys, read the screen.
// Each session runs on a private tmux server (its own socket), so tests never meet each other.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "process.hpp"

namespace tessmoor::e2e {

using testing::run_capture;
using testing::shell_quote;

class TmuxSession {
public:
    // Starts `command` (a shell command line) in a detached session of width x height.
    TmuxSession(std::string socket, const std::string& command, int width = 120, int height = 40)
        : socket_(std::move(socket)) {
        std::string cmd = "tmux -L " + socket_ + " -f /dev/null new-session -d -s main -x " + std::to_string(width) +
                          " -y " + std::to_string(height) + " " +
                          shell_quote(command + "; echo __EXITED__ $?; sleep 600");
        started_ = std::system(cmd.c_str()) == 0;
    }
    ~TmuxSession() { std::system(("tmux -L " + socket_ + " kill-server >/dev/null 2>&1").c_str()); }
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    bool started() const { return started_; }

    // Named tmux keys: "Down", "Tab", "Escape", "Enter", "BSpace", "M-1", "C-c", ...
    void key(const std::string& name) {
        std::system(("tmux -L " + socket_ + " send-keys -t main " + shell_quote(name)).c_str());
    }
    // Literal text, one key per character.
    void type(const std::string& text) {
        std::system(("tmux -L " + socket_ + " send-keys -t main -l " + shell_quote(text)).c_str());
    }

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

    // The screen rows drawn on a blue background, without their escapes. Each table keeps its own
    // selection, so there is one such row per table that has a selected row.
    std::vector<std::string> selected_rows() const {
        const std::string styled = run_capture("tmux -L " + socket_ + " capture-pane -e -p -t main");
        std::vector<std::string> rows;
        std::size_t start = 0;
        while (start < styled.size()) {
            std::size_t end = styled.find('\n', start);
            if (end == std::string::npos) end = styled.size();
            const std::string line = styled.substr(start, end - start);
            if (line.find("[44m") != std::string::npos || line.find(";44m") != std::string::npos ||
                line.find("48;5;4m") != std::string::npos) {
                std::string plain;
                for (std::size_t i = 0; i < line.size(); ++i) {
                    if (line[i] == '\x1b') {
                        while (i < line.size() && line[i] != 'm') ++i;
                        continue;
                    }
                    plain += line[i];
                }
                rows.push_back(std::move(plain));
            }
            start = end + 1;
        }
        return rows;
    }

    // The program has ended (the pane's shell printed the exit marker).
    bool exited() const { return screen().find("__EXITED__") != std::string::npos; }

private:
    std::string socket_;
    bool started_ = false;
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
