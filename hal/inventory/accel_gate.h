// The run gate: whether a machine's inventory leaves anything a check can measure, with the
// warnings that say why a card cannot be used.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "hal/inventory/inventory.h"

namespace xk {

// Why no step can measure this card: its index, Inconclusive and a driver_error failure. When a
// device list that hides cards from the vendor's runtime is set, the text names it and its value.
GpuModuleResult explainUnusableCard(const GpuContext& card, const Inventory& inventory);

// The device lists of the vendor's runtime that are set in this process's environment, as
// `CUDA_VISIBLE_DEVICES is set to "0"` (AMD: HIP_VISIBLE_DEVICES, ROCR_VISIBLE_DEVICES, joined by
// " and "); empty when none is set. A set but empty list counts: it hides every card.
std::string deviceListsSet(Vendor vendor);
struct DeviceList {
  std::string name;
  std::string value;
};
std::vector<DeviceList> setDeviceLists(Vendor vendor);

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
