// Everything the routes of one card need to know, read once from the card's view of the run
// document before the card is judged: the fault classes that apply to it, the marker flags its
// entries raised, its failed entries and how far each failure can be trusted as a fault, whether it
// measured anything, how its workers ended, whether the device was lost, its inventory and burn-in
// entries, a stalled fan, and the compute and block fault marks several routes test.
//
// Every reference points into the card's view, which must outlive the evidence.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <memory>

#include <nlohmann/json.hpp>

#include "core/vendor.h"
#include "judge/assessment_reader.h"
#include "judge/catalogs/check_proof.h"
#include "judge/catalogs/marker_table.h"
#include "judge/run/run_breakdown.h"
#include "modules/module_queries.h"

namespace xk {

// A fault class that applies to the card, with its own explanation.
struct FiredClass {
  std::string name;
  AssessmentSummary summary;
};

// One entry of the card that failed on its results.
struct FailedEntry {
  std::string step;  // the module's step, or "codec" for a codec hot failure
  std::string stage;
  const nlohmann::json* entry = nullptr;
  const CheckProofRow* row = nullptr;  // the check-proof row that fits it, or null
  bool proof_holds = false;  // exactProofHolds of the row on the entry, for the card's vendor
  bool miscompute = false;  // the entry shows wrong answers (showsMiscompute)
  // The exact check ran with its instruction stack: "gemm_exact_stack_excluded_flag" is present
  // and 0.
  bool stack_in_force = false;
};

// A marker row the card raised, with the first entry that raised it.
struct MarkerHit {
  const MarkerRule* rule = nullptr;
  const nlohmann::json* entry = nullptr;
  const EntryView* read = nullptr;  // the same entry in the card's view (`run`)
  std::string step;
  std::string stage;
};

struct CardEvidence {
  int32_t gpu_index = -1;
  const nlohmann::json* view = nullptr;
  // The card's view as read; null when none. It points at the view it was gathered from, which
  // must outlive it, or at `owned` when the evidence was gathered from a view it was given.
  const RunView* run = nullptr;
  std::shared_ptr<const RunView> owned;
  std::string schema_version;     // of the view's document
  std::string kernel_log_status;  // the host's kernel log: "collected", "permission_denied", ...
  std::vector<FiredClass> fired_classes;     // in fault-class table order
  std::vector<MarkerHit> raised_markers;     // non-void marker rows, in table order
  std::vector<ExecutionFailure> unmeasured_steps;
  bool any_measured = false;
  // Distinct non-empty dispositions other than "ok": "device_lost", "timeout", "crashed",
  // "interrupted", "write_failed", "spawn_failed", "operator_stop", "missing" in that order, then the rest
  // ascending.
  std::vector<std::string> worker_dispositions;
  bool worker_trouble = false;  // some worker did not end "ok" (a missing disposition included)
  std::vector<FailedEntry> failed_entries;  // in document order
  const nlohmann::json* burnin_entry = nullptr;  // first "burnin" entry in stage "stress" or none
  std::string burnin_stage;
  const nlohmann::json* fan_stall_entry = nullptr;
  bool device_lost = false;
  const nlohmann::json* inventory_entry = nullptr;  // the card's element of the view's "gpus"
  Vendor vendor = kNoVendor;
  bool loaded = false;  // the card is among the run's loaded cards
  std::string last_step;  // step of the last module with per-GPU entries
  bool thermal_dependent = false;   // a hot compute miss on a row that proves a fault
  bool hot_miss_exact = false;      // a hot compute miss on an exact row
  bool hot_miss_tolerance = false;  // a hot compute miss on another row, or none
  bool stack_miss = false;          // a compute miss on an exact-kernel row with the stack in force
  bool non_stack_miss = false;      // any other compute miss
  std::set<std::string> block_fault_classes;  // components of block steps that failed with a fault
  bool on_card_check_failed = false;  // a failed check judges the card alone
  bool thermal_throttle = false;      // a failed on-card check stands as a fault
  bool heat_provoked = false;         // the same with an exact check
  bool block_fault = false;           // a block step failed with a proven, fault-bearing check
};

// The card's evidence from its view (the card's per-card view of the run, as read), the run facts
// and the check-proof tables; the fault classes that apply are those explainEachClass finds in the
// view. Reads only; a view missing any member leaves the defaults. The evidence points into the
// view (`run`), which must outlive it, and into the view's document; a view passed as a temporary
// is kept by the evidence.
CardEvidence gatherCardEvidence(const RunView& card, int32_t gpu_index, const RunFacts& facts,
                                const ProofTables& tables);
// The same with the fault classes given (fired, in fault-class table order).
CardEvidence gatherCardEvidence(const RunView& card, int32_t gpu_index, const RunFacts& facts,
                                const ProofTables& tables, std::vector<FiredClass> fired);
CardEvidence gatherCardEvidence(RunView&& card, int32_t gpu_index, const RunFacts& facts, const ProofTables& tables,
                                std::vector<FiredClass> fired);

// The evidence as JSON, references written as what they point at (the entry's step, stage and
// ordinal among the view's entries), for judge_fixture and diagnostics.
nlohmann::json cardEvidenceJson(const CardEvidence& evidence);

}  // namespace xk
