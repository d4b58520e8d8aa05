// The heart of the perf step on one NVIDIA card: the plan of precisions by compute capability, a
// clock ramp, each precision's peak rate (with the plain FMA tried instead of the matrix
// instruction on parts without tensor cores), the published best-of rates with their spread and
// window counts, what the silicon has that this build cannot measure, and each precision's board
// power in a second pass.
#pragma once

#include <cstdint>

#include "core/gpu_context.h"
#include "core/result.h"
#include "core/test_config.h"
#include "hal/runtime/gpu_runtime.h"

namespace xk {

// What the clock ramp launches: ffma32 over `grid` blocks of `iterations`, into `buffer`.
struct ClockRamp {
  bool launch_failed = false;
  int grid = 0;
  int iterations = 0;
  float* buffer = nullptr;
};

enum class RampedClock { sm = 0, memory = 1 };

// Launches batches of up to 4 ffma32 launches until the clock has settled (it reaches 90 % of the
// card's maximum or rose no more than 1.5 % over a batch), cannot be read, or `seconds` passed.
void rampClock(GpuRuntime& rt, const GpuContext& ctx, RampedClock clock, ClockRamp& ramp, double seconds);

// Measures and publishes the card's peak rates into `result` (metrics and evidence); the caller
// made the card current. Writes the noexec flag and evidence when nothing could be measured.
void sweepPeakRates(GpuRuntime& rt, const GpuContext& ctx, const TestConfig& config, GpuModuleResult& result);

}  // namespace xk
