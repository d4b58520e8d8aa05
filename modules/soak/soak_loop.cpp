#include "modules/soak/soak_loop.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/check_environment.h"
#include "core/clock.h"
#include "core/work_scale.h"
#include "hal/runtime/card_runtime.h"
#include "hal/runtime/gpu_runtime.h"
#include "hal/telemetry/live_sample.h"
#include "modules/soak/hot_codec_thread.h"
#include "modules/soak/hot_window_status.h"
#include "modules/soak/soak_window_end.h"
#include "modules/soak/soak_injectors.h"
#include "modules/soak/soak_loop_heaters.h"
#include "modules/soak/soak_loop_sample.h"
#include "modules/common/evidence_text.h"
#include "modules/soak/soak_window_metrics.h"
#include "modules/soak/window_load.h"
#include "modules/xid_judgement.h"

namespace xk {

namespace {

constexpr int64_t kSampleEveryNs = 200'000'000;
constexpr int64_t kVerifyEveryNs = 1'000'000'000;
// A scaled window's hot tail lasts at least this many full passes of the hot SM verify, so every
// SM is reached twice and the coverage verdict is computed on data; its codec tail at least one
// round trip. Those passes are the scaled tail's whole verify: while the window then waits for the
// exact FP16 check beside the heater, the heaters go on and the verify does not, as the scale leaves
// out the tail's other repetitions (a pass is the host emulating every thread of every SM).
constexpr int32_t kScaledTailVerifyPasses = 2;
constexpr uint32_t kScaledCodecRoundTrips = 1;

std::string printed(const char* format, auto... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// Runs its action on every way out of the loop once the stop injector was parsed.
struct OnExit {
  std::function<void()> action;
  ~OnExit() {
    if (action) action();
  }
};

// The pass loop's state of one window.
struct WindowPasses {
  const GpuContext& card;
  const TestConfig& cfg;
  TelemetryWriter* writer;
  SoakLoopHeaters& h;
  SoakWindowStats& stats;
  std::set<int32_t>& xids;
  SoakWindowEnd end;
  SoakWindowDetectors detectors;
  GraphicsTopUp top_up;
  HotCheckWait wait;
  PowerTrend trend;
  double score_from_s = 2;
  int64_t t0 = 0;
  int32_t iterations = 0;
  uint64_t mma_launches = 0;
  double last_mma_refill_s = 0;
  uint64_t hbm_bytes = 0;
  uint64_t copy_bytes_moved = 0;
  bool hot_open = false;
  int32_t tail_verify_passes = 0;  // full passes of the hot SM verify queued since the hot tail opened
  bool codec_running = false;
  bool sampled = false;
  int64_t last_sample_ns = 0;
  double last_module_s = -1;

  bool writerOpen() const { return writer != nullptr && writer->isOpen(); }
  void mark(const std::string& kind, const std::string& name, int32_t gpu) {
    if (writerOpen()) writer->writeMark(kind, name, gpu);
  }

  // A sample at `t` seconds into the window, the instant `at_ns` its turn was decided.
  void sample(double t, int64_t at_ns) {
    last_sample_ns = at_ns;
    sampled = true;
    const LiveSample s = readLiveSample(card.telemetry);
    if (cfg.on_live_telemetry) cfg.on_live_telemetry(LiveTelemetry(s));
    if (cfg.hot_check_start) trend.add(t, s.has_edge, s.edge_c, s.has_power, s.power_w, s.enforced_limit_w);
    const bool scored = t >= 2 && !codec_running && !hot_open;
    // Xids raised during the window, each marked once.
    const std::set<int32_t> before = xids;
    std::vector<int32_t> fresh;
    collectXidCodes(card.telemetry, xids, &fresh);
    std::set<int32_t> marked;
    for (int32_t code : fresh)
      if (before.count(code) == 0 && marked.insert(code).second) mark("xid", std::to_string(code), card.index);
    PlateauReadings r;
    r.edge_read = s.has_edge, r.edge_c = s.edge_c;
    r.hotspot_read = s.has_hotspot, r.hotspot_c = s.hotspot_c;
    r.memory_read = s.has_memory_temp, r.memory_c = s.memory_c;
    r.power_read = s.has_power, r.power_w = s.power_w, r.enforced_limit_w = s.enforced_limit_w;
    detectors.addSample(t, r, end);
    accumulateSoakSample(stats, t, s, scored);
    if (top_up.addSample(t, s.has_power, s.power_w, s.enforced_limit_w) && h.heat_buf.get() != nullptr) {
      h.fp32_runs = true;
      stats.headroom_autofill = true;
    }
    if (card.telemetry != nullptr && (last_module_s < 0 || t - last_module_s >= 1)) {
      last_module_s = t;
      stats.module_power.add(card.telemetry->modulePower(), scored);
    }
    // The watch counts what reached the card: a sample whose readings show no load is idle time,
    // whatever the heaters were given.
    const bool power_held = (!(stats.power_w_peak >= 25 && s.has_power) || s.power_w >= 0.4 * stats.power_w_peak) &&
                            !sampleShowsNoLoad(s.has_gpu_pct, s.gpu_pct, s.has_power, s.power_w, stats.power_limit_w);
    HeaterProgress p;
    p.fp32_launches = iterations;
    p.memory_heater = h.hbm_runs;
    p.memory_bytes = static_cast<double>(hbm_bytes);
    if (h.mma_runs) {
      p.tensor_heater = true;
      p.tensor_started = mma_launches > 0;
      p.tensor_refills = static_cast<double>(mma_launches);
      p.counters = 1;
      p.counter[0] = static_cast<double>(mma_launches);
      p.counter_time_s[0] = last_mma_refill_s;
    }
    p.codec_pause = codec_running;
    stats.activity.addSample(t, t >= score_from_s && !hot_open && !codec_running, power_held, p);
    if (writerOpen()) writer->writeSample(card.index, t, soakTraceSample(s, iterations));
  }
};

}  // namespace

Result<GpuModuleResult> runSoakLoop(const GpuContext& card, const TestConfig& cfg, TelemetryWriter* writer,
                                    std::set<int32_t>* xid_set) {
  GpuRuntime& rt = runtimeOf(card, Vendor::NVIDIA);
  GpuModuleResult result;
  result.gpu_index = card.index;
  result.status = Status::Inconclusive;
  const int32_t gpu = card.index;
  const int32_t ordinal = card.runtime_index >= 0 ? card.runtime_index : card.index;
  int st = rt.setDevice(ordinal);
  if (st != 0) return soakCallFailed(rt, "cudaSetDevice(cudaOrdinal(gpu))", st);
  int sm_count = 0;
  st = rt.deviceGetAttribute(&sm_count, DeviceAttr::MultiProcessorCount, ordinal);
  if (st != 0)
    return soakCallFailed(rt, "cudaDeviceGetAttribute(&sm_count, cudaDevAttrMultiProcessorCount, cudaOrdinal(gpu))", st);
  if (sm_count <= 0) return makeError(FailureKind::driver_error, "could not read multiprocessor count");

  SoakLoopHeaters h(rt);
  h.sm_count = sm_count;
  if (Result<Unit> r = h.setUp(card, ordinal, cfg, writer); !r) return std::move(r).error();

  // Window state.
  std::set<int32_t> own_xids;
  std::set<int32_t>& xids = xid_set != nullptr ? *xid_set : own_xids;
  SoakWindowStats stats;
  collectXidCodes(card.telemetry, xids, nullptr);
  if (card.telemetry != nullptr) {
    const TemperatureThresholds th = card.telemetry->temperatureThresholds();
    if (th.state == ReadingState::collected) {
      stats.slowdown_c = th.slowdown_c;
      stats.shutdown_c = th.shutdown_c;
      stats.shutdown_state = th.shutdown_state;
      stats.thresholds_read = true;
    }
    const PowerReading p = card.telemetry->power();
    if (p.default_limit_state == ReadingState::collected) stats.power_limit_default_w = p.default_limit_w;
    if (p.max_limit_state == ReadingState::collected) stats.power_limit_max_w = p.max_limit_w;
  }
  if (Result<Unit> r = h.armVerify(); !r) return std::move(r).error();
  const int32_t depth = cfg.heat_refill_depth;

  // Timeline. On a simulated machine the tails are the machine's share of a real card's (the soak
  // window's rows of core/work_scale.h); their floors are counted on the card below.
  const double soak_s = cfg.soak_seconds;
  const double scale = cfg.work_scale;
  const bool scaled = scale > 0 && scale < 1;
  const double codec_tail_s = scaleRepetition(hotCodecTailSeconds(cfg.soak_seconds, cfg.max_power, cfg.skip_settle), scale);
  const double real_hot_base_s = hotCheckBaseSeconds(cfg.load_auto, cfg.max_power, soak_s, sm_count);
  const double hot_tail_s =
      hotCheckTailSeconds(scaleRepetition(real_hot_base_s, scale), cfg.hot_check_short_s, soak_s);
  WindowPasses w{card,
                 cfg,
                 writer,
                 h,
                 stats,
                 xids,
                 SoakWindowEnd::planned(soak_s, codec_tail_s, hot_tail_s),
                 SoakWindowDetectors(cfg.plateau_axis, cfg.gfx_temp_hotspot && !cfg.max_power,
                                     plateauTimes(scale, std::max(codec_tail_s, hot_tail_s))),
                 GraphicsTopUp(h.heat_buf.get() != nullptr && !h.fp32_runs && h.roles.graphics_alone &&
                                   !cfg.gfx_temp_hotspot,
                               soak_s),
                 HotCheckWait{},
                 PowerTrend{}};
  w.wait.gap_s = scaleRepetition(soakRepetition("hot_check_gap_s").value, scale);
  w.score_from_s = std::clamp(soak_s * 0.2, 2.0, 6.0);
  const bool show_load = showLoadRequested();
  if (show_load) std::fputs(w.detectors.armedLine(cfg.soak_seconds).c_str(), stderr);
  const std::string& window_name = cfg.cap_source;
  w.t0 = clock().nowNs();
  int64_t last_verify_ns = w.t0;
  const char* stop_value = checkEnv("XK_SOAK_STOP_INJECT");
  const SoakStopInject stop = parseSoakStopInject(stop_value);
  const bool armed_here = stop.namesWindow(window_name);
  if (!stop.window.empty() && !armed_here && !window_name.empty())
    std::fputs(stopInjectOtherWindowLine(stop, gpu, window_name).c_str(), stderr);

  CodecLoadResult codec_result;
  std::atomic<uint8_t> codec_stop{0};
  std::thread codec;
  OnExit on_exit{[&] {
    if (codec.joinable()) stopHotCodecThread(codec, codec_stop);
    if (cfg.hot_check_stop) cfg.hot_check_stop(gpu);
  }};

  double t = 0, t_prev = 0;
  bool stop_seen = false;
  bool operator_stop = false;
  while (soak_s > 0) {
    if (cfg.should_stop && cfg.should_stop()) {
      operator_stop = true;
      break;
    }
    const int64_t now = clock().nowNs();
    const bool stopping = armed_here && !w.codec_running && stop.activeAt(t_prev);
    const SoakStops stops{stopping && stop.stop_gemm, stopping && stop.stop_hbm, stopping && stop.stop_others};
    if (!stop_seen && h.stopWithholds(stops)) {
      stop_seen = true;
      w.mark("stop_injected", "GPU " + std::to_string(gpu) + ": " + (stop_value != nullptr ? stop_value : ""), -1);
    }
    const bool tail_verify_spent = scaled && hot_tail_s > 0 && w.tail_verify_passes >= kScaledTailVerifyPasses;
    const bool verify_due = !cfg.max_power && (hot_tail_s <= 0 || w.hot_open) && !tail_verify_spent &&
                            (!h.asyncHeaterRuns() || now - last_verify_ns >= kVerifyEveryNs);
    if ((verify_due || h.fp32_runs) && h.idle(nullptr)) {
      w.iterations += h.refillDefault(cfg, depth, verify_due, w.codec_running, stops.others);
      if (verify_due) last_verify_ns = now;
      if (verify_due && w.hot_open) w.tail_verify_passes += depth;
    }
    if (!w.codec_running && h.refillOthers(cfg, depth, stops, w.hbm_bytes, w.copy_bytes_moved)) {
      w.last_mma_refill_s = static_cast<double>(clock().nowNs() - w.t0) / 1e9;
      w.mma_launches += kTensorRefillLaunches;
    }
    st = rt.getLastError();
    if (st != 0) return soakCallFailed(rt, "cudaGetLastError()", st);
    clock().sleepMs(1);
    t = static_cast<double>(clock().nowNs() - w.t0) / 1e9;
    // The hot tail opens for the exact FP16 check beside the heater.
    if (hot_tail_s > 0 && !w.hot_open && t >= w.end.hot_open_s) {
      w.hot_open = true;
      if (cfg.hot_check_start) {
        // Less than half a second either side of the window's end reads "at its end", never "-0 s".
        const double left = w.end.window_end_s - t;
        const std::string end = left >= 0.5    ? printed("%.0f s before its end", left)
                                : left > -0.5 ? std::string("at its end")
                                              : printed("%.0f s after its end", -left);
        const std::string text =
            printed("%.0f s into the window, %s%s", t, end.c_str(), w.detectors.plateau_fired ? ", after the plateau" : "");
        cfg.hot_check_start(gpu, text, w.trend.summarize(t));
        if (cfg.hot_check_running && cfg.hot_check_running(gpu))
          w.mark("hot_exact_open", "GPU " + std::to_string(gpu) + ": " + text, -1);
      }
    }
    if (w.hot_open && cfg.hot_check_running)
      w.wait.onPass(t, cfg.hot_check_running(gpu), w.codec_running, cfg.hot_check_long_s, w.end);
    if (w.end.codec_tail_s > 0 && !w.codec_running && t >= w.end.codec_start_s) {
      w.codec_running = true;
      codec = startHotCodecLoad(&codec_result, card, &codec_stop, scaled ? kScaledCodecRoundTrips : 0);
    }
    // A sample's time is the instant its turn is decided, however long this pass took since `t`
    // was read: samples stand 200 ms of the card's time apart, never less. The pass's own decisions
    // (the window's end, which the wait for the exact check moved on from `t`) keep `t`.
    const int64_t sample_ns = clock().nowNs();
    if (!w.sampled || sample_ns - w.last_sample_ns >= kSampleEveryNs) {
      w.sample(static_cast<double>(sample_ns - w.t0) / 1e9, sample_ns);
      // A window past its planned end (a scaled tail's verify floor) reads as whole, never beyond.
      if (cfg.on_soak_clock) cfg.on_soak_clock(t, std::max(w.end.window_end_s, t));
    }
    t_prev = t;
    // A scaled hot tail ends no sooner than its verify passes, and no later than a real card's tail.
    const bool verify_floor_pending = scaled && hot_tail_s > 0 && w.hot_open &&
                                      w.tail_verify_passes < kScaledTailVerifyPasses &&
                                      t < w.end.window_end_s + real_hot_base_s;
    if (w.end.window_end_s <= t && !verify_floor_pending) break;
  }

  // The window's end.
  if (cfg.on_soak_clock) cfg.on_soak_clock(t, t);
  if (codec.joinable()) stopHotCodecThread(codec, codec_stop);
  if (cfg.hot_check_stop) cfg.hot_check_stop(gpu);
  if (Result<Unit> r = h.synchronize(); !r) return std::move(r).error();
  std::vector<uint32_t> host_exec(h.sm_slots, 0), host_fail(h.sm_slots, 0);
  st = rt.memcpy(host_exec.data(), h.exec.get(), h.sm_slots * sizeof(uint32_t), CopyKind::DeviceToHost);
  if (st != 0)
    return soakCallFailed(
        rt, "cudaMemcpy(host_exec.data(), exec.get(), sm_slots * sizeof(unsigned int), cudaMemcpyDeviceToHost)", st);
  st = rt.memcpy(host_fail.data(), h.fail.get(), h.sm_slots * sizeof(uint32_t), CopyKind::DeviceToHost);
  if (st != 0)
    return soakCallFailed(
        rt, "cudaMemcpy(host_fail.data(), fail.get(), sm_slots * sizeof(unsigned int), cudaMemcpyDeviceToHost)", st);
  const int32_t covered = static_cast<int32_t>(std::count_if(host_exec.begin(), host_exec.end(), [](uint32_t v) { return v != 0; }));
  uint64_t failed_threads = 0;
  for (uint32_t v : host_fail) failed_threads += v;
  uint32_t verify_hits_n = 0;
  if (h.verify_armed) {
    st = rt.memcpy(&verify_hits_n, h.verify_hits.get(), sizeof verify_hits_n, CopyKind::DeviceToHost);
    if (st != 0)
      return soakCallFailed(
          rt, "cudaMemcpy(&verify_hits_n, verify_hits.get(), sizeof(unsigned int), cudaMemcpyDeviceToHost)", st);
  }
  const std::string vram_text =
      runHotVramCheck(rt, h.hot_region_made, h.hot_region.get(), h.hot_counters.get(), result, window_name);
  collectXidCodes(card.telemetry, xids, nullptr);

  stats.compute_units = sm_count;
  stats.host_copy_bytes = w.copy_bytes_moved;
  stats.host_copy_ran = h.copy_runs;
  stats.vram_traffic_bytes = w.hbm_bytes;
  stats.memory_heater_ran = h.hbm_runs;
  stats.heater_grade_hbm = h.hbm;
  stats.graphics_only = h.roles.graphics_alone;
  stats.memory_shed = h.roles.memory_shed;
  stats.fp32_work_per_launch = h.fp32_work;
  stats.fp32_heater_ran = h.fp32_runs;
  stats.heater_iterations = w.iterations;
  stats.verify_threads_failed = failed_threads;
  stats.verify_units_covered = covered;
  stats.soak_s = t;
  stats.verify_tail_s = hot_tail_s;
  stats.plateau_fired = w.detectors.plateau_fired;
  stats.plateau_exit_s = w.detectors.plateau_at_s;
  stats.edge_plateau_seen = w.detectors.edge_reached;
  stats.edge_plateau_s = w.detectors.edge_reached ? w.detectors.edge_reached_s : 0;
  stats.hotspot_plateau_seen = w.detectors.hotspot_reached;
  stats.hotspot_plateau_s = w.detectors.hotspot_reached ? w.detectors.hotspot_reached_s : 0;
  stats.recipe_bail_fired = w.detectors.recipe_bailed;
  stats.stall_injected = stop_seen;
  stats.verify_injected = verify_hits_n;
  stats.vram_verify_injected = !vram_text.empty();
  stats.mma_ran = h.mma_runs;
  stats.mma_recipe_code = h.mma_runs ? h.mma.recipe.id : 0;
  stats.mma_work_tflop = static_cast<double>(w.mma_launches) * h.mma.tflop_per_launch;
  stats.hot_codec = codec_result;
  stats.xids = xids;

  // The injectors' lines when they could not act.
  if (h.verify_inject.index >= 0 && verify_hits_n == 0)
    std::fputs(verifyInjectMissLine(h.verify_inject.index, gpu, h.sm_slots).c_str(), stderr);
  if (armed_here && !stop_seen) std::fputs(stopInjectNeverLine(gpu).c_str(), stderr);

  const SoakWindowVerdict verdict = writeSoakWindowMetrics(cfg, stats, result);
  if (show_load && stats.activity.scored_s > 0)
    std::fputs(stats.activity.stallLine(gpu, window_name, h.mma_runs ? h.mma.recipe.id : -1).c_str(), stderr);

  HotVerifySummary summary;
  summary.verify_ran = !cfg.max_power;
  summary.compute_units = sm_count;
  summary.covered_units = covered;
  summary.failed_threads = failed_threads;
  summary.throttled_thermal = verdict.throttled_thermal;
  summary.stress_incomplete = verdict.stress_incomplete;
  summary.critical_xids = verdict.critical_xids;
  summary.window = window_name;
  summary.stopped = operator_stop;
  WindowStatus status = judgeHotVerifyCoverage(summary);
  result.status = status.status;
  if (status.error) result.failure = *status.error;

  // A result obtained under a deliberately injected fault opens with the injectors' own texts.
  std::string self_test;
  if (stop_seen) appendClause(self_test, stopInjectClause(stop, window_name));
  if (!vram_text.empty()) appendClause(self_test, vram_text);
  if (verify_hits_n > 0)
    appendClause(self_test, verifyInjectClause(verify_hits_n, h.verify_inject.index, h.verify_inject.mask, window_name));
  if (!self_test.empty()) {
    if (!result.evidence.empty()) appendClause(self_test, result.evidence);
    result.evidence = std::move(self_test);
  }
  if (const std::string failing = hotVerifyFailureText(host_fail); !failing.empty())
    appendClause(result.evidence, failing);
  if (w.wait.end_before_wait_s >= 0)
    appendClause(result.evidence,
                 printed("the window's end waited %.0f s past its plan for the exact FP16 check beside the heater, the "
                         "heater heating%s",
                         std::max(t - w.wait.end_before_wait_s, 0.0),
                         w.wait.wait_capped ? "; the check was still busy at the wait's cap, so the window ended there, "
                                              "without its codec tail"
                                            : ""));
  return result;
}

}  // namespace xk
