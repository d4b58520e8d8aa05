#include "hal/runtime/cuda_kernel.cuh"
#include "modules/transfer/spin_kernel.h"

namespace xk {
namespace {

#if defined(__HIP__) && defined(__GFX11__)
// gfx11's cycle counter is 20 bits wide: the elapsed cycles are summed from wrapped differences,
// read far more often than once per 2^20 cycles.
constexpr unsigned long long kCycleMask = (1ull << 20) - 1;
#else
constexpr unsigned long long kCycleMask = ~0ull;
#endif

__device__ __forceinline__ unsigned long long cycles() { return static_cast<unsigned long long>(clock64()); }

__device__ void spin(const SpinArgs& a) {
  const volatile int32_t* latch = a.latch;
  unsigned long long last = cycles();
  if (*latch != 0) return;
  if (a.budget == kSpinForever) {
    while (*latch == 0) {
    }
    return;
  }
  unsigned long long elapsed = 0;
  for (;;) {
    const unsigned long long now = cycles();
    elapsed += (now - last) & kCycleMask;
    last = now;
    if (elapsed > a.budget) return;
    if (*latch != 0) return;
  }
}

}  // namespace
}  // namespace xk

XK_DEFINE_DEVICE_KERNEL(kSpinKernelCuda, spinKernel, ::xk::spin, ::xk::SpinArgs)
