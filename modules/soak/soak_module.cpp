/*
 * Runs the soak step on a set of cards and judges the result. Baseline memory and violation
 * readings come first, then short probe runs settle the graphics load and the tensor recipe by
 * rewriting a local copy of the configuration, and the window plan is made from that copy. The
 * optional memory and power windows run before the main one and share a context with it. Their
 * results are then merged into the main window's per-card results, which carry the final status,
 * so the order of these stages matters throughout.
 */
#include "modules/soak/soak_module.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "core/check_environment.h"
#include "core/clock.h"
#include "core/metric_ids.h"
#include "core/program_path.h"
#include "hal/runtime/card_runtime.h"
#include "hal/runtime/gpu_runtime.h"
#include "hal/telemetry/telemetry_writer.h"
#include "modules/graphics/gfx_burn.h"
#include "modules/soak/graphics_child.h"
#include "modules/soak/probe_soaks.h"
#include "modules/soak/soak_card_verdicts.h"
#include "modules/soak/soak_notes.h"
#include "modules/common/evidence_text.h"
#include "modules/soak/soak_trace_header.h"
#include "modules/soak/soak_window_merge.h"
#include "modules/soak/soak_window_plan.h"
#include "modules/soak/soak_window_runner.h"
#include "modules/xid_judgement.h"
#include "modules/step_specs.h"

namespace xk {
namespace cuda {

namespace {

// The test in `noteVramAtStart` writes this half as `total / 2`, so a change here needs one there
// as well.
constexpr double kVramAtStartFraction = 0.5;
constexpr int32_t kProbedSoakS = 30;  // a shorter soak runs no probe soak

struct VramAtStart {
  bool present = false;
  uint64_t total = 0, free = 0;
};

// `present` stays false without telemetry, on a failed read, or when the free bytes are unknown;
// callers test it before using the numbers.
VramAtStart readVramAtStart(const GpuContext& card) {
  VramAtStart v;
  if (card.telemetry == nullptr) return v;
  Result<MemoryInfo> m = card.telemetry->memory();
  if (m && m->free_bytes.has_value()) {
    v.present = true;
    v.total = m->total_bytes;
    v.free = *m->free_bytes;
  }
  return v;
}

void noteVramAtStart(const TestConfig& config, const std::vector<GpuContext>& cards,
                     const std::vector<VramAtStart>& vram) {
  if (!config.on_phase) return;
  for (size_t i = 0; i < cards.size(); ++i) {
    // Strictly below half: with 24 GiB in total, 11 GiB free is noted and 12 GiB is not.
    if (!vram[i].present || !(vram[i].free < vram[i].total / 2)) continue;
    std::string text = vramAtStartNote(vram[i].free, vram[i].total, kVramAtStartFraction);
    if (cards.size() > 1) text = "GPU " + std::to_string(cards[i].index) + ": " + text;
    config.on_phase("at start", 1, text);
  }
}

// Without telemetry this is a default value, and its state is checked before any difference is
// taken at the end of the step.
ViolationTimes readViolations(const GpuContext& card) {
  return card.telemetry == nullptr ? ViolationTimes{} : card.telemetry->violationTimes();
}

// The first card stands for all of them in planning. A compute capability of "12.0" parses to
// major 12, minor 0; text that does not parse leaves the defaults. The power limit is taken only
// when both the reading and its limit were collected.
SoakPlanCard planCardOf(const std::vector<GpuContext>& cards) {
  SoakPlanCard first;
  if (cards.empty()) return first;
  const GpuContext& card = cards.front();
  first.present = true;
  first.hbm = hasHbmMemory(card);
  std::sscanf(card.props.compute_capability.c_str(), "%d.%d", &first.major, &first.minor);
  if (card.telemetry != nullptr) {
    const PowerReading p = card.telemetry->power();
    if (p.state == ReadingState::collected && p.enforced_limit_state == ReadingState::collected)
      first.enforced_limit_w = p.enforced_limit_w;
  }
  return first;
}

// True when a memory heater is on and no compute or graphics load is. Graphics comes in as an
// argument because the caller also requires a card for it.
bool memoryOnlyLoad(const TestConfig& c, bool graphics) {
  return (c.load_hbm || c.load_mma_mem) && !(c.load_gemm || c.load_mma || c.load_compute || c.load_tensor ||
                                             c.load_tensor_fp8 || c.load_fp64 || graphics);
}

// Stores the power window's metrics in the main result under their own ids, so its mean power, for
// example, does not overwrite the main window's. The side-window merge follows the copies.
void copyPowerWindow(GpuModuleResult& main, const GpuModuleResult& power) {
  const struct {
    uint16_t from, to;
  } copies[] = {
      {metric::soak_s_sum, metric::power_window_s},
      {metric::power_w_mean, metric::power_window_power_w_mean},
      {metric::power_w_peak, metric::power_window_power_w_peak},
      {metric::power_pct_of_limit_mean, metric::power_window_power_pct_of_limit},
      {metric::edge_c_peak, metric::power_window_edge_c_peak},
      {metric::hotspot_c_peak, metric::power_window_hotspot_c_peak},
      {metric::power_w_median, metric::power_window_power_w_median},
      {metric::power_w_floor, metric::power_window_power_w_floor},
      {metric::power_ratio_cv, metric::power_window_power_ratio_cv},
      {metric::heater_fp32_work_tflop, metric::power_window_fp32_work_tflop},
  };
  for (const auto& c : copies) copyMetricAs(main, power, c.from, c.to);
  mergeSideWindow(main, power);
}

bool stopAsked(const TestConfig& config) { return config.should_stop && config.should_stop(); }

// A window's soak clock as the step's: the seconds of the windows before it (`done_s`) and the
// planned seconds of those after it (`later_s`) around the window's own.
TestConfig onStepClock(TestConfig window, const TestConfig& step, double done_s, double later_s) {
  if (!step.on_soak_clock) return window;
  // The step's hook is captured by value, so the returned configuration does not depend on the
  // lifetime of `step`. With 60 s done, 300 s later and a window of 120 s, 30 s into the window
  // reports 90 of 480.
  window.on_soak_clock = [hook = step.on_soak_clock, done_s, later_s](double elapsed_s, double planned_s) {
    hook(done_s + elapsed_s, done_s + planned_s + later_s);
  };
  return window;
}

// Measured rather than planned seconds, so a window that ended early moves the step clock only by
// what it ran. No card or no metric counts as 0.
double firstCardSeconds(const std::vector<GpuModuleResult>& window) {
  return window.empty() ? 0 : metricOr(window.front(), metric::soak_s_sum, 0);
}

void warnForcedRecipe(const SoakPlanEnv& env) {
  if (env.gfx_force_recipe == nullptr || *env.gfx_force_recipe == '\0') return;
  std::fprintf(stderr,
               "soak: XK_GFX_FORCE_RECIPE=%s -- the gfx recipe was SELECTED by hand, not by the die. This is a "
               "MEASUREMENT run and its heat numbers must not be read as this card's product behaviour.\n",
               env.gfx_force_recipe);
}

}  // namespace

// The rules are tried in order and the first match decides; `probe` means the caller must measure
// before it knows.
WindowGraphics plansWindowGraphics(const TestConfig& config, const std::vector<GpuContext>& cards,
                                   bool (*available)(uint32_t vendor_id)) {
  const auto as = [](bool on) { return on ? WindowGraphics::on : WindowGraphics::off; };
  // Without automatic loads, without a card, or on HBM memory, the configured graphics setting is
  // kept as it is.
  if (!config.load_auto || cards.empty() || hasHbmMemory(cards.front())) return as(config.load_gfx);
  // Availability matters only when graphics runs in this process; the subprocess setting skips the
  // check.
  if (!config.gfx_subprocess && !available(pciVendorOf(cards.front()))) return WindowGraphics::off;
  if (config.load_probe == 1 || config.load_probe == -1) return WindowGraphics::on;
  if (config.load_probe == 2) return WindowGraphics::off;
  // A soak of exactly 30 s is probed; at 29 s graphics is switched on unmeasured.
  return config.soak_seconds < kProbedSoakS ? WindowGraphics::on : WindowGraphics::probe;
}

// Answers the two recipes to compare, or nothing when the choice is already made or the soak is
// too short. It reads `load_gfx`, so it must be asked after the graphics decision has been stored.
std::optional<DieProbeCandidates> plansDieProbe(const TestConfig& config, const std::vector<GpuContext>& cards,
                                                const char* mma_recipe_env) {
  if (cards.empty() || !config.load_auto || !config.load_gemm || config.load_gfx || config.mma_select == 2 ||
      hasHbmMemory(cards.front()) || config.soak_seconds < kProbedSoakS || config.load_probe == -1 ||
      (mma_recipe_env != nullptr && *mma_recipe_env != '\0'))
    return std::nullopt;
  const SoakPlanCard first = planCardOf(cards);
  // Capability 12.0 compares recipes 10 and 20, while 7.5 and later minors of 7 compare 37 and 42.
  // The last field tells `dieProbeChoice` whether the second is preferred.
  if (first.major == 12 && first.minor == 0) return DieProbeCandidates{10, 20, true};
  if (first.major == 7 && first.minor >= 5) return DieProbeCandidates{37, 42, false};
  return std::nullopt;
}

ModuleResult runNvidiaSoak(const TestConfig& cfg, const std::vector<GpuContext>& cards, const HotCheckMakers& makers,
                           const std::string& gfx_program) {
  TestConfig config = cfg;
  ModuleResult result;
  result.module = burninStep().name;

  std::vector<VramAtStart> vram;
  // Read before any probe or window starts, so the free memory does not include this step's own
  // heaters.
  for (const GpuContext& card : cards) vram.push_back(readVramAtStart(card));
  noteVramAtStart(config, cards, vram);

  SoakHotChecks hot_checks = prepareSoakHotChecks(config, cards, makers);

  std::vector<ViolationTimes> violations_at_start;
  // The starting point for the violation fractions at the end; it is taken before the probes, so
  // their time is covered too.
  for (const GpuContext& card : cards) violations_at_start.push_back(readViolations(card));

  TelemetryWriter writer(config.telemetry_path, config.run_id);
  writer.writeHeader(soakTraceHeader(cards, burninStep().name));

  const char* subprocess = checkEnv("XK_GFX_SUBPROCESS");
  // Only the first character is tested. Any other value leaves the configured setting alone rather
  // than turning it off.
  if (subprocess != nullptr && subprocess[0] == '1') config.gfx_subprocess = true;
  std::set<int32_t> probe_xids;  // the Xids the probe soaks saw, judged on the first card
  switch (plansWindowGraphics(config, cards, vulkanGraphicsAvailable)) {
    case WindowGraphics::off: config.load_gfx = false; break;
    case WindowGraphics::on: config.load_gfx = true; break;
    case WindowGraphics::probe: {
      // Stopped before the probe: no graphics load is weighed, and none runs.
      if (stopAsked(config)) {
        config.load_gfx = false;
        break;
      }
      const GraphicsProbe probe = runGraphicsProbe(cards.front(), config, &probe_xids, gfx_program);
      config.load_gfx = probe.graphics;
      config.probe_graphics_w = probe.graphics_w;
      config.probe_shed_w = probe.shed_w;
      config.probe_ran = true;
      break;
    }
  }
  const bool graphics = config.load_gfx && !cards.empty();

  if (const std::optional<DieProbeCandidates> candidates = plansDieProbe(config, cards, checkEnv("XK_MMA_RECIPE"));
      candidates && !stopAsked(config)) {
    const DieProbe probe = runDieProbe(cards.front(), config, *candidates, &probe_xids);
    // An unmeasured probe leaves the configured recipe untouched.
    if (probe.measured) {
      config.mma_recipe = dieProbeChoice(candidates->first, candidates->second, candidates->second_preferred,
                                         probe.first_w, probe.second_w);
      const int slot = candidates->first == 37 ? 2 : 0;  // die_probe_w holds recipes 10, 20, 37, 42
      config.die_probe_w[slot] = probe.first_w;
      config.die_probe_w[slot + 1] = probe.second_w;
    }
  }

  const SoakPlanEnv env = soakPlanEnvironment();
  // Planned only now because the probes may have changed the graphics load and the recipe.
  const SoakWindowPlan plan = planSoakWindows(config, planCardOf(cards), env);
  warnForcedRecipe(env);

  // One context serves all the windows. It holds pointers to locals of this function, and its
  // heater seconds are read below before the main window starts.
  SoakWindowContext ctx;
  ctx.config = &config;
  ctx.writer = &writer;
  ctx.gpus = &cards;
  ctx.gfx_program = gfx_program;
  std::vector<GpuModuleResult> memory, power;
  TestConfig main_window = mainWindowConfig(config, plan);
  const double main_s = main_window.soak_seconds;
  double done_s = 0;
  if (plan.memory_s > 0) {
    // Nothing is done yet, so the later time is the power and main windows together: plans of 60,
    // 30 and 300 s show a total of 390 s.
    memory = runSoakWindow(ctx, onStepClock(memoryWindowConfig(config, plan), config, 0, plan.power_s + main_s),
                           false, "memory");
    done_s += firstCardSeconds(memory);
  }
  if (plan.power_s > 0) {
    power = runSoakWindow(ctx, onStepClock(powerWindowConfig(config, plan), config, done_s, main_s), false, "power");
    done_s += firstCardSeconds(power);
  }
  main_window = onStepClock(main_window, config, done_s, 0);
  // The start is held by pointer and read on each call, since the main window has not begun yet,
  // while the seconds of the earlier windows are fixed here by value. With 90 s finished, a call
  // 12 s after the start answers 102.
  const int64_t* window_start = &ctx.window_start_ns;
  const double finished_s = ctx.heater_seconds;
  wireHotCheckHooks(hot_checks, cards, main_window, [window_start, finished_s] {
    return finished_s + static_cast<double>(clock().nowNs() - *window_start) / 1e9;
  });
  result.per_gpu = runSoakWindow(ctx, main_window, graphics, plan.main_label);

  reportSoakHotChecks(hot_checks, config, cards, result.per_gpu);

  const bool memory_only = memoryOnlyLoad(config, graphics);
  const bool side_ran = plan.memory_s > 0 || plan.power_s > 0;
  // This pass must come before the merges below: it copies the hotspot-window metrics and tests
  // the power target while the results still describe the main window alone.
  for (size_t i = 0; i < result.per_gpu.size(); ++i) {
    GpuModuleResult& r = result.per_gpu[i];
    if (side_ran) copyHotspotWindowMetrics(r);
    if (!config.max_power && !powerTargetExempt(r, memory_only, config.load_mma_mem) && powerTargetMissed(r)) {
      raiseFlag(r, metric::hotspot_window_power_target_miss_flag);
      if (graphics && cards.size() >= 2) appendEvidenceOnce(r, singleCardGraphicsNote(cards.size()));
    }
  }
  for (size_t i = 0; i < result.per_gpu.size(); ++i) {
    GpuModuleResult& r = result.per_gpu[i];
    // A window that did not run left its vector empty, so the size tests skip its merge.
    if (i < memory.size()) mergeMemoryWindow(r, memory[i], plan.memory_s);
    if (i < power.size()) copyPowerWindow(r, power[i]);
    // The probes ran on the first card only, so their Xids are judged there.
    if (i == 0) judgeXids(r, probe_xids);
    // The total is tested as well because it is the divisor.
    if (vram[i].present && vram[i].total > 0) {
      setMetric(r, metric::soak_vram_free_frac,
                Measurement(static_cast<double>(vram[i].free) / static_cast<double>(vram[i].total)));
      const std::string note = vramAtStartNote(vram[i].free, vram[i].total, kVramAtStartFraction);
      if (!note.empty()) appendClause(r.evidence, note);
    }
    // A missed power target lowers only a pass; a status that is already something else is kept.
    if (metricOr(r, metric::hotspot_window_power_target_miss_flag, 0) > 0 && r.status == Status::Pass)
      r.status = Status::Warning;
    judgePowerCap(r);
  }
  for (size_t i = 0; i < result.per_gpu.size(); ++i) {
    const GpuContext& card = cards[i];
    // A difference needs a collected starting value, so cards without one get no fractions.
    if (card.telemetry == nullptr || violations_at_start[i].state != ReadingState::collected) continue;
    recordViolationFractions(violations_at_start[i], card.telemetry->violationTimes(), result.per_gpu[i]);
  }
  // Taken last, so that it includes the status changes made in the loops above.
  result.status = worstStatus(result.per_gpu);
  return result;
}

std::string SoakModule::name() const { return burninStep().name; }

ModuleResult SoakModule::run(const TestConfig& config, const std::vector<GpuContext>& cards) {
  // Binds the step to the cards' NVIDIA runtime and passes this module's own path as the graphics
  // program.
  return runNvidiaSoak(config, cards, cudaHotCheckMakers(runtimeOf(cards, Vendor::NVIDIA)), modulePath());
}

}  // namespace cuda
}  // namespace xk
