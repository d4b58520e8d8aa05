// The stage kinds of steps and commands.
#pragma once

#include <cstdint>

namespace xk {

// Stored in run documents by name; never renumber.
enum class StageKind : int32_t { detect = 0, performance = 1, stress = 2, health = 3, report = 4 };

// "detect", "performance", "stress", "health", "report"; any other value "performance".
const char* stageKindName(StageKind kind);

}  // namespace xk
