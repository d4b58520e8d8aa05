// "Fabric - GPU-to-GPU bandwidth": the peer copy rates between the cards, and every sign of trouble
// on their links: links not measured, links left untimed, NVLink recoveries during the run, and the
// driver's lifetime retrain counter.
#include <algorithm>

#include "core/metric_value.h"
#include "core/texts.h"
#include "judge/run/fabric_evidence.h"
#include "judge/run/run_readers.h"
#include "modules/module_registry.h"
#include "report/pdf_report_data.h"
#include "report/pdf_sections.h"

namespace xk {

using nlohmann::json;

namespace {

// Gathers peer copy rates and link trouble from the interconnect, topology and nccl steps, then
// adds the recoveries that fabricFaultEvidence finds in the same document. All lists are filled
// before anything is drawn, so a run with nothing to tell gets no heading. Rates are printed
// first, followed by failed peers, untimed peers, recoveries during the run and, last, the
// lifetime counts of cards that had no recovery in this run.
constexpr const char kRatePrefix[] = "p2p_gbps_median_";
// sizeof counts the terminating null, hence the minus 1, which leaves 16 characters. The rest of
// the key is the peer: "p2p_gbps_median_1" in GPU 0's entry becomes "GPU0 -> GPU1".
constexpr size_t kRatePrefixLength = sizeof kRatePrefix - 1;

// One count for one card. An index of -1 means the entry named no numeric gpu_index;
// gpuIndexPrefix then prints the line without a card label.
struct CardCount {
  int32_t gpu_index;
  double count;
};

std::string gpuIndexPrefix(int32_t index) { return index < 0 ? std::string() : "GPU " + std::to_string(index) + ": "; }

}  // namespace

// Counts are kept per entry and not merged, so a card for which two steps report the same kind of
// trouble gets a line for each.
void fabricSection(ReportContext& context) {
  PdfLayout& layout = context.layout;
  const json& doc = context.run_document;
  std::vector<std::pair<std::string, double>> rates;
  std::vector<CardCount> failed, untimed, lifetime;
  for (const json& step : arrayMember(doc, "modules")) {
    const std::string name = jsonStringOr(step, "module", "");
    if (!isStep(name, StepId::interconnect) && name != "topology" && !isStep(name, StepId::nccl)) continue;
    for (const json& entry : arrayMember(step, "per_gpu")) {
      if (!entry.is_object() || !entry.contains("metrics") || !entry["metrics"].is_object()) continue;
      const json& metrics = entry["metrics"];
      const int32_t gpu = entry.contains("gpu_index") && entry["gpu_index"].is_number() ? jsonIntOr(entry, "gpu_index", -1) : -1;
      for (const auto& [key, value] : metrics.items()) {
        double rate = 0;
        if (key.size() < kRatePrefixLength || key.compare(0, kRatePrefixLength, kRatePrefix) != 0) continue;
        if (readMetricValue(value, rate)) {
          rates.emplace_back("GPU" + std::to_string(gpu) + " -> GPU" + key.substr(kRatePrefixLength), rate);
        }
      }
      double count = 0;
      if (readMetric(metrics, "nvlink_links_with_faults_count", count) && count > 0) lifetime.push_back({gpu, count});
      if (readMetric(metrics, "p2p_peers_over_budget_count", count) && count > 0) untimed.push_back({gpu, count});
      if (readMetric(metrics, "p2p_peers_failed_count", count) && count > 0) failed.push_back({gpu, count});
    }
  }
  std::vector<CardCount> recoveries;
  for (const FabricEvidence& evidence : fabricFaultEvidence(doc)) {
    if (evidence.delta > 0) recoveries.push_back({evidence.gpu_index, evidence.delta});
  }
  std::vector<CardCount> lifetime_only;
  for (const CardCount& card : lifetime) {
    // The lifetime counter is left out for a card that already has a recovery line. If card 2 has
    // both, only its retrained line is printed.
    const bool seen_now = std::any_of(recoveries.begin(), recoveries.end(),
                                      [&](const CardCount& r) { return r.gpu_index == card.gpu_index; });
    if (!seen_now) lifetime_only.push_back(card);
  }
  // Testing lifetime_only is enough: when lifetime has entries but lifetime_only has none,
  // recoveries cannot be empty.
  if (rates.empty() && failed.empty() && untimed.empty() && recoveries.empty() && lifetime_only.empty()) return;

  layout.setHeading(sectionTitle("fabric"));
  auto paragraph = [&](const std::string& text) { layout.paragraph(text, 9, kContentWidth, kContentLeft, false); };
  for (const auto& [label, rate] : rates) layout.labelValue(label, trFormat("pdf.unit.gbps0", rate), "");
  for (const CardCount& c : failed) paragraph(gpuIndexPrefix(c.gpu_index) + trFormat("pdf.fabric.failed", c.count));
  for (const CardCount& c : untimed) paragraph(gpuIndexPrefix(c.gpu_index) + trFormat("pdf.fabric.over_budget", c.count));
  for (const CardCount& c : recoveries) paragraph(gpuIndexPrefix(c.gpu_index) + trFormat("pdf.fabric.retrained", c.count));
  for (const CardCount& c : lifetime_only) {
    paragraph(gpuIndexPrefix(c.gpu_index) + trFormat("pdf.fabric.retrained_lifetime", c.count));
  }
  // The note belongs to the rates and is dropped when only trouble lines were printed.
  if (!rates.empty()) paragraph(tr("pdf.fabric.note"));
}

}  // namespace xk
