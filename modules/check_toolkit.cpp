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

bool outsideZeroToMax(double value, double max) { return std::isnan(value) || value < 0 || value > max; }

double gbpsFromBytes(uint64_t bytes, double ms) {
  if (!(ms > 0)) return 0.0;
  return static_cast<double>(bytes) / (ms * 1000000.0);
}

Error gpuCallError(GpuRuntime& rt, const char* call, int status) {
  return Error{FailureKind::cuda_error, std::string(call) + ": " + gpuErrorText(rt, status)};
}

}  // namespace xk
