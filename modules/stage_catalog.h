// Stage kinds by name, of steps (from their descriptors) and of the commands that are stages of a
// run of their own, and whether a step really exercised a card.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/stage_kind.h"

namespace xk {

// The kind of a registered step or of a stage command ("discover", "detect", "consistency",
// "report"); none for any other name.
std::optional<StageKind> stageKind(const std::string& name);
// A step or stage command whose kind is neither detect nor report.
bool isMeasuringStage(const std::string& name);
// Whether the step exercised the card whose metrics are given; false for a step that cannot tell
// and for a name no step holds.
bool stageRan(const std::string& step, const std::map<std::string, Measurement>& metrics);

// The rule of a step that exercises every card it reports on.
bool stageRanAlways(const std::map<std::string, Measurement>& metrics);
// The burn-in verified the card: "verify_skipped_flag" below 1 and either "compute_unit_total_count"
// above 0 or "verify_device_wide_flag" at least 1 (a missing metric counts as 0).
bool verifyRan(const std::map<std::string, Measurement>& metrics);

}  // namespace xk
