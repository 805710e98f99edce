// The configuration editor's popup, drawn over the trading view.
#pragma once

#include <string>

#include "tessmoor/config.hpp"

#include "config_form_state.hpp"
#include "term/frame.hpp"

namespace tessmoor::tui {

// The configured risk limits in one line, for the configuration screen.
std::string risk_summary(const RiskConfig& risk);
// The form over the trading view; `config` is the one in use (its login command, its limits).
void draw_config_form(term::Frame& frame, const ConfigForm& form, const Config& config);

}  // namespace tessmoor::tui
