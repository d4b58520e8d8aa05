// What the console reports of the check steps share: which report serves which step, the head of
// each card's block, the closing note, and metric lookups by catalog id. A report prints one block
// per card result, in stored order, to standard output; a metric a check did not store never stops
// it (its line is left out, or the value prints as 0).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/format_text.h"
#include "core/metric_catalog.h"
#include "core/result.h"
#include "core/step_spec.h"
#include "hal/inventory/inventory.h"

namespace xk {

// The name of the inventory's first card with this index; "GPU" when its name is empty or no card
// has the index.
std::string cardLabel(const Inventory& inventory, int32_t gpu_index);
// The inventory's first card with this index; null when none has it.
const GpuInfo* cardOfIndex(const Inventory& inventory, int32_t gpu_index);

// "GPU <i> - <label>" when the step holds more than one card result or the machine has more than
// one card, then "  error: <context>" when the result carries a failure.
void printResultHeader(const GpuModuleResult& result, const Inventory& inventory, size_t results);
// "  error: <context>" alone, for the reports that show no card head.
void printErrorLine(const GpuModuleResult& result);
// The label's width in the note line and the reports' other label columns of that width.
constexpr int32_t kNoteColumns = 13;
// The text of the key in the selected language, padded with spaces to the console columns.
std::string columnLabel(const char* key, int32_t columns);
// Writes the text to standard output as it stands (a report line may hold a '%').
void printText(const std::string& text);
// "  <label padded to the note column> <text>\n", the label the text of the key, the text wrapped
// to the console's width (screenWidth) with its further lines under the first.
std::string labelledLine(const char* label_key, const std::string& text);

// "  note          <evidence>" when the evidence is not empty, wrapped as labelledLine wraps.
void printNoteLine(const GpuModuleResult& result);

// Every card result in stored order: its head, the body's lines, its note line.
void printResultBlocks(const ModuleResult& result, const Inventory& inventory, void (*body)(const GpuModuleResult&));

// The report of a step's result; the inventory gives card heads and vendors.
using CheckReport = void (*)(const ModuleResult& result, const Inventory& inventory);
// The report of a step: its own, or for a step that has none each card's header, error line and
// note line; null only for "burnin", whose soak report the suite callbacks print on their own path.
CheckReport checkReportFor(StepId step);
// The report of the step by its whole stored name; null also for a name no step has.
CheckReport checkReportFor(const std::string& step);
// Prints the step's report; false when the step has none.
bool printCheckReport(const std::string& step, const ModuleResult& result, const Inventory& inventory);

// A value cut toward zero to an int, clamped to the int range; NaN reads 0.
int truncatedInt(double value);

// The lookups of core/result.h by catalog id.
inline double metricValueOrZero(const GpuModuleResult& result, uint16_t id) {
  return metricValueOrZero(result, std::string(metricName(id)));
}
inline std::optional<double> findMetricValue(const GpuModuleResult& result, uint16_t id) {
  return findMetricValue(result, std::string(metricName(id)));
}
inline bool hasMetric(const GpuModuleResult& result, uint16_t id) { return hasMetric(result, std::string(metricName(id))); }

}  // namespace xk
