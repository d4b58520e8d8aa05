// Reading a stored assessment: the "assessment" block a judgement wrote into a run document, read
// back by the reports, the console, the desktop, the uploads and the specimen history. This reader is
// the one place that knows the block's keys (save its "authenticity" entries, which the inventory
// writes and which have readers of their own); the readers of a stored assessment (assessment_reader.h,
// exit_class.h, tldr_word.h) work on its fields. It is lenient and bounded as every reader of
// stored input: a member that is missing or of another type reads as absent (an empty text, no
// value, an empty list), an element of a list that is not an object reads as one of no fields,
// nothing throws, and a value that is not an object reads as an empty view. The view's pointers
// point into the document read and are valid while it lives.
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
  const nlohmann::json* written = nullptr;  // the element as written, for the renderers; never null
};

// One void record of a stored card entry.
struct StoredVoid {
  std::string scope;  // "row", ...
  std::string code;   // the raised marker's flag, or "driver_reset"
  std::string module;
  std::string stage;
  bool object = false;  // the element is an object (the technician's list skips one that is not)
};

// One finding or observation of a stored card entry.
struct StoredFinding {
  std::string source;  // "route:...", "rule:...", "marker:...", ...
  std::string code;
  std::string effect;  // "fault", "incomplete", ...
  std::string reason_class;
  std::string module;
  std::string stage;
  nlohmann::json args = nlohmann::json::object();  // the "args" object, or an empty one
  bool object = false;  // the element is an object (the technician's list skips one that is not)
};

// One hypothesis of where to look ("candidates") of a stored card entry.
struct StoredCandidate {
  std::string class_name;  // "class": the part class, when the hypothesis names one
  std::string subject;     // what else it names, when it names no class
  std::string source;
  bool object = false;  // the element is an object (the technician's list skips one that is not)
};

// How far a card's reliability records could be read ("ras"), as far as the readers ask of it.
struct StoredRasCell {
  std::string cell;    // "ecc", "row_remap", ...
  std::string status;  // why it could not be read
};
struct StoredRas {
  std::vector<std::string> read;      // the cells read (texts only)
  std::vector<StoredRasCell> unread;  // in stored order
  std::string flags;                  // "read", "partly_unread", "none_kept", "no_reader", ...
  std::string log;                    // the driver log's state: "collected", "not_supported", ...
};

// One element of the block's "cards".
struct StoredCard {
  std::string outcome;                  // "fault", "certified", "incomplete", ... (empty when none)
  std::string kind;                     // "check", "measurement", "in_progress", "inventory" (empty when none)
  std::string basis;                    // what a certified outcome stands on ("route_160"; empty when none)
  std::vector<std::string> reason_classes;  // why an incomplete outcome is one ("tool", ...; texts only)
  std::vector<std::string> fired;       // the routes that fired for the card, in order (texts only)
  std::vector<StoredFinding> findings;  // in stored order
  std::vector<StoredFinding> observations;       // in stored order
  std::vector<StoredCandidate> candidates;       // in stored order
  std::vector<std::string> components;  // the repair components (texts only)
  std::vector<StoredClause> tldr;       // the card's summary lines, in stored order
  // The summary lines as written, for the reports that render them: the member's value whatever
  // its type, or none when the card has no summary (written before summaries existed).
  std::optional<nlohmann::json> tldr_written;
  std::optional<int32_t> gpu_index;  // a number, cut toward zero and clamped to the int32 range
  bool simulated = false;            // the entry says it judged a simulated card
  std::vector<StoredVoid> voids;     // in stored order
  StoredRas ras;
  const nlohmann::json* written = nullptr;  // the element as written when it is an object, else null
};

// One caveat of the block's "not_evaluated" list: what the run could not evaluate.
struct StoredGap {
  std::string code;           // the caveat's code (not_evaluated.h)
  std::vector<double> args;   // its catalog row's arguments in the row's order, 0 for one not stated
                              // as a number; none for a code the catalog does not hold
  bool object = false;        // the element is an object (the PDF's list skips one that is not)
};

// One row of the block's "siblings": a card's figure against the median of its peers.
struct StoredSibling {
  std::optional<int32_t> gpu_index;  // a number, cut toward zero and clamped to the int32 range
  std::string metric;
  std::optional<double> pct_from_median;
  std::optional<int32_t> peers;      // as gpu_index
  bool object = false;               // the element is an object (the PDF's list skips one that is not)
};

struct StoredAssessment {
  bool present = false;  // the document holds an "assessment" object
  bool verdict_stated = false;  // the block states a "verdict" text (else the summary is "not_stated")
  // The block lists its cards: a block written before card entries existed has only the run's
  // summary, which the readers show in its place.
  bool cards_listed = false;
  bool cards_stated = false;  // the block has a "cards" member, a list or not
  // The block's run-level summary. A block that states no "verdict" text (or no block) reads as
  // inconclusive with confidence "low" and rationale key "not_stated".
  AssessmentSummary summary;
  std::optional<int32_t> exit_class;  // "box"."exit_class" when it is an integer from 0 to 3
  std::vector<StoredCard> cards;
  std::vector<StoredClause> box_tldr;  // the run's summary lines ("box"."tldr"), in stored order
  std::vector<StoredGap> not_evaluated;  // in stored order; none when the block has no list
  std::vector<StoredSibling> siblings;   // in stored order
};

// The stored assessment of a run document (any JSON value).
StoredAssessment readStoredAssessment(const nlohmann::json& document);
// One element of a block's "cards" (any JSON value).
StoredCard readStoredCard(const nlohmann::json& card);
// One finding or observation of a card entry (any JSON value).
StoredFinding readStoredFinding(const nlohmann::json& finding);
// One caveat of a "not_evaluated" list (any JSON value).
StoredGap readStoredGap(const nlohmann::json& gap);
// Each element of a summary's clause array, in order; none for a value that is not an array.
std::vector<StoredClause> readStoredClauses(const nlohmann::json& clauses);
// The power rows as promotionRowsToJson writes them, read back: an element that is not an object
// or has no text "id" reads as a row without an id (which adds nothing to a card), a missing or
// mistyped "promotion" as none and "args" that are not an object as none. A value that is not an
// array reads as no rows.
std::vector<PromotionRow> readPromotionRows(const nlohmann::json& rows);

}  // namespace xk
