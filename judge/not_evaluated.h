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

// The caveat list of a finished or partial run document, in emission order, one per code at most.
nlohmann::json collectNotEvaluated(const nlohmann::json& document);
// Appends {"code": row's code}.
void addCatalogCaveat(nlohmann::json& list, const CaveatCatalogRow& row);

// The queries the caveats stand on; each reads the document leniently.
std::vector<const nlohmann::json*> perGpuEntriesOf(const nlohmann::json& document, const std::string& step);
bool someEntryLacksMetric(const nlohmann::json& document, const std::string& step, const std::string& metric);
std::optional<std::pair<double, const nlohmann::json*>> lowestMetricEntry(const nlohmann::json& document,
                                                                         const std::string& step,
                                                                         const std::string& metric);
bool everyCardCapabilityIs(const nlohmann::json& document, const std::string& key, const std::string& word);
bool everyCardCollected(const nlohmann::json& document, const std::string& key);
bool everyCardFieldZero(const nlohmann::json& document, const std::string& member);
bool stepMeasured(const nlohmann::json& document, const std::string& step);
bool stepPresent(const nlohmann::json& document, const std::string& step);
bool hostIsLinux(const nlohmann::json& document);
bool presentAndZero(const nlohmann::json& metrics, const std::string& key);
double sumMetricPrefix(const nlohmann::json& document, const std::string& prefix);

}  // namespace xk
