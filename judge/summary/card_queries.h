// Which finding a card body describes, the predicates on one finding, and the card facts the
// bodies share. Pure reads of the judged card and its view of the run; none throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/summary/card_context.h"
#include "judge/summary/clause_catalog.h"

namespace xk {

// The fault body's finding: by the kinds "vendor_flag", "vendor_count", "run_count", "vram",
// "compute_hot_only", "compute_cold", "compute_hot_no_cold", "compute_wrong_hot", "block",
// "vendor_unexplained" in turn, the first finding of effect "fault" of that kind; null for none.
const Finding* primaryFaultFinding(const CardTldrContext& ctx);
// The incomplete body's finding: a certified card's first rule observation; otherwise by the
// card's reason classes in order, a "watchdog" at once, else the class's rule finding, its
// "thermal_slowdown_held" or its first; at last the shortened-load finding; null for none.
const Finding* primaryIncompleteFinding(const CardTldrContext& ctx);
// The not-tested body's finding: by the codes of the fixed order the first of effect
// "not_tested", else the first finding of that effect; null for none.
const Finding* primaryNotTestedFinding(const CardTldrContext& ctx);
// The card's first finding whose code equals the code exactly, or null.
const Finding* findingWithCode(const CardTldrContext& ctx, std::string_view code);

// Effect "incomplete" or "anomaly" with the reason class.
bool isUnconfirmedFinding(const Finding& finding, std::string_view reason_class);
bool isRuleFinding(const Finding& finding);
// "pcie_aer_history", or a "ras:" finding whose catalog evidence is "history".
bool isHistoryFinding(const Finding& finding);
bool isShortenedLoadFinding(const Finding& finding);
// "power_collapse_flag" or "stress_incomplete_flag".
bool isPowerCollapseFinding(const Finding& finding);

// The model ends with "Laptop GPU".
bool isLaptopCard(const CardTldrContext& ctx);
// The burn-in's power limit is within 0.5 W of a positive factory default.
bool atFactoryPowerLimit(const CardTldrContext& ctx);
// The burn-in loaded the card through graphics rather than its own kernels.
bool burninUsedGraphicsLoad(const CardTldrContext& ctx);
// A "gfx-verify" step without a measurement failed as unsupported.
bool graphicsCheckUnsupported(const std::vector<CardStepEntry>& steps);
// The module of the last step, or "".
std::string lastStepName(const std::vector<CardStepEntry>& steps);
// The step's entry carries a measurement.
bool stepMeasured(const CardStepEntry& step);
// The distinct names of the measured steps, in order.
std::vector<std::string> measuredStepNames(const std::vector<CardStepEntry>& steps);
// readMetric of the name, present when finite and of magnitude below 1e15.
std::optional<double> metricValue(const nlohmann::json& metrics, const char* name);
// The same of an entry's metrics as read.
std::optional<double> metricValue(const EntryMetrics& metrics, metric::Id id);

// What the record of the driver's error log leaves unread: kind 0 nothing, 1 an item phrase,
// 2 a cell phrase, 3 unclassified; the row for kinds 1 and 2.
struct DriverLogGap {
  int kind = 0;
  std::optional<TldrRow> row;
};
DriverLogGap driverLogGap(const RasReadStatus& ras, bool in_container);

}  // namespace xk
