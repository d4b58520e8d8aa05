/*
 * Holds the table that maps a route name to its action and fallback, the smaller actions
 * themselves, and the helpers they share. A caller finds a row by name and runs one of its two
 * functions, which reads the card's evidence and appends to CardFindings. Most of what an action
 * adds comes from the fired class of the same name: findFiredClass locates its summary, from which
 * routeComponents fills a finding and addRouteCandidates fills the candidate list. Where one route
 * can have several causes, helpers such as exactnessCode and rasterFindingCode choose the finding
 * code. The evidence is only read, and CardFindings is the state that routes share.
 */
#include "judge/card/route_actions.h"

#include <cmath>

#include "core/metric_value.h"
#include "judge/card/run_state_routes.h"
#include "judge/catalogs/check_proof.h"
#include "judge/run/run_readers.h"
#include "judge/run/run_view.h"

namespace xk {

using nlohmann::json;

namespace {

std::string sourceOf(const char* route) { return std::string("route:") + route; }

void addRouteFinding(CardFindings& card, const char* route, const char* code, const char* effect,
                     const char* reason_class) {
  addFinding(card, makeFinding(code, effect, reason_class, sourceOf(route)));
}

// Every entry of the card's view, step by step; none without a view.
template <typename Fn>
void forEachEntry(const CardEvidence& ev, Fn&& fn) {
  // Without a run the callback is not called, so callers keep their starting values:
  // maxMetricOnCard returns 0 and rasterFindingCode returns "raster".
  if (ev.run == nullptr) return;
  for (const StepView& module : ev.run->steps) {
    if (!module.is_object) continue;
    for (const EntryView& entry : module.entries) fn(entry);
  }
}

// True only when none of the three window metrics is above zero; one positive value is enough to
// say that a heat window ran.
bool noHeatWindowRan(const EntryMetrics& metrics) {
  return metrics.number(metric::edge_window_s) <= 0 && metrics.number(metric::power_window_s) <= 0 &&
         metrics.number(metric::fallback_window_ran_flag) <= 0;
}

// One miss outside the stack group makes this false, however many stack misses there are.
bool onlyStackMisses(const CardEvidence& ev) { return ev.stack_miss && !ev.non_stack_miss; }

// --- Actions ---------------------------------------------------------------------------------

void thermalDependent(const CardEvidence& ev, const RunFacts&, CardFindings& card) {
  addRouteFinding(card, "thermal_dependent", "compute_hot_only", "fault", "");
  addRouteCandidates(ev, "thermal_dependent", card);
}

// The action reports a fault with the candidates of the fired class; this fallback reports an
// unconfirmed finding and names just the thermal pad, and not even that on an Apple card.
void thermalDependentFallback(const CardEvidence& ev, const RunFacts&, CardFindings& card) {
  addFinding(card, makeFinding(exactnessCode(ev), "incomplete", "unconfirmed", sourceOf("thermal_dependent")));
  if (ev.vendor != Vendor::APPLE) addCandidateClass(card, "thermal_pad", sourceOf("thermal_dependent"));
}

void vram(const CardEvidence& ev, const RunFacts&, CardFindings& card) {
  Finding f = makeFinding("vram", "fault", "", sourceOf("vram"));
  // The fired class's components go on the finding itself and no candidates are added. If the
  // class did not fire, the list is empty and the finding is still added.
  f.components = routeComponents(ev, "vram");
  addFinding(card, std::move(f));
}

void hotUntestedCold(const CardEvidence& ev, const RunFacts&, CardFindings& card) {
  addRouteFinding(card, "hot_untested_cold", "compute_hot_no_cold", "fault", "");
  addRouteCandidates(ev, "hot_untested_cold", card);
}

void hotUntestedColdFallback(const CardEvidence& ev, const RunFacts&, CardFindings& card) {
  // Misses limited to the stack group get their own code, so they are not reported as a hot
  // failure that lacks a cold comparison.
  const char* code = onlyStackMisses(ev) ? "compute_exact_stack" : "compute_hot_no_cold";
  addRouteFinding(card, "hot_untested_cold", code, "incomplete", "unconfirmed");
  if (ev.vendor != Vendor::APPLE) addCandidateClass(card, "thermal_pad", sourceOf("hot_untested_cold"));
}

void computeUnvalidated(const CardEvidence&, const RunFacts&, CardFindings& card) {
  addRouteFinding(card, "compute_unvalidated", "noexec", "not_tested", "");
}

void computeCold(const CardEvidence& ev, const RunFacts&, CardFindings& card) {
  Finding f = makeFinding("compute_cold", "fault", "", sourceOf("compute_cold"));
  f.components = routeComponents(ev, "compute_cold");
  addFinding(card, std::move(f));
}

void blockFault(const CardEvidence& ev, const RunFacts&, CardFindings& card) {
  Finding f = makeFinding("block", "fault", "", sourceOf("block_fault"));
  if (const AssessmentSummary* fired = findFiredClass(ev, "block_fault")) {
    for (const FaultCandidate& c : fired->candidates) {
      // Only candidates that are also in block_fault_classes become components, in candidate
      // order; the others are left off the finding. The fallback has no such filter and lists
      // everything the fired class names.
      if (ev.block_fault_classes.count(c.fault_class)) f.components.push_back(c.fault_class);
    }
  }
  addFinding(card, std::move(f));
}

void blockFaultFallback(const CardEvidence& ev, const RunFacts&, CardFindings& card) {
  addRouteFinding(card, "block_fault", "block_fault", "incomplete", "unconfirmed");
  addRouteCandidates(ev, "block_fault", card);
}

// The finding has two forms. With the brake held during burn-in it carries the brake share and,
// when the clocks are usable, the mean and maximum clock; otherwise it carries at_idle = 1. Both
// forms name the host as a subject and the power connector as a class.
void vrm(const CardEvidence& ev, const RunFacts&, CardFindings& card) {
  Finding f = makeFinding("power_brake_held", "incomplete", "unconfirmed", sourceOf("vrm"));
  if (hardwareBrakeHeld(ev)) {
    // hardwareBrakeHeld returns true only for a non-null burn-in entry, so the pointer can be
    // dereferenced here without another test.
    const EntryMetrics m = readEntryView(*ev.burnin_entry).metrics;
    setFiniteArg(f.args, ArgNumber::brake_share, m.number(metric::throttle_hardware_brake_frac));
    const double clock = m.number(metric::soak_core_clock_mhz_mean);
    // A missing inventory entry or maximum clock becomes 0, which the test below treats as
    // unknown.
    const double max = ev.inventory_entry != nullptr ? readCardView(*ev.inventory_entry).max_sm_mhz.value_or(0) : 0;
    // The two clocks are set together or not at all, so a mean never appears without the maximum
    // to compare it with. Both must be positive, and no heat window may have run.
    if (noHeatWindowRan(m) && clock > 0 && max > 0) {
      setFiniteArg(f.args, ArgNumber::clock_mhz, clock);
      setFiniteArg(f.args, ArgNumber::max_mhz, max);
    }
  } else {
    setFiniteArg(f.args, ArgNumber::at_idle, 1.0);
  }
  addFinding(card, std::move(f));
  addCandidateSubject(card, "host", sourceOf("vrm"));
  addCandidateClass(card, "power_connector", sourceOf("vrm"));
}

void vrmFallback(const CardEvidence& ev, const RunFacts&, CardFindings& card) {
  addRouteFinding(card, "vrm", "vrm_marginal", "incomplete", "unconfirmed");
  addRouteCandidates(ev, "vrm", card);
}

void thermalThrottle(const CardEvidence& ev, const RunFacts&, CardFindings& card) {
  addRouteFinding(card, "thermal_throttle", "compute_wrong_hot", "fault", "");
  addRouteCandidates(ev, "thermal_throttle", card);
}

void thermalThrottleFallback(const CardEvidence& ev, const RunFacts&, CardFindings& card) {
  // Without a failed on-card check the fallback adds nothing at all, neither finding nor
  // candidates.
  if (!ev.on_card_check_failed) return;
  addFinding(card, makeFinding(exactnessCode(ev), "incomplete", "unconfirmed", sourceOf("thermal_throttle")));
  addRouteCandidates(ev, "thermal_throttle", card);
}

void fan(const CardEvidence& ev, const RunFacts&, CardFindings& card) {
  Finding f = makeFinding("fan_tach_zero", "incomplete", "unconfirmed", sourceOf("fan"));
  // The finding is added even without a stall entry; it then lacks the peak fan percentage.
  if (ev.fan_stall_entry != nullptr) {
    setFiniteArg(f.args, ArgNumber::fan_pct, readEntryView(*ev.fan_stall_entry).metrics.number(metric::fan_pct_peak));
  }
  addFinding(card, std::move(f));
  addRouteCandidates(ev, "fan", card);
}

void raster(const CardEvidence& ev, const RunFacts&, CardFindings& card) {
  addFinding(card, makeFinding(rasterFindingCode(ev), "incomplete", "unconfirmed", sourceOf("raster")));
  addRouteCandidates(ev, "raster", card);
}

void unclear(const CardEvidence& ev, const RunFacts&, CardFindings& card) {
  // This route names no candidates, only a code that separates pure stack misses from other
  // unclear results.
  addRouteFinding(card, "unclear", onlyStackMisses(ev) ? "compute_exact_stack" : "unclear", "incomplete", "unconfirmed");
}

}  // namespace

// The table is built once, on the first call, and lives until the program ends, so the row
// pointers that findRouteActions returns stay valid. Either function of a row can be null:
// inventory_only and capability_only have no action, and many rows have no fallback, so a caller
// must test before calling.
const std::vector<RouteActions>& routeActionTable() {
  static const std::vector<RouteActions> kTable = {
      {"driver_reset", driverResetRoute, nullptr},
      {"fan", fan, nullptr},
      {"thermal_dependent", thermalDependent, thermalDependentFallback},
      {"vram", vram, nullptr},
      {"hot_untested_cold", hotUntestedCold, hotUntestedColdFallback},
      {"compute_unvalidated", computeUnvalidated, nullptr},
      {"compute_cold", computeCold, nullptr},
      {"pcie", pcieRoute, nullptr},
      {"fabric", fabricRoute, nullptr},
      {"block_fault", blockFault, blockFaultFallback},
      {"vrm", vrm, vrmFallback},
      {"thermal_throttle", thermalThrottle, thermalThrottleFallback},
      {"crash", crashRoute, nullptr},
      {"xid_under_load", xidUnderLoadRoute, nullptr},
      {"raster", raster, nullptr},
      {"fabric_history", fabricHistoryRoute, fabricHistoryFallback},
      {"inventory_only", nullptr, inventoryOnlyFallback},
      {"not_certifiable", notCertifiableRoute, nullptr},
      {"could_not_run", couldNotRunRoute, nullptr},
      {"capability_only", nullptr, capabilityOnlyFallback},
      {"unclear", unclear, nullptr},
  };
  return kTable;
}

const RouteActions* findRouteActions(const std::string& name) {
  for (const RouteActions& row : routeActionTable()) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

const AssessmentSummary* findFiredClass(const CardEvidence& ev, const std::string& route) {
  for (const FiredClass& c : ev.fired_classes) {
    // The pointer leads into the evidence and is valid only while fired_classes is left unchanged.
    if (c.name == route) return &c.summary;
  }
  return nullptr;
}

std::vector<std::string> routeComponents(const CardEvidence& ev, const std::string& route) {
  const AssessmentSummary* fired = findFiredClass(ev, route);
  return fired != nullptr ? fired->components : std::vector<std::string>{};
}

// The list is shared by all routes, so the first route to name a class keeps its source. If vrm
// has added power_connector, a later route naming it changes nothing.
void addCandidateClass(CardFindings& card, const std::string& class_name, const std::string& source) {
  if (class_name.empty()) return;
  for (const CandidateEntry& c : card.candidates) {
    if (c.class_name == class_name) return;
  }
  card.candidates.push_back({class_name, "", source});
}

void addCandidateSubject(CardFindings& card, const std::string& subject, const std::string& source) {
  for (const CandidateEntry& c : card.candidates) {
    if (c.subject == subject) return;
  }
  // A subject entry has an empty class name and a class entry an empty subject, so the same text
  // may be listed once as each.
  card.candidates.push_back({"", subject, source});
}

void addRouteCandidates(const CardEvidence& ev, const std::string& route, CardFindings& card) {
  const AssessmentSummary* fired = findFiredClass(ev, route);
  if (fired == nullptr) return;
  const std::string source = "route:" + route;
  // Components go in before the fault classes, so they rank first in the list; a class found in
  // both is added once, at its component position.
  for (const std::string& component : fired->components) addCandidateClass(card, component, source);
  for (const FaultCandidate& c : fired->candidates) addCandidateClass(card, c.fault_class, source);
}

double maxMetricOnCard(const CardEvidence& ev, metric::Id metric) {
  // Starting from 0 means that a metric with only negative values also gives 0.
  double best = 0;
  forEachEntry(ev, [&](const EntryView& entry) { best = std::max(best, entry.metrics.number(metric)); });
  return best;
}

bool hardwareBrakeHeld(const CardEvidence& ev) {
  if (ev.burnin_entry == nullptr) return false;
  const std::optional<double> share =
      readEntryView(*ev.burnin_entry).metrics.finite(metric::throttle_hardware_brake_frac);
  // An absent or non-finite share counts as not held. The bound is inclusive: 0.5 holds, 0.49 does
  // not.
  return share && *share >= 0.5;
}

std::string rasterFindingCode(const CardEvidence& ev) {
  // The flags gather over all entries before a code is chosen, so a mismatch in one entry rules
  // out "raster_tiles" for tiles that disagreed in another.
  bool mismatch = false, tiles = false, compute_only = false;
  forEachEntry(ev, [&](const EntryView& entry) {
    const EntryMetrics& m = entry.metrics;
    mismatch = mismatch || m.number(metric::graphics_verify_mismatches_count) > 0;
    tiles = tiles || m.number(metric::graphics_verify_tiles_disagree_count) > 0;
    compute_only = compute_only || m.number(metric::graphics_verify_compute_only_flag) > 0;
  });
  // The order sets the precedence. 3 disagreeing tiles, no mismatch and the compute-only flag give
  // "raster_tiles"; with 1 mismatch added, the same card gives "raster_compute_only".
  if (tiles && !mismatch) return "raster_tiles";
  if (compute_only) return "raster_compute_only";
  return "raster";
}

// The tolerance code is also the default: it is returned when both kinds of hot miss are set and
// when neither is. The stack test comes first, so it wins over the hot-miss flags.
std::string exactnessCode(const CardEvidence& ev) {
  if (onlyStackMisses(ev)) return "compute_exact_stack";
  if (ev.hot_miss_exact && !ev.hot_miss_tolerance) return "compute_hot_exact";
  return "compute_hot_tolerance";
}

}  // namespace xk
