// The command table of the program: every command's handler. A row given {} reads and refuses its
// arguments, then answers that the command is not available in this build.
#pragma once

#include "core/command_dispatch.h"

namespace xk {

CommandTable commandTable();

}  // namespace xk
