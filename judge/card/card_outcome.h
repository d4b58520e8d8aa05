// The verdicts the rest of the system acts on: each card's outcome word and the assessment's
// "box" (run kind, worst outcome, exit class, load mode, culprits, host findings). The exit class
// read back from a stored document is judge/exit_class.h.
#pragma once

#include <cstdint>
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

// A card whose outcome is the box's worst (of "fault", "not_tested" or "incomplete").
struct BoxCulprit {
  int32_t gpu_index = -1;
  std::string outcome;
};

// The run-level verdict, written as the assessment's "box".
struct Box {
  std::string kind = "check";         // "check" when any card is a check card, else the first card's kind
  std::optional<std::string> outcome;  // the worst card outcome (outcomeRank; the first of equals)
  int exit_class = 3;
  LoadMode load_mode = LoadMode::unknown;
  std::vector<BoxCulprit> culprits;  // in card order
  nlohmann::json host_findings = nlohmann::json::array();  // {"code", "source", "args"?}
};

// The box of the judged cards. any_ras: some card carries current replacement-grade reliability
// evidence; any_interrupted: some card's worker was interrupted.
Box buildBox(const RunView& run, const std::vector<JudgedCard>& cards, const RunFacts& facts, bool any_ras,
             bool any_interrupted);
// {"kind", "outcome"?, "exit_class", "load_mode", "culprits": [{"gpu_index", "outcome"}], "host_findings"}.
nlohmann::json boxToJson(const Box& box);

}  // namespace xk
