// The sections of the PDF health report and the working state the report builder hands them. Each
// section draws through the layout and sets its own heading; one with nothing to show draws
// nothing, not even its heading.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hal/reference_data.h"
#include "report/pdf/pdf_layout.h"
#include "report/pdf_outcome_box.h"
#include "report/pdf_report.h"

namespace xk {

struct StoredFinding;
struct StoredGap;

// Alive for one rendering; the run document outlives it.
struct ReportContext {
  const nlohmann::json& run_document;
  PdfOptions options;
  PdfDocument& doc;
  PdfLayout& layout;
  nlohmann::json first_gpu = nlohmann::json::object();
  nlohmann::json run = nlohmann::json::object();
  nlohmann::json tool = nlohmann::json::object();
  std::vector<std::string> shown_precisions{};  // filled by the throughput section, read by the glossary
  std::string corpus_pointer{};
  ReferenceData reference{};
  std::optional<ReferenceGpu> reference_row{};  // of the first GPU
  OutcomeBox box{};
};

void headSection(ReportContext& context);
void dispositionSection(ReportContext& context);
void authenticitySection(ReportContext& context);
void testsSection(ReportContext& context);
void evidenceSection(ReportContext& context);
void faultMapSection(ReportContext& context);
void siblingsSection(ReportContext& context);
void thermalSection(ReportContext& context);
void throughputSection(ReportContext& context);
void gfxScanSection(ReportContext& context);
void fabricSection(ReportContext& context);
void limitsSection(ReportContext& context);
void systemSection(ReportContext& context);
void chipSection(ReportContext& context);
void integritySection(ReportContext& context);
void glossarySection(ReportContext& context);
void ctaSection(ReportContext& context);

// A finding's source ("route:vram", "worker:operator_stop", "ras:ecc_disabled") in the words of the
// language table: its family's phrase around the name, the name itself in words where a table has
// them (a step's plain name, how a test process ended); a source of no known family as it stands.
std::string techSourceText(const std::string& source);
// One finding as read (stored_assessment.h) as "code: effect, reason_class -- source in words;
// module/stage; key=value, ...".
std::string techFindingLineOf(const StoredFinding& finding);
// The text behind "GPU a, GPU b: " in a run of several cards (negative indexes left out).
std::string gpuListPrefix(bool multi, const std::vector<int32_t>& gpus, const std::string& text);
// A copy of the assessment's authenticity entry of a "gpus" element; an empty object when none.
nlohmann::json cardAuthenticity(const nlohmann::json& doc, const nlohmann::json& gpu);
// The printed form of a check's "reading" or "reference", by feature; empty when it cannot be shown.
std::string skuValueText(const std::string& feature, const nlohmann::json& check, const char* member);
// A card's NVLink recovery counters summed, and over how many of its links they were counted.
struct NvLinkRecoveryTally {
  bool known = false;
  double recovery_errors = 0;
  double counted_links = 0;
  double links_total = 0;
};
NvLinkRecoveryTally tallyNvLinkRecovery(const nlohmann::json& card);
// Every per-GPU entry with "metrics" of every "burnin" step, in document order.
std::vector<const nlohmann::json*> burninEntries(const nlohmann::json& doc);
// The card indexes (-1 for an entry without one) of the per-GPU entries of the named steps.
std::set<int32_t> gpuIndicesOfModules(const nlohmann::json& doc, const std::vector<std::string>& steps);
// The first per-GPU entry of the named step for the card; a shared null value when there is none.
const nlohmann::json& moduleEntryForGpu(const nlohmann::json& doc, const std::string& step, int32_t index);
// "4 × <model>" when every card is of one model, else the models joined by ", "; "GPU" for none.
std::string fleetTitle(const nlohmann::json& doc);
// "< 1 s", "<n> s" below 90 s, else "<m> min <ss> s".
std::string formatDuration(double seconds);
// Fail 4, an execution failure 3, Warning 2, Pass 1, any other inconclusive entry 0.
int32_t entrySeverityRank(const nlohmann::json& entry);
// The text of one gap of "not_evaluated" as read (stored_assessment.h), without its dash.
std::string limitTextOf(const StoredGap& gap);

}  // namespace xk
