// A vendor's open telemetry session: its devices, one per card, and the libraries they call.
//
// A session owns its telemetry devices and its loaded libraries. Moving a session moves the owning
// pointers, so the devices keep their addresses. Members are destroyed in reverse order: the host
// record, the devices, and last the libraries, so no device outlives the library it calls.
#pragma once

#include <memory>

#include "hal/telemetry/host_info.h"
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

}  // namespace xk
