// FMA windows: one short timed kernel in which a clock wave counts core cycles against the device
// timer while FMA waves in the other blocks run long chains of independent fused multiply-adds.
// One window gives the core clock and the FMA operations per clock per compute unit, or the reason
// it cannot be trusted. The verdict, power test and records serve both vendors' builds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/gpu_context.h"
#include "core/result.h"
#include "hal/runtime/gpu_runtime.h"
#include "hal/telemetry/telemetry.h"
#include "modules/silicon/silicon_params.h"

namespace xk {

// The card's power state read during a window; both false without a telemetry device.
struct PowerFlags {
  bool atLimit = false;
  bool headroomKnown = false;
};

// What one window returns. Times are device-timer ticks; work is in units of K x 8 FMAs per thread
// of a wave (K = 32 for FP32, 8 for FP64); a wave that never wrote reads all ones.
struct FmaWindow {
  uint64_t totalCycles = 0;   // every timer step counted
  uint64_t steadyCycles = 0;  // steps that were not pauses
  uint64_t steadyTicks = 0;
  uint64_t pauses = 0;        // timer steps longer than the pause gap
  uint64_t startedWaves = 0;  // FMA waves announced when the window opened
  std::vector<uint64_t> work;  // per FMA wave
  std::vector<int32_t> unit;   // per FMA wave: the raw compute-unit id
  PowerFlags power;
};

struct WindowVerdict {
  bool valid = false;
  std::string reason;  // empty when valid
  int32_t units = 0;   // distinct compute units that ran work
  double clockMhz = 0;
  double flopsPerUnitClock = 0;
};

// The valid windows of one precision: rates (kept only when wanted) and clocks, and the reason of
// the first invalid window.
struct WindowSeries {
  std::vector<double> rates;
  std::vector<double> clocks;
  std::string firstRefusal;
};

// Shared by a card's two series: the fewest units of any valid window (0 = none yet) and whether
// every valid window had its power headroom known.
struct WindowTally {
  int32_t fewestUnits = 0;
  bool headroom = true;
};

inline constexpr int kWindowsPerPrecision = 3;

// Floating-point operations of one work unit of one wave: waveSize x 2 x K x 8.
uint64_t opsPerWaveUnit(int32_t wave_size, int k);

// A draw of at least 0.9 x the enforced limit is at the limit with the headroom unknown; a lower
// draw, or throttle reasons read without a power cap, knows the headroom; a signalled software
// power cap or hardware power brake (without a usable draw) is at the limit.
PowerFlags powerFlagsOf(const PowerReading& power, const ThrottleReasons& reasons);

// The verdict of one window, refusing in this order: a wave not started at the opening, a wave that
// did not report, a unit without work, a pause, the power limit, units other than the census's.
WindowVerdict judgeWindow(const FmaWindow& w, int32_t unit_scheme, uint64_t ops_per_wave_unit, double timer_hz,
                          int32_t census_units);

// One window of precision T (float or double) on the selected card.
template <typename T>
Result<FmaWindow> runFmaWindow(GpuRuntime& rt, const GpuContext& gpu, const SiliconParams& p);

// Three windows of precision T: a valid one adds its clock (and, when rates are wanted, its rate
// and units to the tally); an invalid one's reason is the first refusal when none is yet.
template <typename T>
Result<WindowSeries> runWindowSeries(GpuRuntime& rt, const GpuContext& gpu, const SiliconParams& p, WindowTally& tally,
                                     bool want_rates);

}  // namespace xk
