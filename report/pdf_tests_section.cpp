// "Tests run": one row per step with its status mark and duration (when the record holds one), a
// note explaining a step that did not pass or stating how much video memory a memory step covered,
// and the total time. In a run of several cards each card a step ran on has its own row under the
// step, with its own mark and note.
#include <cstdio>
#include <vector>

#include "core/metric_value.h"
#include "core/texts.h"
#include "judge/run/run_readers.h"
#include "report/pdf_report_data.h"
#include "report/pdf_sections.h"
#include "report/tldr_format.h"

namespace xk {

using nlohmann::json;

std::string formatDuration(double seconds) {
  if (seconds > 0 && seconds < 1) return tr("pdf.dur.sub");
  if (seconds < 90) return trFormat("pdf.dur.sec", seconds);
  const auto n = static_cast<long long>(seconds);
  char text[64];
  std::snprintf(text, sizeof text, tr("pdf.dur.minsec"), static_cast<int>(n / 60), static_cast<int>(n % 60));
  return text;
}

int32_t entrySeverityRank(const json& entry) {
  const std::string status = jsonStringOr(entry, "status", "Inconclusive");
  if (status == "Fail") return 4;
  if (status == "Warning") return 2;
  if (status == "Pass") return 1;
  const json* failure = entry.is_object() && entry.contains("failure") ? &entry["failure"] : nullptr;
  if (failure != nullptr && failure->is_object()) {
    const std::string kind = jsonStringOr(*failure, "kind", "");
    if (kind == "driver_error" || kind == "cuda_error" || kind == "timeout" || kind == "crashed") return 3;
  }
  return 0;
}

namespace {

// The entry whose note the row shows: the most severe, or, when that one passed in a step that did
// not, the first entry that did not pass.
const json* representativeEntry(const json& step, Status step_status, const std::string& step_status_text) {
  const json* best = nullptr;
  int32_t best_rank = -1;
  for (const json& entry : arrayMember(step, "per_gpu")) {
    if (!entry.is_object()) continue;
    const int32_t rank = entrySeverityRank(entry);
    if (rank > best_rank) {
      best = &entry;
      best_rank = rank;
    }
  }
  if (best != nullptr && step_status != Status::Pass && jsonStatus(*best, step_status_text) == Status::Pass) {
    for (const json& entry : arrayMember(step, "per_gpu")) {
      if (entry.is_object() && jsonStatus(entry, step_status_text) != Status::Pass) return &entry;
    }
  }
  return best;
}

// The note of one card's entry: its failure context, or for a memory step the video memory it
// covered (with the ECC sentence when the card ran with ECC on).
std::string entryNote(const json& doc, const std::string& label, const json& entry) {
  std::string note = jsonStringOr(objectMember(entry, "failure"), "context", "");
  double tested = 0, size = 0;
  if (isVramStep(label) && metricsValue(entry, "vram_tested_bytes_sum", tested) &&
      metricsValue(entry, "vram_size_bytes_total", size) && size > 0) {
    const double gib = 1024.0 * 1024.0 * 1024.0;
    note = trFormat3("pdf.tests.vram_cov", tested / gib, size / gib, tested * 100 / size);
    const int card = jsonIntOr(entry, "gpu_index", -1);
    for (const json& gpu : arrayMember(doc, "gpus")) {
      if (!gpu.is_object() || jsonIntOr(gpu, "index", -2) != card) continue;
      if (jsonStringOr(objectMember(gpu, "ecc"), "mode", "") == "on") note += "  " + std::string(tr("pdf.tests.vram_ecc_on"));
      break;
    }
  }
  return note;
}

// A row's outcome: the bracketed mark of every status, a pass included.
std::string outcomeText(Status status) { return status == Status::Pass ? "[" + statusMark(status) + "]" : statusTag(status); }

}  // namespace

void testsSection(ReportContext& context) {
  PdfLayout& layout = context.layout;
  const json& doc = context.run_document;
  layout.setHeading(sectionTitle("tests"));
  double total = 0;
  const json* modules = doc.is_object() && doc.contains("modules") ? &doc["modules"] : nullptr;
  if (modules == nullptr || !modules->is_array()) return;
  // With several cards each card's entry has a row of its own under its step, so that a step that
  // failed on one card says how it went on the others; with one card the step's row says it all.
  const bool per_card = arrayMember(doc, "gpus").size() >= 2;
  for (const json& step : *modules) {
    if (!step.is_object()) continue;
    const std::string label = jsonStringOr(step, "module", "?");
    const std::string status_text = jsonStringOr(step, "status", "Inconclusive");
    const Status status = jsonStatus(step, "Inconclusive");
    // The recorder stores no duration for a step whose time it did not take: such a row shows none.
    std::string value = outcomeText(status);
    if (const json* seconds = step.contains("seconds") ? &step["seconds"] : nullptr; seconds && seconds->is_number()) {
      value += "   " + formatDuration(seconds->get<double>());
      total += seconds->get<double>();
    }
    std::vector<const json*> entries;
    for (const json& entry : arrayMember(step, "per_gpu")) {
      if (entry.is_object()) entries.push_back(&entry);
    }
    if (per_card && !entries.empty()) {
      layout.labelValue(label, value, "");
      for (const json* entry : entries) {
        const int card = jsonIntOr(*entry, "gpu_index", -1);
        layout.labelValue("    GPU " + (card < 0 ? std::string("?") : std::to_string(card)),
                          outcomeText(jsonStatus(*entry, status_text)), entryNote(doc, label, *entry));
      }
      continue;
    }
    const json* entry = representativeEntry(step, status, status_text);
    const std::string note = entry == nullptr ? std::string() : entryNote(doc, label, *entry);
    layout.labelValue(label, value, note.empty() || entry == nullptr ? note : gpuPrefix(doc, *entry) + note);
  }
  // The steps a stopped run did not reach close the table, so that no one takes them for passed.
  for (const std::string& name : stepsLeft(doc)) layout.labelValue(name, tr("pdf.tests.not_run"), "");
  if (total > 0) {
    layout.y -= 3;
    layout.labelValue(tr("pdf.tests.total"), formatDuration(total), "");
  }
}

}  // namespace xk
