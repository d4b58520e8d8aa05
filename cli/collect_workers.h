// The paths of collect that run the steps in worker processes: one group worker over every card
// (plain collect on two or more cards of a vendor other than AMD), or one worker per card
// (runCollectIsolated, declared with the other entry points in collect_command.h).
#pragma once

#include "core/child_process.h"
#include "core/cli_options.h"
#include "cli/collect_command.h"

namespace xk {

// One worker over every card of the run; the parent journals the operator's stop as it comes and
// merges the worker's part into the run file.
int runCollectGroup(const CliOptions& options, CollectRun& run, const CollectServices& services);

// The clock_scale of a simulated machine, at which this process's clock runs; 1 on real cards.
double machineClockScale();

// runChildWithTimeout as a console child without a stop flag: the workers share this terminal.
ChildRunner consoleChildRunner();

}  // namespace xk
