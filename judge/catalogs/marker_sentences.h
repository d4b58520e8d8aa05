// The sentences of raised marker flags: which per-GPU entry raised each flag first, and the
// localised marker text made concrete with that card's own power and heat figures.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "judge/catalogs/marker_table.h"
#include "judge/run/run_view.h"

namespace xk {

// Flag name -> the per-GPU entry that raised it first, in document order (steps in array order,
// entries in array order). The entries point into the run view, which must outlive the map.
using RaisedMarkers = std::map<std::string, const EntryView*>;
RaisedMarkers raisedMarkerEntries(const RunView& run);
// The flags of raisedMarkerEntries.
std::set<std::string> raisedMarkerFlags(const RunView& run);
std::set<std::string> raisedMarkerFlags(const nlohmann::json& document);

// The localised text of the row's key; for power_cap_below_verdict_flag with both power limits
// above 0 (and a text for "marker.power_cap_below_verdict.watts"), that format filled with the
// enforced limit and then the factory one.
std::string markerBaseSentence(const MarkerRule& row, const EntryMetrics& metrics);
// The sentence of a marker this entry raised: the base sentence, followed for the heat-window
// markers by the throttle and violation clauses of the entry's metrics.
std::string markerSentence(const MarkerRule& row, const EntryView& entry);

// Empty when the name is no marker's flag; the row's plain text when no entry raises it;
// otherwise the sentence of the first entry that raises it.
std::string markerText(const RunView& run, const std::string& flag);
std::string markerText(const nlohmann::json& document, const std::string& flag);
// The "gpu_index" of the first entry that raises the flag (-1 when missing or not a number); -1
// when no entry raises it or the name is no marker's flag.
int32_t markerGpuIndex(const RunView& run, const std::string& flag);
int32_t markerGpuIndex(const nlohmann::json& document, const std::string& flag);

}  // namespace xk
