/*
 * Turns the burn-in entry's metrics into a finding with a candidate class, an observation, both or
 * nothing. Each rule takes its input from the CardEvidence, tests its conditions one by one and
 * returns without touching CardFindings as soon as one fails. The predicates and the fact
 * gathering are kept apart from the rules and also accept raw JSON, through overloads that parse
 * it and forward to the typed version, so both forms judge alike.
 */
#include "judge/card/burnin_rules.h"

#include <cmath>

#include "judge/card/promotion_rules.h"
#include "judge/card/route_actions.h"
#include "judge/catalogs/check_proof.h"
#include "judge/catalogs/marker_table.h"
#include "judge/run/run_readers.h"
#include "modules/module_registry.h"

namespace xk {

using nlohmann::json;

namespace {

constexpr const char* kSlowdownSource = "soak:thermal_slowdown_held";
// Serves as the catalog key, the observation's code and, after "rule:", its source. A change here
// must be matched in the rule catalog, because without a catalog entry the rule stays disabled.
constexpr const char* kWindowRule = "power.window_miss_at_clock_ceiling";

// Looks at values, so a window recorded with 0 seconds counts as not run. powerWindowFacts asks a
// stricter question: whether the keys are there at all.
bool noHeatWindowRan(const EntryMetrics& m) {
  return m.number(metric::edge_window_s) <= 0 && m.number(metric::power_window_s) <= 0 &&
         m.number(metric::fallback_window_ran_flag) <= 0;
}

// A missing value fails as well. The sign test is needed because -0.0 == 0.0 is true, so a
// negative zero would otherwise pass.
bool exactlyPositiveZero(const std::optional<double>& v) { return v && *v == 0.0 && !std::signbit(*v); }

// The metrics of the card's burn-in entry under load.
EntryMetrics burninMetrics(const CardEvidence& ev) { return readEntryView(*ev.burnin_entry).metrics; }

}  // namespace

bool thermalSlowdownHeld(const EntryMetrics& metrics) {
  const std::optional<double> share = metrics.finite(metric::throttle_thermal_frac);
  const std::optional<double> peak = metrics.finite(metric::edge_c_peak);
  const std::optional<double> slowdown = metrics.finite(metric::slowdown_c);
  const std::optional<double> fan = metrics.finite(metric::fan_pct_peak);
  // Requiring all four readings here is also what lets addThermalSlowdownFinding dereference the
  // same readings without testing them again.
  if (!share || !peak || !slowdown || !fan) return false;
  // The limits are inclusive: with a slowdown point of 95, a peak of 93 passes and 92.9 does not.
  return *share >= 0.9 && *peak >= *slowdown - 2.0 && *fan >= 95 && !fanStalled(metrics);
}

bool thermalSlowdownHeld(const json& metrics) { return thermalSlowdownHeld(readEntryMetrics(metrics)); }

void addThermalSlowdownFinding(const CardEvidence& ev, CardFindings& card) {
  if (ev.burnin_entry == nullptr) return;
  const EntryMetrics m = burninMetrics(ev);
  if (!thermalSlowdownHeld(m)) return;
  Finding f = makeFinding("thermal_slowdown_held", "incomplete", "unconfirmed", kSlowdownSource);
  setFiniteArg(f.args, ArgNumber::share, *m.finite(metric::throttle_thermal_frac));
  setFiniteArg(f.args, ArgNumber::fan_pct, *m.finite(metric::fan_pct_peak));
  // The share and fan speed go into every such finding, the two temperatures only when no heat
  // window ran.
  if (noHeatWindowRan(m)) {
    setFiniteArg(f.args, ArgNumber::peak_c, *m.finite(metric::edge_c_peak));
    setFiniteArg(f.args, ArgNumber::slowdown_c, *m.finite(metric::slowdown_c));
  }
  addFinding(card, withModuleAndStage(std::move(f), ev.burnin_entry, stepName(StepId::burnin), ev.burnin_stage));
  addCandidateClass(card, "thermal_pad", kSlowdownSource);
}

bool soakStalled(const EntryMetrics& metrics) {
  for (const metric::Id id : {metric::soak_stall_count, metric::soak_stall_starved_flag}) {
    // An absent key says nothing about a stall, but a key that is present without a finite number
    // counts as one, so an unreadable count is not taken for 0.
    if (!metrics.has(id)) continue;
    const std::optional<double> v = metrics.finite(id);
    if (!v || *v != 0) return true;
  }
  return false;
}

bool soakStalled(const json& metrics) { return soakStalled(readEntryMetrics(metrics)); }

PowerWindowFacts powerWindowFacts(const EntryMetrics& m, const CardView* inventory) {
  PowerWindowFacts f;
  f.clock_mean = m.finite(metric::soak_core_clock_mhz_mean);
  f.clock_floor = m.finite(metric::soak_core_clock_mhz_floor);
  if (inventory != nullptr) f.max_clock = inventory->max_sm_mhz;
  f.power_cap_frac = m.finite(metric::throttle_power_cap_frac);
  f.thermal_frac = m.finite(metric::throttle_thermal_frac);
  f.hardware_thermal_frac = m.finite(metric::throttle_hardware_thermal_frac);
  f.hardware_brake_frac = m.finite(metric::throttle_hardware_brake_frac);
  f.no_window_keys = !m.has(metric::edge_window_s) && !m.has(metric::power_window_s) &&
                     !m.has(metric::fallback_window_ran_flag);
  f.stalled = soakStalled(m);
  const RuleCatalogEntry* rule = lookupRule(kWindowRule);
  // Without an inventory entry or a catalog entry the flag keeps its default of false, which makes
  // powerWindowRule return.
  if (inventory != nullptr && rule != nullptr) {
    f.enabled_for_vendor = ruleAppliesToVendor(*rule, static_cast<int32_t>(parseVendor(inventory->vendor)));
  }
  return f;
}

PowerWindowFacts powerWindowFacts(const json& metrics, const json* inventory_entry) {
  if (inventory_entry == nullptr) return powerWindowFacts(readEntryMetrics(metrics), nullptr);
  const CardView inventory = readCardView(*inventory_entry);
  return powerWindowFacts(readEntryMetrics(metrics), &inventory);
}

void powerWindowRule(const CardEvidence& ev, CardFindings& card) {
  if (ev.burnin_entry == nullptr) return;
  const EntryMetrics m = burninMetrics(ev);
  const MarkerRule* miss = findMarkerRule("hotspot_window_power_target_miss_flag");
  if (miss == nullptr || !markerRaised(*miss, m)) return;
  // Kept in this scope because powerWindowFacts takes a pointer to it; a null pointer stands for a
  // card without an inventory entry.
  std::optional<CardView> inventory;
  if (ev.inventory_entry != nullptr) inventory = readCardView(*ev.inventory_entry);
  const PowerWindowFacts f = powerWindowFacts(m, inventory ? &*inventory : nullptr);
  if (!f.enabled_for_vendor || !f.no_window_keys || f.stalled) return;
  if (!f.clock_mean || !f.clock_floor || !f.max_clock) return;
  const double max = *f.max_clock;
  // The maximum must be a whole number from 300 to 4000, and both clocks must equal it exactly.
  // With a maximum of 1980, a floor of 1979.5 ends the rule even if the mean is 1980.
  if (max != std::floor(max) || max < 300 || max > 4000 || *f.clock_mean != max || *f.clock_floor != max) return;
  // Every throttle share must be present and zero; a share that was not recorded ends the rule
  // instead of passing as unthrottled.
  for (const std::optional<double>& frac :
       {f.power_cap_frac, f.thermal_frac, f.hardware_thermal_frac, f.hardware_brake_frac}) {
    if (!exactlyPositiveZero(frac)) return;
  }
  Finding obs = makeFinding(kWindowRule, "observation", "", std::string("rule:") + kWindowRule);
  setFiniteArg(obs.args, ArgNumber::max_mhz, max);
  // The hot window's own percentage is preferred, then the mean. With neither, the observation is
  // still added, without that argument.
  std::optional<double> pct = m.finite(metric::hotspot_window_power_pct_of_limit);
  if (!pct) pct = m.finite(metric::power_pct_of_limit_mean);
  if (pct) setFiniteArg(obs.args, ArgNumber::pct, *pct);
  addObservation(card, withModuleAndStage(std::move(obs), ev.burnin_entry, stepName(StepId::burnin), ev.burnin_stage));
}

}  // namespace xk
