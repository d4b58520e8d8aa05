// The judgement of a run document: its "assessment" block.
#pragma once

#include <nlohmann/json.hpp>

#include "judge/run/run_breakdown.h"
#include "judge/summary/summary_lines.h"

namespace xk {

// The assessment block of a run document (read only): the run's repair disposition and rationale,
// the signals, the caveats of what the run could not evaluate, the cards that stand apart from
// their siblings, the authenticity blocks, the build identifiers, one entry per card and the box.
// Any "assessment" or "integrity" already in the document is not read. Never throws: should a rule
// fail on the document, the block is the one of a document that is not a run (verdict
// "inconclusive", no cards, the fixed box) with the authenticity blocks.
nlohmann::json buildAssessment(const nlohmann::json& document);

// {"cards": one entry per card, "box": the run's kind, outcome, exit class and culprits}.
nlohmann::json assessRun(const nlohmann::json& document);

RunHeaderFacts readRunHeader(const RunFacts& facts, const RunView& run);

}  // namespace xk
