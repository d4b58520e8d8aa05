// The soak's memory-read heater, which the perf step also times for the card's memory-read
// bandwidth: a fill kernel that gives every 16-byte word of a buffer a known pattern, and a read
// kernel that streams a buffer and leaves one word per thread.
#pragma once

#include <cstdint>

#include "core/gpu_context.h"
#include "hal/runtime/gpu_kernel.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/silicon/rate_series.h"
#include "modules/soak/hbm_kernels.h"

namespace xk {

extern const KernelInfo kHbmFillKernel;
extern const KernelInfo kHbmReadKernel;

// Launches the fill kernel over `count` words on the default stream (grid-stride); the launch status
// is not reported, the caller synchronises the device afterwards.
void launchFillHbmPattern(GpuRuntime& rt, int grid, int block, HbmWord* words, uint64_t count);

// Words the read windows use at most: 0x18000000 (6 GiB).
inline constexpr uint64_t kHbmReadMaxWords = 0x18000000;

// Memory-read bandwidth windows in GB/s: brings the memory clock up (at most 2.5 s), then timed
// read windows of at least 5 and at most 9 with a target coefficient of variation of 3 %, a grid
// of 4 blocks per multiprocessor of 256 threads.
RateSeries timeHbmRead(GpuRuntime& rt, const GpuContext& ctx, int sm_count, const HbmWord* src, HbmWord* dst,
                       uint64_t count);

}  // namespace xk
