// What the driver's Xid events during a step say about a card's result.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "core/result.h"
#include "hal/telemetry/telemetry.h"

namespace xk {

// Codes outside 1..184 are named in an evidence sentence as unclassified; hardware-class codes are
// named in their own sentence, raise "xid_critical_count_peak" to their number and turn Pass into
// Warning. A sentence already in the evidence is not added again. An empty set changes nothing.
void judgeXids(GpuModuleResult& result, const std::set<int32_t>& codes);

// Reads the card's Xid events raised since the previous call: when they were collected, each code
// goes into `seen` and, when `order` is given, onto its end (repeats included). A null telemetry
// device or any other reading state adds nothing.
void collectXidCodes(IGpuTelemetry* telemetry, std::set<int32_t>& seen, std::vector<int32_t>* order);

// Whether the driver reports the code for a hardware fault of the card.
bool isHardwareClassXid(int32_t code);

}  // namespace xk
