/*
 * Reads the parts of a run document that the GUI shows and maps finished steps to chip zones.
 * cardAssessment picks one card's entry, which readTldrSummary turns into texts and
 * markStepRecords into flags on the step records. Those flags decide how zoneCoverage files each
 * step, so marking has to come before any zone query. flaggedZones and passedZones both reduce
 * that coverage to plain sets, while cardConformanceMap builds a document of its own from the
 * inventory.
 */
#include "gui/model/run_results.h"

#include "core/metric_value.h"
#include "hal/inventory/inventory.h"
#include "judge/assessment_reader.h"
#include "judge/stored_assessment.h"
#include "judge/tldr_word.h"
#include "modules/module_registry.h"
#include "modules/stage_catalog.h"
#include "records/run_document.h"
#include "report/inventory_printout.h"
#include "report/tldr_render.h"

#include <algorithm>
#include <cmath>

namespace xk::gui {
namespace {

using nlohmann::json;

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
  const StoredCard stored = readStoredCard(card);
  if (!stored.tldr_written || !stored.tldr_written->is_array()) return summary;
  summary.word_key = outcomeWordKey(stored.tldr);
  // Set before the word is checked, so a simulated card is still known as such when it has no
  // outcome word.
  summary.simulated = stored.simulated;
  if (summary.word_key.empty()) return summary;
  json rest = json::array();
  for (const StoredClause& clause : stored.tldr) {
    const bool line_one = clause.line && std::trunc(*clause.line) == 1;
    if (line_one && clause.key.rfind("tldr.word.", 0) != 0) rest.push_back(*clause.written);
  }
  summary.headline_rest = renderedLine(renderTldr(rest), 1);
  const std::vector<xk::TldrLine> lines = renderTldr(*stored.tldr_written);
  summary.headline = renderedLine(lines, 1);
  for (const xk::TldrLine& rendered : lines) {
    if (rendered.line > 1) summary.lines.push_back({rendered.line, rendered.text});
  }
  return summary;
}

json cardAssessment(const json& document, int gpuIndex) {
  for (const StoredCard& card : readStoredAssessment(document).cards) {
    if (card.written != nullptr && card.gpu_index.value_or(-2) == gpuIndex) return *card.written;
  }
  return nullptr;
}

// Flags are only raised here, never cleared, and one record can collect several of them from
// different voids.
void markStepRecords(std::vector<StepRecord>& records, const json& card) {
  const StoredCard stored = readStoredCard(card);
  if (stored.written == nullptr) return;  // not a card entry
  for (StepRecord& record : records) {
    if (record.status == Status::Fail && !faultTouchesStep(stored, record.name)) record.fail_not_card = true;
  }
  for (const StoredVoid& entry : stored.voids) {
    if (entry.scope != "row") continue;
    for (StepRecord& record : records) {
      if (record.name != entry.module) continue;
      // The two flags weigh differently in zoneCoverage: a voided step is skipped altogether,
      // while a reset only takes away its pass and leaves a failure or warning standing.
      if (entry.code == "driver_reset") {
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
  // An empty result list is enough, because only the authenticity blocks of the document are read
  // below.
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
    // Only a JSON true sets the cap; a missing member, a number or a string reads as false.
    value.verdict_capped = capped != block.end() && capped->is_boolean() && capped->get<bool>();
    // Blocks without an index share the key -1, where the last one replaces those before it.
    out[jsonIntOr(block, "gpu_index", -1)] = value;
  }
  return out;
}

std::set<ChipZone> stepZones(const std::string& step) {
  if (isStep(step, StepId::pulse)) return {ChipZone::Power};
  if (isStep(step, StepId::burnin)) return {ChipZone::Compute};
  return stepLoadZones(step);
}

// A step is filed under each of its zones, once per list however often it ran. If a step on
// Compute and Memory fails for a reason outside the card, its name lands in the warned list of
// both.
std::map<ChipZone, ZoneSteps> zoneCoverage(const std::vector<StepRecord>& records) {
  std::map<ChipZone, ZoneSteps> coverage;
  for (const StepRecord& record : records) {
    if (record.voided) continue;
    for (ChipZone zone : stepZones(record.name)) {
      // This creates the zone's entry before the status is looked at, so an inconclusive step can
      // leave three empty lists. Readers must test the lists, not the presence of the zone.
      ZoneSteps& steps = coverage[zone];
      switch (record.status) {
        case Status::Pass:
          // A pass status alone is not enough: stageRan must also confirm it from the step's
          // metrics.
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

// A zone can be in both sets when different steps failed and warned on it, and passedZones may
// name it as well; the caller decides which one prevails.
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
