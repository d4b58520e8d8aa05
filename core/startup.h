// Start-up: from the process arguments to a command handler's exit code.
#pragma once

#include <functional>
#include <optional>

#include "core/command_dispatch.h"

namespace xk {

struct StartupHooks {
  // Runs the program again as a child when the machine needs it; present = the child's exit code.
  std::function<std::optional<int>(int argc, char** argv)> rerun;
  // Opens the desktop application when no command is given; empty when this build has none.
  GuiLauncher open_gui;
};

// Re-runs when asked to, strips the global options, exports XK_VENDOR, selects the language,
// refuses bad option combinations (exit 3), applies the saved no-upload setting, then opens the
// GUI (no command) or dispatches the command. Answers the process exit code.
int runProgram(int argc, char** argv, const CommandTable& table, const StartupHooks& hooks);

}  // namespace xk
