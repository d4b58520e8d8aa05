// The accelerator discovery of the run commands: NVIDIA first, then AMD, under the vendor filter,
// with a readable report of why nothing was found.
#pragma once

#include "core/result.h"
#include "hal/inventory/discovery.h"

namespace xk {

// The first backend that finds cards wins; the discovery's vendor names it and its part of the
// record holds the session and the inventory. When NVIDIA wins and the vendor filter lets AMD be
// seen, the AMD cards found beside them are named in the inventory's host facts
// (`cards_not_tested`): the run tests one vendor's cards. The error (unsupported) lists every
// backend's status.
Result<AcceleratorDiscovery> discoverAccelerators(bool hip_required);

// The inventory of the vendor that succeeded.
Inventory& discoveredInventory(AcceleratorDiscovery& discovery);

}  // namespace xk
