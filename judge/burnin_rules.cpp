#include "judge/burnin_rules.h"

#include <cmath>

#include "judge/check_proof.h"
#include "judge/marker_table.h"
#include "judge/promotion_rules.h"
#include "judge/route_actions.h"
#include "judge/run_readers.h"
#include "modules/module_registry.h"

namespace xk {

using nlohmann::json;

namespace {

constexpr const char* kSlowdownSource = "soak:thermal_slowdown_held";
constexpr const char* kWindowRule = "power.window_miss_at_clock_ceiling";

bool noHeatWindowRan(const json& m) {
  return metricNumber(m, "edge_window_s") <= 0 && metricNumber(m, "power_window_s") <= 0 &&
         metricNumber(m, "fallback_window_ran_flag") <= 0;
}

bool exactlyPositiveZero(const std::optional<double>& v) { return v && *v == 0.0 && !std::signbit(*v); }

}  // namespace

bool thermalSlowdownHeld(const json& metrics) {
  const std::optional<double> share = finiteMetric(metrics, "throttle_thermal_frac");
  const std::optional<double> peak = finiteMetric(metrics, "edge_c_peak");
  const std::optional<double> slowdown = finiteMetric(metrics, "slowdown_c");
  const std::optional<double> fan = finiteMetric(metrics, "fan_pct_peak");
  if (!share || !peak || !slowdown || !fan) return false;
  return *share >= 0.9 && *peak >= *slowdown - 2.0 && *fan >= 95 && !fanStalled(metrics);
}

void addThermalSlowdownFinding(const CardEvidence& ev, CardFindings& card) {
  if (ev.burnin_entry == nullptr) return;
  const json& m = objectMember(*ev.burnin_entry, "metrics");
  if (!thermalSlowdownHeld(m)) return;
  Finding f = makeFinding("thermal_slowdown_held", "incomplete", "unconfirmed", kSlowdownSource);
  setFiniteArg(f.args, "share", *finiteMetric(m, "throttle_thermal_frac"));
  setFiniteArg(f.args, "fan_pct", *finiteMetric(m, "fan_pct_peak"));
  if (noHeatWindowRan(m)) {
    setFiniteArg(f.args, "peak_c", *finiteMetric(m, "edge_c_peak"));
    setFiniteArg(f.args, "slowdown_c", *finiteMetric(m, "slowdown_c"));
  }
  addFinding(card, withModuleAndStage(std::move(f), ev.burnin_entry, stepName(StepId::burnin), ev.burnin_stage));
  addCandidateClass(card, "thermal_pad", kSlowdownSource);
}

bool soakStalled(const json& metrics) {
  for (const char* key : {"soak_stall_count", "soak_stall_starved_flag"}) {
    if (!hasMember(metrics, key)) continue;
    const std::optional<double> v = finiteMetric(metrics, key);
    if (!v || *v != 0) return true;
  }
  return false;
}

PowerWindowFacts powerWindowFacts(const json& m, const json* inventory_entry) {
  PowerWindowFacts f;
  f.clock_mean = finiteMetric(m, "soak_core_clock_mhz_mean");
  f.clock_floor = finiteMetric(m, "soak_core_clock_mhz_floor");
  if (inventory_entry != nullptr) f.max_clock = finiteNumberAt(*inventory_entry, "max_sm_mhz");
  f.power_cap_frac = finiteMetric(m, "throttle_power_cap_frac");
  f.thermal_frac = finiteMetric(m, "throttle_thermal_frac");
  f.hardware_thermal_frac = finiteMetric(m, "throttle_hardware_thermal_frac");
  f.hardware_brake_frac = finiteMetric(m, "throttle_hardware_brake_frac");
  f.no_window_keys =
      !hasMember(m, "edge_window_s") && !hasMember(m, "power_window_s") && !hasMember(m, "fallback_window_ran_flag");
  f.stalled = soakStalled(m);
  const RuleCatalogEntry* rule = lookupRule(kWindowRule);
  if (inventory_entry != nullptr && rule != nullptr) {
    f.enabled_for_vendor =
        ruleAppliesToVendor(*rule, static_cast<int32_t>(parseVendor(stringMember(*inventory_entry, "vendor"))));
  }
  return f;
}

void powerWindowRule(const CardEvidence& ev, CardFindings& card) {
  if (ev.burnin_entry == nullptr) return;
  const json& m = objectMember(*ev.burnin_entry, "metrics");
  const MarkerRule* miss = findMarkerRule("hotspot_window_power_target_miss_flag");
  if (miss == nullptr || !markerRaised(*miss, m)) return;
  const PowerWindowFacts f = powerWindowFacts(m, ev.inventory_entry);
  if (!f.enabled_for_vendor || !f.no_window_keys || f.stalled) return;
  if (!f.clock_mean || !f.clock_floor || !f.max_clock) return;
  const double max = *f.max_clock;
  if (max != std::floor(max) || max < 300 || max > 4000 || *f.clock_mean != max || *f.clock_floor != max) return;
  for (const std::optional<double>& frac :
       {f.power_cap_frac, f.thermal_frac, f.hardware_thermal_frac, f.hardware_brake_frac}) {
    if (!exactlyPositiveZero(frac)) return;
  }
  Finding obs = makeFinding(kWindowRule, "observation", "", std::string("rule:") + kWindowRule);
  setFiniteArg(obs.args, "max_mhz", max);
  std::optional<double> pct = finiteMetric(m, "hotspot_window_power_pct_of_limit");
  if (!pct) pct = finiteMetric(m, "power_pct_of_limit_mean");
  if (pct) setFiniteArg(obs.args, "pct", *pct);
  addObservation(card, withModuleAndStage(std::move(obs), ev.burnin_entry, stepName(StepId::burnin), ev.burnin_stage));
}

}  // namespace xk
