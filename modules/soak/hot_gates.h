// Whether the exact FP16 check that starts beside the heater at a window's hot tail runs on a hot,
// fully loaded card: the heater time so far, the edge temperature's steadiness and the power share
// of the cap over the last 120 s, and the one-line text that says which gate held it back.
#pragma once

#include <string>

#include "modules/compute/fp16_hot_check.h"
#include "modules/soak/soak_trackers.h"

namespace xk {

inline constexpr double kHotGateHeaterS = 300.0;
inline constexpr double kHotGateBucketS = 10.0;
inline constexpr double kHotGateLookBackS = 120.0;
inline constexpr double kHotGateEdgeSpreadC = 1.0;

// `heater_s`: heater seconds of the run so far (finished windows plus the current one);
// `power_gate`: the least share of the cap (0.9, or 0.8 under the hand-forced hotspot recipe).
// A NaN spread or share shuts its gate.
HotGateResult evaluateHotGates(const HotTailReadings& r, double heater_s, double power_gate);

}  // namespace xk
