#include "modules/soak/amd/amd_soak_heater.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "core/check_environment.h"
#include "core/clock.h"
#include "core/metric_catalog.h"
#include "core/metric_ids.h"
#include "core/work_scale.h"
#include "modules/amd_arch_family.h"
#include "modules/card_ordinal.h"
#include "modules/check_toolkit.h"
#include "modules/common/amd_peak_kernels.h"
#include "modules/soak/amd/amd_hot_tail.h"
#include "modules/soak/amd/amd_window_verdict.h"
#include "modules/soak/kernels/own_gemm_kernels.h"
#include "modules/soak/amd/own_kernel_heater.h"
#include "modules/soak/soak_window_end.h"
#include "modules/common/plateau_detector.h"
#include "modules/common/evidence_text.h"
#include "modules/soak/soak_window_metrics.h"
#include "modules/common/telemetry_sampler.h"

namespace xk {
namespace rocm {

namespace {

constexpr double kSoakDefaultLegS = 15;
constexpr double kSoakWarmupS = 1.5;
constexpr double kSoakScaledCapFloorS = 8;  // a scaled adaptive window's least, the soak's own floor
constexpr int64_t kSoakWindowTickMs = 200;
constexpr int64_t kSoakIdleTickMs = 40;
constexpr double kSoakSamplePeriodMs = 100;

double envWholeSeconds(const char* name) {
  const char* v = checkEnv(name);
  return v == nullptr ? 0 : std::atoi(v);
}

void appendSoakClause(GpuModuleResult& r, const std::string& clause) {
  if (!r.evidence.empty()) r.evidence += "  ";
  r.evidence += clause;
}

void setSoakMetric(GpuModuleResult& r, uint16_t id, Measurement m) { setMetric(r, id, std::move(m)); }

enum class HeatMode { graphics, own, none };

// What the window did.
struct WindowOutcome {
  double plateau_s = -1;
};

bool legAskedToStop(const TestConfig& cfg) { return cfg.should_stop && cfg.should_stop(); }

// The soak clock through the hot leg's tail, which has no planned length: the leg's seconds so far,
// read as whole, every 200 ms until the tail ends.
class TailClock {
 public:
  TailClock(const TestConfig& cfg, double soak_t0) {
    if (!cfg.on_soak_clock) return;
    m_thread = std::thread([this, hook = cfg.on_soak_clock, soak_t0] {
      while (!m_done.load()) {
        const double s = monotonicSeconds() - soak_t0;
        hook(s, s);
        clock().sleepMs(kSoakWindowTickMs);
      }
    });
  }
  ~TailClock() {
    m_done.store(true);
    if (m_thread.joinable()) m_thread.join();
  }
  TailClock(const TailClock&) = delete;
  TailClock& operator=(const TailClock&) = delete;

 private:
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

// `soak_t0` is where the leg's soak_s_sum counts from; the soak clock reads the leg's seconds from
// it against the window's cap.
WindowOutcome runHeatWindow(const GpuContext& gpu, const TestConfig& cfg, const AmdSoakLeg& leg, double leg_s,
                            HeatMode mode, OwnKernelHeater* heater, std::atomic<uint64_t>& iterations,
                            GpuModuleResult& result, double soak_t0) {
  if (cfg.on_stress_label)
    cfg.on_stress_label(leg.read_alone ? "memory" : leg.cap_source == 1 ? "edge temp/power" : "hotspot temp");
  // A scaled leg holds the heat at least a scaled leg's least once the plateau fired, so that its
  // sampler's verdicts still have the readings of a whole scaled leg.
  const PlateauTimes times = plateauTimes(cfg.work_scale, kSoakScaledCapFloorS);
  PlateauDetector plateau(times.min_s, times.window_s, leg.cap_source == 1 ? 0.75 : 0.5);
  const double cap = soakWindowCapSeconds(leg.cap_source, leg_s, cfg.adaptive_plateau, cfg.work_scale);
  const double least = soakWindowMinSeconds(leg.cap_source);
  WindowOutcome out;
  const double w0 = monotonicSeconds();
  for (;;) {
    if (legAskedToStop(cfg)) break;
    if ((leg.burn_failed != nullptr && leg.burn_failed->load()) || (mode == HeatMode::own && heater->failed)) {
      raiseFlag(result, metric::heater_aborted_flag);
      break;
    }
    const double e = monotonicSeconds() - w0;
    if (cfg.on_soak_clock) cfg.on_soak_clock(w0 - soak_t0 + e, w0 - soak_t0 + std::max(cap, e));
    if (e >= cap) break;
    if (mode == HeatMode::graphics) iterations.fetch_add(1);
    if (out.plateau_s < 0 && !leg.read_alone && cfg.adaptive_plateau && gpu.telemetry != nullptr) {
      const Reading r = leg.cap_source == 1 ? gpu.telemetry->temperature() : gpu.telemetry->hotspotTemperature();
      if (r.state == ReadingState::collected && plateau.add(e, r.value)) out.plateau_s = e;
    }
    if (e >= least && out.plateau_s >= 0 && e - out.plateau_s >= times.hold_s) break;
    clock().sleepMs(kSoakWindowTickMs);
  }
  if (cfg.adaptive_plateau) {
    setSoakMetric(result, metric::soak_plateau_fired_flag, Measurement(out.plateau_s >= 0 ? 1.0 : 0.0));
    if (out.plateau_s >= 0) setSoakMetric(result, metric::soak_plateau_exit_s, Measurement(out.plateau_s));
  }
  if (mode == HeatMode::own) heater->snapshotWindow();
  return out;
}

void runIdle(const TestConfig& cfg, double leg_s, std::atomic<uint64_t>& iterations) {
  const double deadline = monotonicSeconds() + leg_s;
  while (monotonicSeconds() < deadline && !legAskedToStop(cfg)) {
    iterations.fetch_add(1);
    clock().sleepMs(kSoakIdleTickMs);
  }
}

// Mean-style metrics carry their sample count, the thermal state and the window.
void writeSamplerMetrics(const TelemetrySampler& s, bool plateau, double power_mean, const std::string& window,
                         GpuModuleResult& r) {
  auto mean = [&](double value, int64_t n, double sd) { return windowMeasurement(value, n, sd, plateau, window); };
  if (s.power_peak_w > 0) setSoakMetric(r, metric::power_w_peak, Measurement(s.power_peak_w));
  if (s.power_count > 0 && power_mean > 0)
    setSoakMetric(r, metric::power_w_mean,
        mean(power_mean, s.power_count, s.power_samples.size() >= 2 ? sampleStdDev(s.power_samples) : -1));
  const double edge_mean = s.edge_count > 0 ? s.edge_sum_c / s.edge_count : 0;
  const double hotspot_mean = s.hotspot_count > 0 ? s.hotspot_sum_c / s.hotspot_count : 0;
  const double memory_mean = s.memory_count > 0 ? s.memory_sum_c / s.memory_count : 0;
  if (edge_mean > 0) setSoakMetric(r, metric::edge_c_mean, mean(edge_mean, s.edge_count, -1));
  if (hotspot_mean > 0) setSoakMetric(r, metric::hotspot_c_mean, mean(hotspot_mean, s.hotspot_count, -1));
  if (memory_mean > 0) setSoakMetric(r, metric::memory_c_mean, mean(memory_mean, s.memory_count, -1));
  setSoakMetric(r, metric::sample_period_ms, Measurement(kSoakSamplePeriodMs));
  setSoakMetric(r, metric::warmup_cut_s, Measurement(kSoakWarmupS));
  if (s.power_limit_w > 0) setSoakMetric(r, metric::power_limit_w, Measurement(s.power_limit_w));
  if (s.power_limit_default_w > 0) setSoakMetric(r, metric::power_limit_default_w, Measurement(s.power_limit_default_w));
  if (s.power_limit_max_w > 0) setSoakMetric(r, metric::power_limit_max_w, Measurement(s.power_limit_max_w));
  if (power_mean > 0 && s.power_limit_w > 0)
    setSoakMetric(r, metric::power_pct_of_limit_mean, mean(power_mean / s.power_limit_w * 100, 0, -1));
  const double edge_peak = s.edge_peak_c > 0 ? s.edge_peak_c : s.die_peak_c;
  if (edge_peak > 0) setSoakMetric(r, metric::edge_c_peak, Measurement(edge_peak));
  if (s.hotspot_peak_c > 0) setSoakMetric(r, metric::hotspot_c_peak, Measurement(s.hotspot_peak_c));
  if (s.hotspot_peak_c > 0 && s.edge_at_hotspot_peak_known)
    setSoakMetric(r, metric::hotspot_edge_delta_c, Measurement(s.hotspot_peak_c - s.edge_at_hotspot_peak_c));
  if (s.memory_peak_c > 0) setSoakMetric(r, metric::memory_c_peak, Measurement(s.memory_peak_c));
  if (s.fan_rpm_peak) setSoakMetric(r, metric::fan_rpm_peak, Measurement(*s.fan_rpm_peak));
  if (s.fan_pct_peak) setSoakMetric(r, metric::fan_pct_peak, Measurement(*s.fan_pct_peak));
  if (s.fan_rpm_read_count != 0) setSoakMetric(r, metric::fan_rpm_read_count, Measurement(s.fan_rpm_read_count));
  if (s.fan_rpm_read_count > 1) setSoakMetric(r, metric::fan_rpm_slowest_peak, Measurement(s.fan_rpm_slowest_peak));
  if (s.edge_plateau_seen) setSoakMetric(r, metric::edge_c_plateau_s, Measurement(s.edge_plateau_s));
  if (s.hotspot_plateau_seen) setSoakMetric(r, metric::hotspot_c_plateau_s, Measurement(s.hotspot_plateau_s));
  if (s.core_mv_peak != 0) setSoakMetric(r, metric::core_voltage_mv_peak, Measurement(s.core_mv_peak));
  if (s.core_mv_floor != 0) setSoakMetric(r, metric::core_voltage_mv_floor, Measurement(s.core_mv_floor));
}

void writePowerSpread(const std::vector<double>& samples, GpuModuleResult& r) {
  if (samples.empty()) return;
  setSoakMetric(r, metric::power_w_median, Measurement(median(samples)));
  setSoakMetric(r, metric::power_w_floor, Measurement(*std::min_element(samples.begin(), samples.end())));
  if (samples.size() < 2) return;
  double sum = 0;
  for (double v : samples) sum += v;
  const double m = sum / static_cast<double>(samples.size());
  const double cv = m > 0 ? sampleStdDev(samples) / m : 0;
  if (cv > 0) setSoakMetric(r, metric::power_ratio_cv, Measurement(cv));
}

}  // namespace

double soakWindowCapSeconds(int32_t cap_source, double leg_s, bool adaptive_plateau, double work_scale) {
  const double env = envWholeSeconds(cap_source == 1 ? kAmdEdgeCapVariable : kAmdHotCapVariable);
  if (env > 0) return scaleRepetition(env, work_scale, kSoakScaledCapFloorS);
  if (!adaptive_plateau) return leg_s;
  return std::max(leg_s, scaleRepetition(soakRepetition("adaptive_window_s").value, work_scale, kSoakScaledCapFloorS));
}

double soakWindowMinSeconds(int32_t cap_source) {
  if (cap_source != 1) return 0;
  const double env = envWholeSeconds(kAmdEdgeMinVariable);
  return env < 1 ? 0 : env;
}

OwnKernelChoice ownHeaterKernelOf(GpuRuntime& rt, int device) {
  OwnKernelChoice choice;
  DeviceProperties props;
  if (rt.getDeviceProperties(&props, device) != gpu_status::kSuccess) {
    rt.getLastError();
    choice.reason = "the device's properties were refused, so no own kernel could be picked for it";
    return choice;
  }
  choice.arch = props.gcn_arch_name;
  choice.compute_units = props.multi_processor_count;
  const bool peaks = hasPeakKernels(rt);
  FuncAttributes attributes;
  const bool wmma = rt.funcGetAttributes(&attributes, own_gemm::kGemmWmmaF16Kernel) == gpu_status::kSuccess;
  rt.getLastError();
  choice.kernel = chooseOwnHeaterKernel(props.gcn_arch_name, wmma, peaks);
  if (choice.kernel.kind == 0) choice.reason = std::string("this build carries no own kernel for ") + props.gcn_arch_name;
  return choice;
}

GpuModuleResult amdSoakHeater(GpuRuntime& rt, const GpuContext& gpu, const TestConfig& cfg, const AmdSoakLeg& leg) {
  GpuModuleResult result;
  result.gpu_index = gpu.index;
  result.status = Status::Inconclusive;
  const int device = cudaOrdinal(gpu);
  if (rt.setDevice(device) != gpu_status::kSuccess) {
    rt.getLastError();
    result.failure = Error{FailureKind::cuda_error, "hipSetDevice failed"};
    return result;
  }
  const double leg_s = cfg.soak_seconds > 0 ? cfg.soak_seconds : kSoakDefaultLegS;
  std::atomic<uint64_t> iterations{0};
  TelemetrySampler sampler(gpu.telemetry, kSoakWarmupS, &iterations, std::clamp(0.2 * leg_s, 2.0, 6.0),
                           cfg.on_live_telemetry, leg.writer, gpu.index);
  const double t0 = monotonicSeconds();

  HeatMode mode = HeatMode::graphics;
  std::string no_kernel;
  OwnKernelHeater heater(rt);
  if (!leg.graphics_heats) {
    const OwnKernelChoice choice = ownHeaterKernelOf(rt, device);
    no_kernel = choice.reason;
    mode = choice.kernel.kind == 0 ? HeatMode::none : HeatMode::own;
    if (mode == HeatMode::own) {
      heater.start(choice.kernel, leg.gemm_n, leg.read_blocks, leg.read_alone, device, &iterations);
      setSoakMetric(result, metric::heater_own_kernels_flag, Measurement(1.0));
    }
  }
  WindowOutcome window;
  if (mode == HeatMode::none) {
    appendSoakClause(result, "no heater ran: " + no_kernel);
    runIdle(cfg, leg_s, iterations);
  } else {
    window = runHeatWindow(gpu, cfg, leg, leg_s, mode, &heater, iterations, result, t0);
  }
  const bool plateau = window.plateau_s >= 0;

  // After the operator's stop the leg ends with what it measured: a tail not yet begun does not run.
  HotTailOutcome tail;
  if (leg.hot_leg && !legAskedToStop(cfg)) {
    const TailClock ticking(cfg, t0);
    tail = runHotLegTail(rt, gpu, cfg, leg_s, iterations, sampler.die_now_c, leg.writer);
  }

  if (mode == HeatMode::own) {
    heater.stop();
    const std::string text = heater.failureText();
    if (!text.empty()) {
      raiseFlag(result, metric::heater_aborted_flag);
      appendSoakClause(result, "the own-kernel heater stopped: " + text);
    }
    if (leg.writer != nullptr)
      leg.writer->writeMark("own_heat", "GPU " + std::to_string(gpu.index) + ": " + (text.empty() ? heater.rateLine() : text),
                            -1);
  }
  const double soak_s = monotonicSeconds() - t0;
  if (cfg.on_soak_clock) cfg.on_soak_clock(soak_s, soak_s);
  setSoakMetric(result, metric::soak_s_sum, Measurement(soak_s));
  if (tail.rate_gbps > 0 && tail.rate_gbps <= 100000) {
    setSoakMetric(result, metric::vram_copy_gbps_mean, Measurement(tail.rate_gbps));
    setSoakMetric(result, metric::vram_read_gbps_best_of, Measurement(tail.rate_gbps));
  }

  sampler.stop();
  const double power_mean = sampler.power_count > 0 ? sampler.power_sum_w / sampler.power_count : 0;
  writeSamplerMetrics(sampler, plateau, power_mean, cfg.cap_source, result);
  const double duty = sampler.watched_s > 0 ? sampler.busy_s / sampler.watched_s : 1.0;

  SoakWindowSummary summary;
  summary.watched_s = sampler.watched_s;
  summary.soak_s = soak_s;
  summary.power_peak_w = sampler.power_peak_w;
  summary.power_mean_w = power_mean;
  summary.power_limit_w = sampler.power_limit_w;
  summary.power_limit_default_w = sampler.power_limit_default_w;
  summary.power_cap_frac = sampler.power_cap_frac;
  summary.die_peak_c = sampler.die_peak_c;
  summary.duty_frac = duty;
  summary.stall_count = sampler.stall_count;
  summary.verify_failures = tail.verify_ran ? tail.verify_failures : 0;
  summary.max_power = cfg.max_power;
  summary.hot_leg = leg.hot_leg;
  summary.verify_ran = tail.verify_ran;
  summary.verify_note = tail.verify_note;
  summary.stopped = legAskedToStop(cfg);
  const SoakWindowVerdict verdict = judgeSoakWindow(summary);

  if (verdict.cap_differs) setSoakMetric(result, metric::power_cap_of_default_frac, Measurement(verdict.cap_of_default_frac));
  if (verdict.cap_below_verdict) setSoakMetric(result, metric::power_cap_below_verdict_flag, Measurement(1.0));
  setSoakMetric(result, metric::verify_threads_failed_count, Measurement(static_cast<double>(summary.verify_failures)));
  if (cfg.max_power) {
    setSoakMetric(result, metric::verify_skipped_flag, Measurement(1.0));
  } else if (tail.verify_ran) {
    setSoakMetric(result, metric::verify_device_wide_flag, Measurement(1.0));
    if (tail.die_at_verify_c > 0) setSoakMetric(result, metric::verify_start_die_c, Measurement(tail.die_at_verify_c));
  }
  if (verdict.hot_over_throttle_proxy) raiseFlag(result, metric::hotspot_over_throttle_proxy_flag);
  setSoakMetric(result, metric::soak_duty_cycle_frac, Measurement(duty));
  if (sampler.stall_count > 0) {
    setSoakMetric(result, metric::soak_stall_count, Measurement(sampler.stall_count));
    setSoakMetric(result, metric::soak_longest_stall_s_peak, Measurement(sampler.longest_stall_s));
  }
  if (verdict.power_reading_suspect) {
    setSoakMetric(result, metric::telemetry_sane_flag, Measurement(0.0));
    setSoakMetric(result, metric::power_reading_suspect_flag, Measurement(1.0));
  }
  writePowerSpread(sampler.power_samples, result);
  if (verdict.power_collapse) setSoakMetric(result, metric::power_collapse_flag, Measurement(1.0));
  if (verdict.window_under_powered) setSoakMetric(result, metric::window_under_powered_flag, Measurement(1.0));
  if (verdict.stress_incomplete) setSoakMetric(result, metric::stress_incomplete_flag, Measurement(1.0));
  result.status = verdict.status;
  if (verdict.failure) result.failure = verdict.failure;
  return result;
}

}  // namespace rocm
}  // namespace xk
