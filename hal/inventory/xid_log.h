// Reading Xid lines of the host kernel log: which card an error names, when, and which memory location.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hal/inventory/inventory.h"

namespace xk {

// The number after key (found at or after start), skipping ' ', ':' and ','. -1 when the key is
// missing or no digit follows. Numbers beyond int32 read as INT32_MAX.
int32_t numberAfterKey(const std::string& line, const std::string& key, size_t start);

// Seconds since boot from the line's "[   5.250000]" prefix; -1.0 when there is none.
double lineUptime(const std::string& line);
// The largest lineUptime of the lines; -1.0 when none has one.
double newestUptime(const std::vector<std::string>& lines);

// "domain:bus:device" in lower case with a four-digit domain; the function is dropped.
// "00000000:01:00.0" and "PCI:0000:01:00" both give "0000:01:00"; fewer than three parts give "".
std::string normaliseXidBusId(const std::string& text);

// The memory location an Xid line names (FBPA or partition, subpartition, physAddr).
std::optional<XidDramLocation> parseXidDramLocation(const std::string& line);
// One "Xid (<address>): <code>, ..." line; absent for any other line.
std::optional<XidLogEvent> parseXidLine(const std::string& line);

// The Xid events of the lines that name the card at address, in line order; absent when the
// address does not normalise to anything.
std::optional<std::vector<XidLogEvent>> xidEventsForCard(const std::vector<std::string>& lines,
                                                         const std::string& address);

}  // namespace xk
