#include "core/gemm_precision.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/metric_catalog.h"

namespace xk {

const char* precisionName(GemmPrecision p) {
  static constexpr const char* kNames[] = {"fp64",  "fp32",  "tf32",  "fp16",    "bf16",    "fp8e4m3",
                                           "fp8e5m2", "nvfp4", "mxfp8", "mxfp6",   "mxfp4",   "int4",
                                           "int8",  "fp6e2m3", "fp6e3m2", "fp4e2m1", "mxfp6e2m3"};
  const auto i = static_cast<int32_t>(p);
  return i >= 0 && i < static_cast<int32_t>(std::size(kNames)) ? kNames[i] : "unknown";
}

PrecisionKeyPart splitPrecisionMetricKey(const std::string& key) {
  // The two rate families, tried in this order; a family's prefix is its metric's name without the
  // precision suffix.
  static constexpr struct {
    uint16_t metric;
    std::string_view suffix;
    bool integer;
  } kRateFamilies[] = {{metric::gemm_tflops_best_of_fp32, "fp32", false}, {metric::gemm_tops_best_of_int8, "int8", true}};
  for (const auto& family : kRateFamilies) {
    const std::string_view name = metricName(family.metric);
    if (name.size() <= family.suffix.size() || !name.ends_with(family.suffix)) continue;
    const std::string_view prefix = name.substr(0, name.size() - family.suffix.size());
    if (key.size() > prefix.size() && std::string_view(key).starts_with(prefix))
      return {key.substr(prefix.size()), family.integer};
  }
  return {};
}

std::vector<GemmPrecision> sweepPrecisions() {
  std::vector<GemmPrecision> out;
  for (int32_t i = 1; i <= 10; ++i) out.push_back(static_cast<GemmPrecision>(i));
  return out;
}

std::string shortestRoundTripText(double x) {
  char text[32];
  if (!std::isfinite(x)) {
    std::snprintf(text, sizeof text, "%g", x);
    return text;
  }
  for (int p = 0; p <= 16; ++p) {
    std::snprintf(text, sizeof text, "%.*e", p, x);
    if (std::strtod(text, nullptr) == x) break;
  }
  return text;
}

}  // namespace xk
