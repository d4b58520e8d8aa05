// Stage kinds of step names, and whether a step really exercised a card.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/result.h"

namespace xk {

// Stored in run documents by name; never renumber.
enum class StageKind : int32_t { detect = 0, performance = 1, stress = 2, health = 3, report = 4 };

// "detect", "performance", "stress", "health", "report"; any other value "performance".
const char* stageKindName(StageKind kind);

// The kind of a step; a name the catalog does not hold is a performance step.
StageKind stageKind(const std::string& step);
// A cataloged step whose kind is neither detect nor report.
bool isMeasuringStage(const std::string& step);
// Whether the step exercised the card whose metrics are given; false for a step that cannot tell
// and for a name the catalog does not hold.
bool stageRan(const std::string& step, const std::map<std::string, Measurement>& metrics);
// The burn-in verified the card: "verify_skipped_flag" below 1 and either "compute_unit_total_count"
// above 0 or "verify_device_wide_flag" at least 1 (a missing metric counts as 0).
bool verifyRan(const std::map<std::string, Measurement>& metrics);

}  // namespace xk
