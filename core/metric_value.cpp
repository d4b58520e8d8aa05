#include "core/metric_value.h"

#include "core/json_fields.h"

namespace xk {

int jsonIntOr(const nlohmann::json& value, const char* key, int fallback) {
  const nlohmann::json* member = jsonMember(value, key);
  if (member == nullptr) return fallback;
  std::optional<int32_t> v = jsonTruncatedInt32(*member);
  return v ? *v : fallback;
}

bool readMetricValue(const nlohmann::json& value, double& out) {
  if (value.is_number()) {
    out = value.get<double>();
    return true;
  }
  if (const nlohmann::json* v = jsonMember(value, "v"); v != nullptr && v->is_number()) {
    out = v->get<double>();
    return true;
  }
  return false;
}

bool readMetric(const nlohmann::json& metrics, const char* key, double& out) {
  const nlohmann::json* member = jsonMember(metrics, key);
  return member != nullptr && readMetricValue(*member, out);
}

}  // namespace xk
