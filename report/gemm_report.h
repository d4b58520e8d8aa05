// The console report of the gemm step: per precision the worst relative error against its
// tolerance (or a MEASURED row, or why it has none), the exact formats' verdicts with their repeats
// and reproduction ladders, uncertified exact inputs, and the accuracy chain.
#pragma once

#include "core/result.h"
#include "hal/inventory/inventory.h"

namespace xk {

void printGemmResult(const ModuleResult& result, const Inventory& inventory);

}  // namespace xk
