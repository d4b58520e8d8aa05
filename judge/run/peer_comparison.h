// The cards of one run compared with each other: per step and per metric the catalog marks for
// it, a card that is a robust outlier and at least 15 % from the median of its siblings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/run/run_view.h"

namespace xk {

struct SiblingRow {
  std::string module;
  std::string metric;
  int32_t gpu_index = -1;
  double value = 0;
  double peer_median = 0;      // median of the group, the card's own value included
  double pct_from_median = 0;  // (value - median) / median x 100
  int32_t peers = 0;           // values in the group, the card's own included
};

// Sorted by step, metric (byte order), then card. A document that is not an object, a step that
// names no step, and an entry without a usable card index (0 or more) give nothing.
std::vector<SiblingRow> compareSiblings(const RunView& run);
std::vector<SiblingRow> compareSiblings(const nlohmann::json& document);

}  // namespace xk
