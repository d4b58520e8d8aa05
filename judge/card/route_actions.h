// What each route adds to a card. A route is named after the fault class it explains; route
// selection runs a route's action when the route's gate holds and its fallback (where it has one)
// when it does not. An action never decides the outcome: it only appends findings, observations
// and component candidates to the card's CardFindings.
//
// Conventions of every action: a route finding carries the source "route:" plus the route name,
// no module, stage, entry or components unless stated, and is added with addFinding (so a second
// finding of the same code and entry is dropped, whichever route made it). Inside an action the
// finding comes first, the candidates after it. Nothing here fails on a malformed view: a member
// missing or of another type contributes nothing.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/vendor.h"
#include "judge/card/card_evidence.h"
#include "judge/card/finding.h"
#include "judge/run/run_breakdown.h"
#include "modules/module_queries.h"

namespace xk {

using RouteFn = void (*)(const CardEvidence&, const RunFacts&, CardFindings&);

// The action and fallback of one route; fallback is null for a route without one.
struct RouteActions {
  const char* name;
  RouteFn action;
  RouteFn fallback;
};

// Every route that has an action or a fallback of its own, in route-table order: driver_reset,
// fan, thermal_dependent, vram, hot_untested_cold, compute_unvalidated, compute_cold, pcie, fabric,
// block_fault, vrm, thermal_throttle, crash, xid_under_load, raster, fabric_history,
// inventory_only (fallback only), not_certifiable, could_not_run, capability_only (fallback
// only), unclear. The routes rma_firmware, in_progress and no_fault add nothing here.
const std::vector<RouteActions>& routeActionTable();
// The row of that name, or null.
const RouteActions* findRouteActions(const std::string& name);

// The explanation of the first fired class of that name, or null.
const AssessmentSummary* findFiredClass(const CardEvidence& evidence, const std::string& route);
// A copy of that class's components; empty when it did not fire.
std::vector<std::string> routeComponents(const CardEvidence& evidence, const std::string& route);
// Appends {class, source} unless the class is empty or a candidate of that class is listed.
void addCandidateClass(CardFindings& card, const std::string& class_name, const std::string& source);
// Appends {subject, source} unless a candidate of that subject is listed.
void addCandidateSubject(CardFindings& card, const std::string& subject, const std::string& source);
// The fired class's components, then its candidates' fault classes, as class candidates with the
// source "route:" + route. Nothing when the class did not fire.
void addRouteCandidates(const CardEvidence& evidence, const std::string& route, CardFindings& card);
// The largest weighed number of the metric over every entry of the card's view; 0 when none.
double maxMetricOnCard(const CardEvidence& evidence, metric::Id metric);
// The burn-in entry held its hardware power brake for at least half the samples.
bool hardwareBrakeHeld(const CardEvidence& evidence);
// "raster_tiles" (tiles disagreed, no frame mismatch), "raster_compute_only" or "raster".
std::string rasterFindingCode(const CardEvidence& evidence);
// "compute_exact_stack" (only exact-kernel misses), "compute_hot_exact" (only exact hot misses) or
// "compute_hot_tolerance".
std::string exactnessCode(const CardEvidence& evidence);

// The verdict on an entry whose memory sweep covered less than planned: "memory_in_use" / bench
// (an Apple card, or less than 70 % of the memory free), else "memory_not_granted" / tool.
Finding vramGateFinding(const EntryView& entry, Vendor vendor, const std::string& source);
// The card's entry of an unmeasured step: same step, GPU index and failure context; or null.
const EntryView* failedStepEntry(const CardEvidence& evidence, const ExecutionFailure& step);
// An unmeasured collective step (timeout or cuda_error, nothing measured) that no fabric or Xid
// class and no lost device explains.
bool collectiveFailureUnexplained(const CardEvidence& evidence, const ExecutionFailure& step,
                                  const EntryView* entry);

}  // namespace xk
