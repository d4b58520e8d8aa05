// The fault classes that can explain a run as a whole, in priority order: each row tests the judge
// facts and, when it explains the run, fills the repair summary (disposition, rationale,
// confidence, components, candidates). The first row that applies explains the run; the last row,
// "unclear", applies to every run.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/assessment_reader.h"
#include "judge/run/judge_facts.h"

namespace xk {

struct FaultClassRule {
  int32_t priority;  // unique, rising in table order
  const char* name;  // becomes the rationale key and the outranked and evidence entries
  bool (*applies)(const JudgeFacts& facts);
  // Sets disposition, rationale and confidence; replaces components and appends candidates where
  // the class names them. The caller has set rationale_key and stopped_by.
  void (*explain)(const JudgeFacts& facts, AssessmentSummary& summary);
};

// The 24 rows in table order (ascending priority), constant for the life of the program.
std::span<const FaultClassRule> faultClassTable();

// "GPU 2"; "GPU 0 and GPU 3"; "GPU 0, GPU 1 and GPU 5"; a negative index reads "a card the
// artifact does not number"; empty for an empty list.
std::string cardListText(const std::vector<int32_t>& cards);
// Step names joined as cardListText joins cards: "perf, bandwidth and interconnect".
std::string stepListText(const std::vector<std::string>& steps);
// The vendor's field diagnostic, from the first card's model, arch and sm and the host vendor:
// "AMD's field diagnostics", "the NVIDIA Field Diagnostic" or "the manufacturer's field
// diagnostic" (AMD words tested first).
std::string fieldDiagnosticTool(const RunView& run);

}  // namespace xk
