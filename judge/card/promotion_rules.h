// Named rules over a card's burn-in measurements ("power.p1_power_over_limit" and its siblings):
// the rule catalog that says how strongly each firing may count and on which vendors it applies,
// the three power rows evaluated on every card with a burn-in entry, the power facts they read, and
// the promotion of each firing into a finding or an observation of the card.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/card/finding.h"
#include "judge/run/run_breakdown.h"

namespace xk {

struct RuleCatalogEntry {
  const char* id;         // "family.rule"
  const char* promotion;  // "verdict-bearing", "warning-bearing" or "observation"
  bool vendors[3];        // applies on NVIDIA, AMD, Apple (by Vendor number)
};

// The 32 rules, in catalog order.
std::span<const RuleCatalogEntry> ruleCatalog();
// The entry of exactly that id, or null.
const RuleCatalogEntry* lookupRule(const std::string& id);
// The entry applies on the vendor (0, 1 or 2); any other vendor number never matches.
bool ruleAppliesToVendor(const RuleCatalogEntry& rule, int32_t vendor);

// One card's power readings from its burn-in metrics and inventory entry; each value is present only
// when it reads as a finite number.
struct PowerFacts {
  std::optional<double> power_w;   // median power of the heat window that ran (or of the soak)
  std::optional<double> window_s;  // the power or edge window's length when one ran
  std::optional<double> limit_w;
  std::optional<double> default_limit_w;
  std::optional<double> rejected;  // power samples rejected
  std::optional<double> soak_sum_s;
  std::optional<double> sample_period_ms;
  std::optional<double> cap_frac;      // share of samples held by the power cap
  std::optional<double> thermal_frac;  // share held by thermal slowdown
  std::optional<double> clock_mhz;     // mean core clock of the soak
  std::optional<double> max_mhz;       // the card's maximum SM clock
  bool cap_below_verdict = false;
};

PowerFacts powerFactsOf(const nlohmann::json& burnin_entry, const nlohmann::json& inventory_entry);

// One firing of a rule, to be promoted into a finding or an observation of the card.
struct PromotionRow {
  std::string id;         // the rule's id
  std::string promotion;  // "verdict-bearing", "warning-bearing", "anomaly-bearing", "observation", ...
  nlohmann::json args = nlohmann::json::object();
};

// The promotion rows of the power rows that fire, in row order: p1 power over 110 % of the limit,
// p1b a quarter or more of the samples rejected, p2 the clock under 30 % of its maximum while the
// power cap (not heat) held it. A row whose catalog entry does not apply to the card's vendor is
// skipped unless all_vendors; promotion_override, when given, replaces the catalog's promotion.
std::vector<PromotionRow> evaluatePowerRows(const nlohmann::json& burnin_entry, const nlohmann::json& inventory_entry,
                                            bool all_vendors, const std::optional<std::string>& promotion_override);
// One {"id", "promotion", "args"} per row (read back by readPromotionRows, stored_assessment.h).
nlohmann::json promotionRowsToJson(const std::vector<PromotionRow>& rows);

// Adds each promotion row to the card: an "observation" (any promotion but warning- or
// anomaly-bearing) to its observations; otherwise an "incomplete" (warning-bearing) or "anomaly"
// finding with reason class "unconfirmed", followed by the candidates "host" (in a container) and
// "power_telemetry", "vrm_power", "vbios_corrupt". A row without an id adds nothing.
void applyPromotions(const std::vector<PromotionRow>& rows, const RunFacts& facts, CardFindings& card);

}  // namespace xk
