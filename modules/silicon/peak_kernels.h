// The peak-rate kernels the perf step times, and the host functions that launch them. Each kernel
// keeps one arithmetic unit busy with one instruction (a plain, packed or dot-product FMA, or a
// matrix instruction of one architecture generation) on independent accumulators and stores one
// float per thread at the end, which the host reads back to see that it ran. A launch's rate
// follows from the fixed operation count per block and loop iteration of `peakShape`; nothing is
// counted on the device.
//
// The kernels are device-only: on the simulated card each has a behavioural twin that writes the
// output contract, and its duration comes from the card's peak of its precision (iterations x
// operations / rate), so the simulated card's slow, refused and non-executing launches reach the
// sweep as a card's would.
#pragma once

#include <cstdint>

#include "hal/runtime/gpu_kernel.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/common/peak_args.h"

namespace xk {

// The kernels by value; 15 to 19 exist only in the sm_90a code, 20 to 30 only in the sm_100a code
// and 31 to 34 only in the sm_120f code.
enum class PeakKernel : int32_t {
  ffma32 = 0,
  dfma64 = 1,
  dmma64 = 2,
  mmaTf32 = 3,
  mmaF16 = 4,
  mmaF16K8 = 5,
  mmaBf16 = 6,
  mmaS8 = 7,
  mmaS8K16 = 8,
  mmaS4 = 9,
  mmaS4K32 = 10,
  mmaE4m3 = 11,
  dmma64k8 = 12,
  hfma2 = 13,
  dp4a = 14,
  wgmmaTf32 = 15,
  wgmmaF16 = 16,
  wgmmaBf16 = 17,
  wgmmaE4m3 = 18,
  wgmmaS8 = 19,
  tcgen05Tf32 = 20,
  tcgen05F16 = 21,
  tcgen05Bf16 = 22,
  tcgen05E4m3 = 23,
  tcgen05S8 = 24,
  tcgen05Mxfp8 = 25,
  tcgen05Mxfp6 = 26,
  tcgen05Mxfp4 = 27,
  tcgen05Nvfp4 = 28,
  tcgen05Mxfp4Sm103 = 29,
  tcgen05Nvfp4Sm103 = 30,
  blockScaledMxfp8 = 31,
  blockScaledMxfp6 = 32,
  blockScaledMxfp4 = 33,
  blockScaledNvfp4 = 34,
};

inline constexpr int32_t kPeakKernelCount = 35;

// Launch shape and work of a kernel: operations count multiply and add apart (an FMA is 2, a
// matrix instruction 2 x M x N x K).
struct PeakShape {
  int32_t threads = 256;
  int32_t blocks_per_sm = 2;
  double ops_per_block_iteration = 0;
};

// The shape of a kernel; any other value answers {256, 2, 0}, so its rate is 0.
PeakShape peakShape(int32_t kernel);
inline PeakShape peakShape(PeakKernel kernel) { return peakShape(static_cast<int32_t>(kernel)); }

// Dynamic shared memory a launch of the kernel asks for.
uint32_t peakSharedBytes(int32_t kernel);

// The registration of a kernel value; values outside 0..34 answer ffma32's.
const KernelInfo& peakKernelInfo(int32_t kernel);

namespace cuda {

// Launches the kernel over `grid` blocks on the default stream and answers the launch status
// (the runtime's last error afterwards). 15..19, 20..30 and 31..34 go to the launchers of the
// architecture-specific sources; any other unknown value runs ffma32.
int launchPeakKernel(GpuRuntime& rt, int32_t kernel, int grid, int iterations, float* output);

}  // namespace cuda

// The launchers of the architecture-specific sources; each answers the runtime's invalid-value
// status (1) for a value outside its range without launching. The tcgen05 launcher first raises
// the kernel's dynamic shared memory limit and answers that call's status when it fails.
int launchWgmmaPeak(GpuRuntime& rt, int32_t kernel, int grid, int iterations, float* output);
int launchTcgen05Peak(GpuRuntime& rt, int32_t kernel, int grid, int iterations, float* output);
int launchBlockScaledPeak(GpuRuntime& rt, int32_t kernel, int grid, int iterations, float* output);

}  // namespace xk
