// Opening the vendors' telemetry sessions: the management libraries by name, or the simulated
// machine's cards (with the mock backend fed from their description) when XK_SIM_GPUS is set.
// The vendor sessions themselves are openNvmlTelemetry (nvml_telemetry.h) and openAmdSmiTelemetry
// (amd_smi_telemetry.h), which take the simulated sessions below when simulated cards are asked for.
#pragma once

#include "core/result.h"
#include "hal/telemetry/telemetry_session.h"
#include "hal/sim/sim_machine.h"

namespace xk {

// The NVIDIA session of the simulated machine (XK_SIM_GPUS), its cards served by the mock backend.
Result<NvmlSession> simulatedNvmlSession();
// The AMD session of the simulated machine, its cards served by the mock backend.
Result<AmdSmiSession> simulatedAmdSmiSession();

class SimMachine;

// The telemetry devices of a simulated machine's cards of one vendor, in description order: those
// of a description alone (idle cards at time 0), or of a running machine (following its cards'
// activity in its time).
TelemetryDevices simulatedTelemetry(const SimMachineSpec& machine, Vendor vendor);
TelemetryDevices simulatedTelemetry(SimMachine& machine, Vendor vendor);

}  // namespace xk
