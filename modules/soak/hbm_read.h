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
extern const KernelInfo kHostMemoryReadKernel;

// Launches the fill kernel over `count` words on the default stream (grid-stride); the launch status
// is not reported, the caller synchronises the device afterwards.
void launchFillHbmPattern(GpuRuntime& rt, int grid, int block, HbmWord* words, uint64_t count);

// Words the read over host memory uses at most: 0x18000000 (6 GiB).
inline constexpr uint64_t kHbmReadMaxWords = 0x18000000;

// Blocks of 256 threads of the read kernel: sm_count / 2 per SM, within 16 to 64.
int hbmReadBlocks(int sm_count);
// An NVIDIA card of compute capability 12.x whose memory is the host's (unified): its read goes
// over host memory, one word per thread.
bool readsHostMemory(const GpuContext& ctx);

// Memory-read bandwidth in GB/s: warms the card up with the same launches (at most 2.5 s; the full
// time without telemetry), then times passes of about 0.35 s (groups of four launches, at most 64
// groups), at least 5 and at most 9, until the rates agree within 3 %. On the card's own memory
// each launch reads the `count` words of `src` 8 times with 8 loads of a thread in flight; on host
// memory it reads at most 0x18000000 words once.
RateSeries timeHbmRead(GpuRuntime& rt, const GpuContext& ctx, int sm_count, const HbmWord* src, HbmWord* dst,
                       uint64_t count);

}  // namespace xk
