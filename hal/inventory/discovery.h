// What an enumeration hands back: a vendor's open telemetry session (telemetry_session.h) with the
// inventory built from it.
//
// Every GpuContext of an inventory built from a session points at one of its devices. Moving a
// discovery record moves the owning pointers, so the devices keep their addresses. A discovery
// record must outlive every inventory copy and every context taken from it; its members are
// destroyed in reverse order, the inventory before the session it points into.
#pragma once

#include <memory>
#include <vector>

#include "hal/inventory/inventory.h"
#include "hal/telemetry/telemetry_session.h"

namespace xk {

struct NvidiaDiscovery {
  NvmlSession session;
  Inventory inventory;
};

struct AmdDiscovery {
  AmdSmiSession session;
  Inventory inventory;
};

// The discovery of a run command: the parts of the vendor that yielded cards are used.
struct AcceleratorDiscovery {
  Vendor vendor = kNoVendor;  // the backend that succeeded
  NvidiaDiscovery nvidia;
  AmdDiscovery amd;
  TelemetryDevices devices;
  HostInfo host;
  Inventory inventory;
};

}  // namespace xk
