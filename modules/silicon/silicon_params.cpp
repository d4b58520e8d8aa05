/*
 * Finds out what the later kernels need to know about a card, and counts its units. Two small
 * kernels report the unit-id scheme and the cycle counter's width, the driver adds the
 * multiprocessor count and, on AMD, the timer rate, and setLaunchShape derives the launch sizes
 * from them. runCensus relies on these values, so readSiliconParams must have succeeded without a
 * refusal first. Its raw ids then go through countDistinctUnits.
 */
#include "modules/silicon/silicon_params.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "modules/card_ordinal.h"
#include "modules/check_toolkit.h"
#include "modules/gpu_owners.h"
#include "modules/silicon/silicon_kernels.h"

namespace xk {

namespace {
constexpr int32_t kCounterReads = 4194304;
// Long enough to hold early blocks on their units while others are placed elsewhere. At 1e9 ticks
// per second it comes to about 20000 ticks.
constexpr double kCensusSpinSeconds = 2e-5;
}  // namespace

// The smallest all-ones mask that covers the largest reading: 5 needs 3 bits and gives 7, and 0
// gives 0. Shifting a 64-bit value by 64 is undefined, so full width is handled apart.
uint64_t clockMaskOf(uint64_t largest) {
  int w = 0;
  while (w < 64 && (largest >> w) != 0) ++w;
  return w >= 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1;
}

// Needs p.unitScheme already set. 84 NVIDIA SMs give 21 blocks of 512 threads, and fewer than 4
// still give one block. Under the AMD hardware-id scheme 16 reported processors count as 32 units
// and give 64 blocks of 256.
void setLaunchShape(SiliconParams& p, int32_t sms) {
  if (p.unitScheme == kUnitSchemeNvidiaSm) {
    p.driverUnits = sms;
    p.fmaBlocks = std::max(1, sms / 4);
    p.fmaThreads = 512;
    return;
  }
  p.driverUnits = p.unitScheme == kUnitSchemeAmdHwId ? 2 * sms : sms;
  p.fmaBlocks = 2 * p.driverUnits;
  p.fmaThreads = 256;
}

// Keeps bits 9 to 13 and 18 to 20, moves bit 16 down to 14, then shifts by 9: 0x10200 becomes
// 0x4200 and then 33. Ids that differ only in other bits count as the same unit.
uint32_t decodeUnitId(uint32_t id) { return (((id >> 2) & 0x4000u) | (id & 0x1C3E00u)) >> 9; }

int countDistinctUnits(int32_t scheme, const std::vector<uint32_t>& ids) {
  std::set<uint32_t> units;
  for (uint32_t id : ids) {
    // Must precede the decoding, which would turn the marker into an ordinary unit number.
    if (id == kNoUnit) continue;
    units.insert(scheme == kUnitSchemeAmdHwId ? decodeUnitId(id) : id);
  }
  return static_cast<int>(units.size());
}

Result<SiliconParams> readSiliconParams(GpuRuntime& rt, const GpuContext& gpu) {
  SiliconParams p;
  {
    DeviceBuffer<int32_t> traits(rt);
    if (int st = traits.allocate(3)) return gpuCallError(rt, "traits.allocate(3)", st);
    LaunchShape shape;
    shape.grid = Dim3{1, 1, 1};
    shape.block = Dim3{64, 1, 1};
    rt.launch(kTraitsKernel, shape, TraitsArgs{traits.get()});
    if (int st = rt.getLastError()) return gpuCallError(rt, "cudaGetLastError()", st);
    int32_t host_traits[3] = {};
    if (int st = rt.memcpy(host_traits, traits.get(), sizeof(host_traits), CopyKind::DeviceToHost)) {
      return gpuCallError(rt, "cudaMemcpy(host_traits, traits.get(), sizeof(host_traits), cudaMemcpyDeviceToHost)", st);
    }
    p.unitScheme = host_traits[0];
    p.generation = host_traits[1];
    p.waveSize = host_traits[2];
  }
  {
    DeviceBuffer<uint64_t> widest(rt);
    if (int st = widest.allocate(1)) return gpuCallError(rt, "widest.allocate(1)", st);
    LaunchShape shape;
    // One thread only: each thread stores its own maximum to the same word, so with several the
    // last store would win, not the largest.
    shape.grid = Dim3{1, 1, 1};
    shape.block = Dim3{1, 1, 1};
    rt.launch(kCounterWidthKernel, shape, CounterWidthArgs{widest.get(), kCounterReads});
    if (int st = rt.getLastError()) return gpuCallError(rt, "cudaGetLastError()", st);
    uint64_t largest = 0;
    if (int st = rt.memcpy(&largest, widest.get(), sizeof(largest), CopyKind::DeviceToHost)) {
      return gpuCallError(rt, "cudaMemcpy(&largest, widest.get(), sizeof(largest), cudaMemcpyDeviceToHost)", st);
    }
    p.clockMask = clockMaskOf(largest);
  }
  int sms = 0;
  if (int st = rt.deviceGetAttribute(&sms, DeviceAttr::MultiProcessorCount, cudaOrdinal(gpu))) {
    return gpuCallError(rt, "cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, cudaOrdinal(gpu))", st);
  }
  if (sms <= 0) {
    p.refusal = "the driver did not report the multiprocessor count";
    return p;
  }
  if (rt.vendor() == Vendor::AMD) {
    // The real-time counter's rate, which the driver reports in kHz.
    int khz = 0;
    if (int st = rt.deviceGetAttribute(&khz, DeviceAttr::WallClockRateKhz, cudaOrdinal(gpu))) {
      return gpuCallError(rt, "timerHz(cudaOrdinal(gpu), g.timer_hz)", st);
    }
    p.timer_hz = khz * 1000.0;
    // A zero rate would make the census spin zero ticks long.
    if (!(p.timer_hz > 0)) {
      p.refusal = "the driver did not report the device timer rate";
      return p;
    }
  } else {
    p.timer_hz = 1e9;
  }
  setLaunchShape(p, sms);
  return p;
}

// 84 NVIDIA units give 2688 blocks and 10752 waves of 32. 32 AMD units would give 1024 blocks,
// which the floor raises to 4096.
Result<std::vector<uint32_t>> runCensus(GpuRuntime& rt, const SiliconParams& p) {
  const uint32_t threads = p.unitScheme == kUnitSchemeNvidiaSm ? 128 : 256;
  uint64_t blocks = uint64_t{32} * static_cast<uint64_t>(std::max(0, p.driverUnits));
  if (p.unitScheme != kUnitSchemeNvidiaSm) blocks = std::max<uint64_t>(blocks, 4096);
  const uint64_t waves = blocks * threads / static_cast<uint64_t>(std::max(1, p.waveSize));
  DeviceBuffer<uint32_t> ids(rt);
  if (int st = ids.allocate(waves)) return gpuCallError(rt, "ids.allocate(waves)", st);
  // Each word starts as 0xFFFFFFFF, so a wave that recorded nothing is not mistaken for unit 0.
  if (int st = rt.memset(ids.get(), 0xff, waves * sizeof(uint32_t))) {
    return gpuCallError(rt, "cudaMemset(ids.get(), 0xff, waves * sizeof(uint32_t))", st);
  }
  LaunchShape shape;
  shape.grid = Dim3{static_cast<uint32_t>(blocks), 1, 1};
  shape.block = Dim3{threads, 1, 1};
  rt.launch(kCensusKernel, shape, CensusArgs{ids.get(), static_cast<uint64_t>(kCensusSpinSeconds * p.timer_hz)});
  if (int st = rt.getLastError()) return gpuCallError(rt, "cudaGetLastError()", st);
  // Waits for the kernel, so an error during its run is returned before any id is copied.
  if (int st = rt.deviceSynchronize()) return gpuCallError(rt, "cudaDeviceSynchronize()", st);
  std::vector<uint32_t> host(waves, 0);
  if (int st = rt.memcpy(host.data(), ids.get(), waves * sizeof(uint32_t), CopyKind::DeviceToHost)) {
    return gpuCallError(rt, "cudaMemcpy(host.data(), ids.get(), waves * sizeof(uint32_t), cudaMemcpyDeviceToHost)", st);
  }
  return host;
}

}  // namespace xk
