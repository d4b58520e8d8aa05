// The accelerator discovery of the run commands: NVIDIA first, then AMD, under the vendor filter,
// with a readable report of why nothing was found.
#pragma once

#include "core/result.h"
#include "hal/inventory/discovery.h"

namespace xk {

// The first backend that finds cards wins; the discovery's vendor names it and its part of the
// record holds the session and the inventory. The error (unsupported) lists every backend's status.
Result<AcceleratorDiscovery> discoverAccelerators(bool hip_required);

// The inventory of the vendor that succeeded.
Inventory& discoveredInventory(AcceleratorDiscovery& discovery);

}  // namespace xk
