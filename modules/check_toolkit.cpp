/*
 * Shared arithmetic and metric storage for the check modules, with fixed answers where a series or
 * a time is too small to compute from.
 */
#include "modules/check_toolkit.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/metric_catalog.h"

namespace xk {

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  if (values.size() % 2 == 1) return values[mid];
  return (values[mid - 1] + values[mid]) * 0.5;
}

void setMetricIf(MetricMap& metrics, uint16_t metric_id, bool condition, Measurement m) {
  if (condition) metrics[metricName(metric_id)] = std::move(m);
}

void setPrecisionMetric(MetricMap& metrics, uint8_t stem, const char* part, Measurement m) {
  metrics[metricKey(stem, part)] = std::move(m);
}

double sampleStdDev(const std::vector<double>& values) {
  // A single value would divide by zero below; -1 cannot be mistaken for a real deviation.
  if (values.size() < 2) return -1.0;
  double sum = 0;
  for (double v : values) sum += v;
  const double mean = sum / static_cast<double>(values.size());
  double squares = 0;
  for (double v : values) squares += (v - mean) * (v - mean);
  return std::sqrt(squares / static_cast<double>(values.size() - 1));
}

// NaN makes both comparisons false, so it needs its own test to count as outside.
bool outsideZeroToMax(double value, double max) { return std::isnan(value) || value < 0 || value > max; }

double gbpsFromBytes(uint64_t bytes, double ms) {
  // The negated test also catches NaN. As an example, 2000000000 bytes in 1000 ms give 2.0.
  if (!(ms > 0)) return 0.0;
  return static_cast<double>(bytes) / (ms * 1000000.0);
}

Error gpuCallError(GpuRuntime& rt, const char* call, int status) {
  return Error{FailureKind::cuda_error, std::string(call) + ": " + gpuErrorText(rt, status)};
}

}  // namespace xk
