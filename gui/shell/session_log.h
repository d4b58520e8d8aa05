// The desktop session's start-up chores, once per process: the session log when nothing is attached
// to standard output, the program's faces and the toolkit's theme.
#pragma once

#include "gui/model/run_results.h"

#include <string>

namespace xk::gui {

void openSessionLog(const ToolIdentity& build);

// Opens the session log at path for writing: never through a link, created owner-only, refused when
// another user owns it. -1 when it cannot be used.
int openSessionLogFile(const std::string& path);

}  // namespace xk::gui
