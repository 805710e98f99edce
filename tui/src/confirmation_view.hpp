// The confirmation's popup, drawn over the screen it stands between.
#pragma once

#include "confirmation_state.hpp"
#include "term/frame.hpp"

namespace tessmoor::tui {

void draw_confirmation(term::Frame& frame, const Confirmation& confirmation);

}  // namespace tessmoor::tui
