/*
 * Times the arithmetic and memory-read rates of each card while a second thread samples its power,
 * clocks, utilisation and temperature. runPerf hands each card to perfWorker, which starts the
 * sampler, runs the peak-rate sweep and then the memory read, stops the sampler, and only then
 * publishes the samples and applies the power verdicts. CardSamples is shared by the two threads
 * without a lock, so the worker may touch it only before the sampler starts or after it has been
 * joined.
 */
#include "modules/silicon/perf_module.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/metric_catalog.h"
#include "core/metric_ids.h"
#include "hal/runtime/card_runtime.h"
#include "hal/telemetry/live_sample.h"
#include "modules/card_ordinal.h"
#include "modules/card_workers.h"
#include "modules/check_toolkit.h"
#include "modules/gpu_owners.h"
#include "modules/common/host_memory_budget.h"
#include "modules/silicon/perf_sweep.h"
#include "modules/silicon/perf_verdicts.h"
#include "modules/silicon/peak_rate.h"
#include "modules/common/hbm_read.h"
#include "modules/step_specs.h"

namespace xk {

namespace {

constexpr int64_t kSamplePeriodMs = 150;
constexpr double kWarmupCutS = 1;
constexpr double kFullUtilisationPct = 90;
constexpr double kImplausiblePowerFraction = 0.15;
constexpr double kImplausibleEdgeC = 150;
constexpr double kClockOkFraction = 0.9;
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kDefaultReadMiB = 1024;
constexpr uint64_t kMaxReadMiB = 32768;
constexpr uint64_t kWordsPerMiB = kMiB / sizeof(HbmWord);
constexpr int kFillBlocks = 4096;
constexpr int kFillThreads = 256;
constexpr double kMaxReadGbps = 100000;

// What the card sampler gathers over the whole step; the worker reads it after the join.
struct CardSamples {
  // The peak covers the whole step, while the sum, samples and count below leave out the first
  // second.
  double power_peak_w = 0;
  double power_sum_w = 0;
  std::vector<double> power_samples;
  int32_t power_count = 0;
  // Seconds since the sampler began, for the first and last power reading that entered the mean;
  // -1 means there was none.
  double first_s = -1;
  double last_s = -1;
  int32_t rejected = 0;
  float limit_w = 0;
  uint32_t utilisation_peak_pct = 0;
  float edge_peak_c = 0;
  double core_peak_mhz = 0;
  double memory_peak_mhz = 0;
  bool read_any = false;  // some reading of the card's telemetry was collected
};

void cardSampler(const std::atomic<bool>& running, IGpuTelemetry* telemetry, const TestConfig& config,
                 CardSamples& s) {
  const int64_t t0 = clock().nowNs();
  while (running.load()) {
    const LiveSample sample = readLiveSample(telemetry);
    // Runs on the sampler's thread, so a slow callback stretches the time between samples.
    if (config.on_live_telemetry) config.on_live_telemetry(LiveTelemetry(sample));
    if (sample.has_power) {
      s.read_any = true;
      s.power_peak_w = std::max(s.power_peak_w, static_cast<double>(sample.power_w));
      const double t = static_cast<double>(clock().nowNs() - t0) / 1e9;
      if (t >= kWarmupCutS) {
        s.power_sum_w += sample.power_w;
        s.power_samples.push_back(sample.power_w);
        ++s.power_count;
        if (s.first_s < 0) s.first_s = t;
        s.last_s = t;
      }
    } else if (sample.power_rejected) {
      ++s.rejected;
    }
    if (sample.enforced_limit_w > 0) s.limit_w = sample.enforced_limit_w;
    if (sample.has_gpu_pct) s.utilisation_peak_pct = std::max(s.utilisation_peak_pct, sample.gpu_pct);
    if (sample.has_edge) {
      s.read_any = true;
      s.edge_peak_c = std::max(s.edge_peak_c, sample.edge_c);
    }
    // Clock and utilisation readings leave read_any alone: the plausibility check in perfWorker
    // needs a power or edge temperature reading.
    const ClockReading c = telemetry->clocks();
    if (c.state == ReadingState::collected) {
      const double core = c.sm_mhz != 0 ? c.sm_mhz : c.graphics_mhz;
      s.core_peak_mhz = std::max(s.core_peak_mhz, core);
      s.memory_peak_mhz = std::max(s.memory_peak_mhz, static_cast<double>(c.memory_mhz));
    }
    clock().sleepMs(kSamplePeriodMs);
  }
}

// The card sampler's thread; `stop` clears the flag and joins, harmlessly twice.
class SamplerThread {
 public:
  void start(IGpuTelemetry* telemetry, const TestConfig& config, CardSamples& samples) {
    // Set before the thread exists, or its loop could see false and end at once. The thread works
    // through references, so telemetry, config and samples must live until stop.
    m_running.store(true);
    m_thread = std::thread(cardSampler, std::cref(m_running), telemetry, std::cref(config), std::ref(samples));
  }
  void stop() {
    m_running.store(false);
    // joinable is false after the first join, which makes a second stop harmless. The join can
    // wait out a sleep of up to 150 ms plus the reading in progress.
    if (m_thread.joinable()) m_thread.join();
  }
  // Joins also when an exception leaves perfWorker; destroying a std::thread that is still
  // joinable would end the program.
  ~SamplerThread() { stop(); }

 private:
  std::atomic<bool> m_running{false};
  std::thread m_thread;
};

void setKey(GpuModuleResult& r, uint16_t id, Measurement m) { r.metrics[metricName(id)] = std::move(m); }

void publishCardKeys(const GpuContext& ctx, const CardSamples& s, GpuModuleResult& r) {
  if (s.power_peak_w > 0) setKey(r, metric::power_w_peak, Measurement(s.power_peak_w));
  if (s.power_count > 0) {
    Measurement mean(s.power_sum_w / s.power_count);
    mean.n = s.power_count;
    if (s.power_samples.size() >= 2) mean.sd = sampleStdDev(s.power_samples);
    mean.thermal = ThermalPhase::warming;
    mean.load = LoadPhase::steady;
    mean.window = perfStep().name;
    setKey(r, metric::power_w_mean, mean);
    setKey(r, metric::sample_period_ms, Measurement(static_cast<double>(kSamplePeriodMs)));
    setKey(r, metric::warmup_cut_s, Measurement(kWarmupCutS));
    // The span between the first and last counted reading, not count times period: readings at
    // 1.05 s and 4.05 s give 3, and a single reading gives 0.
    if (s.first_s >= 0) setKey(r, metric::scored_s_sum, Measurement(s.last_s - s.first_s));
  }
  if (s.rejected > 0) setKey(r, metric::power_samples_rejected_count, Measurement(s.rejected));
  if (s.core_peak_mhz > 0) setKey(r, metric::performance_core_clock_mhz_peak, Measurement(s.core_peak_mhz));
  if (s.memory_peak_mhz > 0) {
    setKey(r, metric::performance_memory_clock_mhz_peak, Measurement(s.memory_peak_mhz));
    if (ctx.props.max_mem_mhz != 0) {
      // With a maximum of 2000 MHz the peak must reach 1800 MHz for a 1.
      setKey(r, metric::performance_clock_ok_flag,
             Measurement(s.memory_peak_mhz >= kClockOkFraction * ctx.props.max_mem_mhz ? 1.0 : 0.0));
    }
  }
  setKey(r, metric::performance_clean_flag, Measurement(1.0));
}

// The memory-read buffers and their measurement, while the card sampler keeps running. Fails
// silently (its keys are simply missing), except on a card that uses host memory whose budget
// cannot hold the two buffers: the evidence says so instead of allocating past the budget.
struct MemoryRead {
  explicit MemoryRead(GpuRuntime& rt) : src(rt), dst(rt) {}
  DeviceBuffer<HbmWord> src;
  DeviceBuffer<HbmWord> dst;
};

void measureMemoryRead(GpuRuntime& rt, const GpuContext& ctx, double work_scale, MemoryRead& buffers,
                       GpuModuleResult& result) {
  const int device = cudaOrdinal(ctx);
  int sms = 0;
  if (rt.deviceGetAttribute(&sms, DeviceAttr::MultiProcessorCount, device) != gpu_status::kSuccess) return;
  uint64_t mib = kDefaultReadMiB;
  size_t free_bytes = 0, total_bytes = 0;
  if (rt.memGetInfo(&free_bytes, &total_bytes) == gpu_status::kSuccess) {
    const uint64_t budget = hostMemoryBudget(ctx, free_bytes);
    // The shift by 22 divides bytes by 4 MiB, so each buffer gets a quarter of the budget and the
    // two together half: 64 GiB gives 16384 MiB each, and from 128 GiB on the cap of 32768 holds.
    // Below 4 GiB the default of 1024 stays.
    if ((budget >> 22) >= kDefaultReadMiB) mib = std::min<uint64_t>(budget >> 22, kMaxReadMiB);
    // Can only be true at the default size, as two quarter-sized buffers fit the budget. A budget
    // of 3 GiB passes (3072 against 2048 MiB), one of 1.5 GiB does not.
    if (usesHostMemory(ctx) && budget < 2 * mib * kMiB) {
      if (!result.evidence.empty()) result.evidence += "  ";
      result.evidence += "perf: the memory-read rate was not measured: this card's memory is the host's, and what "
                         "the host can spare (" + std::to_string(budget / kMiB) +
                         " MiB) cannot hold the two read buffers of " + std::to_string(mib) + " MiB each.";
      return;
    }
  } else {
    rt.getLastError();
  }
  const uint64_t words = mib * kWordsPerMiB;
  if (buffers.src.allocate(words) != gpu_status::kSuccess || buffers.dst.allocate(words) != gpu_status::kSuccess) {
    rt.getLastError();
    return;
  }
  launchFillHbmPattern(rt, kFillBlocks, kFillThreads, buffers.src.get(), words);
  // Waits for the fill, so that it neither overlaps the timed reads nor adds to their time.
  if (rt.deviceSynchronize() != gpu_status::kSuccess) return;
  const RateSeries s = timeHbmRead(rt, ctx, sms, buffers.src.get(), buffers.dst.get(), words, work_scale);
  // Written as a negated comparison so that NaN is turned away along with 0.
  if (!(s.best > 0) || s.best > kMaxReadGbps) return;
  Measurement best(s.best);
  best.w = s.rates;
  setKey(result, metric::vram_read_gbps_best_of, best);
  setKey(result, metric::vram_read_ratio_cv, Measurement(s.cv));
  setKey(result, metric::vram_read_repeats_count, Measurement(s.rates_count));
  if (s.rates_count < s.windows_tried) {
    setKey(result, metric::vram_read_windows_discarded_count, Measurement(s.windows_tried - s.rates_count));
  }
}

void perfWorker(GpuRuntime& rt, const GpuContext& ctx, const TestConfig& config, GpuModuleResult& result) {
  // The current device belongs to the calling host thread, so this has to come before the other
  // runtime calls here.
  if (rt.setDevice(cudaOrdinal(ctx)) != gpu_status::kSuccess) {
    result.status = Status::Inconclusive;
    result.failure = Error{FailureKind::cuda_error, "cudaSetDevice failed for the perf measurement"};
    return;
  }
  // Declared before sampler and so destroyed after it: the sampler's destructor joins its thread
  // while samples still exists.
  CardSamples samples;
  SamplerThread sampler;
  if (ctx.telemetry != nullptr) sampler.start(ctx.telemetry, config, samples);

  sweepPeakRates(rt, ctx, config, result);
  MemoryRead buffers(rt);
  measureMemoryRead(rt, ctx, config.work_scale, buffers, result);

  // Until this join the sampler may still be writing to samples, which everything below reads.
  sampler.stop();
  publishCardKeys(ctx, samples, result);
  const double mean_w = samples.power_count > 0 ? samples.power_sum_w / samples.power_count : 0;
  // Without telemetry the utilisation peak is 0, so the gate is called then too, with a mean and a
  // limit of 0.
  if (samples.utilisation_peak_pct < kFullUtilisationPct) applyPowerGate(result, mean_w, samples.limit_w);
  markPerfNoRate(result, false);
  // The power is held against the die temperature only when the card's telemetry gave readings.
  if (samples.read_any) {
    // A busy card that drew almost nothing: with a limit of 700 W, a peak under 105 W at a
    // utilisation peak of 90 % or more.
    const bool power_implausible = samples.limit_w > 0 && samples.power_peak_w > 0 &&
                                   samples.utilisation_peak_pct >= kFullUtilisationPct &&
                                   samples.power_peak_w < kImplausiblePowerFraction * samples.limit_w;
    const double scored_s = samples.first_s >= 0 ? samples.last_s - samples.first_s : 0;
    checkPowerAgainstTemperature(result, power_implausible, samples.edge_peak_c > kImplausibleEdgeC, mean_w,
                                 samples.limit_w, samples.edge_peak_c, scored_s);
  }
}

}  // namespace

std::string PerfModule::name() const { return perfStep().name; }

ModuleResult PerfModule::run(const TestConfig& config, const std::vector<GpuContext>& cards) {
  return runPerf(runtimeOf(cards, Vendor::NVIDIA), config, cards);
}

ModuleResult runPerf(GpuRuntime& rt, const TestConfig& config, const std::vector<GpuContext>& cards) {
  return runOnEveryCard(perfStep().name, cards, "perf worker", [&](size_t position, GpuModuleResult& slot) {
    // By the time the handler runs, unwinding out of perfWorker has already joined the sampler.
    try {
      perfWorker(rt, cards[position], config, slot);
    } catch (...) {
      // A card's partial results are dropped; the caller records the exception.
      slot = GpuModuleResult{};
      throw;
    }
  });
}

}  // namespace xk
