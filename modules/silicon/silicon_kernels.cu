#include "hal/runtime/cuda_kernel.cuh"
#include "modules/silicon/silicon_kernels.h"

XK_DEFINE_BODY_KERNEL(kTraitsKernelCuda, traitsKernel, ::xk::traitsBody, ::xk::TraitsArgs, ::xk::NoShared)
XK_DEFINE_BODY_KERNEL(kCounterWidthKernelCuda, counterWidthKernel, ::xk::counterWidthBody, ::xk::CounterWidthArgs,
                      ::xk::NoShared)
XK_DEFINE_BODY_KERNEL(kCensusKernelCuda, censusKernel, ::xk::censusBody, ::xk::CensusArgs, ::xk::NoShared)

namespace xk {
namespace {

// One FMA window. Block 0's first wave is the clock wave: it waits for the FMA waves to announce
// themselves (or for the start wait), opens the window, counts cycles against the device timer
// until the window's ticks have passed, and closes it. Every other wave runs eight independent FMA
// chains while the window is open, in work units of K x 8 FMAs per thread, and reports its work
// and compute unit. The waves meet only through the three flags (relaxed loads and stores).
template <typename T, int K>
__device__ void fmaWindow(const FmaWindowArgs& a) {
  DeviceThread t(nullptr, 0);
  volatile uint32_t* flags = a.flags;
  const uint32_t thread = t.threadIdx.x;
  if (t.blockIdx.x == 0) {
    if (thread >= 32) return;
    const uint32_t expected = (t.gridDim.x - 1) * (t.blockDim.x / 32);
    const uint64_t wait_from = t.timerTicks();
    while (flags[0] < expected && t.timerTicks() - wait_from < a.start_wait_ticks) {
    }
    const uint64_t started = flags[0];
    uint64_t last_cycles = t.clock64();
    uint64_t last_ticks = t.timerTicks();
    const uint64_t opened = last_ticks;
    flags[1] = 1;
    uint64_t total = 0;
    uint64_t steady_cycles = 0;
    uint64_t steady_ticks = 0;
    uint64_t pauses = 0;
    if (a.window_ticks != 0) {
      for (;;) {
        const uint64_t cycles = t.clock64();
        const uint64_t ticks = t.timerTicks();
        const uint64_t dc = (cycles - last_cycles) & a.clock_mask;
        const uint64_t dt = ticks - last_ticks;
        total += dc;
        if (dt > a.pause_ticks) {
          ++pauses;
        } else {
          steady_cycles += dc;
          steady_ticks += dt;
        }
        last_cycles = cycles;
        last_ticks = ticks;
        if (ticks - opened >= a.window_ticks) break;
      }
    }
    flags[2] = 1;
    total += (t.clock64() - last_cycles) & a.clock_mask;
    if (thread == 0) {
      a.stats[0] = total;
      a.stats[1] = steady_cycles;
      a.stats[2] = steady_ticks;
      a.stats[3] = pauses;
      a.stats[4] = started;
    }
    return;
  }
  T acc[8];
#pragma unroll
  for (int k = 0; k < 8; ++k) acc[k] = static_cast<T>(thread + k) * static_cast<T>(0.001);
  const T x = fma(static_cast<T>(thread & 1), static_cast<T>(1e-9), static_cast<T>(a.a));
  const T y = fma(static_cast<T>(thread & 2), static_cast<T>(1e-9), static_cast<T>(a.b));
  if (thread % 32 == 0) t.atomicAdd(a.flags, 1u);
  const uint64_t start = t.timerTicks();
  bool open = false;
  for (;;) {
    if (flags[1] != 0) {
      open = true;
      break;
    }
    if (t.timerTicks() - start >= a.wave_limit_ticks) break;
  }
  uint64_t work = 0;
  if (open) {
    while (flags[2] == 0 && t.timerTicks() - start < a.wave_limit_ticks) {
      for (int i = 0; i < 16 * K; ++i) {
#pragma unroll
        for (int k = 0; k < 8; ++k) acc[k] = fma(x, y, acc[k]);
      }
      work += 16;
    }
  }
  T sum = 0;
#pragma unroll
  for (int k = 0; k < 8; ++k) sum += acc[k];
  if (sum == static_cast<T>(-12345)) *static_cast<T*>(a.sink) = static_cast<T>(-12345);
  if (thread % 32 == 0) {
    const uint64_t wave = ((uint64_t{t.blockIdx.x} - 1) * t.blockDim.x + thread) / 32;
    a.stats[kHead + 2 * wave] = work;
    a.stats[kHead + 2 * wave + 1] = t.smid();
  }
}

__device__ void fmaWindowFp32(const FmaWindowArgs& a) { fmaWindow<float, 32>(a); }
__device__ void fmaWindowFp64(const FmaWindowArgs& a) { fmaWindow<double, 8>(a); }

}  // namespace
}  // namespace xk

XK_DEFINE_DEVICE_KERNEL(kFmaWindowKernelFp32Cuda, fmaWindowKernelFp32, ::xk::fmaWindowFp32, ::xk::FmaWindowArgs)
XK_DEFINE_DEVICE_KERNEL(kFmaWindowKernelFp64Cuda, fmaWindowKernelFp64, ::xk::fmaWindowFp64, ::xk::FmaWindowArgs)
