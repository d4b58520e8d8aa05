// What the console shows around a check step: its banner and the question before heavy load.
#pragma once

#include <string>

#include "core/cli_options.h"
#include "core/step_spec.h"
#include "hal/inventory/inventory.h"

namespace xk {

// "\n\n== TEST: <title>\n   <purpose>\n\n" in the selected language: the title is the text of the
// key, the purpose the text of the key with ".purpose" appended.
void printTestHeading(const std::string& banner_key);
// The key of a step's banner title: "check.banner." and the step's name.
std::string bannerKey(StepId step);
// The banner of a step.
void testBanner(StepId step);

// Prints the heavy-load note for the command and a warning per card at 30 % utilisation or more;
// then true at once with "--yes" or when standard input is not a terminal, else asks
// "Proceed? [y/N] " and answers whether the reply begins with y or Y (end of input: no).
bool confirmHeavyLoad(const CliOptions& options, const Inventory& inventory, const std::string& command);

}  // namespace xk
