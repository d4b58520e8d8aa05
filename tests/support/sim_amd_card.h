// One simulated AMD card for tests that drive the AMD backend and the checks on it directly.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "hal/sim/sim_machine.h"

namespace xk::test {

// A program that also carries code objects for the matrix-core cards (gfx908, gfx90a, gfx94x),
// which this build's own does not.
inline const std::string kCdnaProgram = std::string(kSimHipTargets) + " gfx908 gfx90a gfx940 gfx942";

// A machine of one AMD card of target `gfx` with `faults` and 64 MiB of memory, whose program
// carries code objects for `targets` (empty: this program's own).
inline SimMachineSpec oneAmdCard(const std::string& gfx, std::vector<SimFault> faults = {},
                                 const std::string& targets = "") {
  SimMachineSpec spec;
  spec.hip_targets = targets;
  SimCardSpec card = simCardDefaults(Vendor::AMD, 0);
  card.gfx = gfx;
  card.vram_bytes = 64 << 20;
  card.faults = std::move(faults);
  spec.cards.push_back(card);
  return spec;
}

}  // namespace xk::test
