// How the PDF report reads a run document: total readers (any member may be missing or of another
// type, and any value may not be an object), the table of the report's sections with their
// headings, a card's reference row, and the localised number formats.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "hal/reference_data.h"

namespace xk {

// One row of the section table: the section's name, its heading's text key, whether it is drawn.
struct ReportSection {
  const char* name;
  const char* heading_key;
  bool drawn;
};
inline constexpr ReportSection kReportSections[] = {
    {"head", "report.h.head", true},
    {"disposition", "report.h.disposition", true},
    {"authenticity", "report.h.authenticity", true},
    {"tests", "report.h.tests", true},
    {"evidence", "report.h.evidence", true},
    {"fault_map", "report.h.fault_map", true},
    {"siblings", "report.h.siblings", true},
    {"thermal", "report.h.thermal", true},
    {"throughput", "report.h.throughput", true},
    {"gfx_scan", "report.h.gfx_scan", true},
    {"fabric", "report.h.fabric", true},
    {"limits", "report.h.limits", true},
    {"system", "report.h.system", true},
    {"chip", "report.h.chip", true},
    {"integrity", "report.h.integrity", true},
    {"glossary", "report.h.glossary", true},
    {"cta", "report.h.cta", true},
};

// The localised heading of a section; a name in no row comes back unchanged.
std::string sectionTitle(const std::string& name);

// A copy of the member's text, or the fallback when the value is no object holding a string there.
std::string jsonStringOr(const nlohmann::json& value, const char* key, const std::string& fallback);
// The member as a double when it is a number (a boolean is none), else the fallback.
double jsonNumberOr(const nlohmann::json& value, const char* key, double fallback);
// The "status" text (the fallback when missing) compared exactly with the four status names;
// anything else is Inconclusive.
Status jsonStatus(const nlohmann::json& value, const std::string& fallback);
// readMetric of value.metrics[name] into out; false (out untouched) otherwise.
bool metricsValue(const nlohmann::json& value, const char* name, double& out);

// The "gpus" entry whose "index" (its position when it has none) equals the index; the shared
// empty object when none does.
const nlohmann::json& gpuByIndex(const nlohmann::json& doc, int32_t index);
const nlohmann::json& gpuByIndex(const nlohmann::json&& doc, int32_t index) = delete;
// "GPU <i>" and " - <model>" when the run has two or more cards; empty otherwise.
std::string gpuLabel(const nlohmann::json& doc, int32_t index);
// "GPU <i>: " (or "GPU ?: ") of the item's "gpu_index" when the run has two or more cards; empty
// otherwise.
std::string gpuPrefix(const nlohmann::json& doc, const nlohmann::json& item);
// Whether the card of the index ran on a simulated card: its "gpus" entry or its assessment card
// carries "simulated" true.
bool simulatedCard(const nlohmann::json& doc, int32_t index);
// Whether any card of the run was simulated.
bool simulatedRun(const nlohmann::json& doc);
// The steps a stopped run did not reach: every "steps_left" name of its workers, once each, in
// order; empty for a run that was not stopped.
std::vector<std::string> stepsLeft(const nlohmann::json& doc);
// The same, each as "<step> (<what it checks>)" when the step has a plain name.
std::vector<std::string> stepsNotRun(const nlohmann::json& doc);
// The localised why-text of the run's stop word ("pdf.why.stop.<word>"); empty when the run was not
// stopped or its word has no text.
std::string stopReasonText(const nlohmann::json& doc);

// The reference row of a "gpus" entry: by its "pci_device_id" text (any base) and "arch", with its
// "vram_bytes" when stored as an unsigned integer.
std::optional<ReferenceGpu> referenceRowFor(const ReferenceData& data, const nlohmann::json& entry);

// Whether the language tables hold a text for the key (tr answers something other than the key).
bool keyHasText(const std::string& key);

// The localised text of the key used as a printf format with the values, sized to fit; the format
// text itself when formatting fails.
std::string trFormat(const char* key, double value);
std::string trFormat2(const char* key, double a, double b);
std::string trFormat3(const char* key, double a, double b, double c);
// The same with one text argument.
std::string trFormatText(const char* key, const std::string& text);

}  // namespace xk
