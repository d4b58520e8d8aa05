/*
 * Walks the fault-class table row by row against the judge facts and turns the result into repair
 * judgements. Table order is the ranking: it decides which explanation a run gets and which
 * classes are merely noted as outranked. The run overloads derive the facts and hand them to
 * explainFacts, while explainEachClass does its own walk and lets each applying row fill a
 * separate summary. The summaries can then be written out as JSON.
 */
#include "judge/run/fault_explanation.h"

#include <cstring>

#include "judge/catalogs/fault_class_table.h"
#include "judge/run/fault_class_builders.h"
#include "judge/run/judge_facts.h"
#include "judge/run/run_readers.h"

namespace xk {

using nlohmann::json;

namespace {

// An operator's fault labels join a judgement that stays undecided.
void applyOperatorLabels(const RunView& run, AssessmentSummary& summary) {
  std::vector<std::string> labels;
  for (const std::string& label : run.run.fault_labels) {
    labels.push_back(label);
    bool matched = false;
    for (FaultCandidate& candidate : summary.candidates) {
      if (candidate.fault_class == labels.back()) {
        candidate.basis += "; operator tag";
        matched = true;
      }
    }
    // Appending waits until the loop is done, since growing the vector inside it would invalidate
    // the iteration.
    if (!matched) summary.candidates.push_back({labels.back(), "operator tag"});
  }
  if (!labels.empty()) summary.rationale += " (operator-tagged: " + joinWithCommas(labels) + ")";
}

}  // namespace

AssessmentSummary explainRun(const RunView& run) {
  AssessmentSummary summary;
  if (!run.is_object) {
    summary.rationale_key = "not_a_run";
    summary.rationale = "run.json is not a valid object";
    summary.confidence = "low";
    return summary;
  }
  return explainFacts(deriveFaultClass(run));
}

// The temporary view lives until the whole expression ends, so the facts' pointer to it stays
// valid while the explanation is built.
AssessmentSummary explainRun(const json& document) { return explainRun(readRunView(document)); }

AssessmentSummary explainFacts(const JudgeFacts& facts) {
  AssessmentSummary summary;
  summary.stopped_by = facts.stopped_by;
  const FaultClassRule* winner = nullptr;
  for (const FaultClassRule& row : faultClassTable()) {
    if (!row.applies(facts)) continue;
    if (winner == nullptr) {
      winner = &row;
    } else if (std::strcmp(row.name, "unclear") != 0) {
      summary.outranked.emplace_back(row.name);
    }
  }
  // "unclear" applies to every run, so there is always a winner.
  summary.rationale_key = winner->name;
  winner->explain(facts, summary);
  // Tested only after the winner's explain, which may change the disposition.
  if (summary.disposition == static_cast<int32_t>(Disposition::inconclusive)) {
    applyOperatorLabels(factsRun(facts), summary);
  }
  return summary;
}

// Unlike explainFacts, these summaries get no operator labels and no outranked list.
std::vector<std::pair<std::string, AssessmentSummary>> explainEachClass(const RunView& run) {
  std::vector<std::pair<std::string, AssessmentSummary>> classes;
  if (!run.is_object) return classes;
  const JudgeFacts facts = deriveFaultClass(run);
  for (const FaultClassRule& row : faultClassTable()) {
    if (!row.applies(facts)) continue;
    // Sees only rows already walked, so "unclear" has to stand after the other classes in the
    // table.
    if (std::strcmp(row.name, "unclear") == 0 && !classes.empty()) continue;
    AssessmentSummary summary;
    summary.rationale_key = row.name;
    summary.stopped_by = facts.stopped_by;
    row.explain(facts, summary);
    classes.emplace_back(row.name, std::move(summary));
  }
  return classes;
}

json summaryJson(const AssessmentSummary& s) {
  json candidates = json::array();
  for (const FaultCandidate& c : s.candidates) candidates.push_back({{"fault_class", c.fault_class}, {"basis", c.basis}});
  return {{"disposition", dispositionName(s.disposition)},
          {"rationale", s.rationale},
          {"rationale_key", s.rationale_key},
          {"confidence", s.confidence},
          {"stopped_by", s.stopped_by},
          {"not_certifiable", s.not_certifiable},
          {"not_certifiable_code", s.not_certifiable_code},
          {"components", s.components},
          {"candidates", std::move(candidates)},
          {"outranked", s.outranked}};
}

}  // namespace xk
