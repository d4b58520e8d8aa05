#include "core/gemm_precision.h"

#include <gtest/gtest.h>

#include <cmath>

namespace xk::gemm_precision_test {
namespace {

TEST(GemmPrecision, RateKeysSplitIntoPrecisionAndFamily) {
  struct Case {
    const char* key;
    const char* precision;
    bool integer;
  } cases[] = {
      {"gemm_tflops_best_of_fp16", "fp16", false}, {"gemm_tops_best_of_int8", "int8", true},
      {"gemm_tflops_best_of_", "", false},         {"gemm_tops_best_of_", "", false},
      {"gemm_ratio_cv_fp16", "", false},           {"vram_read_gbps_best_of", "", false},
      {"gemm_tops_best_of_int4", "int4", true},   {"gemm_tflops_best_of_bf16", "bf16", false},
  };
  for (const Case& c : cases) {
    const PrecisionKeyPart part = splitPrecisionMetricKey(c.key);
    EXPECT_EQ(part.precision, c.precision) << c.key;
    EXPECT_EQ(part.integer, c.integer) << c.key;
  }
}

TEST(GemmPrecision, ShortestRoundTripText) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {{1e-05, "1e-05"},     {0.25, "2.5e-01"},  {0.0, "0e+00"},   {0.0625, "6.25e-02"},
               {1e-2, "1e-02"},      {0.1, "1e-01"},     {1.0 / 3, "3.333333333333333e-01"},
               {HUGE_VAL, "inf"},    {-HUGE_VAL, "-inf"}};
  for (const Case& c : cases) EXPECT_EQ(shortestRoundTripText(c.x), c.text) << c.x;
}

TEST(GemmPrecision, NamesAndTheSweptPrecisions) {
  EXPECT_STREQ(precisionName(GemmPrecision::mxfp6e2m3), "mxfp6e2m3");
  EXPECT_STREQ(precisionName(static_cast<GemmPrecision>(17)), "unknown");
  EXPECT_STREQ(precisionName(static_cast<GemmPrecision>(-1)), "unknown");
  std::string names;
  for (GemmPrecision p : sweepPrecisions()) names += std::string(precisionName(p)) + " ";
  EXPECT_EQ(names, "fp32 tf32 fp16 bf16 fp8e4m3 fp8e5m2 nvfp4 mxfp8 mxfp6 mxfp4 ");
}

}  // namespace
}  // namespace xk::gemm_precision_test
