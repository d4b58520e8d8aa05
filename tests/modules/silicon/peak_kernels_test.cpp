#include "modules/silicon/peak_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "modules/gpu_owners.h"
#include "tests/support/sim_timed_card.h"

namespace xk::peak_kernels_test {
namespace {

TEST(PeakKernels, ShapesFollowTheirInstructions) {
  struct Case {
    int32_t kernel;
    int32_t threads, blocks;
    double ops;
    uint32_t shared;
  } cases[] = {
      {0, 256, 2, 4096, 0},         {1, 256, 2, 4096, 0},          {2, 256, 2, 32768, 0},
      {4, 256, 2, 262144, 0},       {9, 256, 2, 1048576, 0},       {12, 256, 1, 131072, 0},
      {13, 256, 2, 8192, 0},        {14, 256, 2, 16384, 0},        {16, 128, 2, 2097152, 40960},
      {19, 128, 2, 4194304, 40960}, {20, 128, 1, 1048576, 32784},  {21, 128, 1, 4194304, 49168},
      {28, 128, 1, 16777216, 49168}, {30, 128, 1, 12582912, 32784}, {31, 256, 2, 524288, 0},
      {34, 256, 2, 1048576, 0},     {99, 256, 2, 0, 0},            {-1, 256, 2, 0, 0},
  };
  for (const Case& c : cases) {
    const PeakShape s = peakShape(c.kernel);
    EXPECT_EQ(s.threads, c.threads) << c.kernel;
    EXPECT_EQ(s.blocks_per_sm, c.blocks) << c.kernel;
    EXPECT_EQ(s.ops_per_block_iteration, c.ops) << c.kernel;
    EXPECT_EQ(peakSharedBytes(c.kernel), c.shared) << c.kernel;
  }
}

// A card of the given compute capability and 2 SMs.
SimCardSpec nvidiaCard(int major, int minor, std::vector<SimFault> faults = {}) {
  SimCardSpec card = test::simCardOf(Vendor::NVIDIA, 2, std::move(faults));
  card.cc_major = major;
  card.cc_minor = minor;
  return card;
}

TEST(PeakKernels, AnFfma32LaunchWritesEveryThreadsFloat) {
  test::SimTimedCard card(nvidiaCard(8, 9));
  DeviceBuffer<float> out(*card.rt);
  ASSERT_EQ(out.allocate(2048), 0);
  ASSERT_EQ(card.rt->memset(out.get(), 0, 2048 * sizeof(float)), 0);
  ASSERT_EQ(cuda::launchPeakKernel(*card.rt, 0, 4, 10, out.get()), 0);
  ASSERT_EQ(card.rt->deviceSynchronize(), 0);
  std::vector<float> host(2048);
  ASSERT_EQ(card.rt->memcpy(host.data(), out.get(), host.size() * sizeof(float), CopyKind::DeviceToHost), 0);
  EXPECT_EQ(std::count_if(host.begin(), host.begin() + 1024, [](float v) { return v != 0; }), 1024);
  EXPECT_EQ(std::count_if(host.begin() + 1024, host.end(), [](float v) { return v != 0; }), 0);
}

TEST(PeakKernels, AnUnknownKernelRunsFfma32) {
  SimFault refused;
  refused.kind = SimFaultKind::refuse_launch;
  refused.kernel = "peakFfma32";
  refused.status = 209;
  test::SimTimedCard card(nvidiaCard(8, 9, {refused}));
  DeviceBuffer<float> out(*card.rt);
  ASSERT_EQ(out.allocate(512), 0);
  EXPECT_EQ(cuda::launchPeakKernel(*card.rt, 99, 2, 10, out.get()), 209);
  EXPECT_EQ(cuda::launchPeakKernel(*card.rt, 13, 2, 10, out.get()), 0);
  EXPECT_EQ(card.rt->getLastError(), 0);
}

TEST(PeakKernels, ArchitectureSpecificKernelsRunOnlyOnTheirCards) {
  struct Case {
    int major, minor;
    int32_t kernel;
    int status;
  } cases[] = {
      {9, 0, 16, 0}, {8, 9, 16, 209}, {10, 0, 21, 0}, {10, 3, 30, 0}, {12, 0, 31, 0}, {12, 1, 34, 0}, {9, 0, 31, 209},
  };
  for (const Case& c : cases) {
    test::SimTimedCard card(nvidiaCard(c.major, c.minor));
    DeviceBuffer<float> out(*card.rt);
    ASSERT_EQ(out.allocate(1024), 0);
    EXPECT_EQ(cuda::launchPeakKernel(*card.rt, c.kernel, 2, 1, out.get()), c.status) << c.major << "." << c.minor
                                                                                      << " kernel " << c.kernel;
  }
  test::SimTimedCard card(nvidiaCard(9, 0));
  EXPECT_EQ(launchWgmmaPeak(*card.rt, 3, 2, 1, nullptr), 1);
  EXPECT_EQ(launchTcgen05Peak(*card.rt, 31, 2, 1, nullptr), 1);
  EXPECT_EQ(launchBlockScaledPeak(*card.rt, 30, 2, 1, nullptr), 1);
}

}  // namespace
}  // namespace xk::peak_kernels_test
