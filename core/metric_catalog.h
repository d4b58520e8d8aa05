// The metric catalog: every name a check may store a Measurement under, with its unit and kind.
#pragma once

#include <cstdint>
#include <string>

#include "core/metric_ids.h"

namespace xk {

struct MetricInfo {
  const char* name;
  const char* unit;   // "count", "flag", "W", "frac", "s", "C", ...
  uint8_t kind;       // 0..11: a grouping for readers; nothing branches on it
  uint8_t peer;       // 1 = compared between the cards of one run
  uint8_t fleet;      // 1 = compared across runs by the fleet scan
};

inline constexpr uint16_t kMetricCount = 489;
inline constexpr uint8_t kMetricStemCount = 30;

// The entry of an id; the id must be below kMetricCount.
const MetricInfo& metricInfo(uint16_t id);
const char* metricName(uint16_t id);

// The stem followed by the part ("gemm_repeats_count_" + "fp16"); a stem that begins with '.' or
// '_' is appended after the part instead. The stem id must be below kMetricStemCount.
std::string metricKey(uint8_t stem, const char* part);

}  // namespace xk
