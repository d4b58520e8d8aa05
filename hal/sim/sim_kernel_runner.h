// Runs a kernel's CPU twin over a whole launch, block by block, on host threads.
#pragma once

#include <cstdint>
#include <string>

#include "hal/runtime/gpu_kernel.h"
#include "hal/sim/sim_clock.h"

namespace xk {

struct SimKernelTarget {
  uint32_t sm_count = 1;
  uint64_t clock_khz = 1;
  const SimClock* clock = nullptr;
  int cc = 0;  // compute capability, major·10 + minor (0: unknown); picks the matrix instructions and their model
};

// Runs every thread of every block. Blocks are spread over a few host threads (so twins must use
// the atomics of gpu_kernel.h where blocks share data); the threads of a block run one after the
// other, or as fibers that meet at each `sync` and warp collective when the kernel has barriers.
// Answers false with the reason in `what` when a twin threw, broke a warp collective's rules, or
// left no thread able to move (a deadlock).
bool runKernelGrid(const KernelInfo& kernel, const LaunchShape& shape, const void* args, const SimKernelTarget& target,
                   std::string* what);

}  // namespace xk
