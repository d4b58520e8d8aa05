// The console report of the JPEG round-trip step ("codec"): which decoder served the card, what the
// round trip moved, and the pixel error against the check's limit of 8 levels.
#pragma once

#include "core/result.h"
#include "hal/inventory/inventory.h"

namespace xk {

void printCodecResult(const ModuleResult& result, const Inventory& inventory);

}  // namespace xk
