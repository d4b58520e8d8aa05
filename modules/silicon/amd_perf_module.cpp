/*
 * Measures how fast an AMD card computes in each precision and how fast it reads its memory, while
 * a sampler follows power and temperatures. Each precision is calibrated, ramped up and timed in
 * windows; a failure travels as a rate of 0 plus a note kept per thread, which the caller clears
 * before and collects after each precision. The rates are published only if they pass validation
 * as a set, whereas the memory rate and telemetry are published either way. The sampler has to
 * start before the first precision and stop before its totals are read.
 */
#include "modules/silicon/amd_perf_module.h"

#include <algorithm>
#include <cstring>

#include "core/gemm_precision.h"
#include "core/metric_catalog.h"
#include "core/metric_ids.h"
#include "hal/runtime/card_runtime.h"
#include "hal/telemetry/live_sample.h"
#include "modules/amd_arch_family.h"
#include "modules/card_ordinal.h"
#include "modules/card_workers.h"
#include "modules/check_toolkit.h"
#include "modules/gpu_owners.h"
#include "modules/common/amd_peak_kernels.h"
#include "modules/silicon/perf_module.h"
#include "modules/silicon/perf_verdicts.h"
#include "modules/silicon/peak_rate.h"
#include "modules/common/hbm_read.h"
#include "modules/common/telemetry_sampler.h"
#include "modules/step_specs.h"

namespace xk {
namespace rocm {
namespace {

constexpr int kBlocksPerUnit = 4;
constexpr int kThreads = 256;
constexpr double kWindowS = 0.6;
constexpr int kRampWindows = 4;
constexpr double kRampGain = 1.02;
constexpr int kMinWindows = 5;
constexpr int kMaxWindows = 9;
constexpr double kTargetCv = 0.03;
constexpr double kCeiling = 25000;
constexpr double kMaxReadGbps = 100000;
constexpr double kWarmupS = 1;
constexpr double kStallWatchFromS = 3;
constexpr double kSamplePeriodMs = 100;

// Gives launchPeakKernel the signature that both the calibration and the timed windows take as
// their launcher.
int launchAmdPeak(GpuRuntime& rt, int32_t kernel, int grid, int iterations, float* output) {
  return launchPeakKernel(rt, kernel, grid, iterations, output, nullptr);
}

bool askedToStop(const TestConfig& config) { return config.should_stop && config.should_stop(); }

void setKey(GpuModuleResult& r, uint16_t id, Measurement m) { setMetric(r, id, m); }

// A rate past what any card computes is no measurement of the card.
double checkPeakCeiling(double rate, bool is_tops) {
  // The test is written so that NaN fails it too: NaN, negative and too large rates all leave a
  // note and become 0.
  if (rate >= 0 && rate <= kCeiling) return rate;
  noteFirstFailure(pastCeilingText(rate, is_tops), 0);
  return 0;
}

// One precision on the card: its rate (0 with the reason in the thread's note) and its series.
double measureAmdPrecision(GpuRuntime& rt, const PerfPlanEntry& entry, int blocks, const TestConfig& config,
                           RateSeries& series) {
  if (askedToStop(config)) return 0;
  const uint64_t threads = static_cast<uint64_t>(blocks) * kThreads;
  DeviceBuffer<float> buffer(rt);
  double launch_s = 0;
  const int32_t iterations = preparePeakLaunch(rt, entry.kernel, blocks, threads, buffer, launch_s, launchAmdPeak);
  if (iterations == 0) return 0;

  int batch = 8;
  // A window starts from batches of 8 launches, cut down when 8 would outlast it: at 0.01 s a
  // launch 8 stay, at 0.25 s 0.6 / 0.25 gives 2, and a launch longer than the window still gives
  // 1.
  if (launch_s > 0 && 8 * launch_s > kWindowS) batch = std::max(1, static_cast<int>(kWindowS / launch_s));
  WindowFailures failures;
  bool stopped = false;
  const double ops = static_cast<double>(blocks) * iterations * amdPeakOps(entry.kernel);
  // The plan holds raw pointers to the buffer and to the failures, so both must outlive every
  // window timed with it.
  RateWindowPlan plan{kWindowS, batch, PeakLaunch{entry, blocks, iterations, buffer.get()}, &failures, ops,
                      launchAmdPeak};
  // One failed window ends the precision; a stop of the operator ends it without a failure.
  auto window = [&]() -> double {
    // Once a failure is noted, later calls return 0 without launching anything, so the ramp and
    // the series below run out quickly.
    if (failures.notes > 0) return 0;
    if (askedToStop(config)) {
      stopped = true;
      return 0;
    }
    return timeRateWindow(rt, plan);
  };
  double previous = 0;
  // The ramp's rates are thrown away; it only brings the card up to speed. It ends when a window
  // gains 2 % or less: after 100 and 110, a 111 is below 112.2 and stops it. A window of 0 ends it
  // as well.
  for (int i = 0; i < kRampWindows; ++i) {
    const double r = window();
    if (!(r > 0) || (i > 0 && r <= kRampGain * previous)) break;
    previous = r;
  }
  series = runRateSeries(kMinWindows, kMaxWindows, kTargetCv, window);
  if (const std::string summary = failures.summary(); !summary.empty()) {
    // A failure voids the precision even if earlier windows gave rates. The series keeps those,
    // but the returned 0 keeps them from being published.
    noteFirstFailure(summary, failures.first_code);
    return 0;
  }
  // A stop by the operator part way through still yields the best rate of the windows already
  // timed.
  if (series.rates_count > 0) return checkPeakCeiling(series.best, splitPrecisionMetricKey(metricName(entry.metric)).integer);
  // A stop with no rates returns 0 without a note, so that it is not reported as a failure of the
  // card.
  if (!stopped) {
    noteFirstFailure("none of its " + std::to_string(series.windows_tried) + " timed windows produced a rate", 0);
  }
  return 0;
}

void sendRate(const TestConfig& config, double rate, bool is_tops) {
  if (!(rate > 0) || !config.on_live_telemetry) return;
  LiveTelemetry live;
  live.rate = rate;
  live.has_rate = true;
  std::strncpy(live.rate_unit, is_tops ? "TOPS" : "TFLOP/s", sizeof live.rate_unit - 1);
  config.on_live_telemetry(live);
}

void publishRates(const std::vector<PerfPlanEntry>& list, const std::vector<PrecisionRate>& rows,
                  const std::vector<RateSeries>& series, GpuModuleResult& result) {
  // The list, the rows and the series run in step: index i is the same precision in all three.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!(rows[i].rate > 0)) continue;
    const RateSeries& s = series[i];
    Measurement rate(rows[i].rate);
    rate.w = s.rates;
    setKey(result, list[i].metric, rate);
    setPrecisionMetric(result.metrics, metric_stem::gemm_ratio_cv_, list[i].name, Measurement(s.cv));
    setPrecisionMetric(result.metrics, metric_stem::gemm_repeats_count_, list[i].name, Measurement(s.rates_count));
    if (s.windows_tried > s.rates_count) {
      setPrecisionMetric(result.metrics, metric_stem::gemm_windows_discarded_count_, list[i].name,
                         Measurement(s.windows_tried - s.rates_count));
    }
  }
}

void publishMemoryRead(const RateSeries& s, GpuModuleResult& result) {
  // A rate of 0, NaN or one above the limit is dropped without a note; the step's other results
  // stand.
  if (!(s.best > 0) || s.best > kMaxReadGbps) return;
  Measurement best(s.best);
  best.w = s.rates;
  setKey(result, metric::vram_read_gbps_best_of, best);
  if (s.rates_count > 0) {
    setKey(result, metric::vram_read_ratio_cv, Measurement(s.cv));
    setKey(result, metric::vram_read_repeats_count, Measurement(s.rates_count));
    if (s.windows_tried > s.rates_count)
      setKey(result, metric::vram_read_windows_discarded_count, Measurement(s.windows_tried - s.rates_count));
  }
}

void suspectPower(GpuModuleResult& result) {
  setKey(result, metric::performance_telemetry_sane_flag, Measurement(0.0));
  setKey(result, metric::power_reading_suspect_flag, Measurement(1.0));
}

void publishTelemetry(const TelemetrySampler& sampler, double mean_w, GpuModuleResult& result) {
  // Throughout, 0 means that the sensor gave no reading, and the metric is then left out rather
  // than published as 0.
  if (sampler.power_peak_w > 0) setKey(result, metric::power_w_peak, Measurement(sampler.power_peak_w));
  if (mean_w > 0) setKey(result, metric::power_w_mean, Measurement(mean_w));
  setKey(result, metric::sample_period_ms, Measurement(kSamplePeriodMs));
  setKey(result, metric::warmup_cut_s, Measurement(kWarmupS));
  if (sampler.power_limit_w > 0) setKey(result, metric::power_limit_w, Measurement(sampler.power_limit_w));
  // Boards without an edge sensor reading report the die's peak in its place.
  const double edge = sampler.edge_peak_c > 0 ? sampler.edge_peak_c : sampler.die_peak_c;
  if (edge > 0) setKey(result, metric::edge_c_peak, Measurement(edge));
  if (sampler.memory_peak_c > 0) setKey(result, metric::memory_c_peak, Measurement(sampler.memory_peak_c));
  // A board at 90 % of its limit whose die stays under 45 C reads its power wrong.
  if (sampler.die_peak_c > 0 && sampler.die_peak_c < 45 && sampler.power_limit_w > 0 &&
      mean_w >= 0.9 * sampler.power_limit_w)
    suspectPower(result);
  setKey(result, metric::performance_clean_flag, Measurement(1.0));
}

}  // namespace

GpuModuleResult amdPerfMeasure(GpuRuntime& rt, const GpuContext& ctx, const TestConfig& config) {
  GpuModuleResult result;
  result.gpu_index = ctx.index;
  result.status = Status::Inconclusive;
  // HIP keeps the current device per host thread, so each worker has to select its card before any
  // other runtime call.
  if (rt.setDevice(cudaOrdinal(ctx)) != gpu_status::kSuccess) {
    result.failure = Error{FailureKind::cuda_error, "hipSetDevice failed for the perf measurement"};
    return result;
  }
  int device = 0;
  DeviceProperties props;
  // If either query is refused, props holds nothing usable; the later uses of it are guarded by
  // this flag.
  const bool refused = rt.getDevice(&device) != gpu_status::kSuccess ||
                       rt.getDeviceProperties(&props, device) != gpu_status::kSuccess;
  const std::string arch = refused ? std::string("this GPU's arch") : std::string(props.gcn_arch_name);
  if (!hasPeakKernels(rt)) {
    result.failure = Error{FailureKind::unsupported, "this build carries no kernels for " + arch + " -- perf skipped"};
    return result;
  }
  std::vector<PerfPlanEntry> list;
  int blocks = 0;
  // Either case leaves the list empty, so no precision is timed, but the memory read and telemetry
  // below still run.
  if (refused) {
    markPerfNotMeasured(result, "the device-properties query was refused");
  } else if (props.multi_processor_count <= 0) {
    markPerfNotMeasured(result, "the device reports no compute units");
  } else {
    list = peakPrecisionList(props.gcn_arch_name);
    // With 64 compute units this gives 256 blocks, or 65536 threads at 256 a block.
    blocks = props.multi_processor_count * kBlocksPerUnit;
  }

  TelemetrySampler sampler(ctx.telemetry, kWarmupS, nullptr, kStallWatchFromS, config.on_live_telemetry, nullptr, -1);
  std::vector<PrecisionRate> rows;
  std::vector<RateSeries> series(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const PerfPlanEntry& entry = list[i];
    if (config.on_stress_label) config.on_stress_label(entry.name);
    PrecisionRate row;
    row.precision = entry.name;
    // Without this, a precision that succeeds would inherit the note of an earlier one that
    // failed.
    perfThreadNote().text.clear();
    row.rate = measureAmdPrecision(rt, entry, blocks, config, series[i]);
    const PerfThreadNote& note = perfThreadNote();
    if (!note.text.empty()) {
      row.error = note.text;
      row.error_code = note.code;
    }
    sendRate(config, row.rate, splitPrecisionMetricKey(metricName(entry.metric)).integer);
    rows.push_back(row);
  }

  const uint64_t mib = readSizeMiBFor(rt, ctx);
  const std::function<bool()>* stop = config.should_stop ? &config.should_stop : nullptr;
  const RateSeries memory = runRateSeries(kMinWindows, kMaxWindows, kTargetCv,
                                          [&] { return timeHbmRead(rt, kWindowS, mib, nullptr, stop); });
  // Stopped only after the memory read, so the power mean and the peaks cover that load as well as
  // the arithmetic.
  sampler.stop();

  // Asked once and passed to both the validation and the final marking, so that the two cannot
  // disagree if a stop arrives between them.
  const bool stopped = askedToStop(config);
  const bool ok = validatePerfRates(result, rows, stopped);
  const double mean_w = sampler.power_count > 0 ? sampler.power_sum_w / sampler.power_count : 0;
  const bool rated = std::any_of(rows.begin(), rows.end(), [](const PrecisionRate& r) { return r.rate > 0; });
  // A card that produced rates on under a quarter of its power limit is doubted: with a 300 W
  // limit, a mean of 70 W is below 75 W and marks the reading as suspect. The rates themselves are
  // kept.
  if (rated && ok && mean_w > 0 && sampler.power_limit_w > 0 && mean_w < 0.25 * sampler.power_limit_w)
    suspectPower(result);
  if (ok) {
    publishRates(list, rows, series, result);
    if (!refused) {
      // Precisions the silicon has but the list does not cover are named in the evidence, so that
      // their absence is not taken for a failed measurement.
      const std::string missing = unmeasuredSiliconPrecisions(props.gcn_arch_name, peakPrecisionList(props.gcn_arch_name));
      if (!missing.empty()) {
        if (!result.evidence.empty()) result.evidence += "  ";
        result.evidence += "perf: not measured by this version (no kernel yet), though this card's silicon has them: " +
                           missing + ".";
      }
    }
  }
  publishMemoryRead(memory, result);
  publishTelemetry(sampler, mean_w, result);
  markPerfNoRate(result, stopped);
  return result;
}

std::string PerfModule::name() const { return perfStep().name; }

ModuleResult PerfModule::run(const TestConfig& config, const std::vector<GpuContext>& cards) {
  // The workers share this one runtime; what they write goes to their own slots.
  GpuRuntime& rt = runtimeOf(cards, Vendor::AMD);
  return runOnEveryCard(perfStep().name, cards, "perf worker", [&](size_t position, GpuModuleResult& slot) {
    slot = amdPerfMeasure(rt, cards[position], config);
  });
}

}  // namespace rocm
}  // namespace xk
