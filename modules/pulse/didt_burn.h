// The di/dt burn: provokes a card's power delivery with current steps. An in-kernel square wave
// switches the card's load on and off (the idle half sleeps, so the current really drops), and the
// burn walks the modulation frequency down a band of rungs after one unmodulated ("flat")
// reference rung, reading the card's power, clocks, core voltage, temperature and throttle reasons
// while each rung runs. A card that stops answering under a named rung is the finding; a sweep
// that completes proves only that this band and amplitude did not provoke it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/gpu_context.h"
#include "core/result.h"
#include "hal/runtime/gpu_runtime.h"
#include "hal/telemetry/live_sample.h"
#include "modules/pulse/didt_kernels.h"

namespace xk {

// The length of one launch of the load: a rung, the warm-up and each candidate's weighing repeat
// launches of it, at least one each.
inline constexpr double kDidtLaunchSeconds = 0.35;

struct DidtOptions {
  DidtLoad load = DidtLoad::AluMem;
  uint64_t period_start_ns = 20000;   // the first swept rung (the highest frequency)
  uint64_t period_end_ns = 5000000;   // the last swept rung, and the flat rung's period
  int32_t steps = 12;                 // swept rungs; below 2 gives one
  int32_t duty_pct = 50;              // clamped to 1..99
  double step_seconds = 4.0;          // seconds each rung runs
  int32_t fma_burst = 24;             // the amplitude; at least 1
  bool calibrate = true;              // choose the burst by measurement
  int32_t chunk = 1;                  // at least 1
  uint64_t buffer_mib = 256;
  bool flat = true;                   // run the flat reference rung first
  std::string trace_path;             // JSON-lines trace; empty: none
  double budget_s = 0;                // seconds the whole sweep may take; 0 or less: no limit
  // A simulated machine's work scale (core/work_scale.h): the warm-up and each candidate's
  // calibration window are that share of a real card's, at least one launch each.
  double work_scale = 1.0;
  std::function<bool()> stop_query;   // asked between launches; true stops the sweep
  // Told once per rung, at its first launch: (rung, planned rungs, freq_hz (0 flat), duty_pct).
  std::function<void(int rung, size_t planned, double freq_hz, int duty_pct)> on_rung;
};

enum class DidtRungState : int32_t { NotRun = 0, Ok = 1, StoppedAnswering = 2 };

struct DidtRung {
  DidtLoad load = DidtLoad::AluMem;
  uint64_t period_ns = 0;
  double freq_hz = 0;  // 1e9 / period_ns; 0 for the flat rung
  int32_t duty_pct = 0;
  bool flat = false;
  // What the sweep measured (0 where nothing was read).
  double mean_w = 0;
  double peak_w = 0;
  double min_w = 0;
  double limit_w = 0;   // the last enforced limit read above 0
  double cap_pct = 0;   // mean_w x 100 / limit_w
  uint32_t sm_mhz_min = 0;
  uint32_t sm_mhz_mean = 0;
  uint32_t mv_min = 0;
  double temp_c_max = 0;
  double brake_frac = 0;    // of the throttle readings: hardware power brake
  double cap_frac = 0;      // power cap
  double thermal_frac = 0;  // a thermal reason
  int32_t brake_samples = 0;
  int32_t throttle_samples = 0;
  int32_t samples = 0;
  bool telemetry_seen = false;
  DidtRungState state = DidtRungState::NotRun;
  std::string error;  // the runtime's error text when the card stopped answering on this rung
};

struct DidtSweep {
  std::vector<DidtRung> rungs;  // every planned rung, in plan order, run or not
  bool stopped_answering = false;
  std::string text;  // "device stopped answering during the di/dt sweep: <error>" when it stopped
  int32_t stopped_at = -1;
  int32_t fma_burst = 0;  // the burst used
  double flat_w = 0;      // mean power of the winning calibration burst; 0 without calibration
  bool idle_throttle_read = false;
  bool idle_brake = false;
};

// "alu" 1, "mem" 2, "fp64" 3, "tensor" 4, "alu-mem" otherwise.
const char* didtLoadName(DidtLoad load);
// Exactly the five names; false for any other text.
bool parseDidtLoad(const std::string& name, DidtLoad* load);
// "ok", "STOPPED ANSWERING" or "not run".
const char* didtRungStateName(DidtRungState state);

// The compute capability of the card's CUDA ordinal answers and is above 6 (__nanosleep).
bool supportsNanosleep(const GpuContext& gpu);
bool supportsNanosleep(GpuRuntime& rt, const GpuContext& gpu);

// The rungs of a sweep: the flat one first (with `flat`), then the swept rungs, geometrically
// spaced from the start period to the end period, truncated to whole nanoseconds and never below
// 1000 ns.
std::vector<DidtRung> planDidtRungs(const DidtOptions& options);

// How long a sweep of these options runs when nothing stops it, in the clock its windows are
// timed in: the warm-up's and each calibration candidate's whole launches (at least one each),
// then every rung's seconds, the rungs held to the budget.
double plannedDidtSeconds(const DidtOptions& options);

// The calibration's choice from the candidates' mean powers, in candidate order: the first
// strictly highest mean above 0 wins; none above 0 keeps max(1, fma_burst) and a flat power of 0.
struct DidtCalibration {
  int32_t burst = 1;
  double flat_w = 0;
};
struct DidtCandidate {
  int32_t burst = 0;
  double mean_w = 0;
};
DidtCalibration pickDidtBurst(const std::vector<DidtCandidate>& measured, int32_t fma_burst);

// The readings of one rung, folded as they come and turned into the rung's measurements.
class DidtRungReadings {
 public:
  void fold(const LiveSample& s);
  // Writes the measured members of `rung` (all of them, 0 where nothing was read).
  void finish(DidtRung& rung) const;

 private:
  int32_t m_samples = 0;
  bool m_seen = false;
  int32_t m_power_n = 0;
  double m_power_sum = 0, m_peak = 0, m_low = 1e30, m_limit = 0;
  int32_t m_sm_n = 0;
  uint64_t m_sm_sum = 0;
  uint32_t m_sm_min = 0, m_mv_min = 0;
  double m_temp_max = 0;
  bool m_temp_read = false;
  int32_t m_throttle_n = 0, m_brake_n = 0, m_cap_n = 0, m_thermal_n = 0;
};

// One trace line of a reading: {"step":..,"period_ns":..,"duty":..,"t_ms":..[,"power_w":..,
// "limit_w":..][,"sm_mhz":..][,"mv":..][,"temp_c":..][,"brake":..,"cap":..,"thermal":..]} and a
// newline; numbers as a C-locale stream writes them (six significant digits), no spaces.
std::string didtTraceLine(int rung_index, const DidtRung& rung, const LiveSample& s, int64_t unix_ms);
// Writes the line of a reading now and flushes it; nothing when `trace` is null.
void writeDidtTraceLine(std::FILE* trace, int rung_index, const DidtRung& rung, const LiveSample& s);

// Runs the whole burn on the calling thread: selects the card, sizes and fills the streaming
// buffer, warms up, calibrates, sweeps the rungs and answers every planned rung. A card that stops
// answering is the sweep's result, not an error; the errors are the burn failing to start.
Result<DidtSweep> runDidtBurn(const GpuContext& gpu, const DidtOptions& options);
Result<DidtSweep> runDidtBurn(GpuRuntime& rt, const GpuContext& gpu, const DidtOptions& options);

}  // namespace xk
