// The kernel that holds a stream while the host queues a timed window's copies: one thread that
// returns once the latch (a word of mapped pinned memory) is non-zero or its cycle budget has run
// out. A budget of all ones waits without a limit.
#pragma once

#include <cstdint>

#include "hal/runtime/gpu_kernel.h"

namespace xk {

struct SpinArgs {
  int32_t* latch;   // device address of the latch word; 0 holds the kernel
  uint64_t budget;  // device clock cycles
};

inline constexpr uint64_t kSpinForever = ~uint64_t{0};

extern const KernelInfo kSpinKernel;

}  // namespace xk
