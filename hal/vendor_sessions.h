// Opening the vendors' telemetry sessions: the management libraries by name, or the simulated
// machine's cards (with the mock backend fed from their description) when XK_SIM_GPUS is set.
// This build opens the libraries and checks their entry points; the devices of a real session come
// from the vendors' telemetry backends, which this build does not have yet.
#pragma once

#include "core/result.h"
#include "hal/discovery.h"
#include "hal/sim_machine.h"

namespace xk {

Result<NvmlSession> openNvmlTelemetry();
Result<AmdSmiSession> openAmdSmiTelemetry();

// The telemetry devices of a simulated machine's cards of one vendor, in description order.
TelemetryDevices simulatedTelemetry(const SimMachineSpec& machine, Vendor vendor);

}  // namespace xk
