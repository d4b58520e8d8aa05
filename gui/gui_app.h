// The desktop application's entry: the profile and display checks, the discovery of the cards, the
// no-cards window until a card turns up, then the shell window.
#pragma once

#include "core/cli_options.h"

#include <string>

namespace xk::gui {

// `gui [--autostart [profile]] [--autoclose]` and the bare program: the process exit code.
int runGui(CliOptions& options, const std::string& profile, bool autoclose);

// True when an X display is named and opens.
bool displayAvailable();

}  // namespace xk::gui
