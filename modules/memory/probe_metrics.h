// The host half of the localiser's counter session: what the Perf SDK host library makes of the
// probe's read metrics (the DRAM read bytes per frame-buffer partition, as their sum, max and
// average over the partitions) for one chip, and the evaluation of a counted range. It needs no
// card: the host library knows the chips by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "modules/memory/vram_localizer.h"

namespace xk {

// The read metrics in the order the probe's readings hold them: sum, max, avg.
inline constexpr const char* kProbeReadMetrics[3] = {"fbpa__dram_read_bytes.sum", "fbpa__dram_read_bytes.max",
                                                     "fbpa__dram_read_bytes.avg"};
// The passes a probe may take: each pass launches the probe again.
inline constexpr size_t kMaxProbePasses = 4;

// The configuration of the card's counters for the probe, and the layout of its counter data.
struct ProbeMetricPlan {
  std::vector<std::string> raw_metrics;  // the raw counters the read metrics depend on
  std::vector<uint8_t> config_image;
  std::vector<uint8_t> counter_data_prefix;
  size_t passes = 0;
};

// Whether this build was compiled against the toolkit's profiler headers; without them the
// counter session answers that it is not in this build.
bool counterSessionBuilt();

// Initialises the host library and plans the read metrics for the chip ("AD102") and the card's
// counter availability image (empty: every counter of the chip taken as available). Errors are the
// failing call's text. The profiler libraries must be loaded.
Result<ProbeMetricPlan> planProbeMetrics(const std::string& chip, const std::vector<uint8_t>& availability);

// The read metrics of range 0 of a counter-data image the profiler filled.
Result<ProbeReading> evaluateReadMetrics(const std::string& chip, const std::vector<uint8_t>& availability,
                                         const std::vector<uint8_t>& counter_data);

}  // namespace xk
