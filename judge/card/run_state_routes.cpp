/*
 * Turns what happened to a card's run into findings on the card passed in. Several routes add one
 * fixed finding, while crashRoute, notCertifiableRoute and couldNotRunRoute walk a list in the
 * evidence and choose a finding for each item. Routes with candidates add them after their
 * findings. vramGateFinding serves both the marker and the failed-step route, so the two word a
 * memory shortage alike. The evidence must be complete before a route runs, as it is only read
 * here.
 */
#include "judge/card/run_state_routes.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "core/gpu_context.h"
#include "core/metric_value.h"
#include "core/module_readers.h"
#include "judge/card/route_actions.h"
#include "judge/catalogs/check_proof.h"
#include "judge/run/fabric_evidence.h"
#include "judge/run/run_readers.h"
#include "modules/module_registry.h"

namespace xk {

using nlohmann::json;

namespace {

// The "route:" source ties a finding to its route. Findings made per worker or per marker carry a
// "worker:" or "marker:" source instead.
Finding routeFinding(const char* route, const char* code, const char* effect, const char* reason_class) {
  return makeFinding(code, effect, reason_class, std::string("route:") + route);
}

struct WorkerFinding {
  const char* disposition;  // null matches any disposition not listed before it
  const char* code;
  const char* effect;
  const char* reason_class;
};

// The finding a worker disposition gives; "timeout" is decided apart (watchdog or hung).
const WorkerFinding& workerFindingOf(const std::string& disposition) {
  // The first matching row wins, and the null row matches everything, so it has to stay last: a
  // row placed after it would never be found. It reports an unknown disposition as a crash.
  static const WorkerFinding kRows[] = {
      {"device_lost", "device_lost", "not_tested", ""}, {"crashed", "crash", "not_tested", ""},
      {"interrupted", "interrupted", "not_tested", ""}, {"write_failed", "write_failed", "not_tested", ""},
      {"spawn_failed", "crash", "not_tested", ""},
      {"operator_stop", "stopped", "not_tested", ""},   {"missing", "crash", "not_tested", ""},
      {nullptr, "crash", "not_tested", ""},
  };
  for (const WorkerFinding& row : kRows) {
    if (row.disposition == nullptr || disposition == row.disposition) return row;
  }
  // Not reached while the table ends with its null row; it gives the function a return value on
  // each path.
  return kRows[std::size(kRows) - 1];
}

}  // namespace

void driverResetRoute(const CardEvidence&, const RunFacts&, CardFindings& card) {
  addFinding(card, routeFinding("driver_reset", "driver_reset", "not_tested", ""));
}

void pcieRoute(const CardEvidence& ev, const RunFacts&, CardFindings& card) {
  addFinding(card, routeFinding("pcie", "pcie_aer_history", "incomplete", "tool"));
  addRouteCandidates(ev, "pcie", card);
}

void fabricRoute(const CardEvidence& ev, const RunFacts&, CardFindings& card) {
  Finding f = routeFinding("fabric", "fabric_retrained", "anomaly", "unconfirmed");
  double rise = 0;
  if (ev.view != nullptr) {
    // Keeps the largest rise over the card's links: deltas of 2 and 5 give n = 5. Starting from 0
    // ignores negative values, and a NaN delta never replaces the current maximum. The finding is
    // added without "n" when there is no view or no rise.
    for (const FabricEvidence& row : fabricFaultEvidence(*ev.view)) rise = std::max(rise, row.delta);
  }
  if (rise > 0) setFiniteArg(f.args, ArgNumber::n, rise);
  addFinding(card, std::move(f));
  addRouteCandidates(ev, "fabric", card);
}

namespace {

// Shared by the route and its fallback, which differ only in why the history could not be settled.
// The history itself is recorded as an observation either way.
void fabricHistory(const CardEvidence& ev, CardFindings& card, const char* code, const char* reason_class) {
  addFinding(card, routeFinding("fabric_history", code, "incomplete", reason_class));
  addObservation(card, routeFinding("fabric_history", "fabric_history", "observation", ""));
  addRouteCandidates(ev, "fabric_history", card);
}

}  // namespace

void fabricHistoryRoute(const CardEvidence& ev, const RunFacts&, CardFindings& card) {
  fabricHistory(ev, card, "fabric_history_unmeasured", "tool");
}

void fabricHistoryFallback(const CardEvidence& ev, const RunFacts&, CardFindings& card) {
  fabricHistory(ev, card, "fabric_not_loaded", "scope");
}

void xidUnderLoadRoute(const CardEvidence& ev, const RunFacts&, CardFindings& card) {
  Finding f = routeFinding("xid_under_load", "xid_under_load", "anomaly", "unconfirmed");
  // Written even when it is 0, unlike the "n" of fabricRoute, which is left out.
  f.args[argKey(ArgNumber::n)] = maxMetricOnCard(ev, metric::xid_critical_count_peak);
  addFinding(card, std::move(f));
  addRouteCandidates(ev, "xid_under_load", card);
}

void crashRoute(const CardEvidence& ev, const RunFacts&, CardFindings& card) {
  for (const std::string& d : ev.worker_dispositions) {
    const std::string source = "worker:" + d;
    if (d == "timeout") {
      // A timeout after some measurement leaves a partly tested card, so it is incomplete and
      // names the last step when known. Without any measurement the card counts as hung and not
      // tested. Dispositions "timeout" and "interrupted" on a card that measured thus give
      // "watchdog" and "interrupted".
      if (ev.any_measured) {
        Finding f = makeFinding("watchdog", "incomplete", "unconfirmed", source);
        if (!ev.last_step.empty()) setStepArg(f, ev.last_step);
        addFinding(card, std::move(f));
      } else {
        addFinding(card, makeFinding("hung", "not_tested", "", source));
      }
      continue;
    }
    const WorkerFinding& row = workerFindingOf(d);
    addFinding(card, makeFinding(row.code, row.effect, row.reason_class, source));
  }
  // The class can fire without a recorded disposition; the card still gets one crash finding, so
  // that the route does not pass in silence.
  if (ev.worker_dispositions.empty()) addFinding(card, routeFinding("crash", "crash", "not_tested", ""));
  addRouteCandidates(ev, "crash", card);
}

void inventoryOnlyFallback(const CardEvidence&, const RunFacts&, CardFindings& card) {
  addFinding(card, routeFinding("inventory_only", "nothing_measured", "not_tested", ""));
}

void capabilityOnlyFallback(const CardEvidence&, const RunFacts&, CardFindings& card) {
  addFinding(card, routeFinding("capability_only", "unchecked", "incomplete", "scope"));
}

void notCertifiableRoute(const CardEvidence& ev, const RunFacts&, CardFindings& card) {
  for (const MarkerHit& hit : ev.raised_markers) {
    const MarkerRule& row = *hit.rule;
    const std::string_view flag = row.flag;
    const std::string source = "marker:" + std::string(flag);
    Finding f;
    // "vram_gate" is not a reason class to report but a request to decide: vramGateFinding picks
    // the code and the class from the entry that was read.
    if (std::string_view(row.reason_class) == "vram_gate") {
      f = vramGateFinding(*hit.read, ev.vendor, source);
    } else {
      // Two flags have a code of their own; for the others the flag itself is the code.
      const char* code = flag == "vram_memgetinfo_fallback_flag" ? "vram_coverage_second_hand"
                         : flag == "vram_noexec_partial_flag"    ? "partial_memory"
                                                                 : row.flag;
      f = makeFinding(code, "incomplete", row.reason_class, source);
    }
    if (flag == "power_cap_below_verdict_flag") {
      const double cap = hit.read->metrics.number(metric::power_limit_w);
      const double default_cap = hit.read->metrics.number(metric::power_limit_default_w);
      // Both limits are given or neither, since one alone says nothing about how far the cap was
      // lowered. With 300 W set and 450 W by default, the finding carries both numbers. A missing
      // limit that reads as 0 or NaN fails the test.
      if (cap > 0 && default_cap > 0) {
        setFiniteArg(f.args, ArgNumber::cap_w, cap);
        setFiniteArg(f.args, ArgNumber::default_w, default_cap);
      }
    }
    addFinding(card, withModuleAndStage(std::move(f), hit.entry, hit.step, hit.stage));
  }
}

void couldNotRunRoute(const CardEvidence& ev, const RunFacts&, CardFindings& card) {
  const std::string source = "route:could_not_run";
  // A card its runtime cannot use (a device list hides it) was measured by no step: one finding
  // says so, not one driver error per step.
  if (ev.inventory_entry != nullptr && jsonIntOr(*ev.inventory_entry, "runtime_index", -1) == kRuntimeIndexUnusable) {
    addFinding(card, makeFinding("runtime_hidden", "not_tested", "", source));
    return;
  }
  for (const ExecutionFailure& r : ev.unmeasured_steps) {
    // May be null when no entry matches. The finding is then still added and names the module, but
    // has no entry to point to.
    const EntryView* entry = failedStepEntry(ev, r);
    Finding f;
    // Tested before the collective case, so a step short of memory is reported as a memory matter
    // whatever its failure kind.
    if (r.vram_undertested) {
      f = entry != nullptr ? vramGateFinding(*entry, ev.vendor, source)
                           : makeFinding("memory_in_use", "incomplete", "bench", source);
    } else if (collectiveFailureUnexplained(ev, r, entry)) {
      f = makeFinding("collective_failed", "incomplete", "bench", source);
      setStepArg(f, r.module);
      setWhyArg(f, r.kind);
      // Only a timeout has a deadline to quote; the other kind that reaches this branch is
      // cuda_error.
      if (parseFailureKind(r.kind) == FailureKind::timeout) setFiniteArg(f.args, ArgNumber::deadline_s, 120.0);
    } else {
      f = makeFinding("step", "not_tested", "", source);
      setStepArg(f, r.module);
      if (!r.kind.empty()) setWhyArg(f, r.kind);
    }
    addFinding(card, withModuleAndStage(std::move(f), entry != nullptr ? entry->source : nullptr, r.module, ""));
  }
}

Finding vramGateFinding(const EntryView& entry, Vendor vendor, const std::string& source) {
  const std::optional<double> free_frac = entry.metrics.finite(metric::vram_free_frac);
  // Too little free memory means something else held it: a fraction of 0.65 gives "memory_in_use",
  // while exactly 0.7 gives "memory_not_granted". An unknown fraction, and any Apple card, falls
  // on the "memory_in_use" side.
  if (vendor == Vendor::APPLE || !free_frac || *free_frac < 0.7) {
    return makeFinding("memory_in_use", "incomplete", "bench", source);
  }
  return makeFinding("memory_not_granted", "incomplete", "tool", source);
}

const EntryView* failedStepEntry(const CardEvidence& ev, const ExecutionFailure& r) {
  if (ev.run == nullptr) return nullptr;
  for (const StepView& module : ev.run->steps) {
    if (module.module != r.module) continue;
    for (const EntryView& entry : module.entries) {
      // An entry without a failure has an empty context and so matches a record whose context is
      // empty. A missing card index counts as -1. The first match is returned, as a pointer into
      // ev.run.
      const std::string_view context = entry.failure ? std::string_view(entry.failure->context) : std::string_view();
      if (entry.gpu_index.value_or(-1) == r.gpu && context == r.context) return &entry;
    }
  }
  return nullptr;
}

bool collectiveFailureUnexplained(const CardEvidence& ev, const ExecutionFailure& r, const EntryView* entry) {
  // Each test rules out a better explanation. Only a timeout or CUDA error of the collective step
  // qualifies, and only with a matching entry that measured nothing. A fired Xid or fabric class,
  // or a lost device, already accounts for the failure, so couldNotRunRoute then reports a plain
  // "step" finding.
  if (!isStep(r.module, StepId::nccl)) return false;
  const FailureKind kind = parseFailureKind(r.kind);
  if (kind != FailureKind::timeout && kind != FailureKind::cuda_error) return false;
  if (entry == nullptr || entry->measured()) return false;
  for (const FiredClass& c : ev.fired_classes) {
    if (c.name == "xid_under_load" || c.name == "fabric") return false;
  }
  return !ev.device_lost;
}

}  // namespace xk
