// Readers the console reports apply to a stored run document: the score card's running maxima,
// the soak's verification health, and two small text helpers. They walk the per-GPU "metrics"
// objects of the modules block in their JSON form; anything of an unexpected shape is skipped
// without a message, and nothing here throws.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace xk {

// Running maxima over every metrics object that shows load evidence. Rates in TFLOP/s (int8 in
// TOPS), bandwidth in GB/s, power in percent and W, temperatures in degrees C.
struct ScoreTotals {
  double soak_fp32_tflops = 0;
  bool thermal_throttle = false;
  bool junction_proxy = false;
  double bandwidth_gbps = 0;
  double gemm_fp8 = 0;
  double gemm_bf16 = 0;
  double gemm_fp16 = 0;
  double gemm_fp32 = 0;
  double gemm_fp64 = 0;
  double gemm_nvfp4 = 0;
  double gemm_tf32 = 0;
  double gemm_int8 = 0;
  double power_pct = 0;              // highest power_w_peak as a percentage of power_limit_w
  double power_limit_w = 0;          // of the object that set power_pct
  double power_limit_default_w = 0;  // of that object; 0 when it has none
  double edge_c_peak = 0;
  double slowdown_margin_c = 1e30;  // lowest slowdown_c - edge_c_peak; 1e30 while none was seen

  // Folds one metrics object in; an object without load evidence changes nothing.
  void add(const nlohmann::json& metrics);

  bool operator==(const ScoreTotals&) const = default;
};

// What the soak's verification reported, over every metrics object holding "soak_s_sum".
struct SoakHealthFlags {
  bool thermal_throttle = false;
  bool junction_proxy = false;
  bool verify_skipped = false;
  bool miscompute = false;
  double failed_threads = 0;  // summed over the objects whose verification ran
  bool partial_sm = false;
  bool verified = false;

  bool operator==(const SoakHealthFlags&) const = default;
};

// The metric through readMetric, 0.0 when absent or not a number.
double metricOrZero(const nlohmann::json& metrics, const char* key);

// Sets found when any per-GPU metrics object of the document has load evidence; never clears it.
void anyPerformanceMetrics(const nlohmann::json& document, bool& found);
// ScoreTotals::add of every per-GPU metrics object of the document, in document order.
void collectScoreMetrics(const nlohmann::json& document, ScoreTotals& totals);
void readSoakHealthFlags(const nlohmann::json& document, SoakHealthFlags& flags);

// printf of one number, or of one number and one text; the empty text when formatting fails or
// yields nothing.
std::string formatText(const char* format, double value);
std::string formatText(const char* format, double value, const char* text);

// A line appender bound to lines: each call appends "<prefix>: <text>" when prefixed, else the
// text unchanged. lines must outlive the appender.
std::function<void(const std::string&)> addNoteLine(std::vector<std::string>& lines, bool prefixed,
                                                    std::string prefix);

// The member's text when value is an object holding key with a string value; else empty.
std::string stringField(const nlohmann::json& value, const char* key);

}  // namespace xk
