// What an enumeration hands back: a vendor's open telemetry session with the inventory built from it.
//
// A session owns its telemetry devices and its loaded libraries; every GpuContext of an inventory
// built from it points at one of those devices. Moving a session or a discovery record moves the
// owning pointers, so the devices keep their addresses. A discovery record must outlive every
// inventory copy and every context taken from it. Members are destroyed in reverse order: the
// inventory, the host record, the devices, and last the libraries, so no device outlives the
// library it calls.
#pragma once

#include <memory>
#include <vector>

#include "hal/inventory/host_info.h"
#include "hal/inventory/inventory.h"
#include "hal/telemetry/telemetry.h"

namespace xk {

// A loaded library; its deleter shuts the library down and unloads it. Null when none was loaded.
using LibraryHandle = std::shared_ptr<void>;

struct NvmlSession {
  LibraryHandle library;  // the management library
  LibraryHandle nvapi;    // the auxiliary sensor library; may be null
  TelemetryDevices devices;  // one per card, in device order
  HostInfo host;
};

struct AmdSmiSession {
  LibraryHandle library;
  TelemetryDevices devices;
  HostInfo host;
};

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
