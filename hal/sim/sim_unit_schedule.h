// Where a simulated card's blocks land and how its kernels name their unit: the SMs (or an AMD
// card's compute units) a launch is scheduled on, and an AMD target's version from its name.
#pragma once

#include <string>

#include "hal/sim/sim_card_rates.h"
#include "hal/sim/sim_kernel_runner.h"
#include "hal/sim/sim_machine.h"

namespace xk {

// HIP reports an AMD target's major and minor from its name: gfx1031 is 10.3.
void gfxVersion(const std::string& gfx, int* major, int* minor);

// How a card's kernels name their compute unit, from its target: gfx10 and gfx11 read the HW_ID1
// word (scheme 1) and count two compute units per multiprocessor the runtime reports (a work-group
// processor), gfx12 its multiprocessor id (scheme 2); NVIDIA cards the SM id (scheme 0).
void unitScheme(const SimCardSpec& s, SimKernelTarget& target);

// Which units blocks land on: the described ids (or 0 to count - 1) less the unreached ones. The
// units are SMs, or on gfx10 and gfx11 cards compute units (twice the runtime's count).
void scheduleSms(const SimCardSpec& s, SimKernelTarget& target);

}  // namespace xk
