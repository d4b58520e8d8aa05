/*
 * Holds the table of marker flags and answers two questions from it: which flags are raised in an
 * entry's metrics, and which metric names could raise one. markerClaim turns a scope and a flag
 * name into a claim; markersWithClaim and metricsDecidingClaim both filter the same two tables
 * through it. The second serves as a cheap pre-check for the first, so their filters must stay in
 * step. The tables are constant and no state is kept, so calls may come in any order.
 */
#include "judge/catalogs/marker_table.h"

#include "judge/run/run_view.h"
#include "modules/module_queries.h"

namespace xk {

namespace {

// Of these rows 12 give the claim injected, 2 noexec and 2 load_failed; the 14 "incomplete" ones
// give none. A claim is not stored in the row but read from its scope and the end of its flag
// name, so renaming a flag can move it to another claim.
constexpr MarkerRule kMarkers[] = {
    {"graphics_verify_injected_flag", "marker.gfx_verify_injected", "void", "row", "", ""},
    {"graphics_verify_tile_injected_flag", "marker.gfx_verify_tile_injected", "void", "row", "", ""},
    {"vram_verify_injected_flag", "marker.vram_verify_injected", "void", "row", "", ""},
    {"verify_injected_flag", "marker.sm_check_injected", "void", "row", "", ""},
    {"gemm_injected_flag", "marker.gemm_injected", "void", "row", "", ""},
    {"sparsity_injected_flag", "marker.sparse_injected", "void", "row", "", ""},
    {"soak_stall_injected_flag", "marker.soak_stall_injected", "void", "row", "", ""},
    {"raytrace_injected_flag", "marker.raytrace_injected", "void", "row", "", ""},
    {"codec_injected_flag", "marker.codec_injected", "void", "row", "", ""},
    {"nccl_injected_flag", "marker.nccl_injected", "void", "row", "", ""},
    {"bandwidth_copy_injected_flag", "marker.bandwidth_copy_injected", "void", "row", "", ""},
    {"p2p_copy_injected_flag", "marker.p2p_copy_injected", "void", "row", "", ""},
    {"vram_noexec_flag", "marker.vram_noexec", "void", "row", "", ""},
    {"vram_residency_unproven_flag", "marker.vram_residency_unproven", "void", "row", "", ""},
    {"vram_noexec_partial_flag", "marker.vram_noexec_partial", "incomplete", "certificate", "tool", ""},
    {"vram_memgetinfo_fallback_flag", "marker.vram_memgetinfo_fallback", "incomplete", "certificate", "tool", ""},
    {"vram_undertested_flag", "marker.vram_undertested", "incomplete", "certificate", "vram_gate", ""},
    {"telemetry_sane_flag", "marker.telemetry_sane", "incomplete", "certificate", "unconfirmed", ""},
    {"power_reading_suspect_flag", "marker.power_reading_suspect", "incomplete", "certificate", "unconfirmed", ""},
    {"power_collapse_flag", "marker.power_collapse", "incomplete", "certificate", "unconfirmed", ""},
    {"stress_incomplete_flag", "marker.stress_incomplete", "incomplete", "certificate", "unconfirmed", ""},
    {"power_cap_below_verdict_flag", "marker.power_cap_below_verdict", "incomplete", "certificate", "conditions", ""},
    {"heater_aborted_flag", "marker.heater_aborted", "void", "load_claim", "", ""},
    {"edge_window_child_failed_flag", "marker.edgewin_child_failed", "void", "load_claim", "", ""},
    {"hotspot_window_power_target_miss_flag", "marker.hotwin_power_target_miss", "incomplete", "certificate",
     "unconfirmed", ""},
    {"window_under_powered_flag", "marker.window_under_powered", "incomplete", "certificate", "unconfirmed", ""},
    {"gemm_exact_undecided_flag", "marker.gemm_exact_undecided", "incomplete", "certificate", "tool", ""},
    {"soak_exact_incomplete_flag", "marker.soak_exact_incomplete", "incomplete", "certificate", "tool",
     "soak_exact_class_sm_code"},
    {"gemm_exact_unseen_flag", "marker.gemm_exact_unseen", "incomplete", "certificate", "tool", ""},
    {"sparsity_kernel_uncovered_flag", "marker.sparsity_kernel_uncovered", "incomplete", "certificate", "tool", ""},
};

// Flags that count for the load claims only: no sentence and no effect of their own.
struct ExtraLoadClaimFlag {
  const char* flag;
  const char* scope;
};
constexpr ExtraLoadClaimFlag kExtraLoadClaimFlags[] = {
    {"check_noexec_flag", "row"},
    {"compute_noexec_flag", "row"},
    {"graphics_burn_child_failed_flag", "load_claim"},
    {"performance_noexec_flag", "row"},
};

// The size test must come first: the offset is unsigned, so a tail longer than the text would wrap
// it round and make compare throw. For "gemm_injected_flag" (18) and "_injected_flag" (14) the
// compare starts at 4.
bool endsWith(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::span<const MarkerRule> markerTable() { return kMarkers; }

// Compares contents, not addresses, and returns a pointer into the constant table, which stays
// valid for the whole program.
const MarkerRule* findMarkerRule(const std::string& flag) {
  for (const MarkerRule& row : kMarkers) {
    if (flag == row.flag) return &row;
  }
  return nullptr;
}

const char* loadClaimName(LoadClaim claim) {
  switch (claim) {
    case LoadClaim::injected: return "injected";
    case LoadClaim::driver_reset: return "driver_reset";
    case LoadClaim::noexec: return "noexec";
    case LoadClaim::load_failed: return "load_failed";
    case LoadClaim::none: break;
  }
  return "";
}

// Scope is tested before the name, so "graphics_burn_child_failed_flag" gives load_failed through
// its scope although its ending matches nothing below.
LoadClaim markerClaim(const std::string& scope, const std::string& flag) {
  if (scope == "load_claim") return LoadClaim::load_failed;
  if (scope != "row") return LoadClaim::none;
  if (endsWith(flag, "_injected_flag")) return LoadClaim::injected;
  if (endsWith(flag, "_noexec_flag") || endsWith(flag, "_unproven_flag")) return LoadClaim::noexec;
  return LoadClaim::none;
}

bool markerRaised(const MarkerRule& row, const EntryMetrics& metrics) {
  // An empty companion name means that the row has none, so no lookup is made for it.
  const bool companion = row.companion[0] != '\0' && metrics.find(std::string_view(row.companion)) != nullptr;
  const std::string_view flag(row.flag);
  // Presence is passed beside the number so that metricFlagRaised can tell a stored 0 from a
  // missing flag.
  return metricFlagRaised(row.flag, row.companion, metrics.find(flag) != nullptr, metrics.number(flag), companion);
}

// Takes the "metrics" object itself, not the entry around it. It builds the view on each call, so
// a scan over many rows should build it once and use the other overload.
bool markerRaised(const MarkerRule& row, const nlohmann::json& metrics) {
  return markerRaised(row, readEntryMetrics(metrics));
}

std::vector<std::string> markersWithClaim(const EntryMetrics& metrics, LoadClaim claim) {
  std::vector<std::string> flags;
  // driver_reset passes this guard, but markerClaim never yields it, so that claim ends with an
  // empty list too.
  if (claim == LoadClaim::none) return flags;
  for (const MarkerRule& row : kMarkers) {
    // The string_view makes this a comparison of text; two bare char pointers would be compared by
    // address.
    if (std::string_view(row.effect) != "void" || markerClaim(row.scope, row.flag) != claim) continue;
    if (markerRaised(row, metrics)) flags.emplace_back(row.flag);
  }
  for (const ExtraLoadClaimFlag& extra : kExtraLoadClaimFlags) {
    // Extra flags have no companion and skip metricFlagRaised: here the number alone decides, and
    // a flag stored as 0 is not listed.
    if (markerClaim(extra.scope, extra.flag) == claim && metrics.number(std::string_view(extra.flag)) > 0) {
      flags.emplace_back(extra.flag);
    }
  }
  return flags;
}

std::vector<std::string> metricsDecidingClaim(LoadClaim claim) {
  std::vector<std::string> names;
  if (claim == LoadClaim::none) return names;
  for (const MarkerRule& row : kMarkers) {
    if (std::string_view(row.effect) != "void" || markerClaim(row.scope, row.flag) != claim) continue;
    names.emplace_back(row.flag);
    // A companion can raise its row while the flag itself is missing, so leaving it out would let
    // a reader pass over an entry that does raise the claim.
    if (row.companion[0] != '\0') names.emplace_back(row.companion);
  }
  for (const ExtraLoadClaimFlag& extra : kExtraLoadClaimFlags) {
    if (markerClaim(extra.scope, extra.flag) == claim) names.emplace_back(extra.flag);
  }
  return names;
}

std::vector<std::string> markersWithClaim(const nlohmann::json& entry, std::string_view claim) {
  // driver_reset is left out because no marker row or extra flag leads to it, and none because its
  // word is the empty string.
  for (LoadClaim c : {LoadClaim::injected, LoadClaim::noexec, LoadClaim::load_failed}) {
    if (claim == loadClaimName(c)) return markersWithClaim(readEntryView(entry).metrics, c);
  }
  return {};
}

}  // namespace xk
