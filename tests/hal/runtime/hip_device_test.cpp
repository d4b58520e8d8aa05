#include "hal/runtime/hip_device.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "hal/sim/sim_runtime.h"
#include "hal/runtime/unavailable_gpu_runtime.h"
#include "tests/support/sim_cards.h"

namespace xk::hip_device_test {
namespace {

using test::amdCardOf;
using test::machineOf;

TEST(HipDevice, OverrideIsNeededOnlyWhenEveryTargetRunsTheGfx1030Code) {
  struct Case {
    std::vector<std::string> targets;
    bool needed;
  };
  const Case cases[] = {
      {{"gfx1032", "gfx1030"}, true},
      {{"gfx1031:sramecc-:xnack-"}, true},
      {{"gfx1036"}, true},
      {{"gfx1037"}, false},
      {{"gfx1032", "gfx1100"}, false},
      {{"gfx1030"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    std::vector<SimCardSpec> cards;
    for (const std::string& t : c.targets) cards.push_back(amdCardOf(static_cast<int>(cards.size()), t));
    if (cards.empty()) cards.push_back(simCardDefaults(Vendor::NVIDIA, 0));
    SimMachine m(machineOf(cards));
    EXPECT_EQ(needsHsaOverride(m.runtime(Vendor::AMD)), c.needed) << (c.targets.empty() ? "none" : c.targets[0]);
  }
  auto missing = makeUnavailableGpuRuntime(Vendor::AMD, "hip", 35, "not loaded");
  EXPECT_FALSE(needsHsaOverride(*missing));
}

TEST(HipDevice, SanityProbeUsesTheRuntimesMessages) {
  SimMachine m(machineOf({amdCardOf(0, "gfx1100")}));
  GpuRuntime& rt = m.runtime(Vendor::AMD);
  EXPECT_TRUE(rocm::sanityProbe(0, rt).ok());
  EXPECT_EQ(rocm::sanityProbe(4, rt).error().context, "sanity-probe set-device: invalid device ordinal");
  EXPECT_TRUE(m.leakReport().empty());
}

TEST(HipDevice, SmallTexts) {
  EXPECT_EQ(hipVersionText(60342134), "6.3");
  EXPECT_EQ(hipVersionText(0), "");
  EXPECT_EQ(archFromGcnName("gfx1100:sramecc-:xnack-"), "gfx1100");
  EXPECT_EQ(archFromGcnName("gfx1030"), "gfx1030");
}

}  // namespace
}  // namespace xk::hip_device_test
