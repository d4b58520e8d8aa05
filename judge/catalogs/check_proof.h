// How far a failed check can be trusted as a hardware fault: for each answer-checking step, how its
// per-GPU result reads as a catch, whether the catch is an exact mismatch, whether it may stand as
// a fault, whether the check judges the card alone, and whether a planted wrong answer was shown
// to be caught (and on which vendors).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/step_spec.h"
#include "core/vendor.h"
#include "judge/run/run_view.h"
#include "modules/compute/fp16_kernel_passports.h"

namespace xk {

struct CheckProofRow {
  const char* id;
  StepId step;
  const char* kind;           // "positive", "over_bound" or "row_status"
  const char* keys[3];        // metric keys; one ending "_" is a prefix for every metric it begins
  const char* bound_keys[3];  // "over_bound": the bound key (or prefix) of the same position
  bool exact;                 // a catch is an exact mismatch, not a tolerance overshoot
  bool fault_bearing;         // a catch may stand as a fault of the card
  const char* proof_text;     // the planted-fault runs that were caught; "" when none on record
  const char* vendors;        // comma-separated vendors the proof holds for; "" for every vendor
  bool on_card;               // the check judges the card alone
  const char* sm_code_key;    // exact-kernel rows: the metric holding the SM code that ran
};

// The 20 rows, in order.
std::span<const CheckProofRow> checkProofTable();

struct ProofTables {
  std::span<const CheckProofRow> rows;
  // Consulted for rows with an sm_code_key; empty means the exact FP16 kernel's own passports.
  std::span<const Fp16PassportRow> passports;
};
// The engine's own tables.
ProofTables defaultProofTables();

// The metric when it is stored as a finite number (negative values stay); texts are not read.
std::optional<double> finiteMetric(const EntryMetrics& metrics, std::string_view key);
// The row reads the per-GPU entry as a catch. An "over_bound" metric that is present but left out
// as not finite (named unmeasured in the entry's evidence, or not a finite number) overshoots.
bool proofRowFires(const CheckProofRow& row, const EntryView& entry);
// The row of the step that fits a failed entry: among the firing rows the best by score (exact 4,
// else fault-bearing 2, plus 1 when the proof covers the vendor), the first on ties; when none
// fires, the step's only row, else none.
const CheckProofRow* pickProofRow(const std::string& step, const EntryView& entry, const ProofTables& tables,
                                  Vendor vendor);
// The row has a proof and it holds for the vendor.
bool proofCoversVendor(const CheckProofRow* row, Vendor vendor);
// A catch on this entry is proven well enough to stand as a fault.
bool exactProofHolds(const CheckProofRow* row, const EntryView& entry, Vendor vendor, const ProofTables& tables);
// The steps that check one block of the card (ray tracing, codec, sparse, the collective, the copy
// paths); a name no step has is none.
bool isBlockStep(StepId step);
bool isBlockStep(const std::string& step);

}  // namespace xk
