// The simulated card the kernel benchmarks run on: 16 SMs at 1 GHz, on the caller's clock. A
// benchmark that needs a matrix unit or a wavefront width sets it on the answer.
#pragma once

#include "hal/sim/sim_kernel_runner.h"

namespace xk::bench {

inline SimKernelTarget benchTarget(const SimClock& clock) {
  SimKernelTarget target;
  target.sm_count = 16;
  target.clock_khz = 1000000;
  target.clock = &clock;
  return target;
}

}  // namespace xk::bench
