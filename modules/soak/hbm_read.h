// The soak's memory-read heater, which the perf step also times for the card's memory-read
// bandwidth: a fill kernel that gives every 16-byte word of a buffer a known pattern, and a read
// kernel that streams a buffer and leaves one word per thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/gpu_context.h"
#include "hal/runtime/gpu_kernel.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/silicon/rate_series.h"
#include "modules/soak/hbm_kernels.h"

namespace xk {

extern const KernelInfo kHbmFillKernel;
extern const KernelInfo kHbmReadKernel;
// The AMD timed read (`readKernelNt<8>`): reads every 16-byte element of its source once per
// launch and leaves a non-zero word in its 4096-byte sink.
extern const KernelInfo kReadKernelNt8;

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

namespace rocm {

// Replaces the read grid's blocks per compute unit when its integer value is 1 or more.
inline constexpr const char* kAmdHbmBlocksVariable = "XK_AMD_HBM_BLK";

// The AMD timed read's source in MiB: a quarter of the card's free memory (of what the host can
// spare, `host_budget`, on a card whose memory is the host's), at least 256 and at most 8192;
// 8192 for a card with its own memory whose free bytes are not known (nullopt).
uint64_t readSizeMiB(std::optional<uint64_t> free_bytes, bool host_memory, uint64_t host_budget);

// Blocks per compute unit of the AMD read grid: 24 on gfx9 names, else 64, or XK_AMD_HBM_BLK.
int readBlocksPerUnit(const char* arch_name);

// Launches the AMD read over `grid` blocks of 256 threads on `stream` after clearing the pending
// error; answers the runtime's last error after the launch.
int launchReadNt(GpuRuntime& rt, int grid, const HbmWord* source, uint64_t count, float* sink, GpuStream stream);

// The current device's memory read rate in GB/s over a window of `seconds`: a source of `mib` MiB
// set to 0x01 and read by the grid of compute units x `readBlocksPerUnit` blocks, once untimed,
// then in batches of 20 launches with one device synchronisation each until the window or the
// stop hook ends. Each timed launch raises `iterations` (when given). Every failure gives 0;
// nothing is allocated when the stop hook already answers true.
double timeHbmRead(GpuRuntime& rt, double seconds, uint64_t mib, std::atomic<uint64_t>* iterations,
                   const std::function<bool()>* stop);

}  // namespace rocm

}  // namespace xk
