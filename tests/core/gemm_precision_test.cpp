#include "core/gemm_precision.h"

#include <gtest/gtest.h>

namespace xk {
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
  };
  for (const Case& c : cases) {
    const PrecisionKeyPart part = splitPrecisionMetricKey(c.key);
    EXPECT_EQ(part.precision, c.precision) << c.key;
    EXPECT_EQ(part.integer, c.integer) << c.key;
  }
}

}  // namespace
}  // namespace xk
