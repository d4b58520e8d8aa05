// The console reports of the per-SM self-test ("sm-check", "sm-check-cold"), the silicon census
// ("silicon") and the 2:4 sparse tensor check ("sparse").
#pragma once

#include "core/result.h"
#include "hal/inventory/inventory.h"

namespace xk {

void printSmCheckResult(const ModuleResult& result, const Inventory& inventory);
void printSiliconResult(const ModuleResult& result, const Inventory& inventory);
void printSparseResult(const ModuleResult& result, const Inventory& inventory);

}  // namespace xk
