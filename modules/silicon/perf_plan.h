// Which precisions the perf step measures on an NVIDIA card, and with which peak kernel, by compute
// capability; and what the card's silicon has that this build cannot measure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/gemm_precision.h"
#include "modules/common/peak_plan_entry.h"
#include "modules/silicon/peak_kernels.h"

namespace xk {

// The plan of a card of compute capability major.minor, in measuring order; empty below 7.5.
std::vector<PerfPlanEntry> perfPlan(int major, int minor);

// The dense math the silicon of that compute capability has.
bool siliconHasPrecision(int major, int minor, GemmPrecision precision);

// What the silicon has and no plan entry measures, dense and 2:4 (this build has no sparse peak
// kernel), in precision order joined with ", "; empty when nothing is missing.
std::string missingKernelPrecisions(int major, int minor, const std::vector<PerfPlanEntry>& plan);

}  // namespace xk
