#include "modules/silicon/silicon_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <type_traits>

#include "hal/runtime/warp_thread.h"
#include "modules/silicon/chain_walk.h"

XK_DECLARE_CUDA_KERNEL(kTraitsKernelCuda)
XK_DECLARE_CUDA_KERNEL(kCounterWidthKernelCuda)
XK_DECLARE_CUDA_KERNEL(kCensusKernelCuda)
XK_DECLARE_CUDA_KERNEL(kBuildCycleKernelCuda)
XK_DECLARE_CUDA_KERNEL(kChaseKernelCuda)
XK_DECLARE_CUDA_KERNEL(kFmaWindowKernelFp32Cuda)
XK_DECLARE_CUDA_KERNEL(kFmaWindowKernelFp64Cuda)
XK_DECLARE_HIP_KERNEL(traitsKernel)
XK_DECLARE_HIP_KERNEL(counterWidthKernel)
XK_DECLARE_HIP_KERNEL(censusKernel)
XK_DECLARE_HIP_KERNEL(fmaWindowKernelFp32)
XK_DECLARE_HIP_KERNEL(fmaWindowKernelFp64)

namespace xk {
namespace {

// ---- the chase's twin: the same walk along the cycle, with the latency of the level the walked
// lines fit in. A cycle of one footprint visits every line of it, so the span of line indices the
// loads touch is the footprint (to within one part in 16384 when the timed loads see only part of
// a large cycle): up to the L1 cache's size the L1 latency, up to the card's L2 size the L2 latency,
// beyond it DRAM's.

constexpr uint64_t kSimL1Bytes = uint64_t{128} << 10;
constexpr double kSimL1Cycles = 33;
constexpr double kSimL2Cycles = 273;
constexpr double kSimDramCycles = 591;

double simLoadCycles(uint64_t footprint, uint64_t l2_bytes) {
  if (footprint <= kSimL1Bytes) return kSimL1Cycles;
  if (footprint <= l2_bytes) return kSimL2Cycles;
  return kSimDramCycles;
}

// The words from `lines` to the end of the card's memory (0 when `lines` is not in it).
uint64_t readableWords(const KernelThread::TwinView& view, const uint32_t* lines) {
  const auto* at = reinterpret_cast<const std::byte*>(lines);
  if (view.memory == nullptr || at < view.memory || at >= view.memory + view.memory_bytes) return 0;
  return static_cast<uint64_t>(view.memory + view.memory_bytes - at) / sizeof(uint32_t);
}

void chaseTwin(KernelThread& t, const ChaseArgs& a) {
  const KernelThread::TwinView& view = t.twinView();
  const uint64_t groups = (static_cast<uint64_t>(std::max(0, a.timed_loads)) + 15) / 16;
  const uint64_t loads = static_cast<uint64_t>(std::max(0, a.warm_loads)) + groups * 16;
  const uint64_t readable = readableWords(view, a.lines);
  const ChainWalk walk = walkChainInterleaved(a.lines, readable, static_cast<uint32_t>(a.out[2]), loads);
  if (walk.out_of_range) {
    throw KernelIllegalAddress("load of lines[" + std::to_string(walk.end) + "] is outside the card's memory (" +
                               std::to_string(readable) + " words from lines on)");
  }
  const uint64_t footprint = (uint64_t{walk.hi - walk.lo} / kChaseLineWords + 1) * kChaseLineWords * sizeof(uint32_t);
  const double cycles = simLoadCycles(footprint, view.card.l2_bytes) * static_cast<double>(groups * 16);
  const double clock_hz = static_cast<double>(view.card.clock_khz) * 1e3;
  const double ns = clock_hz > 0 ? cycles / clock_hz * 1e9 : 0;
  const double ticks = view.card.timer_khz == 0 ? ns : ns * static_cast<double>(view.card.timer_khz) / 1e6;
  a.out[0] = static_cast<uint64_t>(std::llround(cycles));
  a.out[1] = static_cast<uint64_t>(std::llround(ticks));
  a.out[2] = walk.end;
}

// The launch's time: every load at the L2 latency (the level most of a staircase's loads hit
// below the DRAM footprints).
uint64_t chaseModelNs(const void* args, const LaunchShape&, const KernelRates& card) {
  const auto& a = *static_cast<const ChaseArgs*>(args);
  const double loads = static_cast<double>(std::max(0, a.warm_loads)) + static_cast<double>(std::max(0, a.timed_loads));
  const double ghz = static_cast<double>(std::max<uint64_t>(1, card.clock_khz)) / 1e6;
  return static_cast<uint64_t>(loads * kSimL2Cycles / ghz);
}

// ---- the FMA window's twin: what the kernel's waves would write, from the card's model. The
// clock wave counts the card's clock over the window (all of it steady, unless the card stalls:
// then one pause, and the stalled share of the window is not steady); every FMA wave resident when
// the window opens shares its unit's FMA rate with the unit's other resident waves; a block that
// finds no room on its unit starts after the window closed and reports no work (a late wave).

double windowNs(const FmaWindowArgs& a, uint64_t timer_khz) {
  const double ticks = static_cast<double>(a.window_ticks);
  return timer_khz == 0 ? ticks : ticks * 1e6 / static_cast<double>(timer_khz);
}

template <typename T, int K>
void fmaWindowTwin(KernelThread& t, const FmaWindowArgs& a) {
  const KernelThread::TwinView& view = t.twinView();
  const uint64_t blocks = t.gridDim.x;
  const uint32_t threads = t.blockDim.x;
  const uint32_t waves_per_block = threads / 32;
  const uint32_t slots = std::max<uint32_t>(1, view.placed_units);
  const auto resident = [&](uint64_t rank) { return (rank / slots + 1) * threads <= view.threads_per_unit; };
  const double clock_hz = static_cast<double>(view.card.clock_khz) * 1e3;
  const double stall = std::max(1.0, view.stall);
  const double cycles = windowNs(a, view.card.timer_khz) * 1e-9 * clock_hz;
  const uint64_t rank = t.blockRank();
  const uint32_t thread = t.threadIdx.x;
  if (rank == 0) {
    if (thread != 0) return;
    uint64_t started = 0;
    for (uint64_t r = 1; r < blocks; ++r) started += resident(r) ? waves_per_block : 0;
    const auto total = static_cast<uint64_t>(cycles);
    a.stats[0] = total;
    a.stats[1] = static_cast<uint64_t>(cycles / stall);
    a.stats[2] = static_cast<uint64_t>(static_cast<double>(a.window_ticks) / stall);
    a.stats[3] = stall > 1 ? 1 : 0;
    a.stats[4] = started;
    return;
  }
  if (thread % 32 != 0) return;
  uint64_t work = 0;
  if (resident(rank)) {
    uint64_t unit_waves = 0;
    for (uint64_t r = rank % slots; r < blocks; r += slots) {
      if (r != 0 && resident(r)) unit_waves += waves_per_block;
    }
    const uint32_t units = t.unitIdScheme() == 1 ? 2 * view.card.sm_count : view.card.sm_count;
    const double tflops = std::is_same_v<T, float> ? view.card.fp32_tflops : view.card.fp64_tflops;
    const double per_unit_clock = units > 0 && clock_hz > 0 ? tflops * 1e12 / (units * clock_hz) : 0;
    const double ops_per_work = 32.0 * 2 * K * 8;
    const double unit_ops = per_unit_clock * cycles / stall;
    work = static_cast<uint64_t>(unit_ops / static_cast<double>(unit_waves) / ops_per_work / 16) * 16;
  }
  const uint64_t wave = ((rank - 1) * threads + thread) / 32;
  a.stats[kHead + 2 * wave] = work;
  a.stats[kHead + 2 * wave + 1] = t.smid();
}

// What a launch of these kernels draws: its share of the threads the card's units hold (an FMA
// window keeps only its blocks busy, the chase a single thread).
double threadShareLoad(const void*, const LaunchShape& shape, const KernelRates& card) {
  constexpr double kThreadsPerUnit = 1536;
  const double threads = static_cast<double>(shape.grid.count() * shape.block.count());
  return std::min(1.0, threads / (kThreadsPerUnit * std::max<uint32_t>(1, card.sm_count)));
}

uint64_t fmaWindowModelNs(const void* args, const LaunchShape&, const KernelRates& card) {
  return static_cast<uint64_t>(windowNs(*static_cast<const FmaWindowArgs*>(args), card.timer_khz));
}

// The census lasts its spin once per round of blocks the card holds at once (a unit holds at least
// 1024 threads).
uint64_t censusModelNs(const void* args, const LaunchShape& shape, const KernelRates& card) {
  const auto& a = *static_cast<const CensusArgs*>(args);
  const double spin_ns = card.timer_khz == 0 ? static_cast<double>(a.spin_ticks)
                                             : static_cast<double>(a.spin_ticks) * 1e6 / static_cast<double>(card.timer_khz);
  const uint64_t per_unit = std::max<uint64_t>(1, 1024 / std::max<uint64_t>(1, shape.block.count()));
  const uint64_t at_once = per_unit * std::max<uint32_t>(1, card.sm_count);
  const uint64_t rounds = (shape.grid.count() + at_once - 1) / at_once;
  return static_cast<uint64_t>(static_cast<double>(rounds) * spin_ns);
}

}  // namespace

const KernelInfo kTraitsKernel =
    withLoad(makeBodyKernel<TraitsArgs, NoShared, &traitsBody<KernelThread>>(
                 "traitsKernel", XK_CUDA_KERNEL(kTraitsKernelCuda), XK_HIP_KERNEL(traitsKernel)),
             threadShareLoad);
const KernelInfo kCounterWidthKernel =
    withLoad(makeBodyKernel<CounterWidthArgs, NoShared, &counterWidthBody<KernelThread>>(
                 "counterWidthKernel", XK_CUDA_KERNEL(kCounterWidthKernelCuda), XK_HIP_KERNEL(counterWidthKernel)),
             threadShareLoad);
const KernelInfo kCensusKernel =
    withLoad(withModel(makeBodyKernel<CensusArgs, NoShared, &censusBody<KernelThread>>(
                           "censusKernel", XK_CUDA_KERNEL(kCensusKernelCuda), XK_HIP_KERNEL(censusKernel)),
                       censusModelNs),
             threadShareLoad);
const KernelInfo kBuildCycleKernel = withUncheckedWarpLanes<BuildCycleArgs, &buildCycleBody<WarpThread>>(
    withLoad(makeBodyKernel<BuildCycleArgs, NoShared, &buildCycleBody<KernelThread>>(
                 "buildCycleKernel", XK_CUDA_KERNEL(kBuildCycleKernelCuda)),
             threadShareLoad));
const KernelInfo kChaseKernel = withLoad(
    withModel(makeKernel<ChaseArgs, chaseTwin>("chaseKernel", XK_CUDA_KERNEL(kChaseKernelCuda)), chaseModelNs),
    threadShareLoad);
const KernelInfo kFmaWindowKernelFp32 = withLoad(
    withModel(makeKernel<FmaWindowArgs, fmaWindowTwin<float, 32>>(
                  "fmaWindowKernelFp32", XK_CUDA_KERNEL(kFmaWindowKernelFp32Cuda), XK_HIP_KERNEL(fmaWindowKernelFp32)),
              fmaWindowModelNs),
    threadShareLoad);
const KernelInfo kFmaWindowKernelFp64 = withLoad(
    withModel(makeKernel<FmaWindowArgs, fmaWindowTwin<double, 8>>(
                  "fmaWindowKernelFp64", XK_CUDA_KERNEL(kFmaWindowKernelFp64Cuda), XK_HIP_KERNEL(fmaWindowKernelFp64)),
              fmaWindowModelNs),
    threadShareLoad);

}  // namespace xk
