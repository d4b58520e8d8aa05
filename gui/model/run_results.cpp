#include "gui/model/run_results.h"

#include "core/metric_value.h"
#include "hal/inventory/inventory.h"
#include "judge/assessment_reader.h"
#include "judge/tldr_word.h"
#include "modules/module_registry.h"
#include "modules/stage_catalog.h"
#include "records/run_document.h"
#include "report/inventory_printout.h"
#include "report/tldr_render.h"

#include <algorithm>

namespace xk::gui {
namespace {

using nlohmann::json;

std::string textMember(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void addOnce(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

// The text of the last rendered line numbered `line`; empty when there is none.
std::string renderedLine(const std::vector<xk::TldrLine>& lines, int32_t line) {
  std::string text;
  for (const xk::TldrLine& rendered : lines) {
    if (rendered.line == line) text = rendered.text;
  }
  return text;
}

}  // namespace

TldrSummary readTldrSummary(const json& card) {
  TldrSummary summary;
  if (!card.is_object()) return summary;
  const auto tldr = card.find("tldr");
  if (tldr == card.end() || !tldr->is_array()) return summary;
  summary.word_key = tldrOutcomeWordKey(card);
  const auto simulated = card.find("simulated");
  summary.simulated = simulated != card.end() && simulated->is_boolean() && simulated->get<bool>();
  if (summary.word_key.empty()) return summary;
  json rest = json::array();
  for (const json& clause : *tldr) {
    if (jsonIntOr(clause, "line", 0) == 1 && textMember(clause, "key").rfind("tldr.word.", 0) != 0) {
      rest.push_back(clause);
    }
  }
  summary.headline_rest = renderedLine(renderTldr(rest), 1);
  const std::vector<xk::TldrLine> lines = renderTldr(*tldr);
  summary.headline = renderedLine(lines, 1);
  for (const xk::TldrLine& rendered : lines) {
    if (rendered.line > 1) summary.lines.push_back({rendered.line, rendered.text});
  }
  return summary;
}

json cardAssessment(const json& document, int gpuIndex) {
  if (!document.is_object()) return nullptr;
  const auto assessment = document.find("assessment");
  if (assessment == document.end() || !assessment->is_object()) return nullptr;
  const auto cards = assessment->find("cards");
  if (cards == assessment->end() || !cards->is_array()) return nullptr;
  for (const json& card : *cards) {
    if (card.is_object() && jsonIntOr(card, "gpu_index", -2) == gpuIndex) return card;
  }
  return nullptr;
}

void markStepRecords(std::vector<StepRecord>& records, const json& card) {
  if (!card.is_object()) return;
  for (StepRecord& record : records) {
    if (record.status == Status::Fail && !faultTouchesStep(card, record.name)) record.fail_not_card = true;
  }
  const auto voids = card.find("voids");
  if (voids == card.end() || !voids->is_array()) return;
  for (const json& entry : *voids) {
    if (textMember(entry, "scope") != "row") continue;
    const std::string code = textMember(entry, "code");
    const std::string module = textMember(entry, "module");
    for (StepRecord& record : records) {
      if (record.name != module) continue;
      if (code == "driver_reset") {
        record.voided_by_reset = true;
      } else {
        record.voided = true;
      }
    }
  }
}

std::map<int, CardConformance> cardConformanceMap(const Inventory& inventory, const ToolIdentity& tool) {
  RunInfo info;
  info.command = "discover";
  info.verdict = Status::Inconclusive;
  info.tool_version = tool.version;
  info.tool_commit = tool.commit;
  info.tool_built = tool.built;
  info.tool_dirty = tool.dirty;
  const json document = buildRunDocumentJson(info, inventory, {});
  std::map<int, CardConformance> out;
  if (!document.is_object()) return out;
  const auto assessment = document.find("assessment");
  if (assessment == document.end() || !assessment->is_object()) return out;
  const auto blocks = assessment->find("authenticity");
  if (blocks == assessment->end() || !blocks->is_array()) return out;
  for (const json& block : *blocks) {
    if (!block.is_object()) continue;
    CardConformance value;
    value.conformance = readConformance(block);
    const auto capped = block.find("verdict_capped");
    value.verdict_capped = capped != block.end() && capped->is_boolean() && capped->get<bool>();
    out[jsonIntOr(block, "gpu_index", -1)] = value;
  }
  return out;
}

std::set<ChipZone> stepZones(const std::string& step) {
  if (isStep(step, StepId::pulse)) return {ChipZone::Power};
  if (isStep(step, StepId::burnin)) return {ChipZone::Compute};
  return stepLoadZones(step);
}

std::map<ChipZone, ZoneSteps> zoneCoverage(const std::vector<StepRecord>& records) {
  std::map<ChipZone, ZoneSteps> coverage;
  for (const StepRecord& record : records) {
    if (record.voided) continue;
    for (ChipZone zone : stepZones(record.name)) {
      ZoneSteps& steps = coverage[zone];
      switch (record.status) {
        case Status::Pass:
          if (!record.voided_by_reset && stageRan(record.name, record.metrics)) addOnce(steps.passed, record.name);
          break;
        case Status::Fail:
          addOnce(record.fail_not_card ? steps.warned : steps.failed, record.name);
          break;
        case Status::Warning: addOnce(steps.warned, record.name); break;
        case Status::Inconclusive: break;
      }
    }
  }
  return coverage;
}

FlaggedZones flaggedZones(const std::vector<StepRecord>& records) {
  FlaggedZones flagged;
  for (const auto& [zone, steps] : zoneCoverage(records)) {
    if (!steps.failed.empty()) flagged.failed.insert(zone);
    if (!steps.warned.empty()) flagged.warned.insert(zone);
  }
  return flagged;
}

std::set<ChipZone> passedZones(const std::vector<StepRecord>& records) {
  std::set<ChipZone> passed;
  for (const auto& [zone, steps] : zoneCoverage(records)) {
    if (!steps.passed.empty()) passed.insert(zone);
  }
  return passed;
}

}  // namespace xk::gui
