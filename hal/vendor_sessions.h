// Opening the vendors' telemetry sessions: the management libraries by name, or the simulated
// machine's cards (with the mock backend fed from their description) when XK_SIM_GPUS is set.
// The NVIDIA session itself is openNvmlTelemetry (nvml_telemetry.h), which takes the simulated
// session below when simulated cards are asked for.
#pragma once

#include "core/result.h"
#include "hal/discovery.h"
#include "hal/sim_machine.h"

namespace xk {

// The NVIDIA session of the simulated machine (XK_SIM_GPUS), its cards served by the mock backend.
Result<NvmlSession> simulatedNvmlSession();
Result<AmdSmiSession> openAmdSmiTelemetry();

// The telemetry devices of a simulated machine's cards of one vendor, in description order.
TelemetryDevices simulatedTelemetry(const SimMachineSpec& machine, Vendor vendor);

}  // namespace xk
