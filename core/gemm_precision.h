// The precisions of the gemm step and its backends, their names, and the naming helpers the gemm
// and performance texts share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xk {

// Values are stored in run documents through the metric names; never renumber.
enum class GemmPrecision : int32_t {
  fp64 = 0,
  fp32 = 1,
  tf32 = 2,
  fp16 = 3,
  bf16 = 4,
  fp8e4m3 = 5,
  fp8e5m2 = 6,
  nvfp4 = 7,
  mxfp8 = 8,
  mxfp6 = 9,
  mxfp4 = 10,
  int4 = 11,
  int8 = 12,
  fp6e2m3 = 13,
  fp6e3m2 = 14,
  fp4e2m1 = 15,
  mxfp6e2m3 = 16,
};

// "fp64", "fp32", ... "mxfp6e2m3"; "unknown" for any other value.
const char* precisionName(GemmPrecision p);

// The precision part of a rate key and whether its family counts integer operations: "fp16" and
// false for "gemm_tflops_best_of_fp16" (TFLOP/s), "int8" and true for "gemm_tops_best_of_int8"
// (TOPS); an empty part for a key of neither family or with nothing after its prefix.
struct PrecisionKeyPart {
  std::string precision;
  bool integer = false;
};
PrecisionKeyPart splitPrecisionMetricKey(const std::string& key);

// The ten floating precisions the gemm step walks, fp32 to mxfp4, in that order.
std::vector<GemmPrecision> sweepPrecisions();

// The shortest "%.*e" text (0 to 16 digits after the point) that reads back as exactly x: "1e-05",
// "2.5e-01", "0e+00"; "%g" for an infinity or NaN.
std::string shortestRoundTripText(double x);

}  // namespace xk
