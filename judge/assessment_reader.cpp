#include "judge/assessment_reader.h"

namespace xk {
namespace {

using nlohmann::json;

std::string textOf(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> stringsOf(const json& object, const char* key) {
  std::vector<std::string> out;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const json& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

const char* dispositionName(int32_t disposition) {
  switch (disposition) {
    case 0:
      return "no-fault";
    case 1:
      return "repairable";
    case 2:
      return "non-repairable";
    default:
      return "inconclusive";
  }
}

const char* judgeBuild() { return "c81260fdb1711c43"; }

const char* rulesetRevision() { return "e27ab7b264d8ca52"; }

json assessmentBlockOf(const AssessmentSummary& summary) {
  json block = json::object();
  block["verdict"] = dispositionName(summary.disposition);
  block["rationale"] = summary.rationale;
  block["rationale_key"] = summary.rationale_key;
  const auto text = [&](const char* key, const std::string& value) {
    if (!value.empty()) block[key] = value;
  };
  text("confidence", summary.confidence);
  text("stopped_by", summary.stopped_by);
  text("not_certifiable", summary.not_certifiable);
  text("not_certifiable_code", summary.not_certifiable_code);
  if (!summary.components.empty()) block["components"] = summary.components;
  if (!summary.candidates.empty()) {
    json list = json::array();
    for (const FaultCandidate& c : summary.candidates) list.push_back({{"fault_class", c.fault_class}, {"basis", c.basis}});
    block["candidates"] = std::move(list);
  }
  if (!summary.outranked.empty()) block["outranked"] = summary.outranked;
  block["ruleset_revision"] = rulesetRevision();
  block["judge_build"] = judgeBuild();
  return block;
}

AssessmentSummary readAssessment(const json& document) {
  AssessmentSummary summary;
  const json* block = nullptr;
  if (document.is_object()) {
    const auto it = document.find("assessment");
    if (it != document.end() && it->is_object()) block = &*it;
  }
  const std::string verdict = block != nullptr ? textOf(*block, "verdict") : std::string();
  if (verdict.empty()) {
    summary.rationale_key = "not_stated";
    summary.rationale =
        "this artifact carries no assessment block -- the tool that wrote it stated no repair disposition, and one "
        "is not derived here.";
    summary.confidence = "low";
    return summary;
  }
  summary.disposition = verdict == "no-fault" ? 0 : verdict == "repairable" ? 1 : verdict == "non-repairable" ? 2 : 3;
  summary.rationale = textOf(*block, "rationale");
  summary.rationale_key = textOf(*block, "rationale_key");
  summary.confidence = textOf(*block, "confidence");
  summary.stopped_by = textOf(*block, "stopped_by");
  summary.not_certifiable = textOf(*block, "not_certifiable");
  summary.not_certifiable_code = textOf(*block, "not_certifiable_code");
  summary.components = stringsOf(*block, "components");
  summary.outranked = stringsOf(*block, "outranked");
  const auto candidates = block->find("candidates");
  if (candidates != block->end() && candidates->is_array()) {
    for (const json& c : *candidates) {
      if (c.is_object()) summary.candidates.push_back(FaultCandidate{textOf(c, "fault_class"), textOf(c, "basis")});
    }
  }
  return summary;
}

}  // namespace xk
