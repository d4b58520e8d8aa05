// The header of a soak step's telemetry trace: every column a sample may carry, with its unit, and
// each column no card of the machine can deliver declared absent in advance with the reason, so a
// reader can tell a missing sensor from a lost sample.
#pragma once

#include <string>
#include <vector>

#include "core/gpu_context.h"
#include "hal/telemetry/telemetry_writer.h"

namespace xk {

// One column: present columns state nothing; an absent one is "not_supported" with its reason.
TelemetryField SampleColumn(const std::string& name, const std::string& unit, bool present, const std::string& reason);

// Asks every card's telemetry once (cards without a device are skipped) and builds the NVIDIA soak's
// header: 23 columns, cadence 200 ms, stage "stress", module `module`.
TelemetryHeader soakTraceHeader(const std::vector<GpuContext>& cards, const std::string& module);

}  // namespace xk
