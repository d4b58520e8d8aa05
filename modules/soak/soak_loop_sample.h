// One telemetry sample of a soak window, folded into the window's accumulators and written to the
// telemetry trace.
#pragma once

#include <cstdint>

#include "hal/telemetry/live_sample.h"
#include "hal/telemetry/telemetry_writer.h"
#include "modules/soak/soak_window_metrics.h"

namespace xk {

// Peaks, floors, read flags and the power hold from every present reading; sums, counts and the
// throttle counts only when the sample is `scored`.
void accumulateSoakSample(SoakWindowStats& stats, double t, const LiveSample& s, bool scored);

// The trace record: each present reading under its column, and always "iteration".
SampleValues soakTraceSample(const LiveSample& s, int32_t iterations);

}  // namespace xk
