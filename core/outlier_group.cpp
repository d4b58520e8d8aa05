#include "core/outlier_group.h"

#include <algorithm>
#include <cmath>

namespace xk {

std::set<std::string> metricKeysFlagged(uint8_t MetricInfo::*column) {
  std::set<std::string> names;
  for (uint16_t id = 0; id < kMetricCount; ++id) {
    const MetricInfo& info = metricInfo(id);
    if (info.*column != 0 && info.name != nullptr) names.insert(info.name);
  }
  return names;
}

namespace {

double medianOf(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

double robustStats(const std::vector<double>& values) {
  if (values.size() < 2) return 0;
  const double m = medianOf(values);
  std::vector<double> deviations;
  deviations.reserve(values.size());
  for (double v : values) deviations.push_back(std::fabs(v - m));
  return 1.4826 * medianOf(deviations);
}

OutlierGroup buildOutlierGroup(const std::string& metric, const std::vector<std::pair<std::string, double>>& values,
                               double threshold) {
  OutlierGroup group;
  group.metric = metric;
  std::vector<double> numbers;
  numbers.reserve(values.size());
  for (const auto& [id, value] : values) numbers.push_back(value);
  group.median = medianOf(numbers);
  group.robust_sigma = robustStats(numbers);
  group.comparable = numbers.size() >= 3;
  for (const auto& [id, value] : values) {
    OutlierRow row;
    row.id = id;
    row.value = value;
    if (group.comparable) {
      const double distance = std::fabs(value - group.median);
      if (group.robust_sigma > 1e-12) {
        row.score = distance / group.robust_sigma;
        row.outlier = row.score > threshold;
      } else {
        row.score = distance / std::max(1.0, std::fabs(group.median));
        row.outlier = row.score > 0.1;
      }
      if (std::fabs(group.median) > 1e-12) row.pct_vs_median = (value - group.median) / group.median * 100.0;
      if (row.outlier) ++group.outliers;
    }
    group.rows.push_back(std::move(row));
  }
  return group;
}

}  // namespace xk
