// The console report of the peak-rate step ("perf"): each measured rate with its repeats and their
// spread, the memory read rate, peak clocks, power against the cap.
#pragma once

#include "core/result.h"
#include "hal/inventory/inventory.h"

namespace xk {

void printPerfResult(const ModuleResult& result, const Inventory& inventory);

}  // namespace xk
