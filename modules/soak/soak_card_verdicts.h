// What the soak step judges on each card after its windows: the power cap set below the card's
// default, the power target the main window missed, and the share of the step the clocks were held
// down per reason.
#pragma once

#include "core/result.h"
#include "hal/telemetry/telemetry.h"

namespace xk {

// With r = power_limit_w / power_limit_default_w: below 0.95 or above 1 it is recorded as
// power_cap_of_default_frac; below 0.85 the cap is a verdict (flag, and a Pass becomes Warning).
void judgePowerCap(GpuModuleResult& r);

// Whether a memory-only load need not reach the power target: the tensor-with-memory heater is off,
// or the card's recipe is one that heats memory rather than the die (or none, with memory traffic).
bool powerTargetExempt(const GpuModuleResult& r, bool memory_only, bool load_mma_mem);
// At least 45 s soaked and a mean power under 0.9 of the enforced limit.
bool powerTargetMissed(const GpuModuleResult& r);

// The violation counters' growth over the step as fractions of it; nothing when either record or
// its timestamps cannot be trusted. A fraction above 1 + 1/d (d the entry's microseconds) is dropped
// as a misreading; up to that it is held to 1.
void recordViolationFractions(const ViolationTimes& start, const ViolationTimes& end, GpuModuleResult& r);

}  // namespace xk
