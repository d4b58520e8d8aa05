// The verdicts the rest of the system acts on: each card's outcome word and the assessment's
// "box" (run kind, worst outcome, exit class, load mode, culprits, host findings). The exit class
// read back from a stored document is judge/exit_class.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/card/finding.h"
#include "judge/run/run_breakdown.h"

namespace xk {

// "fault", "not_tested", "certified" or "incomplete"; none for a card that is not a check card
// and has no fault finding. First match wins, over the findings only: a fault; not a check card
// (none); a void record; a not_tested finding; the no-fault route did not run (incomplete); an
// incomplete or anomaly finding (incomplete); otherwise certified.
std::optional<std::string> cardOutcome(const CardFindings& card, const std::vector<VoidRecord>& voids);

// The "box" of the judged "cards" array. any_ras: some card carries current replacement-grade
// reliability evidence; any_interrupted: some card's worker was interrupted. Members of the cards
// of the wrong type read as absent.
nlohmann::json buildBox(const RunView& run, const nlohmann::json& cards, const RunFacts& facts,
                        bool any_ras, bool any_interrupted);

}  // namespace xk
