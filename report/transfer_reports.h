// The console reports of the copy bandwidth, peer interconnect and all-reduce steps.
#pragma once

#include <string>

#include "core/result.h"
#include "hal/inventory/inventory.h"

namespace xk {

// The buffer line once, then per card the host and on-card copy rates and the round-trip check.
void printBandwidthResult(const ModuleResult& result, const Inventory& inventory);
// Per card the on-card rate, the peer-copy block and the NVLink counters; a single-card line after
// a step of fewer than two cards.
void printInterconnectResult(const ModuleResult& result, const Inventory& inventory);
// Per card the all-reduce rates and check, the sustained run and the NVLink faults under load.
void printNcclResult(const ModuleResult& result, const Inventory& inventory);

// A card's peer-copy block: peers timed and their range, peers not timed or not measured, round
// trips, NVLink faults, and the evidence as the links line; every line ends in "\n".
std::string p2pSummaryText(const GpuModuleResult& result);

// The metric as a whole number, halves rounded away from zero, or cut toward zero; "not read" when
// absent.
std::string roundedMetricText(const GpuModuleResult& result, const std::string& name);
std::string truncatedMetricText(const GpuModuleResult& result, const std::string& name);

}  // namespace xk
