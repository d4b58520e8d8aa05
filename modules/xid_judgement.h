// What the driver's Xid events during a step say about a card's result.
#pragma once

#include <cstdint>
#include <set>

#include "core/result.h"

namespace xk {

// Codes outside 1..184 are named in an evidence sentence as unclassified; hardware-class codes are
// named in their own sentence, raise "xid_critical_count_peak" to their number and turn Pass into
// Warning. A sentence already in the evidence is not added again. An empty set changes nothing.
void judgeXids(GpuModuleResult& result, const std::set<int32_t>& codes);

// Whether the driver reports the code for a hardware fault of the card.
bool isHardwareClassXid(int32_t code);

}  // namespace xk
