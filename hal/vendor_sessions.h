// Opening the vendors' telemetry sessions for discovery: the simulated machine's cards (with the
// mock backend fed from their description) when XK_SIM_GPUS is set, else the vendor's management
// library (openNvmlTelemetry of the NVML backend; openAmdSmiTelemetry below, which checks the AMD
// library and its entry points but has no device backend in this build yet).
#pragma once

#include "core/result.h"
#include "hal/discovery.h"
#include "hal/sim_machine.h"

namespace xk {

Result<NvmlSession> openNvidiaSession();
Result<AmdSmiSession> openAmdSession();
Result<AmdSmiSession> openAmdSmiTelemetry();

// The telemetry devices of a simulated machine's cards of one vendor, in description order.
TelemetryDevices simulatedTelemetry(const SimMachineSpec& machine, Vendor vendor);

}  // namespace xk
