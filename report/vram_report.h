// The console report of the VRAM sweep: coverage, mismatches of the sweep, march, retention and
// soak, the memory-clock sweep, and why a coverage stayed low.
#pragma once

#include "core/result.h"
#include "hal/inventory/inventory.h"

namespace xk {

void printVramResult(const ModuleResult& result, const Inventory& inventory);

}  // namespace xk
