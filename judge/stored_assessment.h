// Reading a stored assessment: the "assessment" block a judgement wrote into a run document, read
// back by the reports, the console, the desktop and the specimen history. This reader is the one
// place that knows the block's keys; the readers of a stored assessment (assessment_reader.h,
// exit_class.h, tldr_word.h) work on its fields. It is lenient and bounded as every reader of
// stored input: a member that is missing or of another type reads as absent (an empty text, no
// value, an empty list), an element of a list that is not an object reads as one of no fields,
// nothing throws, and a value that is not an object reads as an empty view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/assessment_reader.h"
#include "judge/card/promotion_rules.h"

namespace xk {

// One clause of a stored summary ("tldr"), as far as the readers ask of it.
struct StoredClause {
  std::string key;             // the clause's text key
  std::optional<double> line;  // its line: a finite JSON number
};

// One finding of a stored card entry.
struct StoredFinding {
  std::string source;  // "route:...", "rule:...", "marker:...", ...
  std::string code;
  std::string effect;  // "fault", "incomplete", ...
};

// One element of the block's "cards".
struct StoredCard {
  std::string outcome;                  // "fault", "certified", "incomplete", ... (empty when none)
  std::string kind;                     // "check", "measurement", "in_progress", "inventory" (empty when none)
  std::vector<std::string> fired;       // the routes that fired for the card, in order (texts only)
  std::vector<StoredFinding> findings;  // in stored order
  std::vector<std::string> observation_sources;  // each observation's source, in stored order
  std::vector<std::string> components;  // the repair components (texts only)
  std::vector<StoredClause> tldr;       // the card's summary lines, in stored order
  // The summary lines as written, for the reports that render them: the member's value whatever
  // its type, or none when the card has no summary (written before summaries existed).
  std::optional<nlohmann::json> tldr_written;
};

struct StoredAssessment {
  bool present = false;  // the document holds an "assessment" object
  // The block's run-level summary. A block that states no "verdict" text (or no block) reads as
  // inconclusive with confidence "low" and rationale key "not_stated".
  AssessmentSummary summary;
  std::optional<int32_t> exit_class;  // "box"."exit_class" when it is an integer from 0 to 3
  std::vector<StoredCard> cards;
};

// The stored assessment of a run document (any JSON value).
StoredAssessment readStoredAssessment(const nlohmann::json& document);
// One element of a block's "cards" (any JSON value).
StoredCard readStoredCard(const nlohmann::json& card);
// The power rows as promotionRowsToJson writes them, read back: an element that is not an object
// or has no text "id" reads as a row without an id (which adds nothing to a card), a missing or
// mistyped "promotion" as none and "args" that are not an object as none. A value that is not an
// array reads as no rows.
std::vector<PromotionRow> readPromotionRows(const nlohmann::json& rows);

}  // namespace xk
