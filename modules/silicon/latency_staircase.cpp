#include "modules/silicon/latency_staircase.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "modules/card_ordinal.h"
#include "modules/check_toolkit.h"
#include "modules/gpu_owners.h"
#include "hal/telemetry/telemetry.h"
#include "modules/silicon/silicon_kernels.h"

namespace xk {

namespace {

constexpr uint64_t kLineBytes = 128;
constexpr int kFirstGridStep = 56;  // 2^(56/4) = 16 KiB
constexpr uint64_t kSmallestL2 = uint64_t{32} << 20;
constexpr uint64_t kLargestFootprint = uint64_t{512} << 20;
constexpr uint32_t kSeedBase = 0x5EED0000u;
constexpr uint32_t kBuildThreads = 256;
constexpr int32_t kWarmSlice = 131072;  // loads per launch on a card with a kernel run-time limit
constexpr int32_t kTimedLoads = 16384;

void sample(const GpuContext& gpu, MemoryClockWatch& watch) {
  if (!watch.ok) return;
  const ClockReading c = gpu.telemetry->clocks();
  if (c.state != ReadingState::collected || c.memory_state != ReadingState::collected) {
    watch.ok = false;
    return;
  }
  watch.samples.push_back(c.memory_mhz);
}

// The inverse of chasePermute: the line index whose permuted position is x (x below count). Each
// Feistel round undone in reverse order, walked until the result is below count.
uint32_t chaseUnpermute(uint32_t x, uint32_t count, int32_t half_bits, uint32_t seed) {
  const uint32_t mask = (uint32_t{1} << half_bits) - 1;
  const uint32_t c0 = seed;
  const uint32_t c1 = seed + 0x9E3779B9u;
  const uint32_t c2 = seed + 0x3C6EF372u;
  const uint32_t c3 = seed + 0xDAA66D2Bu;
  do {
    const uint32_t c = x >> half_bits;
    const uint32_t d = x & mask;
    const uint32_t b = d ^ (chaseHash(c3 ^ c) & mask);
    const uint32_t a = c ^ (chaseHash(c2 ^ b) & mask);
    const uint32_t r = b ^ (chaseHash(c1 ^ a) & mask);
    const uint32_t l = a ^ (chaseHash(c0 ^ r) & mask);
    x = (l << half_bits) | r;
  } while (x >= count);
  return x;
}

}  // namespace

uint32_t chaseWordAfter(uint32_t lines, int32_t half_bits, uint32_t seed, uint64_t loads) {
  const uint32_t first = chaseUnpermute(0, lines, half_bits, seed);
  const auto at = static_cast<uint32_t>((first + loads % lines) % lines);
  return kChaseLineWords * chasePermute(at, lines, half_bits, seed);
}

std::vector<uint64_t> footprintGrid(uint64_t max_bytes) {
  std::vector<uint64_t> grid;
  for (int k = kFirstGridStep;; ++k) {
    const uint64_t bytes = static_cast<uint64_t>(std::llround(std::exp2(k / 4.0))) / kLineBytes * kLineBytes;
    if (bytes > max_bytes) break;
    grid.push_back(bytes);
  }
  return grid;
}

uint64_t largestFootprint(int l2_bytes) {
  const uint64_t l2 = static_cast<uint64_t>(std::max(0, l2_bytes));
  return std::min(4 * std::max(l2, kSmallestL2), kLargestFootprint);
}

int32_t chaseHalfBits(uint64_t lines) {
  int bits = 1;  // m = 2^bits, at least 2
  while ((uint64_t{1} << bits) < lines) ++bits;
  return (bits + 1) / 2;
}

Result<LatencyStaircase> measureLatencyStaircase(GpuRuntime& rt, const GpuContext& gpu, const SiliconParams& p) {
  MemoryClockWatch watch;
  watch.ok = gpu.telemetry != nullptr;
  sample(gpu, watch);

  int l2 = 0;
  if (int st = rt.deviceGetAttribute(&l2, DeviceAttr::L2CacheSize, cudaOrdinal(gpu))) {
    return gpuCallError(rt, "cudaDeviceGetAttribute(&l2, cudaDevAttrL2CacheSize, cudaOrdinal(gpu))", st);
  }
  int watchdog = 0;
  if (int st = rt.deviceGetAttribute(&watchdog, DeviceAttr::KernelExecTimeout, cudaOrdinal(gpu))) {
    return gpuCallError(rt, "cudaDeviceGetAttribute(&watchdog, cudaDevAttrKernelExecTimeout, cudaOrdinal(gpu))", st);
  }
  const std::vector<uint64_t> grid = footprintGrid(largestFootprint(l2));
  LatencyStaircase refused;
  if (grid.empty()) {
    refused.refusal = "the largest footprint could not be allocated";
    return refused;
  }
  DeviceBuffer<uint32_t> lines(rt);
  if (lines.allocate(grid.back() / sizeof(uint32_t)) != 0) {
    rt.getLastError();
    refused.refusal = "the largest footprint could not be allocated";
    return refused;
  }
  // The cycles write word 0 of each line only. The other words are cleared once, so that a chain
  // word a faulty cell bent into another word of a line leads back to line 0 (and to the wrong end,
  // which the check after each footprint names) rather than to whatever the memory held before,
  // which may lie outside the card and cost its context.
  const size_t lines_bytes = grid.back() / sizeof(uint32_t) * sizeof(uint32_t);
  if (int st = rt.memset(lines.get(), 0, lines_bytes)) {
    return gpuCallError(rt, "cudaMemset(lines.get(), 0, lines_bytes)", st);
  }
  DeviceBuffer<uint64_t> out(rt);
  if (int st = out.allocate(3)) return gpuCallError(rt, "out.allocate(3)", st);

  std::vector<LatencyPoint> points;
  for (size_t i = 0; i < grid.size(); ++i) {
    const uint64_t n = grid[i] / kLineBytes;
    LaunchShape build;
    build.grid = Dim3{static_cast<uint32_t>((n + kBuildThreads - 1) / kBuildThreads), 1, 1};
    build.block = Dim3{kBuildThreads, 1, 1};
    rt.launch(kBuildCycleKernel, build,
              BuildCycleArgs{lines.get(), static_cast<uint32_t>(n), chaseHalfBits(n), kSeedBase + static_cast<uint32_t>(i)});
    if (int st = rt.getLastError()) return gpuCallError(rt, "cudaGetLastError()", st);
    if (int st = rt.memset(out.get(), 0, 3 * sizeof(uint64_t))) {
      return gpuCallError(rt, "cudaMemset(out.get(), 0, 3 * sizeof(uint64_t))", st);
    }
    LaunchShape chase;
    chase.grid = Dim3{1, 1, 1};
    chase.block = Dim3{1, 1, 1};
    const int32_t half_bits = chaseHalfBits(n);
    const uint32_t seed = kSeedBase + static_cast<uint32_t>(i);
    uint64_t remaining = n;
    while (watchdog != 0 && remaining > static_cast<uint64_t>(kWarmSlice)) {
      rt.launch(kChaseKernel, chase, ChaseArgs{lines.get(), kWarmSlice, 0, p.clockMask, out.get()});
      if (int st = rt.getLastError()) return gpuCallError(rt, "cudaGetLastError()", st);
      remaining -= kWarmSlice;
    }
    rt.launch(kChaseKernel, chase,
              ChaseArgs{lines.get(), static_cast<int32_t>(remaining), kTimedLoads, p.clockMask, out.get()});
    if (int st = rt.getLastError()) return gpuCallError(rt, "cudaGetLastError()", st);
    uint64_t host[3] = {};
    if (int st = rt.memcpy(host, out.get(), sizeof(host), CopyKind::DeviceToHost)) {
      return gpuCallError(rt, "cudaMemcpy(host, out.get(), sizeof(host), cudaMemcpyDeviceToHost)", st);
    }
    // A lap and the timed loads from line 0 end where the cycle says; a chain that ends elsewhere
    // was not the cycle that was built (the card's memory gave back another index), and its times
    // are not those of the footprint.
    const uint32_t expected = chaseWordAfter(static_cast<uint32_t>(n), half_bits, seed, n + kTimedLoads);
    if (host[2] != expected) {
      refused.refusal = "the chase left its cycle at the " + std::to_string(grid[i]) + "-byte footprint (it ended at word " +
                        std::to_string(host[2]) + ", not " + std::to_string(expected) + ")";
      return refused;
    }
    LatencyPoint point;
    point.bytes = grid[i];
    point.cycles = static_cast<double>(host[0]) / kTimedLoads;
    point.ns = static_cast<double>(host[1]) / p.timer_hz * 1e9 / kTimedLoads;
    points.push_back(point);
    sample(gpu, watch);
  }

  if (watch.ok && !watch.samples.empty()) {
    const auto [lo, hi] = std::minmax_element(watch.samples.begin(), watch.samples.end());
    if (*lo != *hi) {
      refused.refusal = "the memory clock moved during the staircase (" + std::to_string(*lo) + "-" +
                        std::to_string(*hi) + " MHz)";
      return refused;
    }
    return analyseStaircase(points);
  }
  refused.refusal = "the memory clock could not be read through the staircase";
  return refused;
}

}  // namespace xk
