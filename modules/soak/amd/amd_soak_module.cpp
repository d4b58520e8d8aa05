#include "modules/soak/amd/amd_soak_module.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/check_environment.h"
#include "core/metric_catalog.h"
#include "core/metric_ids.h"
#include "core/work_scale.h"
#include "core/program_path.h"
#include "hal/runtime/card_runtime.h"
#include "modules/amd_arch_family.h"
#include "modules/card_ordinal.h"
#include "modules/graphics/gfx_burn.h"
#include "modules/soak/soak_notes.h"
#include "modules/common/evidence_text.h"
#include "modules/soak/soak_window_merge.h"
#include "modules/step_specs.h"

namespace xk {
namespace rocm {

namespace {

constexpr uint32_t kNvidiaPciVendor = 0x10DE;
constexpr uint32_t kAmdPciVendor = 0x1002;
constexpr int32_t kDefaultReadBlocks = 96;
constexpr double kScaledLegFloorS = 8;     // a scaled leg's least, the soak's own floor (soak_s_sum)

const char* envText(const char* name) {
  const char* v = checkEnv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

int32_t envPositive(const char* name) {
  const char* v = checkEnv(name);
  const int32_t n = v == nullptr ? 0 : std::atoi(v);
  return n > 0 ? n : 0;
}

void printInjectorNotices() {
  if (envText("XK_SOAK_STOP_INJECT") != nullptr)
    std::fprintf(stderr,
                 "XK_SOAK_STOP_INJECT: NVIDIA only -- nothing is injected on an AMD card, so a clean result below "
                 "proves nothing about the watchdog.\n");
  for (const char* name : {"XK_SOAK_VERIFY_INJECT", "XK_SOAK_VRAM_INJECT"}) {
    if (envText(name) != nullptr)
      std::fprintf(stderr,
                   "%s: NVIDIA only -- nothing is injected on an AMD card, so a clean result below proves nothing "
                   "about the detector.\n",
                   name);
  }
}

uint32_t graphicsVendorId(const std::vector<GpuContext>& cards) {
  if (cards.empty()) return 0;
  switch (cards.front().props.vendor) {
    case Vendor::NVIDIA: return kNvidiaPciVendor;
    case Vendor::AMD: return kAmdPciVendor;
    default: return 0;
  }
}

bool collected(ReadingState s) { return s == ReadingState::collected; }

TelemetryField column(const char* name, const char* unit, FieldAvailability availability = FieldAvailability::not_stated,
                      const char* note = "") {
  return TelemetryField{name, unit, availability, note};
}

TelemetryField probedColumn(const char* name, const char* unit, bool present, const char* note) {
  return present ? column(name, unit) : column(name, unit, FieldAvailability::not_supported, note);
}

// Each card's two legs: the hotspot leg's result takes the edge leg's figures under its prefix.
void mergeLegs(std::vector<GpuModuleResult>& hot, const std::vector<GpuModuleResult>& edge, int32_t edge_s) {
  for (size_t i = 0; i < hot.size() && i < edge.size(); ++i) {
    copyHotspotWindowMetrics(hot[i]);
    copyEdgeWindowMetrics(hot[i], edge[i], edge_s);
    if (metricOr(edge[i], metric::graphics_burn_child_failed_flag, 0) > 0)
      raiseFlag(hot[i], metric::edge_window_child_failed_flag);
  }
}

// The step's configuration for one leg, its soak clock read as the step's: the seconds of the legs
// before it (`done_s`) and the planned seconds of the one after it (`later_s`) around the leg's own.
TestConfig legOnStepClock(const TestConfig& config, double done_s, double later_s) {
  TestConfig step = config;
  if (!config.on_soak_clock) return step;
  step.on_soak_clock = [hook = config.on_soak_clock, done_s, later_s](double elapsed_s, double planned_s) {
    hook(done_s + elapsed_s, done_s + planned_s + later_s);
  };
  return step;
}

// The cards' results when the operator's stop came before the hot leg: no verdict, the edge leg's
// figures merged in under their prefix.
std::vector<GpuModuleResult> stoppedBeforeHotLeg(const std::vector<GpuContext>& cards) {
  std::vector<GpuModuleResult> results(cards.size());
  for (size_t i = 0; i < cards.size(); ++i) {
    results[i].gpu_index = cards[i].index;
    results[i].status = Status::Inconclusive;
    results[i].failure = Error{FailureKind::inconclusive,
                               "hot correctness verify did not run: the operator stopped the run before the hot leg"};
  }
  return results;
}

}  // namespace

int32_t parseZeroOrOne(const char* text) {
  if (text == nullptr) return -1;
  const char* begin = text;
  const char* end = text + std::strlen(text);
  while (begin < end && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
  const std::string trimmed(begin, end);
  if (trimmed == "0") return 0;
  if (trimmed == "1") return 1;
  return -1;
}

OwnHeatPlan planOwnHeat(GpuRuntime& rt, const std::vector<GpuContext>& cards, bool load_auto) {
  OwnHeatPlan plan;
  const char* value = envText(kAmdOwnHeatVariable);
  const int32_t setting = parseZeroOrOne(value);
  if (value != nullptr && setting < 0)
    std::fprintf(stderr, "XK_AMD_OWN_HEAT=\"%s\" is neither 0 nor 1 -- ignored: the soak heats with the die's default.\n",
                 value);
  if (setting == 0) return plan;

  const int32_t read_blocks_env = envPositive(kAmdOwnHeatReadBlocksVariable);
  const int32_t edge_n_env = envPositive(kAmdOwnHeatEdgeNVariable);
  std::vector<OwnHeatCard> surveyed;
  for (const GpuContext& gpu : cards) {
    OwnHeatCard card;
    const int device = cudaOrdinal(gpu);
    if (rt.setDevice(device) == gpu_status::kSuccess) {
      const OwnKernelChoice choice = ownHeaterKernelOf(rt, device);
      card.arch = choice.arch;
      card.has_own_kernel = choice.kernel.kind != 0;
      card.compute_units = choice.compute_units;
    } else {
      rt.getLastError();
    }
    surveyed.push_back(card);
  }
  OwnHeatSurvey survey;
  surveyOwnHeat(surveyed, survey);

  if (setting > 0 && !survey.all_have_kernel)
    std::fprintf(stderr,
                 "XK_AMD_OWN_HEAT: this build carries no own heater kernel for every card of this box -- the soak "
                 "heats as it does without the knob.\n");
  plan.enabled = survey.all_have_kernel && (setting > 0 || (setting < 0 && load_auto && survey.die_default));
  if (!plan.enabled) return plan;
  plan.read_blocks = read_blocks_env > 0 ? read_blocks_env
                     : survey.min_read_blocks > 0 ? survey.min_read_blocks
                                                  : kDefaultReadBlocks;
  plan.all_cdna = survey.all_cdna;
  plan.edge_n = survey.die_default ? 2048 : 4096;
  if (edge_n_env >= 256 && edge_n_env % 256 == 0) plan.edge_n = edge_n_env;
  return plan;
}

bool plansGraphicsLeg(bool own_heat, const TestConfig& config, uint32_t vendor_id,
                      const std::function<bool(uint32_t)>& available) {
  if (own_heat) return false;
  if (envText("HIP_VISIBLE_DEVICES") != nullptr) return false;
  if (config.gfx_subprocess || config.desktop_run) return true;
  if (config.load_auto) return available(vendor_id);
  return config.load_gfx;
}

bool soakSplits(bool graphics_leg, bool own_heat, size_t card_count, int32_t soak_s, bool adaptive_plateau) {
  if (!(graphics_leg || own_heat) || card_count == 0) return false;
  return adaptive_plateau ? soak_s > 0 : soak_s >= 120;
}

std::vector<PlannedLeg> planSoakLegs(bool split, int32_t soak_s, bool adaptive_plateau, double work_scale) {
  if (!split) return {PlannedLeg{false, soak_s, true}};
  if (adaptive_plateau) {
    const auto cap = [work_scale](const char* variable) {
      const double asked = envPositive(variable) > 0 ? envPositive(variable) : soakRepetition("adaptive_window_s").value;
      return static_cast<int32_t>(std::lround(scaleRepetition(asked, work_scale, kScaledLegFloorS)));
    };
    const int32_t edge_cap = cap("XK_AMD_EDGE_CAP_S");
    const int32_t hot_cap = cap("XK_AMD_HOT_CAP_S");
    if (envPositive(kAmdHotFirstVariable) > 0) return {PlannedLeg{false, hot_cap, true}, PlannedLeg{true, edge_cap, false}};
    return {PlannedLeg{true, edge_cap, false}, PlannedLeg{false, hot_cap, true}};
  }
  const int32_t edge = soak_s >= 362 ? 180 : soak_s >= 240 ? soak_s / 2 : 120;
  const int32_t hot = soak_s - edge > 120 ? soak_s - edge : 120;
  return {PlannedLeg{true, edge, false}, PlannedLeg{false, hot, true}};
}

TelemetryHeader amdSoakHeader(const std::vector<GpuContext>& cards) {
  bool hotspot = false, memory = false, fan_pct = false, fan_rpm = false, sm = false, mem_mhz = false, vddc = false;
  for (const GpuContext& gpu : cards) {
    if (gpu.telemetry == nullptr) continue;
    if (!hotspot) hotspot = collected(gpu.telemetry->hotspotTemperature().state);
    if (!memory) memory = collected(gpu.telemetry->memoryTemperature().state);
  }
  for (const GpuContext& gpu : cards) {
    if (gpu.telemetry == nullptr) continue;
    const FanReading fan = gpu.telemetry->fanSpeed();
    if (collected(fan.state)) {
      fan_rpm = fan_rpm || collected(fan.rpm_state);
      fan_pct = fan_pct || collected(fan.percent_state);
    }
    const ClockReading clocks = gpu.telemetry->clocks();
    if (collected(clocks.state)) {
      sm = true;
      mem_mhz = mem_mhz || collected(clocks.memory_state);
    }
    vddc = vddc || collected(gpu.telemetry->coreVoltage().state);
  }
  const char* no_gpu = "no GPU in this box reports it -- asked at header time.";
  TelemetryHeader h;
  h.vendor = "amd";
  h.stage = "stress";
  h.module = burninStep().name;
  h.cadence_ms = 100.0;
  h.fields = {
      column("temp_c", "C"),
      column("power_w", "W"),
      probedColumn("hotspot_c", "C", hotspot,
                   "no GPU in this box reports a junction temperature -- asked at header time."),
      probedColumn("mem_temp_c", "C", memory, "no GPU in this box reports a memory temperature -- asked at header time."),
      column("iteration", "count"),
      probedColumn("fan_pct", "pct", fan_pct, no_gpu),
      probedColumn("fan_rpm", "rpm", fan_rpm, no_gpu),
      probedColumn("sm_mhz", "MHz", sm, no_gpu),
      probedColumn("mem_mhz", "MHz", mem_mhz, no_gpu),
      probedColumn("vddc_mv", "mV", vddc, no_gpu),
      column("util_pct", "pct", FieldAvailability::not_collected,
             "ADLX can report it, but reading it here would add a driver call per tick to a validated heater path to "
             "fill a field no consumer needs yet"),
      column("memctrl_pct", "pct", FieldAvailability::not_collected,
             "same as util_pct: a per-tick driver call into the heater path for an unconsumed field"),
      column("throttled_flag", "flag", FieldAvailability::not_supported,
             "AMD publishes no throttle-reason flag; this leg derives one from a junction proxy at the END of the run, "
             "and writing that under the twin's name would make one field mean two things across vendors -- "
             "hotspot_c is in the stream, so a consumer applies the proxy itself with its threshold named"),
  };
  return h;
}

void judgeSharedGraphicsDevice(std::vector<GpuModuleResult>& results, size_t card_count) {
  if (card_count < 2) return;
  for (GpuModuleResult& r : results) {
    if (!(metricOr(r, metric::soak_s_sum, 0) > 0)) continue;
    if (metricOr(r, metric::power_limit_w, 0) > 0 && metricOr(r, metric::power_w_mean, 0) > 0)
      continue;
    setMetric(r, metric::window_under_powered_flag, Measurement(1.0));
    setMetric(r, metric::stress_incomplete_flag, Measurement(1.0));
    if (r.status == Status::Pass) r.status = Status::Warning;
  }
  for (GpuModuleResult& r : results) {
    if (!(metricOr(r, metric::window_under_powered_flag, 0) > 0)) continue;
    if (!r.evidence.empty()) r.evidence += "  ";
    r.evidence += singleCardGraphicsNote(card_count);
  }
}

ModuleResult runAmdSoak(GpuRuntime& rt, const TestConfig& config, const std::vector<GpuContext>& cards,
                        const std::string& gfx_program) {
  ModuleResult result;
  result.module = burninStep().name;
  result.status = Status::Inconclusive;
  printInjectorNotices();

  TelemetryWriter writer(config.telemetry_path, config.run_id);
  writer.writeHeader(amdSoakHeader(cards));

  SoakRunContext run;
  run.rt = &rt;
  run.writer = &writer;
  run.cards = &cards;
  run.config = &config;
  run.vendor_id = graphicsVendorId(cards);
  if (!cards.empty()) run.pci_bus_id = cards.front().props.pci_bus_id;
  run.gfx_program = gfx_program;
  run.own_heat = planOwnHeat(rt, cards, config.load_auto);
  run.graphics_leg = plansGraphicsLeg(run.own_heat.enabled, config, run.vendor_id, vulkanGraphicsAvailable);
  run.split = soakSplits(run.graphics_leg, run.own_heat.enabled, cards.size(), config.soak_seconds,
                         config.adaptive_plateau);

  std::vector<GpuModuleResult> hot;
  std::vector<GpuModuleResult> edge;
  int32_t edge_s = 0;
  const std::vector<PlannedLeg> legs =
      planSoakLegs(run.split, config.soak_seconds, config.adaptive_plateau, config.work_scale);
  double done_s = 0;
  for (size_t i = 0; i < legs.size(); ++i) {
    const PlannedLeg& leg = legs[i];
    // A leg after the operator's stop does not start: the legs that ran are what the step measured.
    if (!(hot.empty() && edge.empty()) && config.should_stop && config.should_stop()) break;
    const TestConfig step = legOnStepClock(config, done_s, i + 1 < legs.size() ? legs[i + 1].seconds : 0);
    run.config = &step;
    std::vector<GpuModuleResult>& results = leg.edge ? edge : hot;
    runSoakLeg(run, results, leg.edge, leg.seconds, leg.hot_leg);
    run.config = &config;
    if (leg.edge) edge_s = leg.seconds;
    if (!results.empty()) done_s += metricOr(results.front(), metric::soak_s_sum, 0);
  }
  if (hot.empty()) hot = stoppedBeforeHotLeg(cards);
  if (run.split) mergeLegs(hot, edge, edge_s);
  if (run.graphics_leg) judgeSharedGraphicsDevice(hot, cards.size());

  result.per_gpu = std::move(hot);
  result.status = worstStatus(result.per_gpu);
  return result;
}

std::string SoakModule::name() const { return burninStep().name; }

ModuleResult SoakModule::run(const TestConfig& config, const std::vector<GpuContext>& cards) {
  return runAmdSoak(runtimeOf(cards, Vendor::AMD), config, cards, modulePath());
}

}  // namespace rocm
}  // namespace xk
