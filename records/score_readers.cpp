/*
 * Folds the per-GPU metrics objects of a run document into totals and flags owned by the caller,
 * and formats short report texts. One walk finds the objects and hands each to a callback, so the
 * document readers differ only in what that callback does. Results accumulate and nothing is reset
 * here: passing the same struct through several documents merges them, and a fresh result needs a
 * fresh struct. Score rates are raised to a maximum, health flags are only switched on, and failed
 * threads are summed.
 */
#include "records/score_readers.h"

#include <cstdio>

#include "core/json_fields.h"
#include "records/metric_readers.h"

namespace xk {

namespace {

// Hands every per-GPU metrics object of the modules block to visit, modules and cards in order.
template <typename Visit>
void forEachMetrics(const nlohmann::json& document, Visit&& visit) {
  const nlohmann::json* modules = jsonMember(document, "modules");
  if (modules == nullptr || !modules->is_array()) return;
  for (const nlohmann::json& module : *modules) {
    const nlohmann::json* per_gpu = jsonMember(module, "per_gpu");
    if (per_gpu == nullptr || !per_gpu->is_array()) continue;
    for (const nlohmann::json& gpu : *per_gpu) {
      const nlohmann::json* metrics = jsonMember(gpu, "metrics");
      if (metrics != nullptr && metrics->is_object()) visit(*metrics);
    }
  }
}

// The strict comparison is false for NaN, so a NaN reading leaves the maximum as it was.
void raise(double& field, double value) {
  if (value > field) field = value;
}

template <typename... Args>
std::string formatWith(const char* format, Args... args) {
  // This call only measures: with a null buffer of size 0, snprintf returns the length without the
  // terminator. For "%.1f" and 12.34 that is 4, so the string gets 4 characters and the second
  // call is given room for 5, the terminator included.
  int length = std::snprintf(nullptr, 0, format, args...);
  if (length <= 0) return {};
  std::string text(static_cast<size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, format, args...);
  return text;
}

constexpr const char* kBandwidthMetrics[] = {"vram_read_gbps_best_of", "vram_copy_gbps_mean",
                                             "device_to_device_gbps_median", "host_to_device_gbps_median",
                                             "device_to_host_gbps_median"};

}  // namespace

double metricOrZero(const nlohmann::json& metrics, const char* key) {
  double v = 0;
  return readMetric(metrics, key, v) ? v : 0.0;
}

void ScoreTotals::add(const nlohmann::json& metrics) {
  if (!hasLoadEvidence(metrics)) return;
  if (jsonMember(metrics, "soak_s_sum") != nullptr) {
    raise(soak_fp32_tflops, heaterFp32Rate(metrics));
    if (metricOrZero(metrics, "throttled_thermal_flag") >= 1) thermal_throttle = true;
    if (metricOrZero(metrics, "hotspot_over_throttle_proxy_flag") >= 1) junction_proxy = true;
  }
  for (const char* key : kBandwidthMetrics) raise(bandwidth_gbps, metricOrZero(metrics, key));

  const std::pair<double*, const char*> gemm[] = {
      {&gemm_fp8, "gemm_tflops_best_of_fp8"},   {&gemm_bf16, "gemm_tflops_best_of_bf16"},
      {&gemm_fp16, "gemm_tflops_best_of_fp16"}, {&gemm_fp32, "gemm_tflops_best_of_fp32"},
      {&gemm_fp64, "gemm_tflops_best_of_fp64"}, {&gemm_nvfp4, "gemm_tflops_best_of_nvfp4"},
      {&gemm_tf32, "gemm_tflops_best_of_tf32"}, {&gemm_int8, "gemm_tops_best_of_int8"}};
  for (const auto& [field, key] : gemm) raise(*field, metricOrZero(metrics, key));

  double limit = metricOrZero(metrics, "power_limit_w");
  if (limit > 0) {
    double pct = metricOrZero(metrics, "power_w_peak") * 100.0 / limit;
    // The three power fields move together, so the limits belong to the object with the highest
    // percentage, not the highest wattage: 285 W at a 300 W limit gives 95 and replaces 320 W at
    // 400 W, which gives 80. A tie keeps the earlier object.
    if (pct > power_pct) {
      power_pct = pct;
      power_limit_w = limit;
      power_limit_default_w = metricOrZero(metrics, "power_limit_default_w");
    }
  }

  double edge = metricOrZero(metrics, "edge_c_peak");
  raise(edge_c_peak, edge);
  double slowdown = metricOrZero(metrics, "slowdown_c");
  // Slowdown 90 with an edge peak of 83 gives a margin of 7; the margin turns negative once the
  // peak passes the slowdown point.
  if (slowdown > 0 && slowdown - edge < slowdown_margin_c) slowdown_margin_c = slowdown - edge;
}

void anyPerformanceMetrics(const nlohmann::json& document, bool& found) {
  forEachMetrics(document, [&](const nlohmann::json& metrics) { found = found || hasLoadEvidence(metrics); });
}

void collectScoreMetrics(const nlohmann::json& document, ScoreTotals& totals) {
  forEachMetrics(document, [&](const nlohmann::json& metrics) { totals.add(metrics); });
}

void readSoakHealthFlags(const nlohmann::json& document, SoakHealthFlags& flags) {
  forEachMetrics(document, [&](const nlohmann::json& metrics) {
    if (jsonMember(metrics, "soak_s_sum") == nullptr) return;
    flags.thermal_throttle = flags.thermal_throttle || metricFlagSet(metrics, "throttled_thermal_flag");
    flags.junction_proxy = flags.junction_proxy || metricFlagSet(metrics, "hotspot_over_throttle_proxy_flag");
    // The return below leaves the callback for this object only. Its thermal flags already count,
    // but its verification counts do not, so a skipped check cannot set verified; another object
    // still can.
    if (metricFlagSet(metrics, "verify_skipped_flag")) {
      flags.verify_skipped = true;
      return;
    }
    flags.miscompute = flags.miscompute || metricFlagSet(metrics, "verify_threads_failed_count");
    flags.failed_threads += positiveMetric(metrics, "verify_threads_failed_count");
    double units = positiveMetric(metrics, "compute_unit_total_count");
    // With 10 units in total and 8 covered this sets partial_sm, and the next line sets verified
    // as well, so both flags can be true together.
    if (units > 0 && units > positiveMetric(metrics, "verify_compute_units_covered_count")) flags.partial_sm = true;
    if (units > 0 || metricOrZero(metrics, "verify_device_wide_flag") >= 1) flags.verified = true;
  });
}

std::string formatText(const char* format, double value) { return formatWith(format, value); }

std::string formatText(const char* format, double value, const char* text) { return formatWith(format, value, text); }

std::function<void(const std::string&)> addNoteLine(std::vector<std::string>& lines, bool prefixed,
                                                    std::string prefix) {
  return [&lines, prefixed, prefix = std::move(prefix)](const std::string& text) {
    lines.push_back(prefixed ? prefix + ": " + text : text);
  };
}

std::string stringField(const nlohmann::json& value, const char* key) {
  const nlohmann::json* member = jsonMember(value, key);
  return member != nullptr && member->is_string() ? member->get<std::string>() : std::string();
}

}  // namespace xk
