#include "records/metric_readers.h"

#include <cmath>

#include "core/json_fields.h"

namespace xk {

bool metricFlagSet(const nlohmann::json& metrics, const char* key) {
  const nlohmann::json* member = jsonMember(metrics, key);
  if (member == nullptr || member->is_null()) return false;
  double v = 0;
  if (readMetricValue(*member, v) && std::isfinite(v) && v < 1) return false;
  return true;
}

double positiveMetric(const nlohmann::json& metrics, const char* key) {
  double v = 0;
  if (readMetric(metrics, key, v) && std::isfinite(v) && v > 0) return v;
  return 0;
}

bool hasLoadEvidence(const nlohmann::json& metrics) {
  if (jsonMember(metrics, "soak_s_sum") != nullptr) return true;
  double v = 0;
  return readMetric(metrics, "performance_clean_flag", v) && v >= 1;
}

double heaterFp32Rate(const nlohmann::json& metrics) {
  auto read = [&](const char* key) {
    double v = 0;
    return readMetric(metrics, key, v) ? v : 0.0;
  };
  if (read("heater_mma_recipe_code") > 0) return 0;
  double divisor = 0;
  if (!readMetric(metrics, "hotspot_window_s", divisor)) divisor = read("soak_s_sum");
  if (!(divisor > 0)) return 0;
  return read("heater_fp32_work_tflop") / divisor;
}

}  // namespace xk
