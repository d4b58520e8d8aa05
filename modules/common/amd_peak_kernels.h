// The AMD peak-rate kernels by launcher index, and their launcher through the HIP runtime. The AMD
// perf and soak modules multiply the operations per block iteration by their launches.
#pragma once

#include <cstdint>

#include "hal/runtime/gpu_kernel.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/common/peak_args.h"

namespace xk {

inline constexpr int32_t kAmdPeakKernelCount = 20;

// Operations per block iteration of the kernel an index launches: 4096 for 0 and any index
// outside 1..19 that runs fma32, 0 for an index above 19.
double amdPeakOps(int32_t index);

// The registration an index launches (fma32 outside 1..19).
const KernelInfo& amdPeakKernelInfo(int32_t index);

// Whether the loaded AMD code carries the peak kernels for the current device.
bool hasPeakKernels(GpuRuntime& rt);

namespace rocm {

// Launches the index's kernel over `grid` blocks of 256 threads on `stream`, after clearing the
// pending error; answers the runtime's last error after the launch.
int launchPeakKernel(GpuRuntime& rt, int32_t index, int grid, int iterations, float* output, GpuStream stream);

}  // namespace rocm

}  // namespace xk
