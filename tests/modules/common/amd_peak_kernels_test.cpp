#include "modules/common/amd_peak_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "modules/gpu_owners.h"
#include "tests/support/sim_timed_card.h"

namespace xk::amd_peak_kernels_test {
namespace {

TEST(AmdPeakKernels, OperationsPerBlockIteration) {
  struct Case {
    int32_t index;
    double ops;
  } cases[] = {{0, 4096}, {1, 4096}, {2, 8192}, {3, 524288}, {12, 262144}, {14, 131072},
               {18, 65536}, {19, 65536}, {-1, 4096}, {20, 0}};
  for (const Case& c : cases) EXPECT_EQ(amdPeakOps(c.index), c.ops) << c.index;
}

TEST(AmdPeakKernels, TheLauncherRunsFma32OutsideItsTable) {
  SimFault refused;
  refused.kind = SimFaultKind::refuse_launch;
  refused.kernel = "fma32";
  refused.status = 209;
  test::SimTimedCard card(Vendor::AMD, 2, {refused});
  DeviceBuffer<float> out(*card.rt);
  ASSERT_EQ(out.allocate(1024), 0);
  for (int32_t index : {0, 20, -3}) EXPECT_EQ(rocm::launchPeakKernel(*card.rt, index, 2, 10, out.get(), nullptr), 209) << index;
  EXPECT_EQ(rocm::launchPeakKernel(*card.rt, 3, 2, 10, out.get(), nullptr), 0);
  EXPECT_EQ(card.rt->deviceSynchronize(), 0);
}

TEST(AmdPeakKernels, ALaunchLeavesEveryThreadsFloatAndTheKernelsAreThere) {
  test::SimTimedCard card(Vendor::AMD, 2);
  EXPECT_TRUE(hasPeakKernels(*card.rt));
  DeviceBuffer<float> out(*card.rt);
  ASSERT_EQ(out.allocate(1024), 0);
  ASSERT_EQ(card.rt->memset(out.get(), 0, 1024 * sizeof(float)), 0);
  ASSERT_EQ(rocm::launchPeakKernel(*card.rt, 2, 4, 10, out.get(), nullptr), 0);
  ASSERT_EQ(card.rt->deviceSynchronize(), 0);
  std::vector<float> host(1024);
  ASSERT_EQ(card.rt->memcpy(host.data(), out.get(), host.size() * sizeof(float), CopyKind::DeviceToHost), 0);
  EXPECT_EQ(std::count_if(host.begin(), host.end(), [](float v) { return v != 0; }), 1024);
}

}  // namespace
}  // namespace xk::amd_peak_kernels_test
