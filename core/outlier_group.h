// Robust outlier statistics of one metric over a set of values (the cards of one run, or many runs
// of a fleet), and the metric names the catalog marks for such a comparison.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/metric_catalog.h"

namespace xk {

// The names of the catalog entries whose flag in that column is set, e.g. &MetricInfo::peer.
std::set<std::string> metricKeysFlagged(uint8_t MetricInfo::*column);

struct OutlierRow {
  std::string id;
  double value = 0;
  double score = 0;  // distance from the median in robust sigmas (or relative distance, sigma 0)
  bool outlier = false;
  double pct_vs_median = 0;
};

struct OutlierGroup {
  std::string metric;
  double median = 0;        // the mean of the two middle values for an even count
  double robust_sigma = 0;  // 1.4826 x the median absolute deviation; 0 for fewer than 2 values
  int32_t outliers = 0;
  bool comparable = false;  // at least 3 values
  std::vector<OutlierRow> rows;  // in input order
};

// 1.4826 x the median absolute deviation from the median; 0 for fewer than 2 values.
double robustStats(const std::vector<double>& values);

// A row is an outlier in a comparable group when |value - median| / sigma exceeds the threshold,
// or, with sigma at most 1e-12, when |value - median| / max(1, |median|) exceeds 0.1. In a group
// that is not comparable every row has score 0, no mark and pct 0.
OutlierGroup buildOutlierGroup(const std::string& metric, const std::vector<std::pair<std::string, double>>& values,
                               double threshold);

}  // namespace xk
