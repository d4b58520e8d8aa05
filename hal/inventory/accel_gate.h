// The run gate: whether a machine's inventory leaves anything a check can measure, with the
// warnings that say why a card cannot be used.
#pragma once

#include <functional>
#include <string>

#include "core/result.h"
#include "hal/inventory/inventory.h"

namespace xk {

// Why no step can measure this card: its index, Inconclusive and a driver_error failure.
GpuModuleResult explainUnusableCard(const GpuContext& card, const Inventory& inventory);

// A card whose compute capability is known and below 7.5 (this build has no kernels for it).
bool belowSm75Floor(const GpuInfo& card);
// At least one card and every card below the floor.
bool allCardsBelowSm75Floor(const Inventory& inventory);
// One warning on standard error per card below the floor.
void warnBelowSm75Floor(const Inventory& inventory);

// True when nothing can be measured and the caller must stop (exit code 3). Prints, on standard
// error, why the runtime cannot use the cards and the capability-floor warnings.
bool accelGate(const Inventory& inventory);

// Prints the host warning once per process when there is one; an empty warning is asked again at
// the next call. host_warning: the service layer's host warning (none when empty).
void warnDriverOnce(const std::function<std::string()>& host_warning = {});

}  // namespace xk
