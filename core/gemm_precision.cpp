#include "core/gemm_precision.h"

#include <cmath>
#include <cstdio>
#include <string_view>

namespace xk {

const char* precisionName(GemmPrecision p) {
  static constexpr const char* kNames[] = {"fp64",  "fp32",  "tf32",  "fp16",    "bf16",    "fp8e4m3",
                                           "fp8e5m2", "nvfp4", "mxfp8", "mxfp6",   "mxfp4",   "int4",
                                           "int8",  "fp6e2m3", "fp6e3m2", "fp4e2m1", "mxfp6e2m3"};
  const auto i = static_cast<int32_t>(p);
  return i >= 0 && i < static_cast<int32_t>(std::size(kNames)) ? kNames[i] : "unknown";
}

PrecisionKeyPart splitPrecisionMetricKey(const std::string& key) {
  static constexpr std::string_view kFloat = "gemm_tflops_best_of_";
  static constexpr std::string_view kInteger = "gemm_tops_best_of_";
  const std::string_view k = key;
  if (k.size() > kFloat.size() && k.starts_with(kFloat)) return {std::string(k.substr(kFloat.size())), false};
  if (k.size() > kInteger.size() && k.starts_with(kInteger)) return {std::string(k.substr(kInteger.size())), true};
  return {};
}

std::vector<GemmPrecision> sweepPrecisions() {
  std::vector<GemmPrecision> out;
  for (int32_t i = 1; i <= 10; ++i) out.push_back(static_cast<GemmPrecision>(i));
  return out;
}

std::string formatBitExactVerdict(double words, double answers, double wrong, double unwritten,
                                  std::optional<double> inputs) {
  char text[320];
  const double ln05 = std::log(0.05);
  if (wrong > 0) {
    std::snprintf(text, sizeof text, "NOT bit-exact  (%.0f of %.0f words differ)", wrong, words);
  } else if (unwritten > 0) {
    std::snprintf(text, sizeof text, "bit-exact where it ran  (%.0f of %.0f words not written -- part not measured)",
                  unwritten, words);
  } else if (inputs && *inputs > 0) {
    std::snprintf(text, sizeof text,
                  "bit-exact  (0 of %.0f words differ, %.0f answers to %.0f inputs; at 95%%: failure rate < %.1e per "
                  "input for a fault that needs particular data, < %.1e per answer only if answers fail "
                  "independently)",
                  words, answers, *inputs, -std::expm1(ln05 / *inputs), -std::expm1(ln05 / answers));
  } else {
    std::snprintf(text, sizeof text,
                  "bit-exact  (0 of %.0f words differ, %.0f answers; at 95%%: failure rate < %.1e per answer only if "
                  "answers fail independently)",
                  words, answers, -std::expm1(ln05 / answers));
  }
  return text;
}

}  // namespace xk
