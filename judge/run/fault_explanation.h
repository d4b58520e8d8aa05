// The repair judgement of a run: the fault-class table walked over the run's judge facts.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/assessment_reader.h"
#include "judge/run/judge_facts.h"

namespace xk {

// The judgement of the whole run: the first applying class explains it, every later applying
// class but "unclear" is outranked. While the disposition stays inconclusive, the operator's
// fault labels (run.fault_label.fault_classes) mark or join the candidates and are named in the
// rationale. Anything but an object gives the fixed "not_a_run" judgement. Reads only.
AssessmentSummary explainRun(const RunView& run);
AssessmentSummary explainRun(const nlohmann::json& document);
// explainRun of facts already derived; the operator's labels are read from the facts' document.
AssessmentSummary explainFacts(const JudgeFacts& facts);

// Every applying class with its own explanation, in table order; "unclear" only when no other
// class applies. Empty for anything but an object. Reads only.
std::vector<std::pair<std::string, AssessmentSummary>> explainEachClass(const RunView& run);

// The summary as JSON: disposition (its name), rationale, rationale_key, confidence, stopped_by,
// not_certifiable, not_certifiable_code, components, candidates and outranked, all always present.
nlohmann::json summaryJson(const AssessmentSummary& summary);

}  // namespace xk
