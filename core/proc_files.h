// Readers of the Linux /proc texts behind hostMemory and readCpuTimes, kept apart so they can be
// fed fixed texts.
#pragma once

#include <string>
#include <vector>

#include "core/platform_utils.h"

namespace xk::os {

// MemTotal and MemAvailable of a /proc/meminfo text, in bytes; a missing line stays empty.
HostMemory parseMeminfo(const std::string& text);

// The per-processor "cpuN" lines of a /proc/stat text (ticks_per_second ticks each), in 100 ns
// units: idle is idle + iowait, total is every field up to steal. Malformed lines are skipped.
std::vector<CoreTimes> parseProcStat(const std::string& text, long ticks_per_second);

}  // namespace xk::os
