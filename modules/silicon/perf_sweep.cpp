/*
 * Measures one card in two passes over the same plan: first the peak rates, then each rated
 * precision again while a second thread samples board power. validatePerfRates stands between the
 * passes, and a sweep it rejects publishes neither rates nor power. Slots, plan entries and power
 * sums share one index throughout. perfThreadNote() holds the error and window series of the
 * latest measurement, so it has to be read or copied before the next measurePrecision call.
 */
#include "modules/silicon/perf_sweep.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/gemm_precision.h"
#include "core/metric_catalog.h"
#include "core/metric_ids.h"
#include "core/work_scale.h"
#include "hal/telemetry/live_sample.h"
#include "modules/card_ordinal.h"
#include "modules/gpu_owners.h"
#include "modules/silicon/perf_plan.h"
#include "modules/silicon/perf_verdicts.h"
#include "modules/silicon/peak_rate.h"

namespace xk {

namespace {

constexpr int kRampLaunches = 4;
// Ramp buffer elements per block: with 100 SMs the grid is 200 blocks and the buffer 51200
// elements.
constexpr int kRampThreads = 256;
constexpr double kClockNearMax = 0.9;
constexpr double kClockSettled = 1.015;
constexpr int64_t kPowerPollMs = 20;
// Readings above this multiple of the enforced limit are dropped; with a 300 W limit, anything
// over 450 W.
constexpr double kRejectedPowerFactor = 1.5;
constexpr int kPowerRerunTries = 3;

// One plan entry's measurement.
struct Slot {
  PrecisionRate row;
  // Stays 0 when no rate came out; publishing and the power pass both skip such a slot.
  double best = 0;
  double cv = 0;
  int32_t windows = 0;
  std::vector<double> rates;
};

void appendSentence(std::string& evidence, const std::string& text) {
  if (!evidence.empty()) evidence += "  ";
  evidence += text;
}

// The rate just measured, for a live display.
void reportLiveRate(const TestConfig& config, const PerfPlanEntry& entry, double rate) {
  if (!config.on_live_telemetry) return;
  LiveTelemetry live;
  live.rate = rate;
  live.has_rate = true;
  const char* unit = splitPrecisionMetricKey(metricName(entry.metric)).integer ? "TOPS" : "TFLOP/s";
  // strncpy fills the rest with zeros after a shorter unit, and the size keeps it off the last
  // byte.
  std::strncpy(live.rate_unit, unit, sizeof live.rate_unit - 1);
  config.on_live_telemetry(live);
}

// The power re-run's samples, attributed to whichever entry is being re-measured.
struct PowerRerun {
  std::vector<double> sums;
  std::vector<int32_t> counts;
  // -1 means no entry is under load, and the sampler then takes no reading.
  std::atomic<int32_t> current{-1};
  std::atomic<bool> stop{false};
  std::vector<std::atomic<int32_t>> taken;  // each entry's readings so far, read while the re-run goes on
};

// Runs on its own thread until stop is set. The index is loaded before the reading, so a reading
// that overlaps a change of entry counts for the entry that was current when it began.
void precisionPowerSampler(IGpuTelemetry* telemetry, PowerRerun& rerun) {
  while (!rerun.stop.load()) {
    const int32_t i = rerun.current.load();
    if (i >= 0) {
      const PowerReading p = telemetry->power();
      if (p.state == ReadingState::collected) {
        const double limit = p.enforced_limit_state == ReadingState::collected ? p.enforced_limit_w : 0;
        const double w = p.power_w;
        // Without a collected limit, any positive reading is accepted.
        if (w > 0 && (limit <= 0 || w <= kRejectedPowerFactor * limit)) {
          rerun.sums[static_cast<size_t>(i)] += w;
          ++rerun.counts[static_cast<size_t>(i)];
          // The measuring thread polls this atomic count during the re-run, since the plain sums
          // and counts may not be read until the join.
          rerun.taken[static_cast<size_t>(i)].fetch_add(1);
        }
      }
    }
    clock().sleepMs(kPowerPollMs);
  }
}

}  // namespace

// Each batch is launched, waited for, and followed by one clock reading. Time is checked only
// between batches, so the last one may run past `seconds`. A failed launch latches in `ramp`:
// nothing more is launched, though clock readings go on until one of the exits is met.
void rampClock(GpuRuntime& rt, const GpuContext& ctx, RampedClock which, ClockRamp& ramp, double seconds) {
  const double ceiling = which == RampedClock::memory ? ctx.props.max_mem_mhz : ctx.props.max_sm_mhz;
  double previous = 0;
  const int64_t t0 = clock().nowNs();
  while (static_cast<double>(clock().nowNs() - t0) / 1e9 < seconds) {
    for (int i = 0; i < kRampLaunches && !ramp.launch_failed; ++i) {
      ramp.launch_failed =
          cuda::launchPeakKernel(rt, static_cast<int32_t>(PeakKernel::ffma32), ramp.grid, ramp.iterations, ramp.buffer) !=
          gpu_status::kSuccess;
    }
    if (rt.streamSynchronize(nullptr) != gpu_status::kSuccess) return;
    if (ctx.telemetry == nullptr) return;
    const ClockReading c = ctx.telemetry->clocks();
    if (c.state != ReadingState::collected) return;
    const double f = which == RampedClock::memory ? c.memory_mhz : (c.sm_mhz != 0 ? c.sm_mhz : c.graphics_mhz);
    // With a 2000 MHz ceiling the ramp ends at 1800 MHz. It also ends when 1500 is followed by
    // 1520, since that is within 1500 * 1.015 = 1522.5. The settling test needs a previous
    // reading, so the first batch cannot meet it.
    if (f <= 0 || (ceiling > 0 && f >= kClockNearMax * ceiling) || (previous > 0 && f <= previous * kClockSettled)) {
      return;
    }
    previous = f;
  }
}

void sweepPeakRates(GpuRuntime& rt, const GpuContext& ctx, const TestConfig& config, GpuModuleResult& result) {
  const int device = cudaOrdinal(ctx);
  if (int st = rt.setDevice(device)) {
    markPerfNotMeasured(result, "cudaSetDevice failed (" + gpuErrorText(rt, st) + ")");
    return;
  }
  int major = 0, minor = 0, sms = 0;
  if (rt.deviceGetAttribute(&major, DeviceAttr::ComputeCapabilityMajor, device) != gpu_status::kSuccess ||
      rt.deviceGetAttribute(&minor, DeviceAttr::ComputeCapabilityMinor, device) != gpu_status::kSuccess) {
    markPerfNotMeasured(result, "the compute-capability query was refused");
    return;
  }
  // A count below 1 is refused as well, because the ramp grid is derived from it.
  if (rt.deviceGetAttribute(&sms, DeviceAttr::MultiProcessorCount, device) != gpu_status::kSuccess || sms < 1) {
    markPerfNotMeasured(result, "the SM-count query was refused");
    return;
  }
  std::vector<PerfPlanEntry> plan = perfPlan(major, minor);
  const int ramp_grid = 2 * sms;
  // A simulated machine's work scale shortens the ramp and every window, each to one launch at least.
  const double ramp_s = scaleRepetition(perfRepetition("perf_clock_ramp_s").value, config.work_scale);
  const double window_s = perfWindowSeconds(config.work_scale);

  // Bring the SM clock up; nothing of the ramp is published and its failures are forgotten.
  {
    DeviceBuffer<uint32_t> ramp_buffer(rt);
    if (ramp_buffer.allocate(static_cast<uint64_t>(ramp_grid) * kRampThreads) == gpu_status::kSuccess) {
      float* buffer = reinterpret_cast<float*>(ramp_buffer.get());
      double ignored = 0;
      const int32_t t = calibrateIterations(rt, static_cast<int32_t>(PeakKernel::ffma32), ramp_grid, buffer, ignored);
      // A failed allocation or calibration only skips the ramp; the sweep goes on from whatever
      // clock the card has.
      if (t > 0) {
        ClockRamp ramp{false, ramp_grid, t, buffer};
        rampClock(rt, ctx, RampedClock::sm, ramp, ramp_s);
      }
    }
    // Reading the last error also resets it. Together with clearing the note, this keeps a ramp
    // failure from being charged to the first precision measured.
    rt.getLastError();
    perfThreadNote().text.clear();
  }

  std::vector<Slot> slots(plan.size());
  for (size_t i = 0; i < plan.size(); ++i) slots[i].row.precision = plan[i].name;
  std::string fma_text;
  for (size_t i = 0; i < plan.size(); ++i) {
    PerfPlanEntry& entry = plan[i];
    if (config.on_stress_label) config.on_stress_label(entry.name);
    double u = measurePrecision(rt, entry, sms, window_s);
    // The alternative is tried only after the first kernel gave a rate, so it cannot hide a
    // failure of the matrix instruction.
    if (u > 0 && entry.has_alt) {
      // The second measurement replaces the note's series, so the first is copied and put back if
      // it wins; the spread and window count then match the published rate.
      const RateSeries kept = perfThreadNote().last;
      PerfPlanEntry alt = entry;
      alt.kernel = entry.alt_kernel;
      const double v = measurePrecision(rt, alt, sms, window_s);
      if (u < v) {
        // Changing the plan entry itself makes the power pass run the winning kernel too. A tie
        // keeps the first kernel.
        entry.kernel = entry.alt_kernel;
        if (!fma_text.empty()) fma_text += ", ";
        fma_text += entry.name;
        u = v;
      } else {
        perfThreadNote().last = kept;
      }
    }
    const PerfThreadNote& note = perfThreadNote();
    if (!note.text.empty()) {
      slots[i].row.error = note.text;
      slots[i].row.error_code = note.code;
    }
    if (u > 0) {
      slots[i].best = u;
      slots[i].cv = note.last.cv;
      slots[i].windows = note.last.rates_count;
      slots[i].rates = note.last.rates;
      reportLiveRate(config, entry, u);
    }
  }

  std::vector<PrecisionRate> rows;
  // Rows without a rate go along with 0, because validation judges the sweep as a whole.
  for (Slot& s : slots) {
    s.row.rate = s.best;
    rows.push_back(s.row);
  }
  // On rejection the flag and the explanation are already in `result`. True does not promise a
  // rate: with none at all the code goes on, and the missing-kernel sentence is still added.
  if (!validatePerfRates(result, rows, false)) return;

  for (size_t i = 0; i < plan.size(); ++i) {
    if (slots[i].best <= 0) continue;
    Measurement rate(slots[i].best);
    rate.w = slots[i].rates;
    result.metrics[metricName(plan[i].metric)] = rate;
    result.metrics[metricKey(metric_stem::gemm_ratio_cv_, plan[i].name)] = Measurement(slots[i].cv);
    result.metrics[metricKey(metric_stem::gemm_repeats_count_, plan[i].name)] = Measurement(slots[i].windows);
  }
  if (!fma_text.empty()) {
    appendSentence(result.evidence, "perf: " + fma_text +
                                        " measured on the FMA instruction, faster on this card than its mma.sync (a "
                                        "part without tensor cores), so those rates are the FMA's.");
  }
  const std::string missing = missingKernelPrecisions(major, minor, perfPlan(major, minor));
  if (!missing.empty()) {
    appendSentence(result.evidence,
                   "perf: not measured by this version (no kernel yet), though this card's silicon has them: " + missing +
                       ".");
  }

  // Without telemetry the rates stand and no power is published.
  if (ctx.telemetry == nullptr) return;
  PowerRerun rerun;
  rerun.sums.assign(plan.size(), 0);
  rerun.counts.assign(plan.size(), 0);
  // Atomics can be neither copied nor moved, so the vector is built at full size and moved in
  // whole, each count starting at 0. It must not be resized once the sampler runs.
  rerun.taken = std::vector<std::atomic<int32_t>>(plan.size());
  std::vector<bool> rerun_rated(plan.size(), false);
  std::vector<PrecisionRate> failures;
  std::thread sampler(precisionPowerSampler, ctx.telemetry, std::ref(rerun));
  // Stops and joins the sampler on every way out, an exception of the re-run included.
  struct Joiner {
    PowerRerun& rerun;
    std::thread& thread;
    // Declared after `rerun` and `sampler`, so it is destroyed first, while both still exist.
    // Destroying a thread that is still joinable would terminate the program. After the ordinary
    // join below there is nothing left to join.
    ~Joiner() {
      rerun.stop.store(true);
      if (thread.joinable()) thread.join();
    }
  } joiner{rerun, sampler};
  for (size_t i = 0; i < plan.size(); ++i) {
    if (slots[i].best <= 0) continue;
    rerun.current.store(static_cast<int32_t>(i));
    rerun_rated[i] = measurePrecision(rt, plan[i], sms, window_s) > 0;
    // A simulated machine's scaled windows end a few tens of the card's milliseconds apart; a sampler
    // the host kept waiting that long read nothing of them. The entry runs again while its load has
    // no reading, a few times at most (on a real card its windows outlast many polls).
    for (int again = 0; again < kPowerRerunTries && rerun_rated[i] && rerun.taken[i].load() == 0;
         ++again)
      rerun_rated[i] = measurePrecision(rt, plan[i], sms, window_s) > 0;
    rerun.current.store(-1);
    if (!rerun_rated[i]) {
      const PerfThreadNote& note = perfThreadNote();
      // A failure without a note gets a text of its own, since powerRerunFailureText skips rows
      // whose error is empty.
      failures.push_back({plan[i].name, 0, note.text.empty() ? "it produced no rate this time" : note.text,
                          note.text.empty() ? 0 : note.code});
    }
  }
  rerun.stop.store(true);
  sampler.join();  // the sums and counts are the sampler's until here
  for (size_t i = 0; i < plan.size(); ++i) {
    // An entry that was rated but never sampled gets no power key and is not counted as a failure;
    // the test also prevents a division by zero.
    if (!rerun_rated[i] || rerun.counts[i] <= 0) continue;
    result.metrics[metricKey(metric_stem::gemm_power_w_mean_, plan[i].name)] = Measurement(rerun.sums[i] / rerun.counts[i]);
  }
  const std::string failed = powerRerunFailureText(failures);
  if (!failed.empty()) {
    appendSentence(result.evidence, failed);
    int32_t counted = 0;
    for (const PrecisionRate& f : failures) counted += f.error.empty() ? 0 : 1;
    result.metrics[metricName(metric::gemm_power_reruns_failed_count)] = Measurement(counted);
  }
}

}  // namespace xk
