// The hotspot sensor, which some drivers answer only on a second or third call.
#pragma once

#include "hal/telemetry/telemetry.h"

namespace xk {

// Asks again while the answer is not_supported, at most three calls in all, without pause.
Reading readHotspotWithRetry(IGpuTelemetry& telemetry);

}  // namespace xk
