// The marker flags: metrics a check writes into a card's entry when it cannot vouch for its own
// result, and what each one does to the judgement.
#pragma once

#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/run/run_view.h"

namespace xk {

// What a raised void marker (or a driver reset) disproves of an entry.
enum class LoadClaim { none, injected, driver_reset, noexec, load_failed };
// "", "injected", "driver_reset", "noexec", "load_failed".
const char* loadClaimName(LoadClaim claim);

struct MarkerRule {
  const char* flag;          // metric name in the entry's "metrics"
  const char* text_key;      // text key of the marker's sentence
  const char* effect;        // "void" or "incomplete"
  const char* scope;         // "row", "certificate" or "load_claim"
  const char* reason_class;  // of the finding an "incomplete" marker yields; "" for "void"
  const char* companion;     // metric whose presence stands for a missing flag; usually ""
};

// The 30 rows, in the order of every scan and of every list built from them.
std::span<const MarkerRule> markerTable();
// The row of a flag, or null.
const MarkerRule* findMarkerRule(const std::string& flag);

// What a void marker disproves: scope "load_claim" gives load_failed; scope "row" gives injected
// for a flag ending "_injected_flag", noexec for one ending "_noexec_flag" or "_unproven_flag";
// anything else none.
LoadClaim markerClaim(const std::string& scope, const std::string& flag);
// The row's flag is raised in an entry's metrics (metricFlagRaised over the weighed number and
// presence).
bool markerRaised(const MarkerRule& row, const EntryMetrics& metrics);
bool markerRaised(const MarkerRule& row, const nlohmann::json& metrics);
// The flags of that claim raised in a per-GPU entry: void rows of the table first, in table
// order, then the extra load-claim flags (check_noexec_flag, compute_noexec_flag,
// graphics_burn_child_failed_flag, performance_noexec_flag) above 0. None for the claim none.
std::vector<std::string> markersWithClaim(const EntryMetrics& metrics, LoadClaim claim);
// The same of a stored entry and a claim's word; a word that names no claim gives none.
std::vector<std::string> markersWithClaim(const nlohmann::json& entry, std::string_view claim);
// The metric names whose presence in an entry's metrics can raise a flag of that claim: the flags
// and companions of its void rows and its extra flags. An entry whose metrics hold none of them
// raises none, so a reader of many entries can pass over those without weighing them.
std::vector<std::string> metricsDecidingClaim(LoadClaim claim);

}  // namespace xk
