// `consistency`: the bandwidth check on every NVIDIA card of this machine, and the cards whose copy
// rates stand out from the rest by robust statistics. It judges whether the cards agree, not a card.
#pragma once

#include <string>
#include <vector>

#include "core/cli_options.h"
#include "core/outlier_group.h"
#include "core/result.h"

namespace xk {

// The three copy-rate medians compared, in this order.
inline constexpr const char* kConsistencyMetrics[] = {"host_to_device_gbps_median", "device_to_host_gbps_median",
                                                      "device_to_device_gbps_median"};
// The fewest cards the runtime can open that the command compares; with fewer it refuses.
inline constexpr size_t kConsistencyLeastCards = 3;
// Robust sigmas beyond which a card stands out.
inline constexpr double kConsistencyThreshold = 4.0;

// One group per compared metric: the cards holding it, by GPU index, in result order.
std::vector<OutlierGroup> consistencyGroups(const ModuleResult& bandwidth);

struct ConsistencyCard {
  int32_t gpu_index = -1;
  std::string text;
};

struct ConsistencyVerdict {
  Status status = Status::Inconclusive;
  std::vector<ConsistencyCard> not_comparable;  // text: the card's error, else the reading it lacks
  std::vector<ConsistencyCard> failed;          // a Fail that is no execution failure; text: its evidence
  int32_t outliers = 0;                         // summed over the groups
};

// Fail when a card's copies failed; else Inconclusive when a card could not be compared; else Warning
// with outliers and Pass without, when some group is comparable; else Inconclusive.
ConsistencyVerdict consistencyVerdict(const ModuleResult& bandwidth, const std::vector<OutlierGroup>& groups);

// The scan's text from the groups on: the groups, then the summary line and its cards.
std::string formatConsistencyReport(const ModuleResult& bandwidth, const std::vector<OutlierGroup>& groups,
                                    const ConsistencyVerdict& verdict);

// The command: discovery of the NVIDIA cards the vendor filter allows, the run, the report, the
// run document to "--json" and the exit code of the verdict. The console interrupt stops it as it
// stops every check: the first lets the step end, and the document is then the partial one of an
// operator stop (finishModuleCommand), the second ends the process.
int runConsistency(CliOptions& options);

}  // namespace xk
