// NO_COLOR with the real terminal in tmux: set and not empty, not one colour reaches the screen,
// yet the selected row and the header's state still stand out (reverse video, bold); empty, the
// colours are drawn as always.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "screen.hpp"

namespace tessmoor::e2e {
namespace {

// Every SGR parameter in a styled capture ("\x1b[1;7m" gives 1 and 7).
std::vector<int> sgr_params(const std::string& styled) {
    std::vector<int> params;
    for (std::size_t at = styled.find("\x1b["); at != std::string::npos; at = styled.find("\x1b[", at + 1)) {
        const std::size_t end = styled.find_first_not_of("0123456789;", at + 2);
        if (end == std::string::npos || styled[end] != 'm') continue;
        for (std::size_t start = at + 2; start <= end;) {
            const std::size_t stop = std::min(styled.find(';', start), end);
            params.push_back(stop > start ? std::stoi(styled.substr(start, stop - start)) : 0);
            start = stop + 1;
        }
    }
    return params;
}

// A colour set; 39 and 49 (back to the terminal's own colours, which tmux writes after every
// run) are none.
bool is_colour(int n) {
    return (n >= 30 && n <= 48 && n != 39) || (n >= 90 && n <= 107);
}

TEST(NoColor, DrawsNoColourWhenSetAndColoursWhenEmpty) {
    for (const std::string value : {"1", ""}) {
        SCOPED_TRACE("NO_COLOR=" + value);
        WorldOptions options;
        options.tui_env["NO_COLOR"] = value;
        World world("nocolor", options);
        ASSERT_TRUE(world.sim_ready());
        TmuxSession& tui = world.start_tui(140, 45);
        ASSERT_TRUE(connect_broker(tui));
        tui.key("Tab");  // a table row selected
        ASSERT_TRUE(tui.wait_for_text(" CONNECTED")) << tui.screen();
        const std::string styled = tui.styled_screen();
        const std::vector<int> params = sgr_params(styled);
        const bool coloured = std::any_of(params.begin(), params.end(), is_colour);
        if (!value.empty()) {
            EXPECT_FALSE(coloured) << styled;
            EXPECT_NE(std::find(params.begin(), params.end(), 7), params.end()) << "nothing in reverse:\n" << styled;
            EXPECT_NE(std::find(params.begin(), params.end(), 1), params.end()) << "nothing bold:\n" << styled;
        } else {
            EXPECT_TRUE(coloured) << styled;
        }
        EXPECT_TRUE(quits_cleanly(tui));
    }
}

}  // namespace
}  // namespace tessmoor::e2e
