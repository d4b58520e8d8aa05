// The report card of one or more stored runs: best rates by precision, memory bandwidth, peak
// power against the limit the card ran under, thermal peak and headroom, and whether the runs
// qualify for the public leaderboard ("ranked") or why not. No numeric score: the qualification is
// the score.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace xk {

struct StoredCard;

struct ScoredRun {
  std::string file_name;  // the last component of the path as given
  nlohmann::json document;
};

struct ScoreOutcome {
  bool scored = false;              // some run shows load evidence
  bool ranked = false;              // scored and no note against it
  bool used_legacy_rules = false;   // a scored run without card assessments
  std::vector<std::string> notes;   // the reasons against ranking, in the order found
  double miscompute_total = 0;      // failed threads of the older-rules soaks
  bool full_sm_coverage = true;
};

ScoreOutcome rankRuns(const std::vector<ScoredRun>& runs);

// "a stress run is not compared on the leaderboard" (stress and custom profiles), "a run on
// simulated cards is not compared on the leaderboard" and "the build holds more than one GPU model".
std::vector<std::string> leaderboardExclusions(const nlohmann::json& document);
// "GPU <i>: " and the card's outcome word in English, else its outcome or kind.
std::string cardOutcomeLine(const StoredCard& card);
// An older-rules run's verdict word and soak flags; adds to the outcome's correctness figures.
std::vector<std::string> legacyVerdictWords(const nlohmann::json& document, ScoreOutcome& outcome);

// The card's lines, the score line last.
std::vector<std::string> reportCardLines(const std::vector<ScoredRun>& runs, const ScoreOutcome& outcome);
std::string rankText(const ScoreOutcome& outcome);

}  // namespace xk
