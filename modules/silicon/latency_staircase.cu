// XK_NVIDIA_ONLY: AMD cards never run the cache latency staircase.
#include "hal/runtime/cuda_kernel.cuh"
#include "modules/silicon/silicon_kernels.h"

XK_DEFINE_BODY_KERNEL(kBuildCycleKernelCuda, buildCycleKernel, ::xk::buildCycleBody, ::xk::BuildCycleArgs, ::xk::NoShared)

namespace xk {
namespace {

// One thread: the warm loads continue the chain from where the previous launch stopped, then the
// timed loads in groups of 16 dependent loads, the cycle counter read after each group.
__device__ void chase(const ChaseArgs& a) {
  DeviceThread t(nullptr, 0);
  uint32_t p = static_cast<uint32_t>(a.out[2]);
  for (int32_t i = 0; i < a.warm_loads; ++i) p = a.lines[p];
  uint64_t last = t.clock64();
  const uint64_t ticks = t.timerTicks();
  uint64_t total = 0;
  const int32_t groups = (a.timed_loads + 15) / 16;
  for (int32_t g = 0; g < groups; ++g) {
#pragma unroll
    for (int i = 0; i < 16; ++i) p = a.lines[p];
    const uint64_t now = t.clock64();
    total += (now - last) & a.clock_mask;
    last = now;
  }
  a.out[0] = total;
  a.out[1] = t.timerTicks() - ticks;
  a.out[2] = p;
}

__global__ void chaseKernel(const ChaseArgs a) { chase(a); }

}  // namespace
}  // namespace xk

XK_DEFINE_CUDA_KERNEL(kChaseKernelCuda, chaseKernel, xk::ChaseArgs, a)
