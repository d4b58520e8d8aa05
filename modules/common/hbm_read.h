// The soak's memory-read heater, which the perf step also times for the card's memory-read
// bandwidth: a fill kernel that gives every 16-byte word of a buffer a known pattern, and a read
// kernel that streams a buffer and leaves one word per thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <functional>

#include "core/gpu_context.h"
#include "hal/runtime/gpu_kernel.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/common/rate_series.h"
#include "modules/common/hbm_kernels.h"

namespace xk {

extern const KernelInfo kHbmFillKernel;
extern const KernelInfo kHbmReadKernel;
// The AMD timed read (`readKernelNt<8>`): reads every 16-byte element of its source once per
// launch and leaves a non-zero word in its 4096-byte sink.
extern const KernelInfo kReadKernelNt8;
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
// memory it reads at most 0x18000000 words once. A simulated machine's `work_scale` shortens the
// warm-up and the passes (the perf step's rows of core/work_scale.h), to one launch and one group.
RateSeries timeHbmRead(GpuRuntime& rt, const GpuContext& ctx, int sm_count, const HbmWord* src, HbmWord* dst,
                       uint64_t count, double work_scale = 1.0);

namespace rocm {

// Replaces the read grid's blocks per compute unit when its integer value is 1 or more.
inline constexpr const char* kAmdHbmBlocksVariable = "XK_AMD_HBM_BLK";

// The AMD timed read's source in MiB: a quarter of the card's free memory (of what the host can
// spare, `host_budget`, on a card whose memory is the host's), at least 256 and at most 8192;
// 8192 for a card with its own memory whose free bytes are not known (nullopt).
uint64_t readSizeMiB(std::optional<uint64_t> free_bytes, bool host_memory, uint64_t host_budget);

// The same for the card on the current device: its free memory as the runtime answers (unknown
// when the query is refused or answers 0), or what the host spares on a card whose memory is the
// host's.
uint64_t readSizeMiBFor(GpuRuntime& rt, const GpuContext& gpu);

// Blocks per compute unit of the AMD read grid: 24 on gfx9 names, else 64, or XK_AMD_HBM_BLK.
int readBlocksPerUnit(const char* arch_name);

// Launches the AMD read over `grid` blocks of 256 threads on `stream` after clearing the pending
// error; answers the runtime's last error after the launch.
int launchReadNt(GpuRuntime& rt, int grid, const HbmWord* source, uint64_t count, float* sink, GpuStream stream);

// The current device's memory read rate in GB/s over a window of `seconds`: a source of `mib` MiB
// set to 0x01 and read by the grid of compute units x `readBlocksPerUnit` blocks, once untimed,
// then in batches of 20 launches with one device synchronisation each until the window or the
// stop hook ends. Each timed launch raises `iterations` (when given). Every failure gives 0;
// nothing is allocated when the stop hook already answers true, and nothing launched when it
// answers true once the source is set.
double timeHbmRead(GpuRuntime& rt, double seconds, uint64_t mib, std::atomic<uint64_t>* iterations,
                   const std::function<bool()>* stop);

}  // namespace rocm

}  // namespace xk
