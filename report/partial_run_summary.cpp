/*
 * Describes an unfinished run in a few translated lines. partialRunSummary loads and parses the
 * stored file, looks for a PDF beside it and hands both to partialRunLines, which works on the
 * parsed document. Absent or wrongly typed fields read here turn into null, an empty string or an
 * empty list, so a damaged document yields fewer details instead of an exception. An empty result
 * means there is nothing to report.
 */
#include "report/partial_run_summary.h"

#include <algorithm>
#include <filesystem>

#include "core/bounded_json.h"
#include "core/texts.h"
#include "judge/assessment_reader.h"
#include "judge/run/stop_reasons.h"
#include "records/cbor_document.h"
#include "records/metric_readers.h"

namespace xk {

namespace {

using nlohmann::json;

// Null stands for both "not an object" and "no such key", which lets callers chain lookups level
// by level. The pointer refers into the object and is valid only while that lives.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string stringOf(const json& object, const char* key) {
  const json* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

const json& workersOf(const json& document) {
  // Static because the function returns a reference, which must outlive the call when the list is
  // absent.
  static const json kNone = json::array();
  const json* run = member(document, "run");
  const json* partial = run != nullptr ? member(*run, "partial") : nullptr;
  const json* workers = partial != nullptr ? member(*partial, "workers") : nullptr;
  return workers != nullptr && workers->is_array() ? *workers : kNone;
}

// The cards whose worker did not end "ok", else every distinct model of the run.
std::string partialRunCards(const json& document) {
  const json* gpus = member(document, "gpus");
  if (gpus == nullptr || !gpus->is_array()) return {};
  std::string cards;
  for (const json& worker : workersOf(document)) {
    const int gi = jsonIntOr(worker, "gpu_index", -1);
    // A worker without a gpu_index cannot be tied to a card and is skipped. One without a
    // disposition reads as an empty string, so it counts as not ok.
    if (gi < 0 || stringOf(worker, "disposition") == "ok") continue;
    for (const json& gpu : *gpus) {
      if (jsonIntOr(gpu, "index", -1) != gi) continue;
      const std::string model = stringOf(gpu, "model");
      // A lone card is named by its model; among several the label is "GPU 1 - model", or "GPU 1"
      // when the model is unknown.
      std::string label = gpus->size() == 1 ? model : "GPU " + std::to_string(gi) + (model.empty() ? "" : " - " + model);
      if (!cards.empty() && !label.empty()) cards += ", ";
      cards += label;
    }
  }
  // Still empty when no failed worker matched a listed card, or when a lone card has no model.
  if (!cards.empty()) return cards;
  std::vector<std::string> models;
  for (const json& gpu : *gpus) {
    const std::string model = stringOf(gpu, "model");
    if (model.empty() || std::find(models.begin(), models.end(), model) != models.end()) continue;
    models.push_back(model);
    cards += (cards.empty() ? "" : ", ") + model;
  }
  return cards;
}

}  // namespace

std::string pdfPathFor(const std::string& run_file) {
  const std::size_t dot = run_file.rfind('.');
  const std::size_t slash = run_file.find_last_of("/\\");
  // A dot before the last separator belongs to a directory: "a.b/run" becomes "a.b/run.pdf", while
  // "a.b/run.cbor" is cut to the same result.
  const bool cut = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (cut ? run_file.substr(0, dot) : run_file) + ".pdf";
}

bool isPartialRun(const json& document) {
  const json* run = member(document, "run");
  const json* partial = run != nullptr ? member(*run, "partial") : nullptr;
  const json* incomplete = partial != nullptr ? member(*partial, "incomplete") : nullptr;
  return incomplete != nullptr && incomplete->is_boolean() && incomplete->get<bool>();
}

std::vector<std::string> partialRunLines(const json& document, const std::string& report) {
  if (!isPartialRun(document)) return {};
  std::vector<std::string> lines;
  const std::string cards = partialRunCards(document);
  lines.push_back(std::string(tr("recover.partial.header")) + (cards.empty() ? "" : " (" + cards + ")"));
  const AssessmentSummary summary = readAssessment(document);
  if (!summary.rationale.empty()) {
    // The reason is sought in three steps: the text for what stopped the run, then the text for
    // the rationale key, then the raw rationale. A text equal to its own key counts as
    // untranslated and moves on to the next step.
    std::string key = stopReasonKey(summary.stopped_by, document);
    std::string reason = key.empty() ? std::string() : std::string(tr(key.c_str()));
    if (reason.empty() || reason == key) {
      key = firstWhyKey(summary.rationale_key, document);
      reason = summary.rationale_key.empty() ? summary.rationale : std::string(tr(key.c_str()));
      if (reason == key) reason = summary.rationale;
    }
    lines.push_back("  " + std::string(tr("recover.partial.stopped")) + " " + reason);
  }
  if (!summary.candidates.empty()) {
    lines.push_back("  " + std::string(tr("recover.partial.look")));
    for (const FaultCandidate& candidate : summary.candidates) {
      lines.push_back("    - " + candidate.fault_class + " -- " + candidate.basis);
    }
  }
  if (!report.empty()) lines.push_back("  " + std::string(tr("recover.partial.report")) + " " + report);
  return lines;
}

std::vector<std::string> partialRunSummary(const std::string& run_file) {
  const std::string text = loadRunJson(run_file);
  if (text.empty()) return {};
  const json document = parseJsonBounded(text);
  if (document.is_discarded()) return {};
  std::string report = pdfPathFor(run_file);
  std::error_code ec;
  // The error_code overload does not throw on a file system error; such a path then counts as
  // having no PDF.
  if (!std::filesystem::exists(std::filesystem::status(report, ec))) report.clear();
  return partialRunLines(document, report);
}

}  // namespace xk
