// The command table of the program: every command's handler. A row given {} reads and refuses its
// arguments, then answers that the command is not available in this build.
#pragma once

#include "core/command_dispatch.h"

namespace xk {

CommandTable commandTable();

// False, after one line on stderr, when simulated cards are asked for but their description
// cannot be read; the program then ends with exit code 3 before anything looks for a card.
bool simMachineDescribable();

}  // namespace xk
