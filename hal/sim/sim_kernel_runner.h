// Runs a kernel's CPU twin over a whole launch, block by block, on host threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hal/runtime/gpu_kernel.h"
#include "hal/sim/sim_clock.h"

namespace xk {

// A miscomputing SM of a launch (the card's sm_miscompute faults of the launched kernel).
struct SimSmMiscompute {
  uint32_t sm = 0;
  uint64_t xor_mask = 0;
  std::string site;  // empty: every fault point
};

struct SimKernelTarget {
  uint32_t sm_count = 1;
  uint64_t clock_khz = 1;
  const SimClock* clock = nullptr;
  int cc = 0;  // compute capability, major·10 + minor (0: unknown); picks the matrix instructions and their model
  // Released when a thread reads the clock: a kernel that reads time runs in the machine's time,
  // not held at its modelled end.
  SimClockHold* hold = nullptr;
  // The SM ids blocks are placed on, in turn (empty: 0 to sm_count - 1), and the id count the
  // card reports (above the highest id).
  std::vector<uint32_t> sm_ids{};
  uint32_t nsmid = 0;  // 0: sm_count
  uint64_t counter_mask = ~uint64_t{0};  // the cycle counter's width
  std::vector<SimSmMiscompute> sm_faults{};
};

// Runs every thread of every block. Blocks are spread over a few host threads (so twins must use
// the atomics of gpu_kernel.h where blocks share data); the threads of a block run one after the
// other, or as fibers that meet at each `sync` and warp collective when the kernel has barriers.
// Answers false with the reason in `what` when a twin threw, broke a warp collective's rules, or
// left no thread able to move (a deadlock).
bool runKernelGrid(const KernelInfo& kernel, const LaunchShape& shape, const void* args, const SimKernelTarget& target,
                   std::string* what);

}  // namespace xk
