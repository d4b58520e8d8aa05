#include "judge/assessment_reader.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "judge/card/finding.h"
#include "judge/catalogs/marker_table.h"
#include "judge/run/judge_facts.h"
#include "judge/run/run_readers.h"
#include "judge/stored_assessment.h"
#include "modules/module_registry.h"

namespace xk {

using nlohmann::json;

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

AssessmentSummary readAssessment(const json& document) { return readStoredAssessment(document).summary; }

namespace {

bool listed(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::vector<std::string> firedRulesOf(const StoredCard& card) {
  std::set<std::string> routed;
  for (const StoredFinding& f : card.findings) routed.insert(routeOfSource(f.source));
  std::vector<std::string> names;
  for (const std::string& name : card.fired) {
    if (!name.empty() && routed.count(name) && !listed(names, name)) names.push_back(name);
  }
  static constexpr std::string_view kRule = "rule:";
  for (const StoredFinding& f : card.findings) {
    const std::string& source = f.source;
    if (source.size() <= kRule.size() || source.compare(0, kRule.size(), kRule) != 0) continue;
    std::string id = source.substr(kRule.size());
    if (!listed(names, id)) names.push_back(std::move(id));
  }
  return names;
}

bool faultOfCardTouchesStep(const StoredCard& card, const std::string& step) {
  for (const StoredFinding& f : card.findings) {
    if (f.effect != "fault") continue;
    const std::string& code = f.code;
    if (code == "vram" && (isStep(step, StepId::vram) || isStep(step, StepId::vram_cold))) return true;
    if (code.size() >= 8 && code.compare(0, 8, "compute_") == 0 &&
        (isStep(step, StepId::gemm) || isStep(step, StepId::sm_check) || isStep(step, StepId::sm_check_cold) ||
         isStep(step, StepId::burnin)))
      return true;
    if (code == "block") {
      const std::string component = componentOfStep(step);
      if (!component.empty() && listed(card.components, component)) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> firedRuleNames(const json& card) { return firedRulesOf(readStoredCard(card)); }

std::vector<std::string> firedRuleNames(const StoredCard& card) { return firedRulesOf(card); }

bool faultTouchesStep(const json& card, const std::string& step) { return faultOfCardTouchesStep(readStoredCard(card), step); }

bool faultTouchesStep(const StoredCard& card, const std::string& step) { return faultOfCardTouchesStep(card, step); }

bool carriesInjectionClaim(const json& entry) { return !markersWithClaim(entry, "injected").empty(); }

std::vector<WhyKey> whyKeys(const std::string& fault_class, const json& document) {
  static const std::set<std::string> kInPackage = {"thermal_dependent", "vram", "hot_untested_cold", "compute_cold"};
  const JudgeFacts f = deriveFaultClass(document);
  const auto sorted = [](auto list) {
    std::vector<int32_t> cards(list.begin(), list.end());
    std::sort(cards.begin(), cards.end());
    return cards;
  };
  const std::string base = "pdf.why." + fault_class;
  if (f.soc_only && kInPackage.count(fault_class)) return {{base + ".in_package", {}}};
  if (fault_class == "vram" && f.vram_aliased) return {{"pdf.why.vram.aliased", {}}};
  if (fault_class == "could_not_run" && f.entries.measured == 0) return {{"pdf.why.could_not_run.nothing_measured", {}}};
  if (fault_class == "capability_only" && f.entries.stage_ran > 0 && !f.entries.unstaged_gpus.empty())
    return {{"pdf.why.capability_only.unchecked_cards", f.entries.unstaged_gpus}};
  if (fault_class == "capability_only" && f.entries.verify_skipped == 0)
    return {{"pdf.why.capability_only.measurement_only", {}}};
  if (fault_class == "fabric_history" && !f.lifetime_only_gpus.empty()) {
    std::vector<WhyKey> keys;
    if (!f.lifetime_unmeasured_gpus.empty()) keys.push_back({"pdf.why.fabric_history.partial", f.lifetime_unmeasured_gpus});
    if (!f.lifetime_not_run_gpus.empty())
      keys.push_back({f.collective_ran ? "pdf.why.fabric_history.not_run" : "pdf.why.fabric_history", f.lifetime_not_run_gpus});
    return keys;
  }
  if (fault_class == "fan") return {{base, f.fan_stalled_gpus}};
  if (fault_class == "fabric") return {{base, f.retrain_gpus}};
  if (fault_class == "thermal_throttle") return {{base, f.throttled_failing_gpus}};
  if (fault_class == "xid_under_load") return {{base, sorted(f.xid_gpus)}};
  return {{base, {}}};
}

std::string firstWhyKey(const std::string& fault_class, const json& document) {
  const std::vector<WhyKey> keys = whyKeys(fault_class, document);
  return keys.empty() ? std::string() : keys.front().key;
}

}  // namespace xk
