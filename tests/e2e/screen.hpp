// Reading the trader's screen for what a hostile peer could do to it, and holding the journal to
// what the screen showed: hostile broker text, its inert pieces, the orders table as rows, and the
// journal check every hostile scenario ends with.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "world.hpp"

namespace tessmoor::e2e {

// Broker text with a colour change, a cursor jump home, a carriage return, a backspace and a
// window-title change between harmless characters. Short enough for one table cell on a wide screen.
inline const std::string kHostile = "<\x1b[31mR\x1b[H\r\b\x1b]2;PWNED\x07Z>";
// What stays visible, in this order on one line, when none of the controls took effect: an
// interpreted sequence would swallow its parameters, and a carriage return or backspace would put
// later text left of earlier text.
inline const std::vector<std::string> kHostilePieces = {"<", "[31mR", "[H", "]2;PWNED", "Z>"};

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Waits until the screen shows `title`'s table focused ("Positions" or "Orders"). A row picked
// from a screen drawn before the focus moved would be the other table's, and a Down sent then
// would move the selection past the row the test then takes for selected.
inline bool focused(TmuxSession& tui, const std::string& title) {
    const std::regex focused_title(" " + title + R"( \(\d+\) — Tab:switch )");
    return shows_after_keys(tui, [&](const std::string& s) { return std::regex_search(s, focused_title); });
}

// Moves the selection in the focused table down until `pick` accepts a selected row. Both tables
// mark their selected row, so `pick` accepts only what the focused table's row shows: its hint
// (x:cancel or x:close, which the other table's row never carries) or a value of its own. Each
// row is read once the terminal has taken the ↓ in; where it cannot say so, once the selection
// moved (or 2 s passed: the last row stays selected).
inline bool select_row(TmuxSession& tui, const std::function<bool(const std::string&)>& pick, int max_moves = 40) {
    for (int i = 0; i < max_moves; ++i) {
        const auto rows = tui.selected_rows();
        for (const auto& row : rows)
            if (pick(row)) return true;
        tui.key("Down");
        if (!tui.wait_idle(5s)) testing::wait_until([&] { return tui.selected_rows() != rows; }, 2s, 20ms);
    }
    return false;
}

// The quantities of the positions table's rows, read between its title and the orders table's.
inline std::vector<double> position_quantities(const std::string& screen) {
    std::vector<double> out;
    const auto start = screen.find(" Positions (");
    const auto end = screen.find(" Orders (");
    if (start == std::string::npos || end == std::string::npos || end < start) return out;
    const std::string box = screen.substr(start, end - start);
    // After the left border, the selection's gutter: blank, or the selected row's mark.
    static const std::regex row(R"(│(?: |›)(\S+) +(-?\d+\.\d) )");
    for (std::sregex_iterator it(box.begin(), box.end(), row), stop; it != stop; ++it)
        out.push_back(std::stod((*it)[2]));
    return out;
}

inline bool all_flat(const std::string& screen) {
    for (double q : position_quantities(screen))
        if (q != 0.0) return false;
    return true;
}

// The quantity of `symbol`'s row in the positions table, or NaN when there is none.
inline double position_qty(const std::string& screen, const std::string& symbol) {
    std::smatch m;
    const std::regex row("│(?: |›)" + symbol + R"( +(-?\d+\.\d+) )");
    if (std::regex_search(screen, m, row)) return std::stod(m[1]);
    return std::nan("");
}

// One line of the screen shows `pieces` in order.
inline bool shows_in_order(const std::string& screen, const std::vector<std::string>& pieces) {
    std::size_t start = 0;
    while (start <= screen.size()) {
        std::size_t end = screen.find('\n', start);
        if (end == std::string::npos) end = screen.size();
        const std::string line = screen.substr(start, end - start);
        std::size_t at = 0;
        bool all = true;
        for (const auto& piece : pieces) {
            const auto found = line.find(piece, at);
            if (found == std::string::npos) {
                all = false;
                break;
            }
            at = found + piece.size();
        }
        if (all) return true;
        start = end + 1;
    }
    return false;
}

// The screen still has its frame where the program drew it: the header badge on the first line,
// the orders box closing on the line above the footer, and a footer. A clear-screen or cursor move
// that reached the terminal would have left cells the program believes drawn blank or misplaced.
inline bool frame_intact(const std::string& screen) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < screen.size()) {
        std::size_t end = screen.find('\n', start);
        if (end == std::string::npos) end = screen.size();
        lines.push_back(screen.substr(start, end - start));
        start = end + 1;
    }
    while (!lines.empty() && lines.back().find_first_not_of(' ') == std::string::npos) lines.pop_back();
    if (lines.size() < 3) return false;
    const std::string& first = lines.front();
    const bool badge =
        contains(first, "CONNECTED") || contains(first, "CONNECTING") || contains(first, "STREAM CLOSED");
    return badge && lines[lines.size() - 2].rfind("└", 0) == 0;
}

// The hostile text is on the screen and had no effect on the terminal.
inline ::testing::AssertionResult shows_hostile_inert(TmuxSession& tui) {
    const std::string screen = tui.screen();
    if (!shows_in_order(screen, kHostilePieces))
        return ::testing::AssertionFailure() << "the hostile text is not shown inert:\n" << screen;
    if (tui.pane_title() == "PWNED") return ::testing::AssertionFailure() << "the peer set the window title";
    if (!frame_intact(screen)) return ::testing::AssertionFailure() << "the frame was disturbed:\n" << screen;
    return ::testing::AssertionSuccess();
}

// Nothing a peer sent changed the terminal, whether or not its text is on the screen.
inline ::testing::AssertionResult terminal_untouched(TmuxSession& tui) {
    const std::string screen = tui.screen();
    if (tui.pane_title() == "PWNED") return ::testing::AssertionFailure() << "the peer set the window title";
    if (!frame_intact(screen)) {
        std::string last = screen;
        while (!last.empty() && (last.back() == '\n' || last.back() == ' ')) last.pop_back();
        return ::testing::AssertionFailure()
               << "the frame was disturbed; last line [" << last.substr(last.rfind('\n') + 1) << "]\n"
               << screen;
    }
    for (const auto& piece : {"[31mR", "]2;PWNED"}) {
        if (contains(screen, piece) && !shows_in_order(screen, kHostilePieces))
            return ::testing::AssertionFailure() << "part of the hostile text took effect:\n" << screen;
    }
    return ::testing::AssertionSuccess();
}

// ---- the orders table as rows ------------------------------------------------------------------

inline std::u32string decode_utf8(const std::string& text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        ++i;
        for (int k = 0; k < extra && i < text.size(); ++k, ++i)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        out.push_back(cp);
    }
    return out;
}

inline std::string ascii_trim(const std::u32string& cells, bool& plain) {
    std::string out;
    plain = true;
    for (char32_t c : cells) {
        if (c >= 0x80) plain = false;
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    const auto first = out.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

struct ShownOrder {
    std::string symbol, side, limit;  // as the table shows them ("--" for no limit)
    bool plain = true;                // only ASCII in the symbol (hostile rows are checked by id)
    auto operator<=>(const ShownOrder&) const = default;
};

// The rows of the orders table on this screen.
inline std::vector<ShownOrder> shown_orders(const std::string& screen) {
    std::vector<std::u32string> lines;
    std::size_t start = 0;
    while (start < screen.size()) {
        std::size_t end = screen.find('\n', start);
        if (end == std::string::npos) end = screen.size();
        lines.push_back(decode_utf8(screen.substr(start, end - start)));
        start = end + 1;
    }
    std::vector<ShownOrder> rows;
    for (std::size_t h = 0; h < lines.size(); ++h) {
        const auto& header = lines[h];
        const auto at = [&](std::u32string_view title) {
            const auto found = header.find(title);
            return found == std::u32string::npos ? found : found + 1;  // the column starts after the space
        };
        const auto symbol = header.find(U"Symbol "), side = at(U" Side "), type = at(U" Type "), limit = at(U" Limit "),
                   fill = at(U" Fill ");
        if (symbol == std::u32string::npos || side == std::u32string::npos || limit == std::u32string::npos ||
            fill == std::u32string::npos || type == std::u32string::npos)
            continue;
        for (std::size_t r = h + 1; r < lines.size() && !lines[r].empty() && lines[r][0] != U'└'; ++r) {
            const auto& line = lines[r];
            if (line.size() <= fill) continue;
            ShownOrder row;
            bool plain = true;
            row.symbol = ascii_trim(line.substr(symbol, side - symbol), row.plain);
            row.side = ascii_trim(line.substr(side, type - side), plain);
            row.limit = ascii_trim(line.substr(limit, fill - limit), plain);
            if (!row.symbol.empty()) rows.push_back(std::move(row));
        }
        break;
    }
    return rows;
}

// A screen taken during a scenario, with the moment it was taken.
struct Capture {
    std::chrono::steady_clock::time_point at;
    std::string screen;
};

inline Capture capture(TmuxSession& tui) {
    return {std::chrono::steady_clock::now(), tui.screen()};
}

inline std::string two_decimals(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", value);
    return buf;
}

// Every order row the captures showed (plain symbols; hostile ones are looked up by id) is in the
// journal, by symbol, side and limit price.
inline ::testing::AssertionResult journal_holds(const fs::path& db, const std::vector<Capture>& captures) {
    std::set<std::tuple<std::string, std::string, std::string>> journal;
    for (const auto& row : query(db, "SELECT instrument, side, limit_price FROM orders")) {
        const std::string limit = row[2] == "NULL" ? "--" : two_decimals(std::stod(row[2]));
        journal.emplace(row[0], row[1], limit);
    }
    std::set<ShownOrder> missing;
    std::size_t seen = 0;
    for (const auto& c : captures) {
        for (const auto& order : shown_orders(c.screen)) {
            ++seen;
            if (!order.plain) continue;
            if (!journal.contains({order.symbol, order.side, order.limit})) missing.insert(order);
        }
    }
    if (seen == 0) return ::testing::AssertionFailure() << "no order rows were read from the screens";
    if (missing.empty()) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << missing.size() << " order(s) shown but not journalled (" << journal.size() << " rows in " << db.string()
            << "):";
    for (const auto& m : missing) failure << "\n  " << m.symbol << " " << m.side << " " << m.limit;
    return failure;
}

// How long after `start` `text` showed, or nullopt when it did not within `cap` of now. Scenarios
// wait past the bound they assert, so that a failure says how late the screen was, not only "late".
inline std::optional<std::chrono::milliseconds> time_until(TmuxSession& tui, const std::string& text,
                                                           std::chrono::steady_clock::time_point start,
                                                           std::chrono::milliseconds cap) {
    if (!tui.wait_for_text(text, cap)) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// The active symbol shown at the start of the quote line, or "".
inline std::string active_symbol(const std::string& screen) {
    std::smatch m;
    static const std::regex quote_line(R"(^  (\S+)  (Bid |Ask |Last |no quote))", std::regex::multiline);
    if (std::regex_search(screen, m, quote_line)) return m[1];
    return "";
}

// The header line carries the badges; the pane drops a trailing blank, so a badge at its end is
// looked for without it (" SAFE").
inline bool header_has(const std::string& screen, const std::string& badge) {
    return screen.substr(0, screen.find('\n')).find(badge) != std::string::npos;
}

// ---- scenario steps ----------------------------------------------------------------------------

// Connects from the start screen and waits for the account's orders.
inline ::testing::AssertionResult connect_broker(TmuxSession& tui) {
    if (!tui.wait_for_text("press c to connect")) return ::testing::AssertionFailure() << tui.screen();
    tui.key("c");
    if (!tui.wait_for_text(" CONNECTED", std::chrono::seconds(40)))
        return ::testing::AssertionFailure() << "never connected:\n" << tui.screen();
    if (!tui.wait_for([](const std::string& s) { return count_in_title(s, "Orders") > 0; }))
        return ::testing::AssertionFailure() << "no orders after connecting:\n" << tui.screen();
    return ::testing::AssertionSuccess();
}

// A far limit buy of one at `price` on the active symbol, from the form, and its row in the orders
// table: the platform heard it and its report came back on the stream.
inline ::testing::AssertionResult order_shows(TmuxSession& tui, const std::string& price) {
    if (!send_from_form(tui, {.price = price})) return ::testing::AssertionFailure() << "not sent:\n" << tui.screen();
    if (!tui.wait_for_text(" " + price + " "))
        return ::testing::AssertionFailure() << "the order at " << price << " never showed:\n" << tui.screen();
    return ::testing::AssertionSuccess();
}

// `q` ends the program with status 0.
inline ::testing::AssertionResult quits_cleanly(TmuxSession& tui) {
    tui.key("q");
    if (!tui.wait_for_text("__EXITED__ ")) return ::testing::AssertionFailure() << "still running:\n" << tui.screen();
    if (!tui.wait_for_text("__EXITED__ 0", std::chrono::seconds(1)))
        return ::testing::AssertionFailure() << "exit status other than 0:\n" << tui.screen();
    return ::testing::AssertionSuccess();
}

}  // namespace tessmoor::e2e
