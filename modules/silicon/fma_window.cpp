/*
 * Times FMA kernels and turns their counters into a core clock and a rate per compute unit, or
 * into a reason to refuse them. runWindowSeries drives the path: runFmaWindow launches the kernel
 * and samples the card's power while it runs, powerFlagsOf reduces that sample to two flags, and
 * judgeWindow checks the record before computing from it. Kernel and host share one array of
 * 64-bit words, kHead header words followed by two words per FMA wave. A failed GPU call ends the
 * series with an error, while a refused window is only skipped.
 */
#include "modules/silicon/fma_window.h"

#include <cmath>
#include <map>
#include <type_traits>

#include "core/clock.h"
#include "modules/check_toolkit.h"
#include "modules/gpu_owners.h"
#include "modules/silicon/silicon_kernels.h"

namespace xk {

namespace {

// Seconds of device-timer ticks of a window.
constexpr double kWindowSeconds = 0.25;
constexpr double kStartWaitSeconds = 0.1;
constexpr double kPauseSeconds = 2e-5;
// Well above the start wait and the window together (0.1 + 0.25 = 0.35 s).
constexpr double kWaveLimitSeconds = 1.25;
// The host reads the card's power while the window runs.
constexpr int64_t kPowerReadDelayMs = 125;
constexpr double kAtLimitShare = 0.9;

// Matches the 0xff fill that runFmaWindow gives the wave words before the launch.
constexpr uint64_t kNeverWritten = ~uint64_t{0};

// The K of a work unit. It has to agree with the kernel windowKernel picks for the same T, or the
// rate is scaled wrongly.
template <typename T>
constexpr int kChain = std::is_same_v<T, float> ? 32 : 8;

template <typename T>
const KernelInfo& windowKernel() {
  return std::is_same_v<T, float> ? kFmaWindowKernelFp32 : kFmaWindowKernelFp64;
}

}  // namespace

// A fused multiply-add counts as two operations. A 64-thread wave with K = 32 gives 64 x 2 x 32 x
// 8 = 32768; a negative wave size gives 0.
uint64_t opsPerWaveUnit(int32_t wave_size, int k) {
  return static_cast<uint64_t>(std::max(0, wave_size)) * 2 * static_cast<uint64_t>(k) * 8;
}

// With a 300 W limit the line lies at 270 W: a draw of 280 W is at the limit whatever the throttle
// reasons say, while 200 W counts as headroom only if no power cap is reported.
PowerFlags powerFlagsOf(const PowerReading& power, const ThrottleReasons& reasons) {
  const bool reasons_known = reasons.state == ReadingState::collected && reasons.known;
  const bool capped = reasons_known && (reasons.sw_power_cap || reasons.hw_power_brake);
  bool power_clear = false;
  if (power.state == ReadingState::collected && power.enforced_limit_state == ReadingState::collected &&
      power.enforced_limit_w > 0) {
    if (power.power_w >= kAtLimitShare * power.enforced_limit_w) return PowerFlags{true, false};
    power_clear = true;
  }
  if (capped) return PowerFlags{true, false};
  if (reasons_known || power_clear) return PowerFlags{false, true};
  // Neither source was usable. Such a window can still be valid, but it clears the tally's
  // headroom flag.
  return PowerFlags{};
}

// Work is summed per compute unit first, then the first failing test sets the reason. An empty
// reason is what lets the function go on to the figures.
WindowVerdict judgeWindow(const FmaWindow& w, int32_t unit_scheme, uint64_t ops_per_wave_unit, double timer_hz,
                          int32_t census_units) {
  WindowVerdict v;
  const bool all_reported_shape = !w.work.empty() && w.unit.size() == w.work.size();
  bool all_reported = all_reported_shape;
  std::map<uint32_t, double> per_unit;
  double sum = 0;
  for (size_t i = 0; all_reported && i < w.work.size(); ++i) {
    const uint64_t work = w.work[i];
    const uint32_t raw = static_cast<uint32_t>(w.unit[i]);
    if (work == kNeverWritten || raw == kNoUnit) {
      all_reported = false;
      break;
    }
    // The key must name the compute unit, so that waves sharing a unit add up in one entry. The
    // kNoUnit test above needs the raw value, before decoding.
    const uint32_t unit = unit_scheme == kUnitSchemeAmdHwId ? decodeUnitId(raw) : raw;
    per_unit[unit] += static_cast<double>(work);
    sum += static_cast<double>(work);
  }
  const int32_t units = static_cast<int32_t>(per_unit.size());
  bool idle_unit = false;
  // Idleness is judged per unit, not per wave: a wave with zero work passes if another wave on its
  // unit did some.
  for (const auto& [unit, work] : per_unit) idle_unit = idle_unit || !(work > 0);
  if (w.work.size() != w.startedWaves) {
    v.reason = "not every FMA wave had started when the window opened";
  } else if (!all_reported) {
    v.reason = "an FMA wave did not report";
  } else if (idle_unit) {
    // The zero tests on ticks and cycles also protect the divisions below.
    v.reason = "a compute unit completed no work inside the window";
  } else if (w.pauses != 0 || w.steadyTicks == 0 || w.totalCycles == 0) {
    v.reason = "the clock wave saw the GPU pause";
  } else if (w.power.atLimit) {
    // A census count of 0 or less switches this comparison off.
    v.reason = "the card was at its power limit";
  } else if (census_units > 0 && census_units != units) {
    v.reason = "the window did not run on every compute unit the census counted";
  }
  if (!v.reason.empty()) return v;
  v.valid = true;
  v.units = units;
  // For example, 375,000,000 steady cycles in 25,000,000 ticks of a 100 MHz timer are 0.25 s,
  // hence 1500 MHz.
  v.clockMhz = static_cast<double>(w.steadyCycles) / (static_cast<double>(w.steadyTicks) / timer_hz) / 1e6;
  // For example, 2,000,000 work units of 32768 operations over 128,000,000 cycles make 512 per
  // clock, or 128 per unit on 4 units.
  v.flopsPerUnitClock =
      sum * static_cast<double>(ops_per_wave_unit) / static_cast<double>(w.totalCycles) / static_cast<double>(units);
  return v;
}

template <typename T>
Result<FmaWindow> runFmaWindow(GpuRuntime& rt, const GpuContext& gpu, const SiliconParams& p) {
  // Whole waves only: 1024 threads x 10 blocks / 64 gives 160. A wave size of 0 is raised to 1 to
  // avoid dividing by zero.
  const uint64_t waves = static_cast<uint64_t>(std::max(0, p.fmaThreads)) * static_cast<uint64_t>(std::max(0, p.fmaBlocks)) /
                         static_cast<uint64_t>(std::max(1, p.waveSize));
  const uint64_t words = 2 * waves + kHead;
  DeviceBuffer<T> sink(rt);
  DeviceBuffer<uint64_t> stats(rt);
  DeviceBuffer<uint32_t> flags(rt);
  if (int st = sink.allocate(1)) return gpuCallError(rt, "sink.allocate(1)", st);
  if (int st = stats.allocate(words)) return gpuCallError(rt, "stats.allocate(words)", st);
  if (int st = flags.allocate(4)) return gpuCallError(rt, "flags.allocate(4)", st);
  // The header is cleared but the wave words are not, because zero is a real work count:
  // judgeWindow must tell an idle unit from a wave that never reported.
  if (int st = rt.memset(stats.get(), 0, kHead * sizeof(uint64_t))) {
    return gpuCallError(rt, "cudaMemset(stats.get(), 0, kHead * sizeof(uint64_t))", st);
  }
  if (int st = rt.memset(stats.get() + kHead, 0xff, (words - kHead) * sizeof(uint64_t))) {
    return gpuCallError(rt, "cudaMemset(stats.get() + kHead, 0xff, (words - kHead) * sizeof(uint64_t))", st);
  }
  if (int st = rt.memset(flags.get(), 0, 4 * sizeof(unsigned))) {
    return gpuCallError(rt, "cudaMemset(flags.get(), 0, 4 * sizeof(unsigned))", st);
  }
  if (int st = rt.deviceSynchronize()) return gpuCallError(rt, "cudaDeviceSynchronize()", st);

  FmaWindowArgs args{};
  args.sink = sink.get();
  args.stats = stats.get();
  args.flags = flags.get();
  args.clock_mask = p.clockMask;
  args.window_ticks = static_cast<uint64_t>(kWindowSeconds * p.timer_hz);
  args.start_wait_ticks = static_cast<uint64_t>(kStartWaitSeconds * p.timer_hz);
  args.pause_ticks = static_cast<uint64_t>(kPauseSeconds * p.timer_hz);
  args.wave_limit_ticks = static_cast<uint64_t>(kWaveLimitSeconds * p.timer_hz);
  args.a = static_cast<T>(0.999999);
  args.b = static_cast<T>(1e-6);
  LaunchShape shape;
  // The extra block holds the clock wave and is not counted in `waves`.
  shape.grid = Dim3{static_cast<uint32_t>(p.fmaBlocks + 1), 1, 1};
  shape.block = Dim3{static_cast<uint32_t>(p.fmaThreads), 1, 1};
  rt.launch(windowKernel<T>(), shape, args);
  if (int st = rt.getLastError()) return gpuCallError(rt, "cudaGetLastError()", st);

  FmaWindow w;
  // The power has to be read between the launch and the synchronize; after the synchronize the
  // kernel has ended and the draw no longer describes the window.
  clock().sleepMs(kPowerReadDelayMs);
  if (gpu.telemetry != nullptr) {
    const ThrottleReasons reasons = gpu.telemetry->throttleReasons();
    const PowerReading power = gpu.telemetry->power();
    w.power = powerFlagsOf(power, reasons);
  }
  if (int st = rt.deviceSynchronize()) return gpuCallError(rt, "cudaDeviceSynchronize()", st);
  std::vector<uint64_t> host(words, 0);
  if (int st = rt.memcpy(host.data(), stats.get(), words * sizeof(uint64_t), CopyKind::DeviceToHost)) {
    return gpuCallError(rt, "cudaMemcpy(host.data(), stats.get(), words * sizeof(uint64_t), cudaMemcpyDeviceToHost)", st);
  }
  w.totalCycles = host[0];
  w.steadyCycles = host[1];
  w.steadyTicks = host[2];
  w.pauses = host[3];
  w.startedWaves = host[4];
  w.work.resize(waves);
  w.unit.resize(waves);
  for (uint64_t i = 0; i < waves; ++i) {
    w.work[i] = host[kHead + 2 * i];
    // Keeps the low 32 bits. judgeWindow casts them back to unsigned, so the signed field loses
    // nothing.
    w.unit[i] = static_cast<int32_t>(static_cast<uint32_t>(host[kHead + 2 * i + 1]));
  }
  return w;
}

// Refused windows are not repeated, so a series may hold fewer than kWindowsPerPrecision clocks,
// or none. On an error the series is dropped, but `tally` keeps what earlier windows wrote to it.
template <typename T>
Result<WindowSeries> runWindowSeries(GpuRuntime& rt, const GpuContext& gpu, const SiliconParams& p, WindowTally& tally,
                                     bool want_rates) {
  WindowSeries series;
  const uint64_t ops = opsPerWaveUnit(p.waveSize, kChain<T>);
  for (int i = 0; i < kWindowsPerPrecision; ++i) {
    Result<FmaWindow> w = runFmaWindow<T>(rt, gpu, p);
    if (!w.ok()) return w.error();
    const WindowVerdict v = judgeWindow(w.value(), p.unitScheme, ops, p.timer_hz, p.censusUnits);
    if (!v.valid) {
      if (series.firstRefusal.empty()) series.firstRefusal = v.reason;
      continue;
    }
    series.clocks.push_back(v.clockMhz);
    // Only ever cleared here, so one valid window without known headroom decides it for both
    // series that share the tally.
    if (!w.value().power.headroomKnown) tally.headroom = false;
    if (want_rates) {
      series.rates.push_back(v.flopsPerUnitClock);
      if (tally.fewestUnits == 0 || v.units < tally.fewestUnits) tally.fewestUnits = v.units;
    }
  }
  return series;
}

// The template bodies are in this source file, so callers can link only against the two types
// instantiated here.
template Result<FmaWindow> runFmaWindow<float>(GpuRuntime&, const GpuContext&, const SiliconParams&);
template Result<FmaWindow> runFmaWindow<double>(GpuRuntime&, const GpuContext&, const SiliconParams&);
template Result<WindowSeries> runWindowSeries<float>(GpuRuntime&, const GpuContext&, const SiliconParams&, WindowTally&,
                                                     bool);
template Result<WindowSeries> runWindowSeries<double>(GpuRuntime&, const GpuContext&, const SiliconParams&,
                                                      WindowTally&, bool);

}  // namespace xk
