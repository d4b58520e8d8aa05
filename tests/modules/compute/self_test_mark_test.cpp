#include "modules/compute/self_test_mark.h"

#include <gtest/gtest.h>

namespace xk::self_test_mark_test {
namespace {

TEST(MarkSelfTest, OnlyTheFirstCallMarksTheResult) {
  std::string banner;
  GpuModuleResult result;
  result.evidence = "exact INT8 check: 3 wrong words";
  markSelfTest(banner, "element 0 XOR'd with 0x1 (XK_GEMM_INJECT)", result.metrics, result);
  markSelfTest(banner, "another fault", result.metrics, result);
  EXPECT_EQ(banner, "SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: element 0 XOR'd with 0x1 (XK_GEMM_INJECT)");
  EXPECT_EQ(result.evidence, banner + "; exact INT8 check: 3 wrong words");
  EXPECT_EQ(result.metrics.at("gemm_injected_flag").v, 1.0);

  std::string fresh;
  GpuModuleResult empty;
  markSelfTest(fresh, "x", empty.metrics, empty);
  EXPECT_EQ(empty.evidence, fresh);
}

}  // namespace
}  // namespace xk::self_test_mark_test
