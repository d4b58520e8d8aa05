// What a run could not evaluate: the caveats that limit what its verdict means (memory not swept,
// no sustained load, temperatures never read, a power limit below the factory one, checks that did
// not run or ran uncovered, an unreadable driver error log). Each caveat is {"code"} plus one
// floating-point member per argument of its catalog row; the reports render it through the row's
// text key ("pdf.limits." + code) with the arguments in the row's order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/run/run_view.h"

namespace xk {

struct CaveatCatalogRow {
  const char* code;
  const char* text_key;  // "pdf.limits." + code
  const char* scope;     // "tool", "environment" or "card"
  int32_t arg_count;     // 0, 1 or 2
  const char* arg_names[3];
};

// The 29 caveats, sorted by code.
std::span<const CaveatCatalogRow> caveatCatalog();
// The row of that code, or null.
const CaveatCatalogRow* lookupCaveat(const std::string& code);

struct CapabilityCatalogRow {
  const char* key;       // as the inventory records it under a card's "capabilities"
  const char* scope;     // "card" or "environment"
  const char* platform;  // the one platform offering it; empty when any may
  const char* caveat;    // the caveat standing for its absence; empty when none
};
// The 28 capabilities, sorted by key.
std::span<const CapabilityCatalogRow> capabilityCatalog();

// The caveat list of a finished or partial run, in emission order, one per code at most.
nlohmann::json collectNotEvaluated(const RunView& run);
nlohmann::json collectNotEvaluated(const nlohmann::json& document);
// Appends {"code": row's code}.
void addCatalogCaveat(nlohmann::json& list, const CaveatCatalogRow& row);

// The queries the caveats stand on.
// The object entries of the step's object module entries, in document order.
std::vector<const EntryView*> perGpuEntriesOf(const RunView& run, const std::string& step);
// Some entry of the step does not store the metric as a number.
bool someEntryLacksMetric(const RunView& run, const std::string& step, metric::Id metric);
// The entry of the step with the lowest stored number of the metric (the first of equal ones).
std::optional<std::pair<double, const EntryView*>> lowestMetricEntry(const RunView& run, const std::string& step,
                                                                     metric::Id metric);
// The run lists cards and every one records the capability cell in that state.
bool everyCardCapabilityIs(const RunView& run, const std::string& key, const std::string& word);
bool everyCardCollected(const RunView& run, const std::string& key);
// The run lists cards and every one records "rt_cores" as the number 0.
bool everyCardWithoutRtCores(const RunView& run);
// Some entry of the step is Pass, Warning or Fail.
bool stepMeasured(const RunView& run, const std::string& step);
bool stepPresent(const RunView& run, const std::string& step);
bool hostIsLinux(const RunView& run);
bool presentAndZero(const EntryMetrics& metrics, metric::Id id);
// The sum of the stored numbers above 0 of every metric whose name begins with the prefix.
double sumMetricPrefix(const RunView& run, const std::string& prefix);

}  // namespace xk
