#include "modules/compute/host_fma.h"

#include <gtest/gtest.h>

#include <cmath>

namespace xk::host_fma_test {
namespace {

// A multiply and an add rounded apart: what a host without a fused instruction would compute.
float roundsTwiceF(float a, float b, float c) {
  volatile float p = a * b;
  return p + c;
}
double roundsTwice(double a, double b, double c) {
  volatile double p = a * b;
  return p + c;
}
// Fused, but subnormals read and written as zero.
float flushesF(float a, float b, float c) {
  const float r = std::fma(std::fpclassify(a) == FP_SUBNORMAL ? 0.0f : a, b, c);
  return std::fpclassify(r) == FP_SUBNORMAL ? 0.0f : r;
}
double flushes(double a, double b, double c) {
  const double r = std::fma(std::fpclassify(a) == FP_SUBNORMAL ? 0.0 : a, b, c);
  return std::fpclassify(r) == FP_SUBNORMAL ? 0.0 : r;
}
float libraryF(float a, float b, float c) { return std::fma(a, b, c); }
double library(double a, double b, double c) { return std::fma(a, b, c); }

TEST(HostFma, ThisHostRoundsOnceAndKeepsSubnormals) {
  EXPECT_TRUE(hostFmaIsFused());
  for (ExactFormat f : {ExactFormat::fp32, ExactFormat::fp64}) EXPECT_TRUE(checkHostFma(f, true).ok());
}

TEST(HostFma, AStandInThatRoundsTwiceIsCaught) {
  ScopedHostFma seam(roundsTwiceF, roundsTwice);
  EXPECT_FALSE(hostFmaIsFused());
  const Result<Unit> fp32 = checkHostFma(ExactFormat::fp32, false);
  ASSERT_FALSE(fp32.ok());
  EXPECT_EQ(fp32.error().kind, FailureKind::inconclusive);
  EXPECT_EQ(fp32.error().context,
            "this computer's std::fma rounds twice on a known FP32 triple, so its answer is not the fma chain's and "
            "FP32 was not checked bit for bit");
  const Result<Unit> fp64 = checkHostFma(ExactFormat::fp64, true);
  ASSERT_FALSE(fp64.ok());
  EXPECT_NE(fp64.error().context.find("rounds twice on a known FP64 triple"), std::string::npos);
}

TEST(HostFma, FlushedSubnormalsAreCaughtOnlyWhenThePlanHasE5) {
  ScopedHostFma seam(flushesF, flushes);
  EXPECT_TRUE(hostFmaIsFused());
  EXPECT_TRUE(checkHostFma(ExactFormat::fp32, false).ok());
  const Result<Unit> fp32 = checkHostFma(ExactFormat::fp32, true);
  ASSERT_FALSE(fp32.ok());
  EXPECT_EQ(fp32.error().context,
            "this computer's std::fma reads a subnormal FP32 operand or result as zero (DAZ or FTZ), so its answer "
            "is not the fma chain's and FP32 was not checked bit for bit");
  EXPECT_FALSE(checkHostFma(ExactFormat::fp64, true).ok());
}

TEST(HostFma, TheSeamIsRestoredAtScopeEnd) {
  {
    ScopedHostFma seam(roundsTwiceF, roundsTwice);
    {
      ScopedHostFma inner(libraryF, library);
      EXPECT_TRUE(hostFmaIsFused());
    }
    EXPECT_FALSE(hostFmaIsFused());
  }
  EXPECT_TRUE(hostFmaIsFused());
}

}  // namespace
}  // namespace xk::host_fma_test
