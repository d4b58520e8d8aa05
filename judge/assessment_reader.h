// The run-level judgement of an assessment: the repair disposition and the summary the fault
// classes fill, its place in the "assessment" block, and reading a stored block back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace xk {

struct StoredCard;

// The repair verdict; values are stored in history rows, never renumber.
enum class Disposition : int32_t { no_fault = 0, repairable = 1, non_repairable = 2, inconclusive = 3 };

// "no-fault", "repairable", "non-repairable"; any other value "inconclusive".
const char* dispositionName(int32_t disposition);

struct FaultCandidate {
  std::string fault_class;
  std::string basis;
};

struct AssessmentSummary {
  int32_t disposition = static_cast<int32_t>(Disposition::inconclusive);
  std::string rationale;
  std::string rationale_key;
  std::string confidence;  // "high", "medium" or "low"
  std::string stopped_by;
  std::string not_certifiable;
  std::string not_certifiable_code;
  std::vector<std::string> components;
  std::vector<std::string> outranked;
  std::vector<FaultCandidate> candidates;
};

// The build identifiers every block carries: 16 lower-case hexadecimal characters each.
const char* judgeBuild();
const char* rulesetRevision();

// The members of the "assessment" block that come from the summary, with the build identifiers:
// "verdict" (dispositionName), "rationale" and "rationale_key" always; "confidence",
// "stopped_by", "not_certifiable", "not_certifiable_code", "components", "candidates" (each
// {"fault_class", "basis"}) and "outranked" only when not empty; "ruleset_revision" and
// "judge_build". The driver adds signals, caveats, siblings, authenticity, cards and box.
nlohmann::json assessmentBlockOf(const AssessmentSummary& summary);

// The summary of a document's "assessment" block. A document without a block, or whose block states
// no "verdict" text, reads as inconclusive with confidence "low" and rationale key "not_stated".
// Members of the wrong type read as absent; never throws.
AssessmentSummary readAssessment(const nlohmann::json& document);

// The rules that fired for one card entry of "cards": the fired routes (its "fired" array, in
// order) that produced a finding ("route:" + name; "not_certifiable" through a "marker:" source,
// "crash" through "worker:", "rma_firmware" through "ras:"), then the rule ids of "rule:" sources
// in finding order; each name once. Any JSON value; never throws.
std::vector<std::string> firedRuleNames(const nlohmann::json& card);
// The same of a card entry as read (stored_assessment.h).
std::vector<std::string> firedRuleNames(const StoredCard& card);
// Some fault finding of the card entry touches the step: "vram" the memory steps, "compute_..."
// the compute steps and the soak, "block" a block step whose component the card lists.
bool faultTouchesStep(const nlohmann::json& card, const std::string& step);
// The same of a card entry as read (stored_assessment.h).
bool faultTouchesStep(const StoredCard& card, const std::string& step);
// A per-GPU entry raised one of the self-test injection marker flags.
bool carriesInjectionClaim(const nlohmann::json& entry);

// A localisation key ("pdf.why." ...) saying why a fault class was chosen, with the cards it speaks
// about.
struct WhyKey {
  std::string key;
  std::vector<int32_t> cards;
};
// Why the class was chosen for the run document (a JSON object that outlives the call).
std::vector<WhyKey> whyKeys(const std::string& fault_class, const nlohmann::json& document);
std::vector<WhyKey> whyKeys(const std::string& fault_class, const nlohmann::json&& document) = delete;
// The first key of whyKeys; empty when there is none.
std::string firstWhyKey(const std::string& fault_class, const nlohmann::json& document);
std::string firstWhyKey(const std::string& fault_class, const nlohmann::json&& document) = delete;

}  // namespace xk
